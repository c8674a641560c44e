// Power cuts at every point of a run: tests/support/crash_states.py traces the run's file
// system calls (strace) and checks, in every state a power cut could leave, that what was
// there before survives and that nothing looks finished that is not.
#include "host/sanitizer.h"
#include "support/sample_install.h"
#include "velmpack/distribution.h"
#include "support/test_support.h"
#include "support/velminst_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::string EXPLORER = std::string(VELM_SOURCE_DIR) + "/tests/support/crash_states.py";

std::string slurp(const fs::path& p)
{
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
}

struct Explored {
    int status = -1;     // the explorer's: 0 no violation, 1 violations, 2 a run it cannot model
    std::string report;
};

// Runs `command` (shell words) in `cwd` under the explorer over the tree below `base`,
// standard input from `input`.
Explored explore_run(const fs::path& base, const fs::path& cwd, const std::string& checks, const std::string& command,
                     const fs::path& input = "/dev/null")
{
    const fs::path report = base.parent_path() / "report";
    const std::string cmd = "python3 " + shell_quoted(EXPLORER) + " --root " + shell_quoted(base.string()) + " --cwd " +
                            shell_quoted(cwd.string()) + " --quiet " + checks + " -- " + command + " < " +
                            shell_quoted(input.string()) + " > " + shell_quoted(report.string()) + " 2>&1";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(report)};
}

// The same, failing the test unless the command ended as expected and no state broke a
// check; the explorer's report.
std::string explore(const fs::path& base, const fs::path& cwd, const std::string& checks, const std::string& command,
                    const fs::path& input = "/dev/null")
{
    const auto [status, out] = explore_run(base, cwd, checks, command, input);
    EXPECT_EQ(status, 0) << out;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("points (\\d+), states (\\d+), violations 0")) &&
                std::stoi(m[1]) > 2 && std::stoi(m[2]) > 2)
        << out;
    const size_t figures = out.find("points ");
    std::cout << "  power-cut states: " << out.substr(figures, out.find('\n', figures) - figures) << "\n";
    return out;
}

bool explorer_usable(std::string& why)
{
#ifdef VELM_ADDRESS_SANITIZER
    why = "the power-cut states are explored in the normal build (traced binaries run too slowly here)";
    return false;
#else
    if (std::system("strace -V >/dev/null 2>&1") != 0 || std::system("python3 -c '' >/dev/null 2>&1") != 0) {
        why = "strace or python3 is missing";
        return false;
    }
    // A container may forbid tracing.
    if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) {
        why = "tracing a process is not allowed here";
        return false;
    }
    return true;
#endif
}

#define SKIP_UNLESS_EXPLORABLE()                       \
    do {                                               \
        std::string why;                               \
        if (!explorer_usable(why)) {                    \
            GTEST_SKIP() << why;                        \
        }                                               \
    } while (0)

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// The explorer itself, on small writers of a file over an older one: it finds what each
// unsafe one can leave, passes the safe one, and refuses what it cannot model.
TEST(PowerCut, ExplorerFindsWhatAPowerCutLeaves)
{
    SKIP_UNLESS_EXPLORABLE();
    const struct {
        const char* what;
        std::string script;
        int status;
        const char* reported;
    } cases[] = {
        {"renamed over it unsynced", "printf new > f.tmp && mv f.tmp f", 1, "f: neither the old file nor the new one"},
        {"synced and renamed, the directory not", "printf new > f.tmp && sync f.tmp && mv f.tmp f", 1,
         "f: not the new file when the run had ended"},
        {"synced, renamed, the directory synced", "printf new > f.tmp && sync f.tmp && mv f.tmp f && sync .", 0,
         "violations 0"},
        {"renamed, then synced by its new name", "printf new > f.tmp && mv f.tmp f && sync f", 1,
         "f: not the new file when the run had ended"},
        {"written in place", "printf new > f && sync f", 1, "f: neither the old file nor the new one"},
        {"copied in the kernel, synced, renamed, the directory synced",
         "printf new > n && python3 -c 'import os; a = os.open(\"n\", os.O_RDONLY); "
         "b = os.open(\"f.tmp\", os.O_WRONLY | os.O_CREAT); os.copy_file_range(a, b, 2, 1, 1); "
         "os.copy_file_range(a, b, 1, 0, 0); os.fsync(b)' && mv f.tmp f && sync .",
         0, "violations 0"},
        {"through a shared mapping",
         "python3 -c 'import mmap, os; m = mmap.mmap(os.open(\"f\", os.O_RDWR), 3); m[0:3] = b\"new\"'", 2,
         "a shared writable mapping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const fs::path base = t.path / "root";
        fs::create_directories(base);
        write_bytes(base / "f", bytes_of("old"));
        const Explored e = explore_run(base, base, "--whole f", "sh -c " + shell_quoted(c.script));
        EXPECT_EQ(e.status, c.status) << e.report;
        EXPECT_NE(e.report.find(c.reported), std::string::npos) << e.report;
    }
}

// velmpack's outputs over older ones: each is the old file or the new one, whole, and the new
// one once the command has ended.
TEST(PowerCut, VelmpackOutputsAreOldOrNew)
{
    SKIP_UNLESS_EXPLORABLE();
    const auto& [name, packed] = *game().dist.begin();
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of a file to pack\n";
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        std::string command;
    } cases[] = {
        {"pack", bytes_of(text), "pack"},
        {"unpack", packed, "unpack"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const fs::path base = t.path / "root";
        fs::create_directories(base / "out");
        write_bytes(base / "in", c.input);
        write_bytes(base / "out" / "result", bytes_of("the older output, which must survive\n"));
        explore(base, base, "--whole out/result",
                shell_quoted(VELMPACK_EXE) + " " + c.command + " in out/result");
    }
}

// A distribution set made over an older one (one of its files missing): the old set, the
// new one, or a set being replaced, marked, with every old file whole somewhere.
TEST(PowerCut, DistributionSetIsOldOrNew)
{
    SKIP_UNLESS_EXPLORABLE();
    TempDir t;
    const fs::path base = t.path / "root";
    fs::create_directories(base / "game");
    fs::create_directories(base / "dist");
    for (const auto& [name, bytes] : game().installed) write_bytes(base / "game" / name, bytes);
    bool first = true;
    for (const auto& [name, bytes] : game().dist) {
        if (first) {
            first = false;
            continue;
        }
        std::vector<uint8_t> older = bytes;
        older.push_back(0x1A);
        write_bytes(base / "dist" / name, older);
    }
    explore(base, base, "--set dist", shell_quoted(VELMPACK_EXE) + " mkdist game dist");
}

// Installations: the files that were there before are whole, or their kept copy is;
// VL.BAT is there only beside a whole installation; an image is the old one or the new one.
TEST(PowerCut, InstallationsLeaveNothingHalfDone)
{
    SKIP_UNLESS_EXPLORABLE();
    struct Case {
        const char* what;
        bool earlier;        // over an installation whose saves were changed since
        bool image;          // into a FAT16 image on D:
        bool failing;        // the set's last file missing: the run ends in an error box
    } cases[] = {
        {"a first installation", false, false, false},
        {"a reinstallation over changed saves", true, false, false},
        {"a reinstallation that fails on the set's last file", true, false, true},
        {"an installation into a FAT16 image", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const fs::path base = t.path / "root";
        const fs::path dist = base / "c" / "VELMDIST";
        fs::create_directories(dist);
        fs::create_directories(base / "tmp");
        for (const auto& [name, bytes] : game().dist) write_bytes(dist / name, bytes);
        std::string env = "HOME=" + shell_quoted(base.string()) + " XDG_STATE_HOME=" +
                          shell_quoted((base / "state").string()) + " TMPDIR=" + shell_quoted((base / "tmp").string()) +
                          " VELM_DRIVE_C=" + shell_quoted((base / "c").string()) + " VELM_TRANSCRIPT=text";
        std::vector<uint8_t> keys = answers(nullptr, "1", 12) + std::vector<uint8_t>{13};
        std::string checks = "--install c/VELM93 --kept state";
        if (c.image) {
            const fs::path image = base / "d.img";
            if (std::system(("mkfs.fat -C -F 16 -s 1 " + shell_quoted(image.string()) + " 4096 >/dev/null 2>&1").c_str()) != 0) {
                GTEST_SKIP() << "mkfs.fat is missing";
            }
            env += " VELM_DRIVE_D=" + shell_quoted(image.string());
            keys = answers("d:\\velm93", "1", 12) + std::vector<uint8_t>{13};
            checks = "--whole d.img";
        }
        write_bytes(base / "keys", keys);
        const std::string run = "env -i " + env + " " + shell_quoted(VELMINST_EXE);
        if (c.earlier) {
            const std::string first = "cd " + shell_quoted(dist.string()) + " && " + run + " < " +
                                      shell_quoted((base / "keys").string()) + " > /dev/null 2>&1";
            ASSERT_EQ(std::system(first.c_str()), 0);
            int changed = 0;
            for (const auto& e : fs::directory_iterator(base / "c" / "VELM93")) {
                const std::string n = e.path().filename().string();
                if (n.starts_with("CLRECS") || n.starts_with("SVGAME")) {
                    write_bytes(e.path(), bytes_of("a player's own save, " + n));
                    ++changed;
                }
            }
            ASSERT_GT(changed, 0);
        }
        if (c.failing) {
            const std::vector<DistributionEntry> entries = distribution_entries();
            fs::remove(dist / entries.back().name);
            write_bytes(base / "keys", keys + std::vector<uint8_t>{13});
            checks += " --exit-status 5";
        }
        const std::string out = explore(base, dist, checks, run, base / "keys");
        if (c.earlier && !c.failing) {
            EXPECT_TRUE(fs::exists(base / "c" / "VELM93" / "VL.BAT")) << out;
        }
    }
}
