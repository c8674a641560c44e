// The copy run end to end: the demo distribution set installed in a fresh virtual PC,
// checked byte for byte against the sample game, and every failure the run can meet.
#include "velmpack/distribution.h"
#include "installer/copy_run.h"
#include "installer/dialog.h"
#include "installer/installer.h"
#include "dos/dos.h"
#include "sample_game.h"
#include "screen/screen.h"
#include "support/installer_harness.h"
#include "support/sample_install.h"
#include "transfer/lzw_host.h"
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The left operand is taken by value, so neither input changes, and a chain such as keys::ENTER +
// keys::ALT_X gives the key codes in the order they are typed.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case types its answers and one more Enter for the closing box, then compares the installed
// files on the host and the text left on the last screen.
TEST(CopyRun, InstallsTheGameAsTheClosingBoxSays)
{
    // A null typed keeps the default destination, while an empty string really clears it. The
    // sound values 12, 13 and 14 are AdLib, Roland and none, and end up as the launcher's argument
    // a, r or nothing.
    const struct {
        const char* typed;
        std::string saves;
        int sound;
        const char* host_dir;     // below the C: root
        const char* shown;        // the destination in the closing box
        int slots;
        const char* launcher;
    } cases[] = {
        {nullptr, "2", 13, "VELM93", "c:\\VELM93", 2, "vlexe.exe r\r\n"},
        {nullptr, "8", 12, "VELM93", "c:\\VELM93", 8, "vlexe.exe a\r\n"},
        {nullptr, "1", 14, "VELM93", "c:\\VELM93", 1, "vlexe.exe\r\n"},
        {"c:\\games\\", "3", 14, "GAMES", "c:\\games", 3, "vlexe.exe\r\n"},
        {"\\Velm", "2", 12, "VELM", "\\Velm", 2, "vlexe.exe a\r\n"},
        {"c:\\svgame", "3", 13, "SVGAME", "c:\\svgame", 3, "vlexe.exe r\r\n"},
        {"", "2", 14, "", "", 2, "vlexe.exe\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("destination ") + (c.typed ? c.typed : "(default)") + ", saves " + c.saves);
        Install r;
        r.press(answers(c.typed, c.saves, c.sound) + keys::ENTER);
        EXPECT_EQ(r.run(), 0);
        const fs::path dir = r.c_root() / c.host_dir;
        if (std::string(c.host_dir).empty()) {
            // The empty destination is the root of the current drive; the distribution stays.
            std::set<std::string> root = Install::listing(dir);
            // Erasing does two jobs: the result 1 proves the distribution directory is still
            // there, and its name leaves the set, so the loop below moves the installed files
            // alone.
            EXPECT_EQ(root.erase("DIST"), 1u);
            fs::create_directories(r.dir.path / "root");
            for (const std::string& n : root) fs::rename(dir / n, r.dir.path / "root" / n);
            expect_installed(r.dir.path / "root", c.slots, c.launcher);
        } else {
            expect_installed(dir, c.slots, c.launcher);
        }
        const DisplaySnapshot& box = r.last();
        EXPECT_EQ(cells_text(box, 10, 26, 11), "Information") << display_text(box);
        EXPECT_EQ(cells_text(box, 11, 28, 22), "To play \"Velmarsh `93\"");
        // The width is 6 for "enter ", the length of the path and one blank cell, which proves the
        // path ends there. For c:\VELM93 that is 6 + 9 + 1 = 16 cells.
        EXPECT_EQ(cells_text(box, 12, 28, 6 + int(std::strlen(c.shown)) + 1), "enter " + std::string(c.shown) + " ");
        EXPECT_EQ(cells_text(box, 13, 28, 13), "and type \"VL\"");
        EXPECT_EQ(Install::listing(r.cwd_host()).size(), game().dist.size());   // distribution untouched
    }
}

TEST(CopyRun, ProgressBoxesShowTheEntryAndThenItsName)
{
    // A key typed ahead during the copy closes the closing box at once; each progress
    // box is seen through the screen at the moment of the next DOS call.
    Install r;
    std::vector<std::string> seen;
    // The hook must be set before run(), since it samples the screen while the copy is under way;
    // r.last() would give only a later screen.
    r.machine->hooks.dos_activity = [&] {
        const DisplaySnapshot s = display_snapshot(*r.machine);
        const std::string line = cells_text(s, 12, 28, 7) + " " + cells_text(s, 13, 28, 12);
        // Many DOS calls can happen under one box, so a line is kept only when it differs from the
        // one before. The title check drops the question screens and the closing box.
        if (cells_text(s, 10, 26, 11) == "In Progress" && (seen.empty() || seen.back() != line)) seen.push_back(line);
    };
    r.press(answers(nullptr, "1", 14) + keys::ENTER);
    r.run();
    const auto has = [&](const std::string& l) { return std::find(seen.begin(), seen.end(), l) != seen.end(); };
    // The reading box shows the manifest entry with its leading sign, the writing box the bare
    // file name. Names are padded to the 12 cells sampled: &vlexe.exe is 10 characters, so two
    // blanks follow.
    EXPECT_TRUE(has("Reading &vlexe.exe  ")) << ::testing::PrintToString(seen);
    EXPECT_TRUE(has("Writing vlexe.exe   "));
    EXPECT_TRUE(has("Reading ^vlexe2.dat "));
    EXPECT_TRUE(has("Writing vlexe2.dat  "));
    EXPECT_TRUE(has("Reading hiscores    "));
}

// One fresh run for each file the installer creates, with that create refused, so every position
// in the order is shown to stop the run with its own file name in the box.
TEST(CopyRun, EveryCreateInOrderAndItsFailureBox)
{
    // The argument must match the "2" typed for the save slots below, otherwise the create numbers
    // and the expected names drift apart.
    const std::vector<std::string> order = written_order(2);
    for (size_t k = 1; k <= order.size(); ++k) {
        SCOPED_TRACE("failing create " + std::to_string(k) + " (" + order[k - 1] + ")");
        Install r;
        // Creates are counted from 1, so k = 1 fails the first file and order[k - 1] is its name;
        // the k - 1 creates before it succeed.
        dos_faults(*r.machine).faults.push_back({DosCall::CREATE, uint32_t(k), DosError::ACCESS_DENIED, {}});
        r.press(answers(nullptr, "2", 13) + keys::text("q"));
        // A failed copy also ends with status 0, so the box text and the files on the host are
        // what tell failure from success.
        EXPECT_EQ(r.run(), 0);
        const DisplaySnapshot& box = r.last();
        EXPECT_EQ(cells_text(box, 10, 26, 13), "ERROR MESSAGE") << display_text(box);
        EXPECT_EQ(cells_text(box, 12, 28, 18), "Unable to write to");
        const std::string name = "c:\\VELM93\\" + order[k - 1];
        EXPECT_EQ(cells_text(box, 13, 28, int(name.size()) + 1), name + " ");
        // Holds for the last k too, where the launcher itself is the file refused. In the other
        // runs it shows that no launcher is left beside an incomplete game.
        EXPECT_FALSE(fs::exists(r.c_root() / "VELM93" / "VL.BAT"));
        EXPECT_EQ(store_state.store_handle, 0);   // no first part left open
    }
}

TEST(CopyRun, DiskFullAtEveryStoreShowsThatFileAndLeavesNoCutFile)
{
    // The stores of a one-slot run with their sizes; the executable's two parts are
    // both written to vlexe.exe.
    std::vector<std::pair<std::string, uint64_t>> stores;
    for (const std::string& name : written_order(1)) {
        if (name == "vlexe.exe") {
            const uint64_t whole = game().installed.at(name).size();
            // Both parts are listed under the same name, because running out of room in either one
            // must name vlexe.exe and leave no VLEXE.EXE behind.
            stores.emplace_back(name, first_part_bytes(whole));
            stores.emplace_back(name, whole - first_part_bytes(whole));
        } else {
            // The launcher is not part of the sample game, so its size is given here:
            // "vlexe.exe\r\n" is 9 + 2 = 11 bytes, which holds only for the answer 14, no sound.
            stores.emplace_back(name, name == "VL.BAT" ? 11 : game().installed.at(name).size());
        }
    }
    uint64_t before = 0;
    for (const auto& [name, size] : stores) {
        before += size;
        if (size == 0) continue;   // an empty file cannot run out of room
        SCOPED_TRACE("disk full while writing " + name);
        Install r;
        // One byte less than the total up to and including this store, so all earlier stores fit
        // and this one fails on its last byte. With stores of 100 and 40 bytes the second run gets
        // 139.
        dos_faults(*r.machine).disk_free_bytes = before - 1;
        r.press(answers(nullptr, "1", 14) + keys::text("q"));
        EXPECT_EQ(r.run(), 0);
        const std::string shown = "c:\\VELM93\\" + name;
        EXPECT_EQ(cells_text(r.last(), 13, 28, int(shown.size()) + 1), shown + " ") << display_text(r.last());
        EXPECT_EQ(cells_text(r.last(), 12, 28, 18), "Unable to write to");
        EXPECT_FALSE(fs::exists(r.c_root() / "VELM93" / upper(name)));
        EXPECT_FALSE(fs::exists(r.c_root() / "VELM93" / "VL.BAT"));
        EXPECT_EQ(store_state.store_handle, 0);
    }
}

TEST(CopyRun, UnreadableDistributionFilesEndTheRun)
{
    // The file name serves twice: as the host file to spoil and as the text expected in the error
    // box, where it appears without any manifest sign, as for vlexe2.dat.
    const struct {
        const char* name;
        const char* file;
        std::function<void(const fs::path&)> spoil;
    } cases[] = {
        {"missing", "team.dat", [](const fs::path& p) { fs::remove(p); }},
        {"corrupt", "league.dat", [](const fs::path& p) { write_bytes(p, {10, 0, 0, 0, 0x00, 0xFF, 0xFF, 0xFF}); }},
        {"truncated", "music93.rld",
         [](const fs::path& p) { auto b = read_bytes(p); b.resize(b.size() / 2); write_bytes(p, b); }},
        {"length mismatch", "clrecs", [](const fs::path& p) { auto b = read_bytes(p); b[0]++; write_bytes(p, b); }},
        {"too large", "hiscores",
         [](const fs::path& p) { write_bytes(p, pack_bytes(std::vector<uint8_t>(TRANSFER_BUFFER_SIZE + 1, 'x'))); }},
        {"second part missing", "vlexe2.dat", [](const fs::path& p) { fs::remove(p); }},
        {"a directory in the way", "mt32.drv", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install r;
        // Must come after the Install is built, which supplies the distribution files, and before
        // run() reads them.
        c.spoil(r.cwd_host() / c.file);
        r.press(answers(nullptr, "2", 14) + keys::ALT_X);
        EXPECT_EQ(r.run(), 0);
        const DisplaySnapshot& box = r.last();
        EXPECT_EQ(cells_text(box, 10, 26, 13), "ERROR MESSAGE") << display_text(box);
        EXPECT_EQ(cells_text(box, 12, 28, 15), "Unable to read ");
        EXPECT_EQ(cells_text(box, 13, 28, int(std::strlen(c.file)) + 1), std::string(c.file) + " ");
        EXPECT_FALSE(fs::exists(r.c_root() / "VELM93" / "VL.BAT"));
        EXPECT_EQ(store_state.store_handle, 0);
        // Nothing of the failed file was installed, nor a joined file begun before it.
        EXPECT_FALSE(fs::exists(r.c_root() / "VELM93" / upper(c.file)));
        EXPECT_FALSE(fs::exists(r.c_root() / "VELM93" / "VLEXE.EXE"));
    }
}

TEST(CopyRun, DestinationThatCannotBeMadeOrIsTheSource)
{
    // The current directory decides what "." and the empty destination mean. With the distribution
    // in the root, an empty destination is the source itself and is refused; with it in DIST, the
    // same answer installs, as the first test shows.
    const struct {
        const char* typed;
        const char* cwd;      // current directory on C:
        const char* shown;
    } cases[] = {
        {"c:\\no\\such", "DIST", "c:\\no\\such"},
        {"q:\\velm", "DIST", "q:\\velm"},
        {".", "DIST", "."},
        {"c:\\dist\\", "DIST", "c:\\dist"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("destination '") + c.typed + "'");
        Install r({}, c.cwd);
        const auto before = Install::listing(r.cwd_host());
        r.press(answers(c.typed, "2", 14) + keys::ENTER);
        EXPECT_EQ(r.run(), 0);
        const DisplaySnapshot& box = r.last();
        EXPECT_EQ(cells_text(box, 12, 28, 18), "Unable to write to") << display_text(box);
        EXPECT_EQ(cells_text(box, 13, 28, int(std::strlen(c.shown)) + 1), std::string(c.shown) + " ");
        EXPECT_EQ(Install::listing(r.cwd_host()), before);
        // The listing compares names only. Files overwritten in place would keep their names, so
        // the bytes are compared as well.
        for (const auto& [name, bytes] : game().dist) EXPECT_TRUE(read_bytes(r.cwd_host() / name) == bytes) << name;
        // For c:\no\such the missing parent must not be created on the way to the failure.
        EXPECT_FALSE(fs::exists(r.c_root() / "NO"));
    }
}

TEST(CopyRun, LeavingTheQuestionsTouchesNothingOnTheHost)
{
    // The distribution is on D:; drive C: has no root on the host yet.
    const std::vector<std::vector<uint8_t>> endings = {
        keys::ALT_X,
        keys::ENTER + keys::ALT_X,
        keys::ENTER + keys::ENTER,
        keys::ENTER + keys::UP + keys::ENTER + keys::text("2") + keys::ENTER + keys::ALT_X,
    };
    for (size_t i = 0; i < endings.size(); ++i) {
        SCOPED_TRACE("ending " + std::to_string(i));
        TempDir d;
        MachineConfig config;
        // Drive roots are indexed from A: as 0, so 3 is D: and 2 is C:.
        config.drive_roots[3] = (d.path / "d").string();
        fs::create_directories(d.path / "d" / "DIST");
        for (const auto& [name, bytes] : game().dist) write_bytes(d.path / "d" / "DIST" / name, bytes);
        InstallerRun r(config, "");
        // The first machine is dropped before its C: directory is removed. The replacement is
        // built only once the configuration names both drives and the new current directory.
        r.machine.reset();
        config.drive_roots[2] = r.c_root().string();
        fs::remove_all(r.c_root());
        config.host_cwd = (d.path / "d" / "DIST").string();
        r.machine = std::make_unique<Machine>(config);
        attach_machine(r.machine.get());
        // Hooks belong to the machine, so the new one needs its own recording of the screen at
        // each key wait.
        r.machine->hooks.key_wait = [&r] { r.waits.push_back(display_snapshot(*r.machine)); };
        r.press(endings[i]);
        EXPECT_EQ(r.run(), 0);
        EXPECT_FALSE(fs::exists(r.c_root()));
        EXPECT_TRUE(dos_drives_written(*r.machine).empty());
    }
}

TEST(CopyRun, MissingDriveRootIsMadeByTheFirstCreate)
{
    // D: is mapped to a directory that does not exist: an empty root. "d:\\" loses one
    // backslash and names that root.
    Install r;
    // A copy of the existing configuration keeps C: and the current directory as they were; only
    // D: is added.
    MachineConfig config = r.machine->config;
    config.drive_roots[3] = (r.dir.path / "d").string();
    r.machine = std::make_unique<Machine>(config);
    // The assignment above destroys the old machine, so attaching and setting the hook must follow
    // it.
    attach_machine(r.machine.get());
    r.machine->hooks.key_wait = [&r] { r.waits.push_back(display_snapshot(*r.machine)); };
    r.press(answers("d:\\\\", "1", 14) + keys::ENTER);
    EXPECT_EQ(r.run(), 0);
    expect_installed(r.dir.path / "d", 1, "vlexe.exe\r\n");
    EXPECT_EQ(cells_text(r.last(), 12, 28, 10), "enter d:\\ ");
}

TEST(CopyRun, ExistingLongerFilesAreTruncated)
{
    Install r;
    fs::create_directories(r.c_root() / "VELM93");
    // The old contents are all 0xEE, so a file that was overwritten without being cut would keep a
    // tail that the comparison in expect_installed can see.
    write_bytes(r.c_root() / "VELM93" / "HISCORES", std::vector<uint8_t>(50000, 0xEE));
    write_bytes(r.c_root() / "VELM93" / "VLEXE.EXE", std::vector<uint8_t>(900000, 0xEE));
    // The lower-case host name tells the old launcher from the new one, which is created as
    // VL.BAT.
    write_bytes(r.c_root() / "VELM93" / "vl.bat", std::vector<uint8_t>(100, 0xEE));
    r.press(answers(nullptr, "2", 13) + keys::ENTER);
    EXPECT_EQ(r.run(), 0);
    // The earlier launcher was removed before the first store; the new one is written last.
    EXPECT_EQ(Install::listing(r.c_root() / "VELM93").count("vl.bat"), 0u);
    expect_installed(r.c_root() / "VELM93", 2, "vlexe.exe r\r\n");
}

// Over an earlier installation its launcher is gone before the first file is replaced;
// one that cannot be removed ends the run before anything is touched.
TEST(CopyRun, EarlierLauncherGoesBeforeTheFirstStore)
{
    Install r;
    const fs::path dir = r.c_root() / "VELM93";
    r.press(answers(nullptr, "1", 12) + keys::ENTER);
    ASSERT_EQ(r.run(), 0);
    ASSERT_TRUE(fs::exists(dir / "VL.BAT"));

    r.restart();
    // Starts as true so that the test fails if the hook never runs before a create.
    bool launcher_at_first_create = true;
    r.machine->hooks.dos_activity = [&] {
        // The flag is refreshed while no create has been counted, so it ends with what the last
        // such DOS call saw.
        if (dos_faults(*r.machine).calls[size_t(DosCall::CREATE)] == 0) launcher_at_first_create = fs::exists(dir / "VL.BAT");
    };
    r.press(answers(nullptr, "1", 14) + keys::ENTER);
    EXPECT_EQ(r.run(), 0);
    EXPECT_FALSE(launcher_at_first_create);
    expect_installed(dir, 1, "vlexe.exe\r\n");

    // A read-only launcher: DOS does not delete it.
    write_bytes(dir / "HISCORES", keys::text("kept"));
    fs::permissions(dir / "VL.BAT", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    r.restart();
    r.press(answers(nullptr, "1", 14) + keys::text("q"));
    EXPECT_EQ(r.run(), 0);
    EXPECT_EQ(cells_text(r.last(), 12, 28, 18), "Unable to write to") << display_text(r.last());
    EXPECT_EQ(cells_text(r.last(), 13, 28, 17), "c:\\VELM93\\VL.BAT ");
    EXPECT_EQ(read_bytes(dir / "HISCORES"), keys::text("kept"));
    // The launcher is still the one from the second run, without a sound argument.
    EXPECT_EQ(read_bytes(dir / "VL.BAT"), keys::text("vlexe.exe\r\n"));
}

// The copy run over a manifest of our own, with the codes the fixed one does not use.
TEST(CopyRun, DiskPromptSubdirectoryAndRawEntries)
{
    InstallerRun r;
    write_bytes(r.cwd_host() / "readme.txt", keys::text("plain bytes, not packed\r\n"));
    write_bytes(r.cwd_host() / "hiscores", game().dist.at("hiscores"));
    // copy_files is called directly here, so the startup, work area, transfer buffer and screen
    // are prepared by hand first.
    installer_startup();
    program.work_area = uint16_t(program.image.zeroed.seg + 1);
    program.transfer_buffer = runtime_far_alloc(TRANSFER_BUFFER_SIZE);
    scr_init();
    scr_cursor_off();
    const ManifestEntry manifest[] = {"%2", "\\SUB", "*readme.txt", "hiscores", "+"};
    InstallOptions options;
    std::strcpy(options.destination, "c:\\VELM93");
    options.save_slots = 1;
    options.sound_row = 14;
    // The x goes to the disk prompt, which accepts it although it asks for Enter. The Enter
    // answers the closing box and comes back as the result of copy_files.
    r.press(keys::text("x") + keys::ENTER);
    EXPECT_EQ(copy_files(options, manifest), KEY_ENTER);
    ASSERT_EQ(r.waits.size(), 2u);
    const DisplaySnapshot& prompt = r.waits[0];
    EXPECT_EQ(cells_text(prompt, 10, 26, 11), "Information") << display_text(prompt);
    EXPECT_EQ(cells_text(prompt, 12, 28, 13), "Insert Disk 2");
    EXPECT_EQ(cells_text(prompt, 13, 28, 15), "and press Enter");
    EXPECT_EQ(prompt.cell(10, 55), 0x0FBF);   // the prompt's box ends at column 55
    EXPECT_TRUE(fs::is_directory(r.c_root() / "VELM93" / "SUB"));
    // The \SUB entry only makes the directory; the files listed after it still go to VELM93
    // itself.
    EXPECT_TRUE(fs::is_empty(r.c_root() / "VELM93" / "SUB"));
    EXPECT_EQ(read_bytes(r.c_root() / "VELM93" / "README.TXT"), keys::text("plain bytes, not packed\r\n"));
    EXPECT_EQ(read_bytes(r.c_root() / "VELM93" / "HISCORES"), game().installed.at("hiscores"));
    EXPECT_TRUE(fs::exists(r.c_root() / "VELM93" / "VL.BAT"));
}

}  // namespace
