// velmpack as a user runs it: pack, unpack and test on real files, the byte-exact packed
// files, streaming of files larger than its buffers, one-line errors naming the file, no
// output left behind by a failed unpack, and the exit statuses 0, 1 and 2.
#include "support/lzw_codes.h"
#include "support/test_support.h"
#include "transfer/lzw_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class VelmpackTest : public testing::Test {
protected:
    TempDir tmp;
    fs::path work;   // the directory velmpack runs in
    fs::path io;     // its captured stdout and stderr

    void SetUp() override
    {
        work = tmp.path / "work";
        io = tmp.path / "io";
        fs::create_directories(work);
        fs::create_directories(io);
    }

    ToolRun velmpack(const std::vector<std::string>& args)
    {
        std::string cmd = "cd " + quoted(work.string()) + " && " + quoted(VELMPACK_EXE);
        for (const std::string& a : args) cmd += " " + quoted(a);
        cmd += " >" + quoted((io / "out").string()) + " 2>" + quoted((io / "err").string()) + " </dev/null";
        ToolRun r;
        const int rc = std::system(cmd.c_str());
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = slurp(io / "out");
        r.err = slurp(io / "err");
        return r;
    }
    void put(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(work / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::vector<uint8_t> get(const std::string& name)
    {
        const std::string s = slurp(work / name);
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    std::vector<std::string> files()
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

size_t line_count(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

TEST_F(VelmpackTest, PackWritesTheByteExactExampleFiles)
{
    for (const ExampleFile& c : example_files()) {
        SCOPED_TRACE("'" + c.data + "'");
        put("in", bytes_of(c.data));
        const ToolRun r = velmpack({"pack", "in", "in.pak"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(get("in.pak"), c.packed);
    }
}

TEST_F(VelmpackTest, PackThenUnpackGivesTheFileBack)
{
    std::vector<uint8_t> big = text_like_bytes(5000000, 3);
    const std::vector<uint8_t> rnd = random_bytes(1500000, 4);
    big.insert(big.end(), rnd.begin(), rnd.end());
    big.insert(big.end(), 2000000, 0);
    const struct {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {
        {"one byte", {9}},
        {"text", text_like_bytes(200000)},
        {"random", random_bytes(100000)},
        {"larger than the unpacker's buffer", big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("orig", c.data);
        ASSERT_EQ(velmpack({"pack", "orig", "packed"}).status, 0);
        const ToolRun r = velmpack({"unpack", "packed", "back"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(get("back") == c.data);
        // The same through standard output.
        const ToolRun s = velmpack({"unpack", "packed", "-"});
        EXPECT_EQ(s.status, 0);
        EXPECT_TRUE(std::vector<uint8_t>(s.out.begin(), s.out.end()) == c.data);
        const ToolRun t = velmpack({"test", "packed"});
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.out, "packed: ok, " + std::to_string(c.data.size()) + " bytes\n");
    }
}

TEST_F(VelmpackTest, TestReportsEachFileAndFailsIfAnyIsBad)
{
    const std::vector<uint8_t> good = pack_bytes(text_like_bytes(30000));
    put("good.pak", good);
    put("cut.pak", {good.begin(), good.begin() + 1000});
    put("bad.pak", packed_file(2, {256, 'a', 400, 257}));
    std::vector<uint8_t> longer = good;
    longer[0] ^= 1;
    put("size.pak", longer);
    put("tiny.pak", {1, 0});
    const ToolRun r = velmpack({"test", "good.pak", "cut.pak", "bad.pak", "size.pak", "tiny.pak", "missing.pak"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "good.pak: ok, 30000 bytes\n"
              "cut.pak: error: truncated\n"
              "bad.pak: error: corrupt\n"
              "size.pak: error: length mismatch\n"
              "tiny.pak: error: truncated\n"
              "missing.pak: error: No such file or directory\n");
    // One line on stderr for each failure, naming the file.
    EXPECT_EQ(line_count(r.err), 5u);
    for (const char* f : {"cut.pak", "bad.pak", "size.pak", "tiny.pak", "missing.pak"})
        EXPECT_NE(r.err.find(std::string("velmpack: ") + f + ": "), std::string::npos) << f;
}

TEST_F(VelmpackTest, FailedUnpackLeavesNoOutput)
{
    const std::vector<uint8_t> good = pack_bytes(text_like_bytes(9000000, 8));
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        std::string reason;
    } cases[] = {
        {"truncated", {good.begin(), good.end() - 10}, "truncated"},
        {"corrupt", packed_file(5, {256, 'a', 999, 257}), "corrupt"},
        {"header too small", [&] {
             std::vector<uint8_t> f = good;
             f[2] = 0;   // 9,000,000 becomes 21,568
             return f;
         }(), "length mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("in.pak", c.file);
        const ToolRun r = velmpack({"unpack", "in.pak", "out.bin"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "velmpack: in.pak: " + c.reason + "\n");
        EXPECT_EQ(files(), std::vector<std::string>{"in.pak"});
    }
}

TEST_F(VelmpackTest, FileErrorsNameTheFile)
{
    put("in", bytes_of("data"));
    fs::create_directories(work / "dir");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"pack", "nothere", "x.pak"}, "velmpack: nothere: No such file or directory\n"},
        {{"unpack", "nothere", "x"}, "velmpack: nothere: No such file or directory\n"},
        {{"pack", "in", "dir"}, "velmpack: dir: Is a directory\n"},
        {{"pack", "in", "no/such/dir/x.pak"},
         "velmpack: no/such/dir/x.pak: no temporary file can be made in no/such/dir: No such file or directory\n"},
        {{"unpack", "dir", "x"}, "velmpack: dir: Is a directory\n"},
        {{"pack", "huge", "x.pak"}, "velmpack: huge: too large for the packed format\n"},
    };
    // More bytes than the header's 32 bits can count (a sparse file: no disk is used).
    std::ofstream(work / "huge").put('x');
    fs::resize_file(work / "huge", (uint64_t(1) << 32) + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        const ToolRun r = velmpack(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(files(), (std::vector<std::string>{"dir", "huge", "in"}));
    }
}

TEST_F(VelmpackTest, ProgressBarOnlyOnATerminal)
{
    put("big.pak", pack_bytes(random_bytes(4000000, 6)));   // more than 4 MiB to read
    // stderr on a terminal: a bar is drawn and wiped again at the end.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string out_path = (work / "big.out").string();
    const std::string in_path = (work / "big.pak").string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(slave, STDERR_FILENO);
        close(master);
        close(slave);
        execl(VELMPACK_EXE, VELMPACK_EXE, "unpack", in_path.c_str(), out_path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(slave);
    std::string shown;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0) break;   // EIO once the child has gone
        shown.append(chunk, size_t(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(shown.find("unpacking "), std::string::npos) << shown;
    EXPECT_NE(shown.find("%"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() >= 4 ? shown.size() - 4 : 0), "\r\033[K") << shown;
    // stderr not a terminal: nothing.
    const ToolRun r = velmpack({"unpack", "big.pak", "again.out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(VelmpackTest, UsageHelpAndVersion)
{
    const struct {
        std::vector<std::string> args;
        int status;
        bool help_on_stdout;
    } cases[] = {
        {{}, 2, false},
        {{"frobnicate"}, 2, false},
        {{"pack", "only-one"}, 2, false},
        {{"unpack", "a", "b", "c"}, 2, false},
        {{"test"}, 2, false},
        {{"pack", "-x", "a", "b"}, 2, false},
        {{"--help"}, 0, true},
        {{"pack", "--help"}, 0, true},
        {{"unpack", "--help"}, 0, true},
        {{"test", "--help"}, 0, true},
        {{"mkdist", "--help"}, 0, true},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ToolRun r = velmpack(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.help_on_stdout) {
            EXPECT_NE(r.out.find("usage: velmpack"), std::string::npos);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(line_count(r.err), 1u) << r.err;
            EXPECT_EQ(r.err.rfind("velmpack: ", 0), 0u) << r.err;
        }
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"test", "--version"}}) {
        const ToolRun r = velmpack(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("velmpack ", 0), 0u);
        EXPECT_EQ(line_count(r.out), 1u);
    }
    // A name that looks like an option, after "--".
    put("-odd", bytes_of("x"));
    EXPECT_EQ(velmpack({"pack", "--", "-odd", "odd.pak"}).status, 0);
    EXPECT_EQ(velmpack({"test", "odd.pak"}).out, "odd.pak: ok, 1 bytes\n");
}

}  // namespace
