// velminst and velmpack under an address-space limit (RLIMIT_AS), at limits from just above
// what the loader needs up to what a whole run needs: memory that runs out anywhere ends the
// run with its own status and one line, gives the terminal back, and leaves nothing
// half-made behind.
#include "host/sanitizer.h"
#include "sample_game.h"
#include "support/sample_install.h"
#include "velmpack/distribution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr rlim_t PAGE = 4096;
constexpr int LOADER_FAILED = 127;   // the dynamic loader's status when it cannot map a library
constexpr int NOT_INSTALLED = 5;     // velminst: the installation could not be done

// The heap as the C library runs it, and one that grows and shrinks page by page, so that
// an allocation anywhere in the run can be the one that finds no memory.
const struct {
    const char* name;
    const char* tunables;
} HEAPS[] = {
    {"heap as it comes", ""},
    {"heap grown and given back page by page",
     "GLIBC_TUNABLES=glibc.malloc.top_pad=0:glibc.malloc.trim_threshold=0:glibc.malloc.mmap_threshold=4096"},
};

// One run of a program: its arguments, environment, directory and standard streams.
struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    fs::path cwd;
    fs::path input = "/dev/null";
    fs::path output = "/dev/null";
    fs::path error;
    int terminal = -1;   // a terminal for standard input and output instead
};

// Starts `l` with its address space limited to `limit` bytes.
pid_t spawn_limited(const Launch& l, rlim_t limit)
{
    std::vector<char*> argv, envp;
    for (const std::string& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : l.env)
        if (!e.empty()) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int err = ::open(l.error.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || chdir(l.cwd.c_str()) != 0) _exit(120);
    if (l.terminal >= 0) {
        setsid();
        if (ioctl(l.terminal, TIOCSCTTY, 0) != 0) _exit(121);
        dup2(l.terminal, 0);
        dup2(l.terminal, 1);
    } else {
        const int in = ::open(l.input.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(l.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0) _exit(121);
        dup2(in, 0);
        dup2(out, 1);
    }
    dup2(err, 2);
    const rlimit as{limit, limit};
    if (setrlimit(RLIMIT_AS, &as) != 0) _exit(122);
    execve(argv[0], argv.data(), envp.data());
    _exit(123);
}

int wait_status(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

int run_limited(const Launch& l, rlim_t limit) { return wait_status(spawn_limited(l, limit)); }

// The smallest limit in [low, high] (page multiples) for which `enough` holds, given that it
// holds for `high` and for every limit above one for which it holds.
rlim_t smallest_limit(rlim_t low, rlim_t high, const std::function<bool(rlim_t)>& enough)
{
    while (low < high) {
        const rlim_t mid = (low + high) / 2 / PAGE * PAGE;
        if (enough(mid)) high = mid;
        else low = mid + PAGE;
    }
    return high;
}

// The limits between the loader's need and a whole run's, both found by trying: every page
// where the window is small, `most` evenly spread where it is larger.
std::vector<rlim_t> limits_to_sweep(const Launch& version, const std::function<bool(rlim_t)>& whole_run,
                                    rlim_t most = 200)
{
    constexpr rlim_t CEILING = rlim_t(1) << 32;
    const rlim_t loaded = smallest_limit(PAGE, CEILING, [&](rlim_t limit) {
        const int status = run_limited(version, limit);
        return !(WIFEXITED(status) && WEXITSTATUS(status) == LOADER_FAILED);
    });
    const rlim_t enough = smallest_limit(loaded, CEILING, whole_run);
    const rlim_t step = std::max(PAGE, (enough - loaded) / most / PAGE * PAGE);
    std::vector<rlim_t> limits;
    for (rlim_t limit = loaded; limit < enough; limit += step) limits.push_back(limit);
    limits.push_back(enough);
    return limits;
}

std::string text_of(const fs::path& p)
{
    const std::vector<uint8_t> bytes = read_bytes(p);
    return std::string(bytes.begin(), bytes.end());
}

std::string describe(int status)
{
    if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("ended by ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

class MemoryLimit : public testing::Test {
protected:
    void SetUp() override
    {
#if defined(VELM_ADDRESS_SANITIZER)
        GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than these limits leave";
#endif
    }
};

// ---- velminst ----

// A whole installation from a distribution set in C:\DIST, headless or in a terminal.
struct InstallerUnderLimit {
    TempDir dir;
    fs::path c = dir.path / "c";
    fs::path dist = c / "DIST";
    fs::path installed = c / "VELM93";
    TreeSnapshot set;

    InstallerUnderLimit()
    {
        fs::create_directories(dist);
        for (const auto& [name, bytes] : game().dist) write_bytes(dist / name, bytes);
        set = tree_snapshot(dist);
        std::vector<uint8_t> keys = answers(nullptr, "1", 14);
        keys.insert(keys.end(), keys::ENTER.begin(), keys::ENTER.end());
        write_bytes(dir.path / "keys", keys);
    }
    Launch launch(const char* tunables, std::vector<std::string> args = {}) const
    {
        Launch l;
        l.argv = {VELMINST_EXE};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.env = {"VELM_DRIVE_C=" + c.string(), "HOME=" + dir.path.string(), "TERM=xterm", "LANG=C.UTF-8", tunables};
        l.cwd = dist;
        l.input = dir.path / "keys";
        l.error = dir.path / "err";
        return l;
    }
    // What a run left on drive C: a whole installation, or one without a launcher and with no
    // cut or foreign file; the set as it was, and nothing else.
    void expect_nothing_half_made() const
    {
        if (fs::exists(installed / "VL.BAT")) {
            EXPECT_EQ(full_installation_problems(installed), "");
        } else if (fs::exists(installed)) {
            EXPECT_EQ(foreign_files(installed), std::vector<std::string>{});
        }
        EXPECT_EQ(tree_changes(set, tree_snapshot(dist)), "");
        for (const auto& e : fs::directory_iterator(c)) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "DIST" || name == "VELM93") << name;
        }
    }
};

// How a run ended: its wait status, and the same in words for the summary.
struct Ending {
    int status = -1;
    std::string how;
};

// Runs `run_at` at every limit from the loader's need up to what a whole installation
// (status 0) needs, each time from an empty destination, and judges each run by `check`;
// prints how the runs ended.
void sweep_installations(const InstallerUnderLimit& r, const Launch& version, const char* heap,
                         const std::function<Ending(rlim_t)>& run_at, const std::function<void(const Ending&)>& check)
{
    const auto fresh_run = [&](rlim_t limit) {
        fs::remove_all(r.installed);
        return run_at(limit);
    };
    const std::vector<rlim_t> limits = limits_to_sweep(version, [&](rlim_t limit) {
        const Ending e = fresh_run(limit);
        return WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0;
    });
    ASSERT_GT(limits.size(), 1u);
    std::map<std::string, int> endings;
    for (const rlim_t limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit / 1024) + " KiB");
        const Ending e = fresh_run(limit);
        ++endings[e.how];
        check(e);
        if (::testing::Test::HasFailure()) return;
    }
    for (const auto& [ending, count] : endings) std::printf("%s: %s at %d limits\n", heap, ending.c_str(), count);
}

TEST_F(MemoryLimit, VelminstEndsWithStatusFiveAndOneLine)
{
    for (const auto& heap : HEAPS) {
        SCOPED_TRACE(heap.name);
        InstallerUnderLimit r;
        const Launch run = r.launch(heap.tunables);
        const auto run_at = [&](rlim_t limit) {
            const int status = run_limited(run, limit);
            return Ending{status, describe(status)};
        };
        sweep_installations(r, r.launch(heap.tunables, {"--version"}), heap.name, run_at, [&](const Ending& e) {
            const bool ran_out = WIFEXITED(e.status) && WEXITSTATUS(e.status) == NOT_INSTALLED;
            EXPECT_TRUE(ran_out || (WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0)) << e.how;
            EXPECT_EQ(text_of(r.dir.path / "err"), ran_out ? "velminst: out of memory\n" : "");
            if (!ran_out) {
                EXPECT_EQ(full_installation_problems(r.installed), "");
            }
            r.expect_nothing_half_made();
        });
        if (HasFailure()) return;
    }
}

// The terminal's settings and the modes velminst sets, read back from the other end.
struct TerminalRun {
    int status = -1;
    bool shown = false;   // the installer's screen was drawn
    std::string output;   // all that was written to the terminal
    termios before{}, after{};
};

// The keys of a whole installation as xterm sends them (Up in the keypad mode curses sets).
constexpr char TERMINAL_KEYS[] = "\r\x1bOA\r1\r\r\r";

// The address space a process has mapped, in bytes.
rlim_t mapped_bytes(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = status.find("VmSize:");
    return at == std::string::npos ? 0 : rlim_t(std::strtoull(status.c_str() + at + 7, nullptr, 10)) * 1024;
}

// Runs velminst in a fresh pseudo-terminal; once its screen shows, the keys of a whole
// installation are typed. With `room_once_shown`, the limit is set then, to what the process
// has mapped and that much more.
TerminalRun run_in_terminal(Launch l, rlim_t limit, std::optional<rlim_t> room_once_shown = {})
{
    TerminalRun t;
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return t;
    tcgetattr(slave, &t.before);
    l.terminal = slave;
    const pid_t pid = spawn_limited(l, limit);

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 2) == 1) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) t.output.append(buf, size_t(n));
        }
        if (!t.shown && t.output.find("VELMARSH") != std::string::npos) {
            if (room_once_shown) {
                const rlim_t now = mapped_bytes(pid) + *room_once_shown;
                const rlimit as{now, now};
                if (now == *room_once_shown || prlimit(pid, RLIMIT_AS, &as, nullptr) != 0) break;
            }
            t.shown = write(master, TERMINAL_KEYS, sizeof TERMINAL_KEYS - 1) == ssize_t(sizeof TERMINAL_KEYS - 1);
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            t.status = status;
            break;
        }
        if (std::chrono::steady_clock::now() > give_up) break;
    }
    if (t.status == -1) {
        int status = 0;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // What the process wrote last may still wait in the terminal.
    for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 0) == 1;) {
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        t.output.append(buf, size_t(n));
    }
    tcgetattr(slave, &t.after);
    close(master);
    close(slave);
    return t;
}

// Where the terminal was left, as "" or the modes that were not given back.
std::string modes_left(const TerminalRun& t)
{
    std::string left;
    if (t.after.c_iflag != t.before.c_iflag || t.after.c_oflag != t.before.c_oflag ||
        t.after.c_lflag != t.before.c_lflag || t.after.c_cflag != t.before.c_cflag ||
        std::memcmp(t.after.c_cc, t.before.c_cc, sizeof t.before.c_cc) != 0)
        left += " terminal settings";
    // Each mode's last switch, as xterm's terminfo entry writes them, is the one back.
    const struct {
        const char* name;
        const char* set;
        const char* reset;
    } modes[] = {
        {"alternate screen", "\x1b[?1049h", "\x1b[?1049l"},
        {"hidden cursor", "\x1b[?25l", "\x1b[?25h"},
        {"application keypad", "\x1b[?1h", "\x1b[?1l"},
    };
    for (const auto& m : modes) {
        const size_t set = t.output.rfind(m.set);
        if (set != std::string::npos && t.output.find(m.reset, set) == std::string::npos) left += std::string(" ") + m.name;
    }
    return left;
}

// A run in the terminal ended as a whole installation, or with memory that ran out; either
// way the terminal is given back and nothing is left half-made.
void expect_terminal_ending(const InstallerUnderLimit& r, const TerminalRun& t)
{
    const bool ran_out = WIFEXITED(t.status) && WEXITSTATUS(t.status) == NOT_INSTALLED;
    EXPECT_TRUE(ran_out || (WIFEXITED(t.status) && WEXITSTATUS(t.status) == 0))
        << describe(t.status) << ": " << text_of(r.dir.path / "err");
    if (ran_out) {
        EXPECT_EQ(text_of(r.dir.path / "err"), "velminst: out of memory\n");
    } else {
        EXPECT_EQ(full_installation_problems(r.installed), "");
    }
    EXPECT_EQ(modes_left(t), "") << describe(t.status);
    r.expect_nothing_half_made();
}

TEST_F(MemoryLimit, VelminstInATerminalGivesTheTerminalBack)
{
    if (!fs::exists("/usr/share/terminfo/x/xterm") && !fs::exists("/lib/terminfo/x/xterm"))
        GTEST_SKIP() << "no terminfo entry for xterm";
    for (const auto& heap : HEAPS) {
        SCOPED_TRACE(heap.name);
        InstallerUnderLimit r;
        const Launch run = r.launch(heap.tunables);
        TerminalRun last;
        const auto run_at = [&](rlim_t limit) {
            last = run_in_terminal(run, limit);
            return Ending{last.status, describe(last.status) + (last.shown ? ", screen shown" : "")};
        };
        sweep_installations(r, r.launch(heap.tunables, {"--version"}), heap.name, run_at,
                            [&](const Ending&) { expect_terminal_ending(r, last); });
        if (HasFailure()) return;

        // Memory that runs out while the screen is shown: a limit set from outside then.
        const auto enough_room = [&](rlim_t room) {
            fs::remove_all(r.installed);
            const TerminalRun t = run_in_terminal(run, RLIM_INFINITY, room);
            return WIFEXITED(t.status) && WEXITSTATUS(t.status) == 0;
        };
        const rlim_t most = smallest_limit(0, rlim_t(1) << 30, enough_room);
        int ran_out_on_screen = 0;
        for (rlim_t room = 0; room < most; room += std::max(PAGE, most / 100 / PAGE * PAGE)) {
            SCOPED_TRACE("room once shown " + std::to_string(room / 1024) + " KiB");
            fs::remove_all(r.installed);
            const TerminalRun t = run_in_terminal(run, RLIM_INFINITY, room);
            EXPECT_TRUE(t.shown);
            ran_out_on_screen += WIFEXITED(t.status) && WEXITSTATUS(t.status) == NOT_INSTALLED;
            expect_terminal_ending(r, t);
            if (HasFailure()) return;
        }
        EXPECT_GT(ran_out_on_screen, 0);
    }
}

// ---- velmpack ----

// Every entry of `dir` with its bytes, hidden ones included.
std::map<std::string, std::vector<uint8_t>> entries_of(const fs::path& dir)
{
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_bytes(e.path());
    return out;
}

TEST_F(MemoryLimit, VelmpackFailsWithOneLineAndLeavesTheOldFiles)
{
    TempDir tmp;
    std::error_code ec;
    ASSERT_TRUE(write_sample_game(tmp.path / "game", ec)) << ec.message();
    std::string error;
    ASSERT_TRUE(make_distribution(tmp.path / "game", tmp.path / "older", &error)) << error;
    const auto older = entries_of(tmp.path / "older");
    // A newer game, and a packed file of it for unpack.
    for (const auto& e : fs::directory_iterator(tmp.path / "game")) {
        std::vector<uint8_t> bytes = read_bytes(e.path());
        if (!bytes.empty()) bytes[0] ^= 1;
        write_bytes(e.path(), bytes);
    }
    ASSERT_TRUE(make_distribution(tmp.path / "game", tmp.path / "newer", &error)) << error;
    const auto newer = entries_of(tmp.path / "newer");
    write_bytes(tmp.path / "old.out", {'o', 'l', 'd'});

    const struct {
        const char* name;
        std::vector<std::string> args;
        fs::path output;   // what a run writes: a directory (a set) or a file
    } commands[] = {
        {"mkdist", {"mkdist", "game", "dist"}, tmp.path / "dist"},
        {"pack", {"pack", "game/title.lbm", "old.out"}, tmp.path / "old.out"},
        {"unpack", {"unpack", "newer/title.lbm", "old.out"}, tmp.path / "old.out"},
    };
    for (const auto& heap : HEAPS) {
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(heap.name) + ": " + c.name);
            Launch run;
            run.argv = {VELMPACK_EXE};
            run.argv.insert(run.argv.end(), c.args.begin(), c.args.end());
            run.env = {heap.tunables};
            run.cwd = tmp.path;
            run.error = tmp.path / "err";
            const bool set = c.name == std::string("mkdist");
            const auto start = [&] {
                if (set) {
                    fs::remove_all(c.output);
                    fs::copy(tmp.path / "older", c.output);
                } else {
                    write_bytes(c.output, {'o', 'l', 'd'});
                }
            };
            const auto whole_run = [&](rlim_t limit) {
                start();
                const int status = run_limited(run, limit);
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            };
            Launch version = run;
            version.argv = {VELMPACK_EXE, "--version"};
            const std::vector<rlim_t> limits = limits_to_sweep(version, whole_run, 100);
            ASSERT_GT(limits.size(), 1u);
            for (const rlim_t limit : limits) {
                SCOPED_TRACE("limit " + std::to_string(limit / 1024) + " KiB");
                start();
                const int status = run_limited(run, limit);
                const bool made = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                EXPECT_TRUE(made || (WIFEXITED(status) && WEXITSTATUS(status) == 1)) << describe(status);
                EXPECT_EQ(text_of(tmp.path / "err"), made ? "" : "velmpack: out of memory\n");
                if (set) {
                    EXPECT_TRUE(entries_of(c.output) == (made ? newer : older));
                } else {
                    if (!made) {
                        EXPECT_EQ(text_of(c.output), "old");
                    }
                    for (const auto& e : fs::directory_iterator(tmp.path))
                        EXPECT_EQ(e.path().filename().string().find("velmpack-"), std::string::npos) << e.path();
                }
                if (HasFailure()) return;
            }
        }
    }
}

}  // namespace
