// The dry run (--dry-run, VELM_DRY_RUN): the whole run with every write held in memory. Its
// screens, transcript, failures and exit status are the real run's; nothing is written
// anywhere (the drive's tree stays byte for byte, no copy of a replaced file is kept, a
// missing drive root is not made); its account lists what the real run then writes.
#include "dos/dos.h"
#include "frontend/dry_run_report.h"
#include "support/sample_install.h"
#include "support/test_support.h"
#include "support/velminst_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string HEADING = "=== dry run: nothing was written\n";

struct Account {
    std::string transcript;                   // the part before the account
    std::vector<std::vector<std::string>> lines;   // each line's fields
};

Account split_account(const std::string& out)
{
    Account a;
    const size_t at = out.find(HEADING);
    a.transcript = out.substr(0, at);
    if (at == std::string::npos) return a;
    std::istringstream in(out.substr(at + HEADING.size()));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream f(line);
        for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
        a.lines.push_back(fields);
    }
    return a;
}

// "" when the account's changes are what the real run did below the drive root `root`
// (BASE/... as the account names it): each one is there (a new entry that was not there
// before, a replaced file that was, each file of its size, a deleted file gone), and each
// entry the real run added, changed or removed is in the account. `before` and `after`
// are the real run's trees below the root.
std::string account_problems(const Account& a, const std::string& root, const TreeSnapshot& before,
                             const TreeSnapshot& after, bool root_was_there = true)
{
    std::string problems;
    std::map<std::string, std::string> listed;   // relative path -> action
    const auto file_of = [](const TreeSnapshot& t, const std::string& rel) -> std::optional<size_t> {
        const auto it = t.find(rel);
        if (it == t.end() || !it->second.starts_with("file ")) return std::nullopt;
        return it->second.size() - 5;
    };
    for (const std::vector<std::string>& f : a.lines) {
        if (f.empty() || f[0] == "space" || f[0] == "status") continue;
        if (f.size() != 4) {
            problems += "malformed line; ";
            continue;
        }
        const std::string& place = f[3];
        if (place != root && !place.starts_with(root + "/")) {
            problems += place + " lies outside the drive; ";
            continue;
        }
        const std::string rel = place == root ? "" : place.substr(root.size() + 1);
        listed[rel] = f[0];
        const std::optional<size_t> was = file_of(before, rel), now = file_of(after, rel);
        const std::string size = now ? std::to_string(*now) : "";
        if (f[0] == "mkdir") {
            const bool made = rel.empty() ? !root_was_there : !before.contains(rel) && after.contains(rel) &&
                                                                  after.at(rel) == "directory";
            if (!made || f[2] != "-") problems += "mkdir " + rel + " is not what was made; ";
        } else if (f[0] == "create") {
            if (before.contains(rel) || !now || f[2] != size) problems += "create " + rel + " " + f[2] + " differs; ";
        } else if (f[0] == "replace") {
            if (!was || !now || f[2] != size) problems += "replace " + rel + " " + f[2] + " differs; ";
        } else if (f[0] == "delete") {
            if (!was || after.contains(rel) || f[2] != std::to_string(*was)) problems += "delete " + rel + " differs; ";
        } else {
            problems += "unknown action " + f[0] + "; ";
        }
    }
    for (const auto& [rel, held] : after)
        if (!listed.contains(rel) && (!before.contains(rel) || before.at(rel) != held))
            problems += rel + " was written but is not listed; ";
    for (const auto& [rel, held] : before)
        if (!after.contains(rel) && !listed.contains(rel)) problems += rel + " was deleted but is not listed; ";
    return problems;
}

// The stderr of a real run without the line on kept copies, which a dry run keeps none of.
std::string without_kept_line(const std::string& err)
{
    std::istringstream in(err);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find("that this run replaced") == std::string::npos) out += line + "\n";
    return out;
}

std::string with_base(std::string text, const fs::path& base)
{
    for (size_t at = text.find("{BASE}"); at != std::string::npos; at = text.find("{BASE}", at))
        text.replace(at, 6, base.string());
    return text;
}

}  // namespace

// Each case beside the real run of the same answers and keys, from the same files.
TEST(DryRun, IsTheRealRunWithNothingWritten)
{
    const std::string all_four = "--destination 'C:\\VELM93' --saves 2 --sound roland --yes";
    const auto earlier = [&](const fs::path& base) {
        // An earlier installation, its high scores changed since, and a file of the player's.
        ASSERT_EQ(run_headless(base, {}, "", "--destination 'C:\\VELM93' --saves 1 --sound adlib --yes").status, 0);
        write_bytes(base / "c" / "VELM93" / "HISCORES", {'A', 'N', 'N'});
        fs::remove_all(base / ".local");
    };
    const struct {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::vector<uint8_t> keys;
        std::string env, args;   // {BASE} stands for the run's base directory
        int status;
        bool by_variable = false;   // VELM_DRY_RUN=1 instead of --dry-run
        std::string says = "";      // a line the real run's stderr holds
    } cases[] = {
        {"a first installation", nullptr, {}, "", all_four, 0},
        {"by the variable", nullptr, {}, "", all_four, 0, true},
        {"a reinstallation replaces, and more save slots than before", earlier, {}, "", all_four, 0},
        {"a reinstallation whose kept-copies folder cannot be made: the error box",
         [&](const fs::path& base) {
             earlier(base);
             write_bytes(base / "state", {'x'});
         },
         {}, "XDG_STATE_HOME='{BASE}/state'", all_four, 5},
        {"a destination that cannot be made: the error box", nullptr, {}, "",
         "--destination 'c:\\no\\such' --saves 1 --sound adlib --yes", 5},
        {"a read-only drive: the same error box", nullptr, {}, "VELM_DRIVE_C='{BASE}/c:ro'", all_four, 5},
        {"a drive root this user may not write (a superuser may)",
         [](const fs::path& base) { fs::permissions(base / "c", fs::perms(0555)); }, {}, "", all_four,
         ::geteuid() == 0 ? 0 : 5},
        {"a reinstallation with nowhere to keep the copies: the create is refused", earlier, {}, "HOME=", all_four, 5, false,
         "velminst: cannot create C:\\VELM93\\HISCORES (BASE/c/VELM93/HISCORES): cannot keep a copy of the file it "
         "replaces: HOME and XDG_STATE_HOME are unset"},
        {"into the distribution set's own directory", nullptr, {}, "",
         "--destination 'C:\\VELMDIST' --saves 2 --sound roland --yes", 5, false,
         "velminst: unable to write to C:\\VELMDIST (BASE/c/VELMDIST): it is the directory the installation reads its "
         "files from"},
        {"a directory of the drive spelt in lower case",
         [](const fs::path& base) { fs::create_directories(base / "c" / "velm93"); }, {}, "", all_four, 0},
        {"left with Alt-X at the confirmation", nullptr, {0, 0x2D}, "", "--destination c:\\\\x", 4},
        {"input that ends at a question", nullptr, {}, "", "--saves 2", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path dry_base = dir.path / "dry", real_base = dir.path / "real";
        for (const fs::path& base : {dry_base, real_base}) {
            fs::create_directories(base / "c" / "VELMDIST");
            if (c.prepare) {
                ASSERT_NO_FATAL_FAILURE(c.prepare(base));
            }
        }
        // The distribution set is laid out by the run itself: the trees before are taken of
        // a run that does nothing.
        ASSERT_EQ(run_headless(dry_base, {0, 0x2D}, "", "").status, 4);
        ASSERT_EQ(run_headless(real_base, {0, 0x2D}, "", "").status, 4);
        const TreeSnapshot dry_before = tree_snapshot(dry_base / "c"), real_before = tree_snapshot(real_base / "c");
        const std::set<std::string> dry_home = Install::listing(dry_base);

        const HostRun dry = run_headless(dry_base, c.keys, with_base(c.env, dry_base) + (c.by_variable ? " VELM_DRY_RUN=1" : ""),
                                         c.args + (c.by_variable ? "" : " --dry-run"));
        const HostRun real = run_headless(real_base, c.keys, with_base(c.env, real_base), c.args);
        EXPECT_EQ(real.status, c.status) << real.err;
        EXPECT_EQ(dry.status, real.status) << dry.err;
        // Nothing at all was written: the drive, the home with the state directory, the rest.
        EXPECT_EQ(tree_changes(dry_before, dry.drive_c), "");
        EXPECT_EQ(Install::listing(dry_base), dry_home);
        EXPECT_FALSE(fs::exists(dry_base / ".local"));

        const Account account = split_account(dry.transcript);
        EXPECT_FALSE(account.transcript.empty());
        EXPECT_EQ(account.transcript, real.transcript);
        EXPECT_EQ(dry.err, without_kept_line(real.err));
        EXPECT_NE(real.err.find(c.says), std::string::npos) << real.err;
        ASSERT_FALSE(account.lines.empty()) << dry.transcript;
        EXPECT_EQ(account.lines.back(), (std::vector<std::string>{"status", std::to_string(real.status)}));
        EXPECT_EQ(account_problems(account, "BASE/c", real_before, real.drive_c), "");
        // Paths as DOS sees them, whatever the host's spelling.
        for (const std::vector<std::string>& f : account.lines)
            if (f.size() == 4) {
                EXPECT_EQ(f[1], upper(f[1]));
            }
        // The room on drive C: when something was written there.
        const bool changed = tree_changes(real_before, real.drive_c) != "";
        const auto space = std::find_if(account.lines.begin(), account.lines.end(),
                                        [](const auto& f) { return !f.empty() && f[0] == "space"; });
        EXPECT_EQ(space != account.lines.end(), changed);
        if (space != account.lines.end()) {
            ASSERT_EQ(space->size(), 5u);
            EXPECT_EQ((*space)[1], "C:");
            // Room is needed when a finished run made entries; replacing alone may free some.
            // A run that ended early tells what the whole installation needs instead.
            const bool grew = std::any_of(real.drive_c.begin(), real.drive_c.end(),
                                          [&](const auto& e) { return !real_before.contains(e.first); });
            if (real.status == 0) {
                EXPECT_EQ(std::stoull((*space)[2]) > 0, grew) << (*space)[2];
            }
            EXPECT_NE((*space)[3], "-");
            EXPECT_EQ((*space)[4], "BASE/c");
        }
        for (const fs::path& base : {dry_base, real_base}) fs::permissions(base / "c", fs::perms(0755));
    }
}

// A reinstallation with the same answers: every file is listed as replaced, though the real
// run leaves the same bytes; the launcher, deleted first and written last, comes last.
TEST(DryRun, AReinstallationReplacesEachFile)
{
    TempDir dir;
    const std::string args = "--destination 'C:\\VELM93' --saves 1 --sound none --yes";
    ASSERT_EQ(run_headless(dir.path, {}, "", args).status, 0);
    // One file grown since: the run gives back more room than it takes.
    write_bytes(dir.path / "c" / "VELM93" / "HISCORES", std::vector<uint8_t>(1 << 20, 'h'));
    const HostRun dry = run_headless(dir.path, {}, "", args + " --dry-run");
    ASSERT_EQ(dry.status, 0) << dry.err;
    const Account account = split_account(dry.transcript);
    std::vector<std::string> replaced;
    for (const auto& f : account.lines)
        if (f[0] != "space" && f[0] != "status") {
            EXPECT_EQ(f[0], "replace") << f[1];
            replaced.push_back(f[1]);
        }
    ASSERT_FALSE(replaced.empty());
    EXPECT_EQ(replaced.back(), "C:\\VELM93\\VL.BAT");
    EXPECT_EQ(replaced.size(), Install::listing(dir.path / "c" / "VELM93").size());
    // Replaced files give their room back: the run needs none, and never less than none.
    EXPECT_EQ(account.lines[account.lines.size() - 2], (std::vector<std::string>{"space", "C:", "0",
                                                                                 account.lines[account.lines.size() - 2][3], "BASE/c"}));

    // A run that ends early (a directory where its second file goes), before a file that
    // has grown since: the files it did not get to give back more than it takes.
    const auto name_of = [](const std::string& dos) { return dos.substr(dos.rfind('\\') + 1); };
    ASSERT_GE(replaced.size(), 4u);
    fs::remove(dir.path / "c" / "VELM93" / name_of(replaced[1]));
    fs::create_directory(dir.path / "c" / "VELM93" / name_of(replaced[1]));
    write_bytes(dir.path / "c" / "VELM93" / name_of(replaced[replaced.size() - 2]), std::vector<uint8_t>(4 << 20, 'g'));
    const HostRun cut = run_headless(dir.path, {}, "", args + " --dry-run");
    EXPECT_EQ(cut.status, 5) << cut.err;
    const Account cut_account = split_account(cut.transcript);
    ASSERT_GE(cut_account.lines.size(), 2u);
    const std::vector<std::string>& space = cut_account.lines[cut_account.lines.size() - 2];
    EXPECT_EQ(space, (std::vector<std::string>{"space", "C:", "0", space.size() > 3 ? space[3] : "", "BASE/c"}));
}

// The account to a pipe that has no reader, whatever the run's status: 1, with the reason
// on stderr; the process is not ended by SIGPIPE.
TEST(DryRun, AnAccountThatCannotBeWrittenGivesStatus1)
{
    TempDir dir;
    MachineConfig config;
    config.drive_roots[2] = dir.path.string();
    config.dry_run = true;
    const Machine m(config);
    for (const int status : {0, 4, 5}) {
        SCOPED_TRACE(status);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        ::close(pipe_fds[0]);
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[1]);
        testing::internal::CaptureStderr();
        const int got = report_dry_run(m, status);
        const std::string err = testing::internal::GetCapturedStderr();
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        std::clearerr(stdout);
        EXPECT_EQ(got, 1);
        EXPECT_EQ(err, "velminst: cannot write the dry run's account to standard output: " + std::string(std::strerror(EPIPE)) + "\n");
    }
}

// A run refused at its start says the same and ends the same, dry or not.
TEST(DryRun, AStartUpRefusalIsTheRealRunsOwn)
{
    const struct {
        const char* name;
        std::string env, args;   // {BASE} stands for the run's base directory
        std::string says;
    } cases[] = {
        {"no distribution set where it starts", "", "--cwd 'C:\\'", "holds none of the distribution files"},
        {"a drive whose image is not there", "VELM_DRIVE_D='{BASE}/none.img'", "", "none.img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path dry_base = dir.path / "dry", real_base = dir.path / "real";
        const HostRun real = run_headless(real_base, {}, with_base(c.env, real_base), c.args);
        const HostRun dry = run_headless(dry_base, {}, with_base(c.env, dry_base), c.args + " --dry-run");
        EXPECT_EQ(real.status, 2) << real.err;
        EXPECT_NE(real.err.find(c.says), std::string::npos) << real.err;
        EXPECT_EQ(dry.status, real.status);
        EXPECT_EQ(dry.err, real.err);
        EXPECT_EQ(dry.transcript, real.transcript);
    }
}

// The account on a standard output that takes no more (a pipe with no reader, a file at
// the file-size limit): the run ends with status 1 and says why; it is not ended by
// SIGPIPE or SIGXFSZ.
TEST(DryRun, AnAccountThatTakesNoMoreEndsWithStatus1)
{
    const struct {
        const char* name;
        bool pipe;
        int error;
    } cases[] = {{"a pipe with no reader", true, EPIPE}, {"a file at the file-size limit", false, EFBIG}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install r;
        int out = -1;
        if (c.pipe) {
            int pipe_fds[2];
            ASSERT_EQ(::pipe(pipe_fds), 0);
            ::close(pipe_fds[0]);
            out = pipe_fds[1];
        } else {
            out = ::open((r.dir.path / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        VelminstProcess p(r, key_file(r, answers("c:\\velm93", "1", 14) + keys::ENTER), out,
                          c.pipe ? std::nullopt : std::optional<rlim_t>(1000), {"VELM_DRY_RUN=1"});
        ::close(out);
        const int status = p.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << " " << p.error_text();
        EXPECT_NE(p.error_text().find("velminst: cannot write the dry run's account to standard output: " +
                                      std::string(std::strerror(c.error))),
                  std::string::npos)
            << p.error_text();
    }
}

// The default drive C: that is not there yet: a real run makes it; a dry run makes nothing
// and lists it first, into a directory or into the root itself.
TEST(DryRun, AMissingDefaultDriveIsNotMade)
{
    for (const std::string destination : {"C:\\GAME", "C:\\"}) {
        SCOPED_TRACE(destination);
        TempDir dir;
        const std::string args = "--destination '" + destination + "' --saves 1 --sound none --yes";
        const std::string game = destination.substr(3);
        // VELM_DRIVE_C empty is unset: C: is $HOME/dos/c, and the set is on A:, the current directory.
        const HostRun real = run_headless(dir.path / "real", {}, "VELM_DRIVE_C=", args);
        ASSERT_EQ(real.status, 0) << real.err;
        EXPECT_EQ(full_installation_problems(dir.path / "real" / "dos" / "c" / game), "");
        const HostRun dry = run_headless(dir.path / "dry", {}, "VELM_DRIVE_C=", args + " --dry-run");
        EXPECT_EQ(dry.status, 0) << dry.err;
        EXPECT_FALSE(fs::exists(dir.path / "dry" / "dos"));
        const Account account = split_account(dry.transcript);
        ASSERT_GE(account.lines.size(), 3u);
        EXPECT_EQ(account.lines[0], (std::vector<std::string>{"mkdir", "C:\\", "-", "BASE/dos/c"}));
        if (!game.empty()) {
            EXPECT_EQ(account.lines[1], (std::vector<std::string>{"mkdir", destination, "-", "BASE/dos/c/" + game}));
        }
        EXPECT_EQ(account_problems(account, "BASE/dos/c", {}, tree_snapshot(dir.path / "real" / "dos" / "c"), false), "");
        // The room: a block for the root, one for each directory, each file's whole blocks;
        // the free room is the file system's the root would be made on, found above it.
        struct statvfs vfs{};
        ASSERT_EQ(::statvfs((dir.path / "dry").c_str(), &vfs), 0);
        const uint64_t unit = vfs.f_frsize;
        uint64_t blocks = 1;
        for (const auto& e : fs::recursive_directory_iterator(dir.path / "real" / "dos" / "c"))
            blocks += e.is_directory() ? 1 : (e.file_size() + unit - 1) / unit;
        const std::vector<std::string> space = account.lines[account.lines.size() - 2];
        ASSERT_EQ(space.size(), 5u);
        EXPECT_EQ(space[0], "space");
        EXPECT_EQ(space[2], std::to_string(blocks * unit));
        EXPECT_NE(space[3], "-");
        EXPECT_EQ(space[4], "BASE/dos/c");
    }
}

namespace {

constexpr FarPtr BUF{0x2000, 0};

// One DOS call, its answer as text.
using DosStep = std::function<std::string()>;

std::string put(const char* path, const std::string& bytes)
{
    const DosResult<uint16_t> h = dos_create(path, 0);
    if (!h.ok()) return "create " + std::to_string(int(h.error));
    std::memcpy(mem_host(linear(BUF), uint32_t(bytes.size())), bytes.data(), bytes.size());
    const DosResult<uint16_t> w = dos_write(h.value, BUF, uint16_t(bytes.size()));
    return "wrote " + std::to_string(w.value) + " " + std::to_string(int(dos_close(h.value)));
}

// Every entry DOS sees in `dir` and its subdirectories: name, attributes, size, and a file's bytes.
std::string seen(const std::string& dir)
{
    std::string out;
    DosFindData f;
    std::vector<std::string> subdirs;
    for (DosError e = dos_find_first((dir + "\\*.*").c_str(), 0x16, &f); e == DosError::NONE; e = dos_find_next(&f)) {
        if (f.name == "." || f.name == "..") continue;
        out += dir + "\\" + f.name + " " + std::to_string(f.attributes) + " " + std::to_string(f.size_bytes);
        if (f.attributes & DOS_ATTR_DIRECTORY) {
            subdirs.push_back(dir + "\\" + f.name);
        } else {
            const DosResult<uint16_t> h = dos_open((dir + "\\" + f.name).c_str(), 0);
            const DosResult<uint16_t> r = h.ok() ? dos_read(h.value, BUF, 4096) : DosResult<uint16_t>{h.error};
            out += " [" + std::string(reinterpret_cast<const char*>(mem_host(linear(BUF), r.value)), r.value) + "]";
            if (h.ok()) dos_close(h.value);
        }
        out += "\n";
    }
    for (const std::string& d : subdirs) out += seen(d);
    return out;
}

}  // namespace

// The same DOS calls on a dry run's drive and on the drive itself, over the same names
// (spellings that share a DOS name, long names with aliases, a name like an alias): each
// call answers the same, and DOS sees the same names, attributes and bytes after each; the
// dry run's directory stays as it was.
TEST(DryRun, DosCallsAnswerAsOnTheDrive)
{
    TempDir dir;
    const std::map<std::string, std::string> files = {
        {"README.TXT", "upper"},          {"readme.txt", "lower"},     {"long name one.txt", "one"},
        {"long name two.txt", "two"},     {"LONGNA~1.TXT", "tilde"},   {"SUB/inner file.dat", "inner"},
        {"SUB/KEEP.DAT", "keep"},
    };
    const fs::path real = dir.path / "real" / "c", dry = dir.path / "dry" / "c";
    for (const fs::path& root : {real, dry})
        for (const auto& [name, bytes] : files) {
            fs::create_directories((root / name).parent_path());
            write_bytes(root / name, {bytes.begin(), bytes.end()});
        }
    const TreeSnapshot dry_before = tree_snapshot(dry.parent_path());
    const auto machine_over = [](const fs::path& root, bool dry_run) {
        MachineConfig c;
        c.drive_roots[2] = root.string();
        c.host_cwd = root.string();
        c.dry_run = dry_run;
        return std::make_unique<Machine>(c);
    };
    const std::unique_ptr<Machine> real_pc = machine_over(real, false), dry_pc = machine_over(dry, true);
    const struct {
        const char* name;
        DosStep step;
    } steps[] = {
        {"what is there", [] { return std::string(); }},
        {"a name an alias has", [] { return put("C:\\LONGNA~2.TXT", "through the alias"); }},
        {"the exact spelling deleted", [] { return std::to_string(int(dos_delete("C:\\README.TXT"))); }},
        {"made again", [] { return put("C:\\readme.TXT", "again"); }},
        {"a long name's alias deleted", [] { return std::to_string(int(dos_delete("C:\\LONGNA~1.TXT"))); }},
        {"a directory", [] { return std::to_string(int(dos_mkdir("C:\\NEW"))); }},
        {"a file in it", [] { return put("C:\\NEW\\A.DAT", std::string(300, 'a')); }},
        {"a directory that is there", [] { return std::to_string(int(dos_mkdir("C:\\SUB"))); }},
        {"a file where the directory is", [] { return put("C:\\SUB", "x"); }},
        {"a file in a missing directory", [] { return put("C:\\NONE\\X", "x"); }},
        {"a file in a directory of the drive", [] { return put("C:\\SUB\\X.DAT", "x"); }},
        {"deleted twice", [] { return std::to_string(int(dos_delete("C:\\SUB\\KEEP.DAT"))) + std::to_string(int(dos_delete("C:\\SUB\\KEEP.DAT"))); }},
        {"a directory deleted", [] { return std::to_string(int(dos_delete("C:\\NEW"))); }},
        {"a file made read-only, then written", [] {
             const DosResult<uint16_t> h = dos_create("C:\\RO.TXT", DOS_ATTR_READ_ONLY);
             if (h.ok()) dos_close(h.value);
             return std::to_string(int(h.error)) + " " + std::to_string(int(dos_open("C:\\RO.TXT", 1).error)) + " " +
                    std::to_string(int(dos_delete("C:\\RO.TXT")));
         }},
        {"a file of the drive opened for writing, changed and opened again", [] {
             const DosResult<uint16_t> h = dos_open("C:\\SUB\\INNERF~1.DAT", 2);
             if (!h.ok()) return std::to_string(int(h.error));
             std::memcpy(mem_host(linear(BUF), 1), "N", 1);
             dos_seek(h.value, 0, 1);
             const uint16_t w = dos_write(h.value, BUF, 1).value;
             dos_close(h.value);
             const DosResult<uint16_t> again = dos_open("C:\\LONGNA~2.TXT", 1);
             if (again.ok()) dos_close(again.value);
             return std::to_string(w) + " " + std::to_string(int(again.error));
         }},
        {"opened for writing and changed in place", [] {
             const DosResult<uint16_t> h = dos_open("C:\\SUB\\X.DAT", 2);
             if (!h.ok()) return std::to_string(int(h.error));
             std::memcpy(mem_host(linear(BUF), 2), "yz", 2);
             const uint32_t end = dos_seek(h.value, 2, 3).value;
             const uint16_t w = dos_write(h.value, BUF, 2).value;
             dos_close(h.value);
             return std::to_string(end) + " " + std::to_string(w);
         }},
    };
    const TreeSnapshot real_before = tree_snapshot(real);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        attach_machine(real_pc.get());
        const std::string real_answer = s.step(), real_seen = seen("C:");
        attach_machine(dry_pc.get());
        const std::string dry_answer = s.step(), dry_seen = seen("C:");
        attach_machine(nullptr);
        EXPECT_EQ(dry_answer, real_answer);
        EXPECT_EQ(dry_seen, real_seen);
    }
    EXPECT_EQ(tree_changes(dry_before, tree_snapshot(dry.parent_path())), "");
    // What the dry run holds is what the calls did to the drive itself: a file only opened
    // for writing is no change.
    Account held;
    // The room: whole blocks of each file as the real run left it, less those of each file
    // that was there, a block for each new directory.
    struct statvfs vfs{};
    ASSERT_EQ(::statvfs(real.c_str(), &vfs), 0);
    const auto blocks = [unit = uint64_t(vfs.f_frsize)](const TreeSnapshot& t) {
        int64_t n = 0;
        for (const auto& [rel, what] : t) n += what.starts_with("file ") ? int64_t((what.size() - 5 + unit - 1) / unit) : 1;
        return n;
    };
    const int64_t needed = std::max<int64_t>(0, blocks(tree_snapshot(real)) - blocks(real_before)) * int64_t(vfs.f_frsize);
    for (const DosHeldDrive& d : dos_held_changes(*dry_pc)) {
        EXPECT_EQ(d.drive, 2);
        EXPECT_EQ(d.needed_bytes, uint64_t(needed));
        for (const DosHeldChange& c : d.changes) {
            const char* action[] = {"mkdir", "create", "replace", "delete"};
            std::string place = c.host_place;
            if (place.starts_with(dry.string())) place.replace(0, dry.string().size(), "ROOT");
            held.lines.push_back({action[int(c.kind)], c.dos_path,
                                  c.kind == DosChangeKind::MKDIR ? "-" : std::to_string(c.size_bytes), place});
        }
    }
    EXPECT_EQ(account_problems(held, "ROOT", real_before, tree_snapshot(real)), "");
    EXPECT_FALSE(held.lines.empty());
    EXPECT_TRUE(std::none_of(held.lines.begin(), held.lines.end(), [](const auto& f) { return f[1] == "C:\\LONGNA~2.TXT"; }));
}
