// velminst as a process: the headless transcript, exit statuses and settings errors, and
// the endings of a run: output that cannot be written, input that cannot be read, a signal
// and a file-size limit during the copy run.
#include "support/drive_images.h"
#include "support/sample_install.h"
#include "support/test_support.h"
#include "support/velminst_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs velminst with `input` as standard input, the given environment assignments and
// the command-line arguments `args` (shell words), in `cwd` (else in `dir`).
ProcessResult run_velminst(const std::string& input, const std::string& env, const TempDir& dir,
                           const std::string& args = "", const fs::path& cwd = {})
{
    const auto in = dir.path / "in.bin", out = dir.path / "out.txt", err = dir.path / "err.txt";
    std::ofstream(in, std::ios::binary) << input;
    const std::string cmd = "cd '" + (cwd.empty() ? dir.path : cwd).string() + "' && env -i HOME='" + dir.path.string() +
                            "' " + env +
                            " '" VELMINST_EXE "' " + args + " < '" + in.string() + "' > '" + out.string() + "' 2> '" +
                            err.string() + "'";
    ProcessResult r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::stringstream o, e;
    o << std::ifstream(out, std::ios::binary).rdbuf();
    e << std::ifstream(err, std::ios::binary).rdbuf();
    r.out = o.str();
    r.err = e.str();
    return r;
}

// The distribution set in `dir`, where velminst looks for it.
void put_set(const fs::path& dir)
{
    for (const auto& [name, bytes] : game().dist) write_bytes(dir / name, bytes);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Headless, CellsTranscriptOfAltX)
{
    TempDir dir;
    put_set(dir.path);
    const ProcessResult r = run_velminst(std::string("\0\x2d", 2), "VELM_TRANSCRIPT=cells", dir);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 52u) << r.out;
    EXPECT_EQ(lines[0], "=== 1 key mode=03 rows=25 cursor=1,0 shape=2000");
    // Row 0: the double frame's top edge.
    std::string top = "1fc9";
    for (int i = 1; i < 79; ++i) top += " 1fcd";
    top += " 1fbb";
    EXPECT_EQ(lines[1], top);
    // Row 1: the title in 0x1C from column 25.
    EXPECT_EQ(lines[2].substr(25 * 5, 14), "1c56 1c45 1c4c");
    // Row 10: the first question's box over the panel, from column 24.
    EXPECT_EQ(lines[11].substr(24 * 5, 9), "0fda 0fc4");
    EXPECT_EQ(lines[26], "=== 2 exit mode=03 rows=25 cursor=0,0 shape=0607");
    std::string blank = "0720";
    for (int i = 1; i < 80; ++i) blank += " 0720";
    for (size_t i = 27; i < lines.size(); ++i) EXPECT_EQ(lines[i], blank) << "row " << i - 27;
}

TEST(Headless, TextTranscriptShowsGlyphs)
{
    TempDir dir;
    put_set(dir.path);
    const ProcessResult r = run_velminst(std::string("\0\x2d", 2), "", dir);
    EXPECT_EQ(r.status, 4) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 52u);
    EXPECT_EQ(lines[1].substr(0, 3), "\u2554");
    EXPECT_NE(lines[2].find("VELMARSH `93 INSTALL"), std::string::npos);
    EXPECT_NE(lines[25].find("\u255a\u2550\u2550\u2550ALT X to exit"), std::string::npos) << lines[25];
    EXPECT_EQ(lines[27], std::string(80, ' '));
}

TEST(Headless, InputEndingDuringAKeyWaitIsStatusThree)
{
    TempDir dir;
    put_set(dir.path);
    // An extended key cut after its 0: the scan-code read finds the end of input.
    for (const std::string& input : {std::string(), std::string("\0", 1)}) {
        const ProcessResult r = run_velminst(input, "", dir);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "velminst: input ended while waiting for a key\n");
        EXPECT_EQ(r.out.rfind("=== 1 key ", 0), 0u);
        EXPECT_EQ(r.out.find(" exit mode="), std::string::npos);
    }
}

TEST(Headless, InvalidSettingStopsBeforeDrawing)
{
    TempDir dir;
    // Each setting as a variable and, beside it, as an option; then command lines that
    // cannot be used at all.
    const struct { const char* env; const char* args; const char* named; } cases[] = {
        {"VELM_ADAPTER=xga", "", "VELM_ADAPTER"},           {"", "--adapter=xga", "--adapter"},
        {"VELM_VIDEO_MODE=9", "", "VELM_VIDEO_MODE"},       {"", "--video-mode 9", "--video-mode"},
        {"VELM_ROWS=43", "", "VELM_ROWS"},                  {"", "--rows=43", "--rows"},
        {"VELM_TRANSCRIPT=html", "", "VELM_TRANSCRIPT"},    {"", "--transcript=html", "--transcript"},
        {"VELM_MULTITASKER=yes", "", "VELM_MULTITASKER"},   {"", "--multitasker=yes", "--multitasker"},
        {"VELM_FREE_MEMORY=lots", "", "VELM_FREE_MEMORY"},  {"", "--free-memory lots", "--free-memory"},
        {"VELM_DRIVE_D=/dev/null", "", "VELM_DRIVE_D"},     {"", "--drive D=/dev/null", "--drive D"},
        {"", "--no-such-option", "--no-such-option"},       {"", "--drive", "--drive"},
        {"VELM_DRIVE_A=in.bin", "", "VELM_DRIVE_A"},        {"", "--drive A=in.bin", "--drive A"},
        {"", "install", "'install'"},                       {"", "--headless C:\\\\VELM93", "'C:\\VELM93'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env) + c.args);
        const ProcessResult r = run_velminst(std::string("\0\x2d", 2), c.env, dir, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        // One line naming it; a command line that cannot be read points to the help.
        const bool usage = c.env[0] == 0 && (std::string(c.named) == "--no-such-option" ||
                                             std::string(c.named) == "--drive" || c.named[0] == '\'');
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), usage ? 2 : 1) << r.err;
        EXPECT_EQ(r.err.ends_with("\nTry 'velminst --help'.\n"), usage) << r.err;
    }

    // An argument alone that names a file or directory is most likely the set's place: the
    // option that maps it is named, as a shell word.
    write_bytes(dir.path / "velm 93.zip", {});
    const std::string not_option = "velminst: unexpected argument '";
    const struct { const char* args; std::string first_line; } lone[] = {
        {"velm\\ 93.zip", not_option + "velm 93.zip': velminst takes options only; --drive A=\"velm 93.zip\" reads the "
                                         "distribution set from it as drive A:"},
        {".", not_option + ".': velminst takes options only; --drive A=. reads the distribution set from it as drive A:"},
        {"nothing.zip", not_option + "nothing.zip': velminst takes options only"},
        {". .", not_option + ".': velminst takes options only"},
    };
    for (const auto& c : lone) {
        SCOPED_TRACE(c.args);
        const ProcessResult r = run_velminst("", "", dir, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.first_line + "\nTry 'velminst --help'.\n");
    }
}

// Before anything is drawn, a drive root that is not there and a start directory without
// the distribution set are refused, with one line that names the setting and where the
// set was found below.
TEST(Headless, StartUpRefusals)
{
    TempDir dir;
    const std::string d = dir.path.string();
    const fs::path game_file = dir.path / "hiscores";   // one file of the set is enough to find it
    write_bytes(game_file, game().dist.at("hiscores"));
    for (const char* sub : {"empty", "one/DISK1", "deep/A/B/C", "deeper/A/B/C/D", "two/D1", "two/D2", "c/VELMDIST",
                            "c/EMPTY", "image/DISK1", "named/HISCORES", "part"})
        fs::create_directories(dir.path / sub);
    // The second part of the joined executable is a file of the set like any other.
    write_bytes(dir.path / "part" / "VLEXE2.DAT", game().dist.at("vlexe2.dat"));
    for (const char* sub : {"one/DISK1", "deep/A/B/C", "deeper/A/B/C/D", "two/D1", "two/D2", "c/VELMDIST", "image/DISK1"})
        fs::copy_file(game_file, dir.path / sub / "HISCORES");
    const MadeImage zip = make_image(ImageKind::ZIP, dir.path / "image", dir.path / "set.zip");
    const MadeImage floppy = make_image(ImageKind::FLOPPY, dir.path / "image", dir.path / "set.img");

    const std::string missing = " does not exist (only the default C:, $HOME/dos/c, is made when first written)";
    // The line for a start directory `dos` at host place `place` without the set.
    const auto without_set = [](const std::string& dos, const std::string& place, const std::string& then) {
        return "velminst: " + dos + " (" + place + ") holds none of the distribution files (HISCORES, ...)" + then;
    };
    const std::string at_a = "the start directory A:\\", in_host = "the host directory " + d + "/";
    const std::string look = ": start velminst in their directory, or give --cwd";
    const struct {
        const char* cwd;   // below the test's directory
        std::string env, args;
        std::string error;
        bool needs_zip = false, needs_floppy = false;
    } cases[] = {
        {"", "VELM_DRIVE_C=" + d + "/nope", "", "velminst: VELM_DRIVE_C: '" + d + "/nope'" + missing},
        {"", "", "--drive D=" + d + "/nope", "velminst: --drive D: '" + d + "/nope'" + missing},
        {"", "", "--drive c:=nope", "velminst: --drive C: 'nope'" + missing},
        {"empty", "", "", without_set(at_a, in_host + "empty", look)},
        {"one", "", "", without_set(at_a, in_host + "one", "; --cwd \"A:\\DISK1\" finds them")},
        {"deep", "", "", without_set(at_a, in_host + "deep", "; --cwd \"A:\\A\\B\\C\" finds them")},
        {"deeper", "", "", without_set(at_a, in_host + "deeper", look)},
        {"two", "", "", without_set(at_a, in_host + "two", "; more than one directory holds them (A:\\D1, A:\\D2): give --cwd")},
        // A directory named as a file of the set is no file of it.
        {"named", "", "", without_set(at_a, in_host + "named", look)},
        // Below a drive's root: the host's current directory inside C:.
        // A drive given is looked at from its root.
        {"c/EMPTY", "VELM_DRIVE_C=" + d + "/c", "",
         without_set("the start directory C:\\EMPTY", in_host + "c/EMPTY", "; --cwd \"C:\\VELMDIST\" finds them")},
        {"empty", "", "--drive C=" + d + "/c --cwd C:\\\\",
         without_set("--cwd: C:\\", in_host + "c", "; --cwd \"C:\\VELMDIST\" finds them")},
        {"empty", "VELM_DRIVE_C=" + d + "/c VELM_CWD=C:", "",
         without_set("VELM_CWD: C:\\", in_host + "c", "; --cwd \"C:\\VELMDIST\" finds them")},
        {"empty", "", "--drive A=" + d + "/set.zip",
         without_set(at_a, "in the image or archive " + d + "/set.zip", "; --cwd \"A:\\DISK1\" finds them"), true},
        {"empty", "", "--drive A=" + d + "/set.img",
         without_set(at_a, "in the image or archive " + d + "/set.img", "; --cwd \"A:\\DISK1\" finds them"), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        if ((c.needs_zip && !zip.skip.empty()) || (c.needs_floppy && !floppy.skip.empty())) continue;
        ASSERT_EQ(zip.error + floppy.error, "");
        const ProcessResult r = run_velminst(std::string("\0\x2d", 2), c.env, dir, c.args, dir.path / c.cwd);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.error + "\n");
    }

    // Taken: the set where --cwd (in DOS's own forms) or the host's current directory puts
    // it, on any drive kind; the default C:, which is not there yet, is no refusal.
    const struct {
        const char* cwd;
        std::string args;
        bool needs_zip = false;
    } taken[] = {
        {"", ""},
        {"one/DISK1", ""},
        {"part", ""},
        {"", "--cwd A:"},
        {"one", "--cwd A:DISK1"},
        {"empty", "--drive A=" + d + "/one --cwd a:\\\\disk1"},
        {"empty", "--drive A=" + d + "/set.zip --cwd A:\\\\DISK1", true},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(c.args);
        if (c.needs_zip && !zip.skip.empty()) continue;
        const ProcessResult r = run_velminst(std::string("\0\x2d", 2), "", dir, c.args, dir.path / c.cwd);
        EXPECT_NE(r.status, 2) << r.err;
        EXPECT_EQ(r.out.rfind("=== 1 key ", 0), 0u) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.path / "dos"));

    // A set whose other files are missing takes the installer's own way: its read error box.
    const std::vector<uint8_t> keys = answers(nullptr, "1", 14);
    const ProcessResult r = run_velminst(std::string(keys.begin(), keys.end()) + "q", "", dir, "", dir.path / "one/DISK1");
    EXPECT_NE(r.status, 2) << r.err;
    EXPECT_NE(r.out.find("Unable to read"), std::string::npos) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
}

// Only packed files make a set: an installed game (its files unpacked) is named as such,
// never offered as the place of the set, and a drive given on the command line is looked at
// before the directories below the start.
TEST(Headless, HintsNameOnlyDistributionSets)
{
    TempDir dir;
    const std::string d = dir.path.string();
    fs::create_directories(dir.path / "set");
    put_set(dir.path / "set");
    fs::create_directories(dir.path / "games" / "c");
    fs::create_directories(dir.path / "zip" / "DISK1");
    put_set(dir.path / "zip" / "DISK1");
    const MadeImage zip = make_image(ImageKind::ZIP, dir.path / "zip", dir.path / "set.zip");
    ASSERT_EQ(zip.error, "");
    // Two installed games on C:, made as a user makes them: unattended, with no transcript.
    for (const char* destination : {"C:\\\\VELM93", "C:\\\\VM93"}) {
        const ProcessResult r = run_velminst("", "", dir,
                                             "--drive C=" + d + "/games/c --destination " + destination +
                                                 " --saves 1 --sound none --yes --transcript none",
                                             dir.path / "set");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    ASSERT_TRUE(fs::exists(dir.path / "games" / "c" / "VM93" / "VL.BAT"));
    // One packed file of the set among an installed game's files does not make a set.
    write_bytes(dir.path / "games" / "c" / "VM93" / "VLEXE2.DAT", game().dist.at("vlexe2.dat"));
    const std::string host = "the host directory " + d + "/games";
    const std::string none = " holds none of the distribution files (HISCORES, ...)";
    const struct {
        const char* cwd;   // below the test's directory
        std::string args;
        std::string line;
        bool needs_zip = false;
    } cases[] = {
        {"games", "--drive C=c",
         "velminst: the start directory A:\\ (" + host + ")" + none +
             "; C:\\VELM93 holds an installed game, not a distribution set"},
        {"games/c/VELM93", "--drive C=..",
         "velminst: the start directory C:\\VELM93 (" + host + "/c/VELM93) holds an installed game, not a "
         "distribution set: start velminst in their directory, or give --cwd"},
        {"games", "--drive C=c --cwd C:\\\\VELM93",
         "velminst: --cwd: C:\\VELM93 (" + host + "/c/VELM93) holds an installed game, not a distribution set: start "
         "velminst in their directory, or give --cwd"},
        // The archive given is looked at first: the installed games are not named.
        {"games/c", "--drive C=. --drive A=" + d + "/set.zip",
         "velminst: the start directory C:\\ (" + host + "/c)" + none + "; --cwd \"A:\\DISK1\" finds them", true},
        // The root of a drive given is looked at itself.
        {"games/c", "--drive C=. --drive B=" + d + "/set",
         "velminst: the start directory C:\\ (" + host + "/c)" + none + "; --cwd 'B:\\' finds them"},
        // A set found on the drive given and one below the start: both named, the drive's first.
        {"", "--drive C=games/c --drive B=" + d + "/set.zip",
         "velminst: the start directory A:\\ (the host directory " + d + ")" + none +
             "; more than one directory holds them (B:\\DISK1, A:\\SET): give --cwd", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        if (c.needs_zip && !zip.skip.empty()) continue;
        const ProcessResult r = run_velminst(std::string("\0\x2d", 2), "", dir, c.args, dir.path / c.cwd);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.line + "\n");
    }
}

TEST(Headless, HelpAndVersionRunNothing)
{
    TempDir dir;
    // Input that would install: neither option reads it, draws or creates anything.
    const std::string keys = "\r\0\x48\r1\r\r\r";
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        const ProcessResult r = run_velminst(keys, "VELM_DRIVE_C=c VELM_ADAPTER=xga", dir, help);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Usage: velminst [OPTION]...\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--drive X=PATH"), std::string::npos);
        EXPECT_NE(r.out.find("\n  -h, --help\n"), std::string::npos);
        EXPECT_EQ(r.out.find("==="), std::string::npos);
    }
    ProcessResult r{};

    r = run_velminst(keys, "VELM_DRIVE_C=c", dir, "--version");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // "velminst X.Y.Z", then the copyright and the licence.
    const std::string first_line = r.out.substr(0, r.out.find('\n') + 1);
    const std::string number = first_line.rfind("velminst ", 0) == 0 && first_line.back() == '\n'
                                   ? first_line.substr(9, first_line.size() - 10) : "";
    EXPECT_NE(r.out.find("\nCopyright (c) 2026 the velminst developers\nLicense MIT"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << r.out;
    EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << r.out;
    EXPECT_TRUE(!number.empty() && number.front() != '.' && number.back() != '.' && number.find("..") == std::string::npos)
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path / "c"));

    // Help that cannot be written: status 1 and why.
    const std::string cmd = "'" VELMINST_EXE "' --help > /dev/full 2> '" + (dir.path / "err").string() + "'";
    const int raw = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
    std::stringstream err;
    err << std::ifstream(dir.path / "err").rdbuf();
    EXPECT_EQ(err.str(), "velminst: cannot write to standard output: No space left on device\n");
}

TEST(Headless, OptionsReachTheMachineOverTheirVariables)
{
    TempDir dir;
    put_set(dir.path);
    // The variables ask for text on CGA in 40 columns; the options for cells on VGA in 50 rows.
    const ProcessResult r = run_velminst(std::string("\0\x2d", 2), "VELM_TRANSCRIPT=text VELM_ADAPTER=cga VELM_VIDEO_MODE=1",
                                         dir, "--transcript cells --adapter=vga --video-mode=3 --rows=50 --headless");
    EXPECT_EQ(r.status, 4) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("=== 1 key mode=03 rows=50 ", 0), 0u) << lines[0];
    ASSERT_GT(lines.size(), 1u);
    EXPECT_EQ(lines[1].rfind("1fc9 1fcd", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].size(), 80u * 5 - 1);
}

// ---- Endings of an installation run by the real program ----

// A transcript that cannot be written: no snapshot after the first failed write, the
// installation runs on the keys to its end, status 1 and one line on stderr.
TEST(Headless, TranscriptThatCannotBeWrittenIsStatusOne)
{
    const struct { const char* what; int (*open_output)(); } cases[] = {
        {"a full disk", [] { return ::open("/dev/full", O_WRONLY); }},
        {"standard output closed", [] { return -1; }},
        {"a pipe without a reader", [] {
             int fds[2];
             if (pipe(fds) != 0) return -2;
             close(fds[0]);
             return fds[1];
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install r;
        const int out = c.open_output();
        ASSERT_NE(out, -2);
        VelminstProcess p(r, key_file(r, answers(nullptr, "2", 13) + std::vector<uint8_t>{13}), out);
        if (out >= 0) close(out);
        const int status = p.wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string err = p.error_text();
        EXPECT_EQ(err.rfind("velminst: cannot write the transcript: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        expect_installed(r.c_root() / "VELM93", 2, "vlexe.exe r\r\n");
    }
}

TEST(Headless, InputThatCannotBeReadIsStatusThreeWithItsOwnMessage)
{
    Install r;
    const int out = ::open("/dev/null", O_WRONLY);
    VelminstProcess p(r, r.dir.path, out);
    close(out);
    const int status = p.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(p.error_text(), "velminst: cannot read standard input: Is a directory\n");
}

// SIGTERM while the files are copied over an earlier installation: the process ends by
// it, without a launcher and without a cut file.
TEST(Headless, SignalDuringTheCopyLeavesNoLauncherAndNoCutFile)
{
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 20) << "the copy run was never caught under way";
        Install r;
        ASSERT_NO_FATAL_FAILURE(install_earlier(r));
        const fs::path installed = r.c_root() / "VELM93";
        const int out = ::open("/dev/null", O_WRONLY);
        VelminstProcess p(r, key_file(r, answers(nullptr, "1", 14) + std::vector<uint8_t>{13}), out);
        close(out);
        // The earlier launcher goes before the first file is stored: the copy has begun.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fs::exists(installed / "VL.BAT") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        kill(p.pid, SIGSTOP);
        const bool under_way = !fs::exists(installed / "VL.BAT");
        kill(p.pid, SIGTERM);
        kill(p.pid, SIGCONT);
        const int status = p.wait();
        ASSERT_TRUE(WIFSIGNALED(status) || WIFEXITED(status)) << status;
        if (!under_way || WIFEXITED(status)) continue;   // the copy had finished: try again
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        EXPECT_FALSE(fs::exists(installed / "VL.BAT"));
        EXPECT_EQ(foreign_files(installed), std::vector<std::string>{});
        break;
    }
}

// A file-size limit over an earlier installation: the first file larger than the limit
// cannot be written (nor, when files are kept, its copy made), the write-error box names
// it, status 5 and one line on why; no launcher and no cut file stay.
TEST(Headless, FileSizeLimitIsAWriteErrorBox)
{
    constexpr rlim_t LIMIT = 200 * 1024;
    std::string too_large;
    for (const std::string& name : written_order(1))
        if (too_large.empty() && name != "VL.BAT" && game().installed.at(name).size() > LIMIT) too_large = name;
    ASSERT_FALSE(too_large.empty());

    const struct {
        const char* keep;
        std::string reason;   // the end of the line after the box
    } cases[] = {
        {"VELM_KEEP_REPLACED=0", "): File too large\n"},
        {"VELM_KEEP_REPLACED=1", "): cannot keep a copy of the file it replaces: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        Install r;
        ASSERT_NO_FATAL_FAILURE(install_earlier(r));
        const fs::path transcript = r.dir.path / "transcript.txt";
        const int out = ::open(transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        VelminstProcess p(r, key_file(r, answers(nullptr, "1", 14) + keys::text("q")), out, LIMIT, {c.keep});
        close(out);
        const int status = p.wait();
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 5) << p.error_text();
        std::stringstream t;
        t << std::ifstream(transcript, std::ios::binary).rdbuf();
        const std::string text = t.str();
        const size_t last = text.rfind("=== ");
        const size_t box = text.rfind("ERROR MESSAGE", last);
        ASSERT_NE(box, std::string::npos) << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
        EXPECT_NE(text.find("Unable to write to", box), std::string::npos);
        EXPECT_NE(text.find("c:\\VELM93\\" + too_large, box), std::string::npos) << too_large;
        const fs::path installed = r.c_root() / "VELM93";
        EXPECT_FALSE(fs::exists(installed / "VL.BAT"));
        EXPECT_EQ(foreign_files(installed), std::vector<std::string>{});
        const std::string err = p.error_text();
        const std::string verb = c.reason.starts_with("): File") ? "write" : "create";
        EXPECT_EQ(err.rfind("velminst: cannot " + verb + " C:\\VELM93\\" + upper(too_large) + " (" +
                                (installed / upper(too_large)).string() + c.reason, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

}  // namespace
