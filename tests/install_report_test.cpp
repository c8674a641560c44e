// The terminal front end's closing words after an installation: the host directory of the
// destination and how to start the game there, for the destinations an installation takes.
#include "frontend/install_report.h"
#include "installer/program_data.h"
#include "support/sample_install.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The three lines for a game in host directory `host` (DOS `shown`, with `typed` telling
// what was typed when that differs from it by more than case), on a drive whose root is
// `root`; host paths and the emulator's `cd` command as shell words.
std::vector<std::string> report(const std::string& host, const std::string& shown, const std::string& typed,
                                const std::string& root, const std::string& cd_word)
{
    return {
        "velminst: the game is installed in " + shown + typed + ", the host directory " + host,
        "velminst: to play it, start a DOS emulator with drive C: on " + root + " and run VL.BAT in C:" +
            shown.substr(2) + "; for example:",
        "velminst:   cd " + root + " && EMULATOR -c \"mount c .\" -c c: -c " + cd_word + " -c vl",
    };
}

// What the example command line does in /bin/sh: the directory the emulator starts in,
// then its arguments, one a line.
std::string run_example(const std::string& command)
{
    TempDir out;
    const fs::path script = out.path / "example.sh", got = out.path / "got";
    const std::string prefix = "velminst:   ";
    EXPECT_EQ(command.rfind(prefix, 0), 0u) << command;
    std::ofstream(script) << "EMULATOR() { pwd; printf '%s\\n' \"$@\"; }\n" << command.substr(prefix.size()) << "\n";
    const std::string cmd = "/bin/sh '" + script.string() + "' > '" + got.string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << command;
    std::stringstream text;
    text << std::ifstream(got).rdbuf();
    return text.str();
}

TEST(InstallReport, FinishedInstallationsSayWhereTheGameIsAndHowToStartIt)
{
    const struct {
        const char* typed;      // at CHANGE; nullptr: the default
        const char* made;       // a directory made below the C: root beforehand
        const char* host_dir;   // below the C: root
        const char* shown;      // the DOS directory
        const char* typed_shown;   // what was typed, when it differs from it by more than case
        const char* cd_word;
    } cases[] = {
        {nullptr, "", "VELM93", "C:\\VELM93", "", "\"cd \\VELM93\""},
        {"velm", "", "DIST/VELM", "C:\\DIST\\VELM", " (typed as velm)", "\"cd \\DIST\\VELM\""},   // relative to the current directory
        {"c:\\games\\vl\\", "GAMES", "GAMES/VL", "C:\\GAMES\\VL", "", "\"cd \\GAMES\\VL\""},
        {"/Games/../$X", "games", "$X", "C:\\$X", " (typed as /Games/../$X)", "'cd \\$X'"},
        {"\\", "", "", "C:\\", "", "'cd \\'"},   // the root of C:
        {"", "", "", "C:\\", "", "'cd \\'"},     // empty: the root of the current drive
        // Names as the DOS rules cut them, which is how an emulator finds them on the drive.
        {"c:\\longdirname.abcd", "", "LONGDIRN.ABC", "C:\\LONGDIRN.ABC", " (typed as c:\\longdirname.abcd)",
         "\"cd \\LONGDIRN.ABC\""},
        {"c:\\games\\velmarsh93", "Games", "Games/VELMARSH", "C:\\GAMES\\VELMARSH", " (typed as c:\\games\\velmarsh93)",
         "\"cd \\GAMES\\VELMARSH\""},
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
                  report(shell_word(host), c.shown, c.typed_shown, shell_word(root), c.cd_word));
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
              report("\"" + (d_root / "games" / "VELM").string() + "\"", "D:\\GAMES\\VELM", "",
                     "\"" + d_root.string() + "\"", "\"cd \\GAMES\\VELM\""));
    // Only D: was written to: the distribution on C: was only read.
    EXPECT_EQ(drives_report(*r.machine),
              std::vector<std::string>{"velminst: drive D: is the host directory \"" + d_root.string() + "\""});
}

// Whatever a drive root holds, the example is one a POSIX shell runs as meant: the emulator
// starts in the root with the mount, drive, cd and vl commands as its arguments, and the
// host paths in the lines are words that shell reads back as the paths.
TEST(InstallReport, ExampleRunsAsMeantInTheShellWhateverTheRootHolds)
{
    for (const std::string name : {"plain", "a b", "say \"hi\"", "it's", "$HOME x", "`id`", "back\\slash\\",
                                   "two\nlines", "tab\there", "wow!", "~tilde", "-dash", "*?[x]", "a'\"$`\\!"}) {
        SCOPED_TRACE(name);
        TempDir other;
        const fs::path d_root = other.path / name;
        ASSERT_TRUE(fs::create_directories(d_root));
        MachineConfig config;
        config.drive_roots[3] = d_root.string();
        Install r(config);
        r.press(answers("d:\\velm", "1", 14) + keys::ENTER);
        ASSERT_EQ(r.run(), 0);
        const std::vector<std::string> lines = installation_report(*r.machine, program.finished_destination);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(run_example(lines[2]), d_root.string() + "\n-c\nmount c .\n-c\nc:\n-c\ncd \\VELM\n-c\nvl\n");
        // The host directory in the first line and the root in the second, read back by the shell.
        const std::string host_word = lines[0].substr(lines[0].find("the host directory ") + 19);
        const std::string root_word =
            lines[1].substr(lines[1].find(" on ") + 4, lines[1].find(" and run VL.BAT") - lines[1].find(" on ") - 4);
        const std::string read_back = run_example("velminst:   EMULATOR " + host_word + " " + root_word);
        EXPECT_EQ(read_back.substr(read_back.find('\n') + 1), (d_root / "VELM").string() + "\n" + d_root.string() + "\n");
    }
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
        {"say \"hi\"", "'say \"hi\"'"},
        {"a b", "\"a b\""},
        {"-x", "-x"},
        {"~", "\"~\""},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_word(c.word), c.quoted) << c.word;
}

}  // namespace
