// Destinations a user may type that try to leave the drive roots, name devices or other
// drives, hold characters DOS forbids or run past the line input's 19 characters. Each
// either installs the game inside a mapped root, at the place DOS would give it, or
// shows the write-error box before anything is written; the host outside stays as it was.
#include "dos/dos.h"
#include "support/sample_install.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(HostileDestination, InstallsInsideARootOrShowsTheWriteErrorBox)
{
    const struct {
        const char* typed;
        const char* installs_in;   // below the temporary directory; nullptr: the write-error box
        const char* shown;         // in the box: the destination as the copy run uses it
    } cases[] = {
        // `..` never climbs out of a root, also not after a link.
        {"c:\\..\\..\\x", nullptr, "c:\\..\\..\\x"},
        {"..\\..\\..", nullptr, "..\\..\\.."},
        {"..\\..\\x", nullptr, "..\\..\\x"},
        {"c:\\dist\\..\\..\\x", nullptr, "c:\\dist\\..\\..\\x"},
        {"\\\\server\\share", nullptr, "\\\\server\\share"},
        {"c:\\link\\..\\..\\x", nullptr, "c:\\link\\..\\..\\x"},
        {"..\\x", "c/X", "..\\x"},
        {"c:\\games\\..\\y", "c/Y", "c:\\games\\..\\y"},
        // Other drives: mapped (its root made by the first create), unmapped, and A:,
        // unmapped when the current directory lies inside a root.
        {"d:\\velm\\", "d/VELM", "d:\\velm"},
        {"d:velm", "d/VELM", "d:velm"},
        {"q:\\velm", nullptr, "q:\\velm"},
        {"a:\\velm", nullptr, "a:\\velm"},
        {"z:", nullptr, "z:"},
        // Devices are no directories.
        {"CON", nullptr, "CON"},
        {"nul", nullptr, "nul"},
        {"PRN", nullptr, "PRN"},
        {"aux", nullptr, "aux"},
        {"COM1", nullptr, "COM1"},
        {"lpt1", nullptr, "lpt1"},
        {"con:", nullptr, "con:"},
        {"nul.txt", nullptr, "nul.txt"},
        {"c:\\nul\\x", nullptr, "c:\\nul\\x"},
        {"c:\\VELM93\\con", nullptr, "c:\\VELM93\\con"},
        {"c:\\games\\com1", nullptr, "c:\\games\\com1"},
        {"c:\\lpt1.dir\\x", nullptr, "c:\\lpt1.dir\\x"},
        // Characters DOS forbids in a name, a second dot, a name of blanks.
        {"c:\\a|b", nullptr, "c:\\a|b"},
        {"c:\\a*b", nullptr, "c:\\a*b"},
        {"c:\\a?b", nullptr, "c:\\a?b"},
        {"c:\\<x>", nullptr, "c:\\<x>"},
        {"c:\\a+b", nullptr, "c:\\a+b"},
        {"c:\\a,b", nullptr, "c:\\a,b"},
        {"c:\\a;b", nullptr, "c:\\a;b"},
        {"c:\\a=b", nullptr, "c:\\a=b"},
        {"c:\\a[b]", nullptr, "c:\\a[b]"},
        {"c:\\a\"b", nullptr, "c:\\a\"b"},
        {"c:\\a:b", nullptr, "c:\\a:b"},
        {"c:\\a\x01" "b", nullptr, "c:\\a\x01" "b"},
        {"c:\\x.y.z", nullptr, "c:\\x.y.z"},
        {"c:\\   ", nullptr, "c:\\   "},
        // A file in the way, and the distribution's own directory.
        {"c:\\dist\\hiscores", nullptr, "c:\\dist\\hiscores"},
        {"c:\\games\\..\\dist", nullptr, "c:\\games\\..\\dist"},
        // The line input keeps 19 characters; names are cut to 8.3.
        {"c:\\abcdefghijklmnopqrstuvwxyz", "c/ABCDEFGH", "c:\\abcdefghijklmnop"},
        {"c:\\verylongname.extension", "c/VERYLONG.EXT", "c:\\verylongname.ext"},
        // Text used only as data; both separators, runs of them; `.`.
        {"c:\\%s%n%d%x", "c/%S%N%D%X", "c:\\%s%n%d%x"},
        {"c:/games//velm/", "c/GAMES/VELM", "c:/games//velm/"},
        {"c:\\games\\.", "c/GAMES", "c:\\games\\."},
        // A link inside the root is followed, as a DOS emulator does.
        {"c:\\link\\sub", "outside/SUB", "c:\\link\\sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("destination '") + c.typed + "'");
        Install r;
        fs::create_directories(r.c_root() / "GAMES");
        fs::create_directories(r.dir.path / "outside");
        write_bytes(r.dir.path / "outside" / "keep.txt", keys::text("keep"));
        fs::create_directory_symlink(r.dir.path / "outside", r.c_root() / "LINK");
        MachineConfig config = r.machine->config;
        config.drive_roots[3] = (r.dir.path / "d").string();
        r.restart(config);
        const fs::path target = c.installs_in ? r.dir.path / c.installs_in : fs::path();
        const TreeSnapshot before = tree_snapshot(r.dir.path, target);

        r.press(answers(c.typed, "1", 14) + keys::ENTER);
        EXPECT_EQ(r.run(), 0);
        const DisplaySnapshot& box = r.last();
        const std::string shown = c.shown;
        EXPECT_EQ(cleared_start_up_mode(r.exit_screen), "");
        if (c.installs_in) {
            EXPECT_EQ(cells_text(box, 10, 26, 11), "Information") << display_text(box);
            EXPECT_EQ(cells_text(box, 12, 28, 6 + int(shown.size()) + 1), "enter " + shown + " ");
            EXPECT_EQ(full_installation_problems(target), "") << target;
            TreeSnapshot after = tree_snapshot(r.dir.path, target);
            // The destination's own entry is all that is new (with D:'s root for D:).
            after.erase(fs::relative(target, r.dir.path).string());
            if (c.installs_in[0] == 'd') after.erase("d");
            TreeSnapshot was = before;
            was.erase(fs::relative(target, r.dir.path).string());
            EXPECT_EQ(tree_changes(was, after), "");
        } else {
            EXPECT_EQ(cells_text(box, 10, 26, 13), "ERROR MESSAGE") << display_text(box);
            EXPECT_EQ(cells_text(box, 12, 28, 19), "Unable to write to ");
            EXPECT_EQ(cells_text(box, 13, 28, int(shown.size()) + 1), shown + " ");
            EXPECT_EQ(tree_changes(before, tree_snapshot(r.dir.path)), "");
            EXPECT_TRUE(dos_drives_written(*r.machine).empty());
        }
        for (const auto& [name, bytes] : game().dist) EXPECT_TRUE(read_bytes(r.cwd_host() / name) == bytes) << name;
    }
}

}  // namespace
