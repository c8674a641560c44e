// A whole installation with 8 save slots, repeated with the virtual PC failing one DOS
// file call at a time, for every call of the run and each error that call can meet. Every
// run ends on the box that names the file concerned, or completes when the failure does
// not matter; nothing is written outside the drive roots, no launcher stays behind a
// failed file, and a run without faults over what a failed run left installs the game.
#include "installer/manifest.h"
#include "dos/dos.h"
#include "support/sample_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t ROOMY_DISK = uint64_t(1) << 40;
const std::string DESTINATION = "c:\\VELM93";
const std::string LAUNCHER_ADLIB = "vlexe.exe a\r\n";

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Keys of a run: the answers (default destination, `slots` slots, ADLIB) and one key for
// the box that ends it; then spare keys that no run may need.
std::vector<uint8_t> run_keys(int slots) { return answers(nullptr, std::to_string(slots), 12) + keys::text("q"); }
const std::vector<uint8_t> SPARE_KEYS = keys::ALT_X + keys::ALT_X;

const char* kind_name(DosCall k)
{
    static const char* const NAMES[] = {"OPEN", "CREATE", "CLOSE", "READ", "WRITE", "SEEK",
                                        "MKDIR", "FIND_FIRST", "FIND_NEXT", "DELETE", "ANY"};
    return NAMES[size_t(k)];
}

// How a run with one failed call must end.
enum class Ending { COMPLETE, READ_BOX, WRITE_BOX };

struct Expected {
    Ending ending = Ending::COMPLETE;
    std::string name;   // the name the box shows
};

// One DOS call of the clean run.
struct Call {
    DosCall kind = DosCall::ANY;
    uint64_t written = 0;    // bytes it wrote
    uint64_t before = 0;     // bytes written by the calls before it
    Expected on_failure;     // the ending when it fails
};

// The clean run, call by call: its kind from the counters, what it wrote from the free
// space, and what its failure means from the box on the screen and the files created.
struct CleanRun {
    std::vector<Call> calls;
    size_t key_waits = 0;
};

std::string trimmed(std::string s)
{
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// `over_installation`: the run goes over a whole installation made before.
CleanRun trace_clean_run(Install& r, int slots, bool over_installation)
{
    struct Seen {
        std::array<uint32_t, DOS_CALL_KINDS> counts;
        uint64_t free;
        std::string reading;   // the entry in the "Reading" box, "" when none is shown
    };
    std::vector<Seen> seen;
    DosFaultPlan& plan = dos_faults(*r.machine);
    plan.disk_free_bytes = ROOMY_DISK;
    const auto look = [&] {
        const DisplaySnapshot s = display_snapshot(*r.machine);
        const bool reading = cells_text(s, 10, 26, 11) == "In Progress" && cells_text(s, 12, 28, 8) == "Reading ";
        seen.push_back({plan.calls, *plan.disk_free_bytes, reading ? trimmed(cells_text(s, 13, 28, 14)) : ""});
    };
    r.machine->hooks.dos_activity = look;
    r.press(run_keys(slots));
    EXPECT_EQ(r.run(), 0);
    look();   // the state after the last call

    CleanRun clean;
    clean.key_waits = r.waits.size();
    const std::vector<std::string> order = written_order(slots);
    size_t creates = 0;
    DosCall last_transfer = DosCall::ANY;   // READ or WRITE: what the handle being closed did
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
        Call c;
        for (size_t k = 0; k < DOS_CALL_KINDS; ++k)
            if (seen[i + 1].counts[k] != seen[i].counts[k]) c.kind = DosCall(k);
        EXPECT_TRUE(c.kind != DosCall::ANY) << "call " << i + 1 << " counted as no kind";
        c.written = seen[i].free - seen[i + 1].free;
        c.before = ROOMY_DISK - seen[i].free;
        if (c.kind == DosCall::CREATE) ++creates;
        const std::string created = creates ? DESTINATION + "\\" + order[creates - 1] : "";
        switch (c.kind) {
        case DosCall::FIND_FIRST:
            // The directory then seems missing: making it works unless it is there.
            if (over_installation) c.on_failure = {Ending::WRITE_BOX, DESTINATION};
            break;
        case DosCall::MKDIR: c.on_failure = {Ending::WRITE_BOX, DESTINATION}; break;
        // The only delete of a clean run: an earlier launcher, before the first store.
        case DosCall::DELETE: c.on_failure = {Ending::WRITE_BOX, DESTINATION + "\\VL.BAT"}; break;
        case DosCall::OPEN:
        case DosCall::SEEK:
        case DosCall::READ: {
            std::string entry = seen[i].reading;
            if (!entry.empty() && std::string("&^*").find(entry[0]) != std::string::npos) entry.erase(0, 1);
            c.on_failure = {Ending::READ_BOX, entry};
            break;
        }
        case DosCall::CLOSE:
            // A file that was read loses nothing when its close fails.
            if (last_transfer == DosCall::WRITE) c.on_failure = {Ending::WRITE_BOX, created};
            break;
        default: c.on_failure = {Ending::WRITE_BOX, created}; break;
        }
        if (c.kind == DosCall::READ || c.kind == DosCall::WRITE) last_transfer = c.kind;
        clean.calls.push_back(c);
    }
    EXPECT_EQ(clean.calls.size(), plan.total_calls);
    return clean;
}

// What a run left, as names and sizes: runs that left the same get one clean rerun.
std::string fingerprint(const fs::path& dir)
{
    std::ostringstream out;
    std::error_code ec;
    for (const std::string& name : Install::listing(dir)) out << name << ':' << fs::file_size(dir / name, ec) << ' ';
    return out.str();
}

struct Sweep {
    Install r;
    bool over_installation;
    int slots;
    std::vector<uint8_t> answer_keys;
    fs::path installed = r.c_root() / "VELM93";
    fs::path kept = r.dir.path / "kept";   // outside the roots: the installation each run starts on
    TreeSnapshot outside_before;
    std::string dist_before;
    std::set<std::string> reruns_done;   // fingerprints of the states a clean run was made over
    CleanRun clean;
    int failing_runs = 0;

    // Over an installation, runs have one save slot: the sweep is of the destination's
    // calls, and fewer files make it shorter.
    explicit Sweep(bool over = false) : over_installation(over), slots(over ? 1 : 8), answer_keys(run_keys(slots))
    {
        fs::create_directories(r.dir.path / "outside");
        write_bytes(r.dir.path / "outside" / "keep.txt", keys::text("keep"));
        if (over_installation) {
            r.press(answer_keys);
            EXPECT_EQ(r.run(), 0);
            fs::copy(installed, kept, fs::copy_options::recursive);
            r.restart();
        }
        outside_before = tree_snapshot(r.dir.path, r.c_root());
        dist_before = dist_state();
        clean = trace_clean_run(r, slots, over_installation);
        expect_installed(installed, slots, LAUNCHER_ADLIB);
    }

    // What each run starts on: nothing, or the whole installation (the files a run
    // lost or changed in size put back).
    void start_state()
    {
        std::error_code ec;
        if (!over_installation) {
            fs::remove_all(installed, ec);
            return;
        }
        const std::set<std::string> want = Install::listing(kept);
        for (const std::string& name : Install::listing(installed))
            if (!want.count(name)) fs::remove_all(installed / name, ec);
        for (const std::string& name : want)
            if (fs::file_size(installed / name, ec) != fs::file_size(kept / name) || ec)
                fs::copy_file(kept / name, installed / name, fs::copy_options::overwrite_existing, ec);
    }

    // The distribution files as names, sizes and times of the last change: a run that
    // wrote to one would change them.
    std::string dist_state() const
    {
        std::ostringstream out;
        std::error_code ec;
        for (const std::string& name : Install::listing(r.cwd_host()))
            out << name << ':' << fs::file_size(r.cwd_host() / name, ec) << ':'
                << fs::last_write_time(r.cwd_host() / name, ec).time_since_epoch().count() << ' ';
        return out.str();
    }
    ~Sweep()
    {
        for (const auto& [name, bytes] : game().dist) EXPECT_TRUE(read_bytes(r.cwd_host() / name) == bytes) << name;
    }

    // One run with `faults` planned (and a full disk after `disk_free` bytes), checked.
    void run(const std::string& what, const std::vector<DosFault>& faults, std::optional<uint64_t> disk_free,
             const Expected& want)
    {
        if (failing_runs >= 5) return;   // enough to see what is wrong
        SCOPED_TRACE(what);
        const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        start_state();
        r.restart();
        dos_faults(*r.machine).faults = faults;
        dos_faults(*r.machine).disk_free_bytes = disk_free;
        r.press(answer_keys + SPARE_KEYS);
        EXPECT_EQ(r.run(), 0);
        // Exactly the key waits of the clean run: the questions, then the one box.
        EXPECT_EQ(r.waits.size(), clean.key_waits);
        EXPECT_EQ(r.machine->keys.codes.size(), SPARE_KEYS.size());
        const DisplaySnapshot& box = r.waits.back();
        switch (want.ending) {
        case Ending::COMPLETE:
            EXPECT_EQ(cells_text(box, 10, 26, 11), "Information") << display_text(box);
            expect_installed(installed, slots, LAUNCHER_ADLIB);
            break;
        case Ending::READ_BOX:
        case Ending::WRITE_BOX: {
            const bool read = want.ending == Ending::READ_BOX;
            EXPECT_EQ(cells_text(box, 10, 26, 13), "ERROR MESSAGE") << display_text(box);
            EXPECT_EQ(cells_text(box, 12, 28, 19), read ? "Unable to read     " : "Unable to write to ");
            EXPECT_EQ(cells_text(box, 13, 28, int(want.name.size()) + 1), want.name + " ") << display_text(box);
            // What stays is whole: no cut file of the failed one or of any other.
            EXPECT_EQ(foreign_files(installed), std::vector<std::string>{});
            // No launcher after a failed file, but that of an installation made before
            // when the failure lost none of its files.
            if (over_installation) {
                const std::string lost = full_installation_problems(installed);
                EXPECT_EQ(fs::exists(installed / "VL.BAT"), lost.empty()) << lost;
            } else {
                EXPECT_FALSE(fs::exists(installed / "VL.BAT"));
            }
            break;
        }
        }
        EXPECT_EQ(cleared_start_up_mode(r.exit_screen), "");
        // Every file the run opened is closed again (DOS hands out the lowest free
        // handle), unless the close itself was refused.
        const bool close_refused = !faults.empty() && clean.calls[faults[0].nth - 1].kind == DosCall::CLOSE;
        const DosResult<uint16_t> probe = dos_open("HISCORES", 0);
        if (!close_refused) {
            EXPECT_EQ(probe.value, DOS_FIRST_FILE_HANDLE);
        }
        dos_close(probe.value);
        EXPECT_EQ(tree_changes(outside_before, tree_snapshot(r.dir.path, r.c_root())), "");
        std::set<std::string> in_root = Install::listing(r.c_root());
        in_root.erase("VELM93");
        EXPECT_EQ(in_root, std::set<std::string>{"DIST"});
        EXPECT_EQ(dist_state(), dist_before);

        // A run without faults over what this one left installs the whole game.
        if (reruns_done.insert(fingerprint(installed)).second) {
            r.restart();
            r.press(answer_keys);
            EXPECT_EQ(r.run(), 0);
            EXPECT_EQ(cells_text(r.waits.back(), 10, 26, 11), "Information") << display_text(r.waits.back());
            SCOPED_TRACE("the clean run after it");
            expect_installed(installed, slots, LAUNCHER_ADLIB);
        }
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failures_before)
            ++failing_runs;
    }

    std::string describe(size_t k, const char* error) const
    {
        const Call& c = clean.calls[k - 1];
        return "call " + std::to_string(k) + " of " + std::to_string(clean.calls.size()) + " (" + kind_name(c.kind) +
               ") fails: " + error;
    }
};

enum class Fault { ACCESS_DENIED, FILE_NOT_FOUND, DISK_FULL, SHORT_READ };

// The sweep of one fault over a part of the run's calls (the long sweeps come in parts
// that run side by side), on an empty destination or over a whole installation. Over an
// installation only the destination's calls are swept: the reads go as before.
struct SweepPart {
    Fault fault;
    int part = 0;
    int parts = 1;
    bool over_installation = false;
};

void PrintTo(const SweepPart& p, std::ostream* out)
{
    *out << "fault " << int(p.fault) << ", part " << p.part + 1 << " of " << p.parts
         << (p.over_installation ? ", over an installation" : "");
}

class FaultSweep : public testing::TestWithParam<SweepPart> {};

TEST_P(FaultSweep, EveryCallEndsOnItsBoxOrCompletes)
{
    const SweepPart p = GetParam();
    Sweep s(p.over_installation);
    const size_t n = s.clean.calls.size();
    ASSERT_GT(n, 1000u);
    size_t hit = 0;
    // A run costs about as much as the calls before its fault, plus a share for starting
    // and checking it: parts of about equal cost.
    const auto cost = [n](size_t k) { return double(n) / 6 * double(k) + double(k) * double(k) / 2; };
    const auto bound = [&](int part) {
        size_t k = 0;
        while (k < n && cost(k) < cost(n) * part / p.parts) ++k;
        return k;
    };
    for (size_t k = bound(p.part) + 1; k <= bound(p.part + 1); ++k) {
        const Call& c = s.clean.calls[k - 1];
        const uint32_t nth = uint32_t(k);
        if (p.over_installation && c.on_failure.ending != Ending::WRITE_BOX) continue;
        switch (p.fault) {
        case Fault::ACCESS_DENIED:
            s.run(s.describe(k, "access denied"), {{DosCall::ANY, nth, DosError::ACCESS_DENIED, {}}}, std::nullopt,
                  c.on_failure);
            break;
        case Fault::FILE_NOT_FOUND:
            // What can find nothing: an open, and the directory test.
            if (c.kind != DosCall::OPEN && c.kind != DosCall::FIND_FIRST) continue;
            s.run(s.describe(k, "file not found"), {{DosCall::ANY, nth, DosError::FILE_NOT_FOUND, {}}}, std::nullopt,
                  c.on_failure);
            break;
        case Fault::DISK_FULL:
            if (c.kind != DosCall::WRITE || c.written == 0) continue;   // an empty write cannot run out of room
            s.run(s.describe(k, "disk full"), {}, c.before + c.written / 2, c.on_failure);
            break;
        case Fault::SHORT_READ:
            // Fewer bytes than asked for are the end of the file to DOS: the packed file
            // then ends early.
            if (c.kind != DosCall::READ) continue;
            s.run(s.describe(k, "short read"), {{DosCall::ANY, nth, DosError::NONE, uint16_t(1)}}, std::nullopt,
                  c.on_failure);
            break;
        }
        ++hit;
    }
    EXPECT_GT(hit, 0u);
    std::printf("calls %zu to %zu of %zu: %zu faulted runs, %zu clean runs over what they left\n", bound(p.part) + 1,
                bound(p.part + 1), n, hit, s.reruns_done.size());
}

std::string part_name(const testing::TestParamInfo<SweepPart>& info)
{
    static const char* const FAULTS[] = {"AccessDenied", "FileNotFound", "DiskFull", "ShortRead"};
    const SweepPart& p = info.param;
    return std::string(p.over_installation ? "OverInstallation" : "") + FAULTS[int(p.fault)] +
           (p.parts > 1 ? "_" + std::to_string(p.part + 1) + "of" + std::to_string(p.parts) : "");
}

INSTANTIATE_TEST_SUITE_P(, FaultSweep,
                         testing::Values(SweepPart{Fault::ACCESS_DENIED, 0, 4}, SweepPart{Fault::ACCESS_DENIED, 1, 4},
                                         SweepPart{Fault::ACCESS_DENIED, 2, 4}, SweepPart{Fault::ACCESS_DENIED, 3, 4},
                                         SweepPart{Fault::FILE_NOT_FOUND}, SweepPart{Fault::DISK_FULL},
                                         SweepPart{Fault::SHORT_READ, 0, 3}, SweepPart{Fault::SHORT_READ, 1, 3},
                                         SweepPart{Fault::SHORT_READ, 2, 3},
                                         SweepPart{Fault::ACCESS_DENIED, 0, 1, true},
                                         SweepPart{Fault::DISK_FULL, 0, 1, true}),
                         part_name);

}  // namespace
