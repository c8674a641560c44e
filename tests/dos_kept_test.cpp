// Copies of the files that creates replace: a reinstallation over what the player changed
// keeps it, by DOS path, in the run's folder outside the drive; copies equal to what the
// run wrote go at its end; a copy that cannot be made stops the create; no ending, a
// signal included, loses a file's bytes; the line on stderr says how many and where.
#include "frontend/run_outcome.h"
#include "dos/dos.h"
#include "dos/dos_state.h"
#include "dos/drives/drive.h"
#include "support/sample_install.h"
#include "support/velminst_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every regular file below `dir`, by its path relative to it, with its bytes.
std::map<std::string, std::vector<uint8_t>> files_below(const fs::path& dir)
{
    std::map<std::string, std::vector<uint8_t>> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) out[it->path().lexically_relative(dir).string()] = read_bytes(it->path());
    return out;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

MachineConfig keeping_in(const fs::path& root)
{
    MachineConfig config;
    config.keep_replaced = KeepReplaced{root.string(), "run", ""};
    return config;
}

// The drive under it, which cannot be synced.
class UnsyncedDrive final : public Drive {
public:
    explicit UnsyncedDrive(std::shared_ptr<Drive> drive) : under(std::move(drive)) {}
    std::string root() const override { return under->root(); }
    bool root_missing() const override { return under->root_missing(); }
    std::string child(const std::string& dir, const std::string& name) const override { return under->child(dir, name); }
    std::shared_ptr<const DriveListing> list(const std::string& dir, const DriveStat& st) const override
    {
        return under->list(dir, st);
    }
    DriveStat stat(const std::string& location) const override { return under->stat(location); }
    DosError write_access() const override { return under->write_access(); }
    DriveResult<std::shared_ptr<DriveFile>> open(const std::string& location) const override { return under->open(location); }
    std::string make_durable() override { return "Input/output error"; }

private:
    std::shared_ptr<Drive> under;
};

// What the player changed in an earlier installation before installing again.
struct Changes {
    const char* what;
    std::map<std::string, std::string> files;   // host name in VELM93 -> the bytes it holds
    std::vector<std::pair<std::string, std::string>> renamed;   // host names, before -> after
};

TEST(KeptCopies, AReinstallKeepsWhatThePlayerChanged)
{
    const Changes cases[] = {
        {"nothing", {}, {}},
        {"saves and high scores", {{"SVGAME", "my saved game"}, {"HISCORES", "ANN 9999"}, {"SVGAMEG2", "slot two"}}, {}},
        {"a file cut short", {{"TEAM.DAT", "t"}}, {}},
        {"a name the host spells in lower case", {{"hiscores", "ann's scores"}}, {{"HISCORES", "hiscores"}}},
    };
    for (const Changes& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state;
        Install r(keeping_in(state.path / "replaced"));
        r.press(answers(nullptr, "2", 12) + std::vector<uint8_t>{13});
        ASSERT_EQ(r.run(), 0);
        const fs::path installed = r.c_root() / "VELM93";
        for (const auto& [from, to] : c.renamed) fs::rename(installed / from, installed / to);
        for (const auto& [name, text] : c.files) write_bytes(installed / name, bytes_of(text));

        r.restart();
        r.press(answers(nullptr, "2", 12) + std::vector<uint8_t>{13});
        ASSERT_EQ(r.run(), 0);
        const DosKeptCopies kept = dos_settle_kept_copies(*r.machine);

        // The copies hold the player's bytes, by DOS path; nothing else is kept.
        std::map<std::string, std::vector<uint8_t>> want;
        for (const auto& [name, text] : c.files) want["C/VELM93/" + upper(name)] = bytes_of(text);
        const fs::path run = state.path / "replaced" / "run";
        EXPECT_EQ(files_below(run), want);
        EXPECT_EQ(kept.count, want.size());
        if (want.empty()) {
            // The run's folder goes with its last copy.
            EXPECT_FALSE(fs::exists(run));
            EXPECT_EQ(kept_copies_line(kept), "");
        } else {
            EXPECT_EQ(kept.folder, run.string());
            const std::string count = std::to_string(want.size());
            EXPECT_EQ(kept_copies_line(kept), want.size() == 1
                                                  ? "velminst: 1 file that this run replaced is kept as it was in " + run.string()
                                                  : "velminst: " + count + " files that this run replaced are kept as they were in " +
                                                        run.string());
        }
        // The installation itself is the game's, as without keeping; a name the host spells
        // otherwise keeps its spelling.
        if (c.renamed.empty()) {
            EXPECT_EQ(full_installation_problems(installed), "");
        }
        for (const auto& [from, to] : c.renamed) EXPECT_TRUE(read_bytes(installed / to) == game().installed.at(to));
        EXPECT_EQ(dos_settle_kept_copies(*r.machine).count, 0u) << "settled once";
    }
}

// A copy equal to what its file now holds goes only once the drive is synced: where it
// cannot be, each copy stays, and the line counts them.
TEST(KeptCopies, ADriveThatCannotBeSyncedKeepsItsCopies)
{
    TempDir state;
    Install r(keeping_in(state.path / "replaced"));
    for (int run = 0; run < 2; ++run) {
        if (run > 0) r.restart();
        r.press(answers(nullptr, "2", 12) + std::vector<uint8_t>{13});
        ASSERT_EQ(r.run(), 0);
    }
    std::shared_ptr<Drive>& c = r.machine->dos->drives[2].kind;
    c = std::make_shared<UnsyncedDrive>(c);
    const DosKeptCopies kept = dos_settle_kept_copies(*r.machine);
    const std::map<std::string, std::vector<uint8_t>> copies = files_below(state.path / "replaced" / "run");
    EXPECT_FALSE(copies.empty());
    EXPECT_EQ(kept.count, copies.size());
    for (const auto& [name, bytes] : copies)
        EXPECT_TRUE(bytes == read_bytes(r.c_root() / fs::path(name).lexically_relative("C"))) << name;
}

TEST(KeptCopies, KeepingOffReplacesAsDosDoes)
{
    TempDir state;
    Install r;   // no place to keep: keeping is off
    r.press(answers(nullptr, "1", 12) + std::vector<uint8_t>{13});
    ASSERT_EQ(r.run(), 0);
    write_bytes(r.c_root() / "VELM93" / "HISCORES", bytes_of("ANN 9999"));
    r.restart();
    r.press(answers(nullptr, "1", 12) + std::vector<uint8_t>{13});
    ASSERT_EQ(r.run(), 0);
    EXPECT_EQ(dos_settle_kept_copies(*r.machine).count, 0u);
    EXPECT_EQ(full_installation_problems(r.c_root() / "VELM93"), "");
}

// Without its copy nothing is replaced: the create fails with the write-error box, the
// file and the rest of the earlier installation stay, and the line after the box says why.
TEST(KeptCopies, ACopyThatCannotBeMadeStopsTheCreate)
{
    const struct {
        const char* what;
        std::function<KeepReplaced(const fs::path&)> place;
        std::string reason;   // the end of the line after the box
    } cases[] = {
        {"no state directory",
         [](const fs::path&) {
             return KeepReplaced{"", "", "HOME and XDG_STATE_HOME are unset, so there is no place for it "
                                         "(VELM_KEEP_REPLACED=0 or --keep-replaced=0 replaces files without keeping them)"};
         },
         "cannot keep a copy of the file it replaces: HOME and XDG_STATE_HOME are unset, so there is no place for it "
         "(VELM_KEEP_REPLACED=0 or --keep-replaced=0 replaces files without keeping them)"},
        {"a file where the folder would be",
         [](const fs::path& d) {
             write_bytes(d / "state", bytes_of("x"));
             return KeepReplaced{(d / "state" / "replaced").string(), "run", ""};
         },
         "Not a directory"},
    };
    const std::string first = written_order(1).front();   // as the manifest spells it
    const std::string stored = upper(first);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install r;
        r.press(answers(nullptr, "1", 12) + std::vector<uint8_t>{13});
        ASSERT_EQ(r.run(), 0);
        const fs::path installed = r.c_root() / "VELM93";
        write_bytes(installed / stored, bytes_of("the player's"));
        const TreeSnapshot before = tree_snapshot(installed);

        MachineConfig config = r.machine->config;
        config.keep_replaced = c.place(r.dir.path);
        r.restart(config);
        r.press(answers(nullptr, "1", 12) + keys::ENTER);
        ASSERT_EQ(r.run(), 0);
        const DisplaySnapshot& box = r.waits.back();
        EXPECT_EQ(cells_text(box, 12, 28, 18), "Unable to write to") << display_text(box);
        EXPECT_EQ(cells_text(box, 13, 28, int(first.size()) + 10), "c:\\VELM93\\" + first);
        // Only the launcher went, as before any first file.
        TreeSnapshot want = before;
        want.erase("VL.BAT");
        EXPECT_EQ(tree_changes(want, tree_snapshot(installed)), "");
        const std::string line = failure_line(*r.machine);
        EXPECT_EQ(line.rfind("velminst: cannot create C:\\VELM93\\" + stored + " (" + (installed / stored).string() + "): ", 0),
                  0u)
            << line;
        EXPECT_TRUE(line.ends_with(c.reason)) << line;
        EXPECT_EQ(outcome_status(), EXIT_NOT_INSTALLED);
    }
}

// Only the bytes that were there before the run are kept: an empty file, or one that the
// run itself made or emptied before, is not.
TEST(KeptCopies, OnlyTheBytesFromBeforeTheRunAreKept)
{
    TempDir t;
    fs::create_directories(t.path / "c");
    write_bytes(t.path / "c" / "EMPTY", {});
    write_bytes(t.path / "c" / "OLD", bytes_of("before the run"));
    MachineConfig config = keeping_in(t.path / "state");
    config.drive_roots[2] = (t.path / "c").string();
    config.host_cwd = (t.path / "c").string();
    Machine m(config);
    attach_machine(&m);
    const FarPtr buf{0x2000, 0};
    for (const char* path : {"C:\\EMPTY", "C:\\OLD", "C:\\NEW", "C:\\OLD", "C:\\NEW"}) {
        SCOPED_TRACE(path);
        const DosResult<uint16_t> h = dos_create(path, 0);
        ASSERT_TRUE(h.ok());
        mem_write8(buf, 'r');
        EXPECT_EQ(dos_write(h.value, buf, 1).value, 1);
        EXPECT_EQ(dos_close(h.value), DosError::NONE);
    }
    EXPECT_EQ(files_below(t.path / "state" / "run"),
              (std::map<std::string, std::vector<uint8_t>>{{"C/OLD", bytes_of("before the run")}}));
    EXPECT_EQ(dos_settle_kept_copies(m).count, 1u);
    attach_machine(nullptr);
}

// ---- velminst itself ----

// Every file of an earlier installation as the player changed it, but the launcher, which
// a reinstallation removes before the first file.
std::map<std::string, std::vector<uint8_t>> change_every_file(const fs::path& installed)
{
    std::map<std::string, std::vector<uint8_t>> changed;
    for (const auto& e : fs::directory_iterator(installed)) {
        if (e.path().filename() == "VL.BAT") continue;
        std::vector<uint8_t> bytes = read_bytes(e.path());
        const std::string mark = "changed by the player";
        bytes.insert(bytes.end(), mark.begin(), mark.end());
        write_bytes(e.path(), bytes);
        changed[e.path().filename().string()] = bytes;
    }
    return changed;
}

fs::path replaced_root(const Install& r) { return r.dir.path / ".local" / "state" / "velminst" / "replaced"; }

// The kept copies of the process's run: its one folder in `root`, named by its start and pid.
fs::path run_folder_of(const fs::path& root, pid_t pid)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
        if (e.path().filename().string().ends_with("-" + std::to_string(pid))) return e.path();
    return {};
}

TEST(KeptCopiesProcess, TheLineSaysHowManyAndWhere)
{
    const auto none = [](const Install&) { return std::vector<std::string>{}; };
    const std::vector<uint8_t> to_the_end = answers(nullptr, "1", 12) + keys::ENTER;
    const struct {
        const char* what;
        std::function<std::vector<std::string>(const Install&)> env;
        std::function<fs::path(const Install&)> root;
        std::vector<uint8_t> keys;
        int status;
        std::string before;   // stderr before the line
    } cases[] = {
        {"the default", none, replaced_root, to_the_end, 0, ""},
        {"XDG_STATE_HOME",
         [](const Install& r) { return std::vector<std::string>{"XDG_STATE_HOME=" + (r.dir.path / "xdg").string()}; },
         [](const Install& r) { return r.dir.path / "xdg" / "velminst" / "replaced"; }, to_the_end, 0, ""},
        {"XDG_STATE_HOME that is relative is passed over",
         [](const Install&) { return std::vector<std::string>{"XDG_STATE_HOME=state"}; }, replaced_root, to_the_end, 0, ""},
        {"input that ends at the closing box", none, replaced_root, answers(nullptr, "1", 12), 3,
         "velminst: input ended while waiting for a key\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install r;
        ASSERT_NO_FATAL_FAILURE(install_earlier(r));
        const fs::path installed = r.c_root() / "VELM93";
        write_bytes(installed / "HISCORES", bytes_of("ANN 9999"));
        write_bytes(installed / "SVGAME", bytes_of("a saved game"));
        const fs::path root = c.root(r);
        const int out = ::open("/dev/null", O_WRONLY);
        VelminstProcess p(r, key_file(r, c.keys), out, {}, c.env(r));
        close(out);
        const int status = p.wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << p.error_text();
        const fs::path run = run_folder_of(root, p.pid);
        ASSERT_FALSE(run.empty()) << "no folder of the run in " << root;
        // YYYYMMDDTHHMMSSZ-PID
        EXPECT_EQ(run.filename().string().size(), 17 + std::to_string(p.pid).size()) << run;
        EXPECT_EQ(p.error_text(), c.before + "velminst: 2 files that this run replaced are kept as they were in " + run.string() + "\n");
        EXPECT_EQ(files_below(run), (std::map<std::string, std::vector<uint8_t>>{
                                        {"C/VELM93/HISCORES", bytes_of("ANN 9999")}, {"C/VELM93/SVGAME", bytes_of("a saved game")}}));
        expect_installed(installed, 1, "vlexe.exe a\r\n");
    }
}

// However the process ends while it replaces the player's files, each file's bytes are
// still there: in the file, or in its kept copy.
TEST(KeptCopiesProcess, NoEndingLosesAFile)
{
    for (const int sig : {SIGKILL, SIGTERM}) {
        for (const size_t copies_before : {size_t(1), size_t(4), size_t(12)}) {
            SCOPED_TRACE(testing::Message() << "signal " << sig << " after " << copies_before << " copies");
            for (int attempt = 0;; ++attempt) {
                ASSERT_LT(attempt, 20) << "the run was never caught under way";
                Install r;
                ASSERT_NO_FATAL_FAILURE(install_earlier(r));
                const fs::path installed = r.c_root() / "VELM93";
                const std::map<std::string, std::vector<uint8_t>> changed = change_every_file(installed);
                const int out = ::open("/dev/null", O_WRONLY);
                VelminstProcess p(r, key_file(r, answers(nullptr, "1", 12) + keys::ENTER), out);
                close(out);
                // Caught while the copies are made.
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (std::chrono::steady_clock::now() < end) {
                    const fs::path run = run_folder_of(replaced_root(r), p.pid);
                    if (!run.empty() && files_below(run).size() >= copies_before) break;
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                kill(p.pid, sig);
                const int status = p.wait();
                if (!WIFSIGNALED(status)) continue;   // the run had ended: try again
                const std::map<std::string, std::vector<uint8_t>> copies = files_below(run_folder_of(replaced_root(r), p.pid));
                for (const auto& [name, bytes] : changed) {
                    SCOPED_TRACE(name);
                    const bool in_place = fs::exists(installed / name) && read_bytes(installed / name) == bytes;
                    const auto copy = copies.find("C/VELM93/" + name);
                    EXPECT_TRUE(in_place || (copy != copies.end() && copy->second == bytes));
                }
                break;
            }
        }
    }
}

}  // namespace
