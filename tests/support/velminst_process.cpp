/*
 * Runs the installer executable outside the test process in two ways. VelminstProcess forks and
 * executes it directly, so a test can act while it runs; wait() then collects the status, and
 * error_text() is complete only after that. run_headless goes through a shell instead, blocks
 * until the run ends and returns status, output and the drive's contents together. Both take their
 * keys from a file on standard input.
 */
#include "support/velminst_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

VelminstProcess::VelminstProcess(const Install& r, const fs::path& input, int out_fd, std::optional<rlim_t> file_limit,
                                 const std::vector<std::string>& extra_env, std::optional<std::pair<uid_t, gid_t>> user,
                                 const std::string& err_name)
    : err(r.dir.path / err_name)
{
    // A variable of `extra_env` takes the place of the default of the same name.
    std::vector<std::string> env = extra_env;
    // The compared name keeps its equals sign, so "HOME=" is not taken as set by an entry such as
    // "HOMEDIR=/x".
    for (std::string e : {"VELM_DRIVE_C=" + r.c_root().string(), "HOME=" + r.dir.path.string()}) {
        const std::string name = e.substr(0, e.find('=') + 1);
        if (std::none_of(env.begin(), env.end(), [&](const std::string& x) { return x.starts_with(name); }))
            env.push_back(std::move(e));
    }
    // These pointers reach into the strings of env, which must not grow or change from here to
    // execve.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Output still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    pid = fork();
    if (pid != 0) return;
    // Opened before the change of user, so that user needs no rights to either file.
    const int in = ::open(input.c_str(), O_RDONLY);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Setup failures end the child with 120 (files or directory), 123 (user), 121 (limit) or 122
    // (execve), through _exit so that the copied test program runs no exit handlers.
    if (in < 0 || e < 0 || chdir(r.cwd_host().c_str()) != 0) _exit(120);
    dup2(in, 0);
    if (out_fd >= 0)
        dup2(out_fd, 1);
    else
        close(1);
    dup2(e, 2);
    // Groups change first, because after setuid the process may no longer have the right to change
    // them.
    if (user && (setgroups(1, &user->second) != 0 || setgid(user->second) != 0 || setuid(user->first) != 0)) _exit(123);
    if (file_limit) {
        const rlimit limit{*file_limit, *file_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(121);
    }
    char* const argv[] = {const_cast<char*>(VELMINST_EXE), nullptr};
    execve(VELMINST_EXE, argv, envp.data());
    _exit(122);
}

int VelminstProcess::wait()
{
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

std::string VelminstProcess::error_text() const
{
    std::stringstream e;
    e << std::ifstream(err, std::ios::binary).rdbuf();
    return e.str();
}

fs::path key_file(const Install& r, const std::vector<uint8_t>& codes)
{
    const fs::path p = r.dir.path / "keys.bin";
    write_bytes(p, codes);
    return p;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A failed ASSERT leaves only this function, so the caller carries on after it.
void install_earlier(Install& r)
{
    r.press(answers(nullptr, "1", 12) + std::vector<uint8_t>{13});
    ASSERT_EQ(r.run(), 0);
    ASSERT_TRUE(fs::exists(r.c_root() / "VELM93" / "VL.BAT"));
}

std::string shell_quoted(const std::string& s)
{
    std::string out = "'";
    // A quote cannot stand inside single quotes, so each one closes the word, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

namespace {

std::string slurp(const fs::path& p)
{
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
}

void name_base(std::string& text, const std::string& base)
{
    for (size_t at = text.find(base); at != std::string::npos; at = text.find(base, at)) text.replace(at, base.size(), "BASE");
}

}  // namespace

// The keys, out and err files lie beside c, not in it, and so stay out of the drive snapshot.
HostRun run_headless(const fs::path& base, const std::vector<uint8_t>& keys, const std::string& env, const std::string& args)
{
    const fs::path c = base / "c", dist = c / "VELMDIST";
    fs::create_directories(dist);
    for (const auto& [name, bytes] : game().dist) write_bytes(dist / name, bytes);
    write_bytes(base / "keys", keys);
    // A run that does not end (answers that keep a box open) is cut off, and its transcript
    // bounded, so that it fails instead of filling the disk.
    const std::string cmd = "cd " + shell_quoted(dist.string()) + " && ulimit -f 65536 && env -i HOME=" +
                            shell_quoted(base.string()) + " VELM_DRIVE_C=" + shell_quoted(c.string()) +
                            " VELM_TRANSCRIPT=cells " + env + " timeout -s KILL 60 " + shell_quoted(VELMINST_EXE) + " " +
                            args + " < " + shell_quoted((base / "keys").string()) + " > " +
                            shell_quoted((base / "out").string()) + " 2> " + shell_quoted((base / "err").string());
    const int raw = std::system(cmd.c_str());
    HostRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.transcript = slurp(base / "out");
    r.err = slurp(base / "err");
    name_base(r.transcript, base.string());
    name_base(r.err, base.string());
    r.drive_c = tree_snapshot(c);
    return r;
}
