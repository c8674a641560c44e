// The terminal front end's closing words after an installation: the host directory of the
// destination and how to start the game there, for the destinations an installation takes.
#include "frontend/install_report.h"
#include "installer/program_data.h"
#include "support/sample_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The three lines for a game in host directory `host` (DOS `shown`), on a drive whose
// root is `root`, in directory `dir` of that drive.
std::vector<std::string> report(const std::string& host, const std::string& shown, const std::string& root,
                                const std::string& mount_word, const std::string& cd_word)
{
    return {
        "velminst: the game is installed in the host directory " + host + " (" + shown + ")",
        "velminst: to play it, start a DOS emulator with drive C: on " + root + " and run VL.BAT in C:" +
            shown.substr(2) + "; for example:",
        "velminst:   EMULATOR -c " + mount_word + " -c c: -c " + cd_word + " -c vl",
    };
}

TEST(InstallReport, FinishedInstallationsSayWhereTheGameIsAndHowToStartIt)
{
    const struct {
        const char* typed;      // at CHANGE; nullptr: the default
        const char* made;       // a directory made below the C: root beforehand
        const char* host_dir;   // below the C: root
        const char* shown;      // the DOS directory
        const char* cd_word;
    } cases[] = {
        {nullptr, "", "VELM93", "C:\\VELM93", "\"cd \\VELM93\""},
        {"velm", "", "DIST/VELM", "C:\\DIST\\VELM", "\"cd \\DIST\\VELM\""},   // relative to the current directory
        {"c:\\games\\vl\\", "GAMES", "GAMES/VL", "C:\\GAMES\\VL", "\"cd \\GAMES\\VL\""},
        {"/Games/../$X", "games", "$X", "C:\\$X", "'cd \\$X'"},
        {"\\", "", "", "C:\\", "'cd \\'"},   // the root of C:
        {"", "", "", "C:\\", "'cd \\'"},     // empty: the root of the current drive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        Install r;
        if (*c.made) fs::create_directories(r.c_root() / c.made);
        r.press(answers(c.typed, "1", 14) + keys::ENTER);
        ASSERT_EQ(r.run(), 0);
        ASSERT_TRUE(fs::exists(r.c_root() / c.host_dir / "VL.BAT")) << display_text(r.last());
        const std::string root = r.c_root().string();
        const std::string host = *c.host_dir ? (r.c_root() / c.host_dir).string() : root;
        EXPECT_EQ(installation_report(*r.machine, program.finished_destination),
                  report(host, c.shown, root, "\"mount c " + root + "\"", c.cd_word));
    }
}

TEST(InstallReport, OtherDrivesAndHostNames)
{
    // The destination on D:, whose root has a blank in it and an existing directory in
    // lower case: D:'s root is C: in the emulator, and the host name is the one found.
    TempDir other;
    const fs::path d_root = other.path / "dos d";
    fs::create_directories(d_root / "games");
    MachineConfig config;
    config.drive_roots[3] = d_root.string();
    Install r(config);
    r.press(answers("d:\\games\\velm", "1", 14) + keys::ENTER);
    ASSERT_EQ(r.run(), 0);
    ASSERT_TRUE(fs::exists(d_root / "games" / "VELM" / "VL.BAT"));
    EXPECT_EQ(installation_report(*r.machine, program.finished_destination),
              report((d_root / "games" / "VELM").string(), "D:\\GAMES\\VELM", d_root.string(),
                     "'mount c \"" + d_root.string() + "\"'", "\"cd \\GAMES\\VELM\""));
}

TEST(InstallReport, NothingWithoutAFinishedInstallation)
{
    const struct {
        const char* what;
        std::vector<uint8_t> keys;
    } cases[] = {
        {"Alt-X", keys::ALT_X},
        {"NO", keys::ENTER + keys::ENTER},
        {"an error box", answers("q:\\velm", "1", 14) + keys::ENTER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install r;
        r.press(c.keys);
        ASSERT_EQ(r.run(), 0);
        EXPECT_FALSE(program.finished_destination.has_value());
        EXPECT_TRUE(installation_report(*r.machine, program.finished_destination).empty());
    }
    // A destination that no longer names a place of a mapped drive.
    Install r;
    EXPECT_TRUE(installation_report(*r.machine, "Q:\\VELM93").empty());
    EXPECT_TRUE(installation_report(*r.machine, "C:\\BAD|NAME").empty());
    EXPECT_TRUE(installation_report(*r.machine, std::nullopt).empty());
}

TEST(InstallReport, ShellWords)
{
    const struct {
        std::string word, quoted;
    } cases[] = {
        {"vl", "vl"},
        {"/home/u/dos/c", "/home/u/dos/c"},
        {"", "\"\""},
        {"cd \\VELM93", "\"cd \\VELM93\""},
        {"mount c \"/a b\"", "'mount c \"/a b\"'"},
        {"cd \\", "'cd \\'"},
        {"cd \\\\x", "'cd \\\\x'"},
        {"$HOME", "'$HOME'"},
        {"a`b`", "'a`b`'"},
        {"it's", "\"it's\""},
        {"it's $x", "'it'\\''s $x'"},
        {"wow!", "'wow!'"},
        {"two\nlines", "'two\nlines'"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_word(c.word), c.quoted) << c.word;
}

}  // namespace
