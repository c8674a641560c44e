// velminst as a process: the headless transcript, exit statuses and settings errors.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs velminst with `input` as standard input, the given environment assignments and
// the command-line arguments `args` (shell words).
ProcessResult run_velminst(const std::string& input, const std::string& env, const TempDir& dir,
                           const std::string& args = "")
{
    const auto in = dir.path / "in.bin", out = dir.path / "out.txt", err = dir.path / "err.txt";
    std::ofstream(in, std::ios::binary) << input;
    const std::string cmd = "cd '" + dir.path.string() + "' && env -i HOME='" + dir.path.string() + "' " + env +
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
    const ProcessResult r = run_velminst(std::string("\0\x2d", 2), "VELM_TRANSCRIPT=cells", dir);
    EXPECT_EQ(r.status, 0) << r.err;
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
    const ProcessResult r = run_velminst(std::string("\0\x2d", 2), "", dir);
    EXPECT_EQ(r.status, 0) << r.err;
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
        {"", "install", "'install'"},                       {"", "--headless C:\\\\VELM93", "'C:\\VELM93'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env) + c.args);
        const ProcessResult r = run_velminst(std::string("\0\x2d", 2), c.env, dir, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(Headless, HelpAndVersionRunNothing)
{
    TempDir dir;
    // Input that would install: neither option reads it, draws or creates anything.
    const std::string keys = "\r\0\x48\r1\r\r\r";
    ProcessResult r = run_velminst(keys, "VELM_DRIVE_C=c VELM_ADAPTER=xga", dir, "--help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: velminst [OPTION]...\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--drive X=PATH"), std::string::npos);
    EXPECT_EQ(r.out.find("==="), std::string::npos);

    r = run_velminst(keys, "VELM_DRIVE_C=c", dir, "--version");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // "velminst X.Y.Z"
    const std::string number = r.out.rfind("velminst ", 0) == 0 && r.out.back() == '\n'
                                   ? r.out.substr(9, r.out.size() - 10) : "";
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
    // The variables ask for text on CGA in 40 columns; the options for cells on VGA in 50 rows.
    const ProcessResult r = run_velminst(std::string("\0\x2d", 2), "VELM_TRANSCRIPT=text VELM_ADAPTER=cga VELM_VIDEO_MODE=1",
                                         dir, "--transcript cells --adapter=vga --video-mode=3 --rows=50 --headless");
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("=== 1 key mode=03 rows=50 ", 0), 0u) << lines[0];
    ASSERT_GT(lines.size(), 1u);
    EXPECT_EQ(lines[1].rfind("1fc9 1fcd", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].size(), 80u * 5 - 1);
}

}  // namespace
