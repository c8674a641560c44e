// velmpack as a user runs it: pack, unpack, test, check and list on real files, the
// byte-exact packed files, streaming of files larger than its buffers, standard input and
// output, an output that is the input refused, one-line errors naming the file, no output
// left behind by a failed unpack, outputs that are devices, FIFOs or links, endings by
// signal, file-size limit or a full standard output, the help, the version and the exit
// statuses 0, 1 and 2.
#include "sample_game.h"
#include "support/lzw_codes.h"
#include "support/test_support.h"
#include "transfer/lzw_host.h"
#include "velmpack/distribution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Wraps a string in single quotes so that the shell passes it on unchanged. A single quote cannot
// stand inside such a string, so each one closes it, adds an escaped quote and opens it again:
// it's becomes 'it'\''s'.
std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A status of -1 means that the run did not end by an exit of its own, for instance that a signal
// ended it.
struct ToolRun {
    int status = -1;
    // Holds this run's output only if standard output was captured. With a redirection of its own,
    // the capture file is not touched and this is whatever an earlier run left there, so such
    // tests look at the status and at err.
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as empty, so a test that must tell missing from empty has to
// ask for existence as well. On a FIFO the call waits for a writer and returns when the last
// writer closes.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Captured output goes to a directory beside the work directory, not into it, so that listing the
// work directory shows just the test's inputs and what velmpack left behind.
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

    // `shell_prefix` runs first in the same shell (a ulimit, or "cat in |" with `stdin_from`
    // empty); `stdout_to` replaces the captured standard output (">/dev/full", ">&-");
    // `stdin_from` is the redirection of standard input.
    ToolRun velmpack(const std::vector<std::string>& args, const std::string& shell_prefix = "",
                     const std::string& stdout_to = "", const std::string& stdin_from = "</dev/null")
    {
        // The cd comes first, so relative names in the arguments and in redirections such as
        // "<good.pak" are looked up in the work directory. exec replaces the shell by velmpack, so
        // the exit status or the ending by a signal is velmpack's own. A limit set by the prefix
        // is inherited through exec, and with "cat in |" as the prefix the line becomes "cat in |
        // exec velmpack ...".
        std::string cmd = "cd " + quoted(work.string()) + " && " + shell_prefix + " exec " + quoted(VELMPACK_EXE);
        for (const std::string& a : args) cmd += " " + quoted(a);
        // The input redirection must stay empty when the prefix is a pipe: a redirection written
        // on the command replaces the pipe as standard input.
        cmd += " " + (stdout_to.empty() ? ">" + quoted((io / "out").string()) : stdout_to) + " 2>" +
               quoted((io / "err").string()) + " " + stdin_from;
        ToolRun r;
        const int rc = std::system(cmd.c_str());
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = slurp(io / "out");
        r.err = slurp(io / "err");
        return r;
    }
    // An existing file is truncated and written in place, so its hard links change with it and a
    // symbolic link is followed. The stream is a temporary object, destroyed at the end of the
    // statement, so the bytes are in the file before velmpack is started.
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
    // Directory order is unspecified, so the names are sorted to be comparable with a fixed list.
    // Subdirectories are named but not entered.
    std::vector<std::string> files()
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

size_t line_count(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

// Every file below `dir` (links not followed) with its bytes, or its link text.
std::map<std::string, std::string> snapshot(const fs::path& dir)
{
    // A map makes two snapshots comparable with ==, whatever order the directory gives its entries
    // in.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        // Links must be tested first, because is_regular_file follows them and a link to a file
        // would be recorded as the file itself. Recording the link text lets a comparison notice a
        // link that was replaced by a file.
        if (e.is_symlink()) files[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) files[name] = slurp(e.path());
        else files[name] = "(not a file)";
    }
    return files;
}

// Tells a temporary by its name: "velmpack-" anywhere in it, or the extension .partial. Tests use
// this both to see that nothing was left and to wait until velmpack has begun its output, so their
// own files must not have such names.
bool has_temporary(const fs::path& dir)
{
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find("velmpack-") != std::string::npos ||
            e.path().extension() == ".partial")
            return true;
    return false;
}

// Compares with stored bytes and not by unpacking again, so a change of the packer that still
// unpacks correctly but gives other codes fails here. From the second example on, pack also
// replaces an existing in.pak.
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
    // Three kinds of data follow one another in one file: 5,000,000 bytes of text, 1,500,000
    // random bytes with few repeats to find and 2,000,000 zeros, which form one long run. Together
    // they make 8,500,000 bytes.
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
        // Compared inside EXPECT_TRUE, so a mismatch is reported without printing the contents.
        EXPECT_TRUE(get("back") == c.data);
        // The same through standard output.
        const ToolRun s = velmpack({"unpack", "packed", "-"});
        EXPECT_EQ(s.status, 0);
        EXPECT_TRUE(std::vector<uint8_t>(s.out.begin(), s.out.end()) == c.data);
        const ToolRun t = velmpack({"test", "packed"});
        EXPECT_EQ(t.status, 0);
        // The figure in an ok line has no thousands separators, unlike those in the error lines,
        // and the plural stays for a single byte: "packed: ok, 1 bytes".
        EXPECT_EQ(t.out, "packed: ok, " + std::to_string(c.data.size()) + " bytes\n1 ok, 0 failed\n");
    }
}

// A packed file of `data` whose header gives `size` instead.
std::vector<uint8_t> with_size(const std::vector<uint8_t>& data, uint32_t size)
{
    // Only the header changes; the codes still give all of data. The size is stored lowest byte
    // first: 450,000 is 0x0006DDD0, so the file begins D0 DD 06 00.
    std::vector<uint8_t> f = pack_bytes(data);
    f[0] = uint8_t(size);
    f[1] = uint8_t(size >> 8);
    f[2] = uint8_t(size >> 16);
    f[3] = uint8_t(size >> 24);
    return f;
}

// One run gets every kind of file at once, which also shows that a bad file does not stop the ones
// after it and that the report keeps the order of the arguments.
TEST_F(VelmpackTest, TestReportsEachFileWithItsFiguresAndASummary)
{
    const std::vector<uint8_t> good = pack_bytes(text_like_bytes(30000));
    // The figures tell how far decoding came. In bad.pak the literal 'a' gives one byte before
    // code 400, far past any entry that one literal can have led to, hence "after 1". In
    // cleared.pak code 300 comes straight after the clear code, hence "after 0". short.pak and
    // long.pak decode to their end code, and only then does the count disagree with the header, in
    // one direction and in the other.
    const struct {
        const char* file;
        std::vector<uint8_t> bytes;   // none: no such file
        std::string line;
    } cases[] = {
        {"good.pak", good, "good.pak: ok, 30000 bytes"},
        {"cut.pak", {good.begin(), good.begin() + 1000},
         "cut.pak: error: truncated: the stream ends before its end code, after 2,408 of the header's 30,000 bytes"},
        {"bad.pak", packed_file(2, {256, 'a', 400, 257}),
         "bad.pak: error: corrupt: code 400 names no entry, after 1 of the header's 2 bytes"},
        {"cleared.pak", packed_file(5, {256, 300, 257}),
         "cleared.pak: error: corrupt: code 300 names no entry, after 0 of the header's 5 bytes"},
        {"short.pak", with_size(text_like_bytes(449999), 450000),
         "short.pak: error: length mismatch: the header says 450,000 bytes, the stream gives 449,999"},
        {"long.pak", with_size(text_like_bytes(9000000, 8), 21568),
         "long.pak: error: length mismatch: the header says 21,568 bytes, the stream gives 9,000,000"},
        {"text", bytes_of("plain text, never packed\n"),
         "text: error: not a packed file: no code stream follows its first 4 bytes"},
        {"empty", {}, "empty: error: not a packed file: it is empty"},
        {"tiny.pak", {1, 0}, "tiny.pak: error: truncated: 2 bytes, less than the 4-byte size in front"},
        {"missing.pak", {}, "missing.pak: error: No such file or directory"},
    };
    std::vector<std::string> args{"test"};
    std::string want;
    for (const auto& c : cases) {
        // The conversion to std::string is needed, as == on two character pointers would compare
        // addresses. missing.pak has no bytes, like the file named empty, but must not be created
        // at all.
        if (std::string(c.file) != "missing.pak") put(c.file, c.bytes);
        args.push_back(c.file);
        want += c.line + "\n";
    }
    const ToolRun r = velmpack(args);
    // One bad file is enough for status 1, even though good.pak is sound.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, want + "1 ok, 9 failed\n");
    EXPECT_EQ(r.err, "");   // the report is on standard output only

    // Only sound files, one of them from standard input.
    const ToolRun ok = velmpack({"test", "good.pak", "-"}, "", "", "<good.pak");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "good.pak: ok, 30000 bytes\nstandard input: ok, 30000 bytes\n2 ok, 0 failed\n");
}

TEST_F(VelmpackTest, AReadThatFailsInTheStreamIsSaidSo)
{
    // Standard input a stream socket whose peer goes with data left unread: once the bytes
    // sent are read, the next read fails with ECONNRESET.
    const std::vector<uint8_t> packed = pack_bytes(random_bytes(200000, 5));
    for (const char* command : {"test", "unpack"}) {
        SCOPED_TRACE(command);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // This byte lands in the receive queue of pair[1] and nobody reads it. Closing a stream
        // socket with unread data makes the other end see a reset; without the byte it would see a
        // plain end of file, and velmpack would report a truncated stream.
        ASSERT_EQ(write(pair[0], "x", 1), 1);   // left unread at the peer
        // Nobody reads yet, so these bytes must fit in the socket's buffer, or the write would
        // block. They are only part of the packed data, so decoding still wants more when the
        // reset arrives.
        ASSERT_EQ(write(pair[1], packed.data(), 50000), 50000);
        // Must come before the fork: a copy of this descriptor in the child would keep the end
        // open and there would be no reset.
        close(pair[1]);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child is set up by hand because its standard input has to be the socket, which the
        // fixture's shell command cannot pass.
        if (pid == 0) {
            dup2(pair[0], STDIN_FILENO);
            close(pair[0]);
            const int out = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            const bool test = std::string(command) == "test";
            // test takes one operand and unpack two. For test the first null pointer already ends
            // the argument list; for unpack a second "-" sends the output to standard output, and
            // the last null ends the list.
            execl(VELMPACK_EXE, VELMPACK_EXE, command, "-", test ? nullptr : "-", static_cast<char*>(nullptr));
            // Reached only if exec failed. _exit leaves without running the test program's cleanup
            // a second time in the child, and 127 cannot be taken for the expected status 1.
            _exit(127);
        }
        close(pair[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string reason = "read failed: Connection reset by peer";
        // test puts a failure into its report on standard output, while unpack writes an error
        // line to standard error with the program's name in front.
        if (std::string(command) == "test") {
            EXPECT_EQ(slurp(io / "out"), "standard input: error: " + reason + "\n0 ok, 1 failed\n");
        } else {
            EXPECT_EQ(slurp(io / "err"), "velmpack: standard input: " + reason + "\n");
        }
    }
}

// The two cases with 9,000,000 bytes fail only after a good deal has been decoded, so they show
// that output already written is removed, not merely that none was begun.
TEST_F(VelmpackTest, FailedUnpackLeavesNoOutput)
{
    const std::vector<uint8_t> good = pack_bytes(text_like_bytes(9000000, 8));
    // Cutting 10 bytes off the packed file loses the end code and the codes for the last 25 bytes,
    // so 8,999,975 of 9,000,000 are reported. With too small a size in the header, unpack says
    // only that the stream gives more, whereas test counts the stream to its end and gives the
    // figure.
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        std::string reason;
    } cases[] = {
        {"truncated", {good.begin(), good.end() - 10},
         "truncated: the stream ends before its end code, after 8,999,975 of the header's 9,000,000 bytes"},
        {"corrupt", packed_file(5, {256, 'a', 300, 257}), "corrupt: code 300 names no entry, after 1 of the header's 5 bytes"},
        {"header too small", with_size(text_like_bytes(9000000, 8), 21568),
         "length mismatch: the header says 21,568 bytes, the stream gives more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("in.pak", c.file);
        const ToolRun r = velmpack({"unpack", "in.pak", "out.bin"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "velmpack: in.pak: " + c.reason + "\n");
        // The input is the only name left, so neither out.bin nor a temporary under whatever name
        // remains.
        EXPECT_EQ(files(), std::vector<std::string>{"in.pak"});
    }
}

TEST_F(VelmpackTest, FileErrorsNameTheFile)
{
    put("in", bytes_of("data"));
    fs::create_directories(work / "dir");
    // Errors of the input name the input and errors of the output name the output. For an output
    // in a missing directory the message speaks of a temporary file, since that is made in the
    // output's own directory first.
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
    // 2^32 + 1 is 4,294,967,297, while the largest size that 32 bits hold is 4,294,967,295. The
    // file is made with one byte beforehand because resize_file needs an existing file.
    fs::resize_file(work / "huge", (uint64_t(1) << 32) + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        const ToolRun r = velmpack(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // The list is the same after every case, so no refused command has left an output or a
        // temporary behind.
        EXPECT_EQ(files(), (std::vector<std::string>{"dir", "huge", "in"}));
    }
}

TEST_F(VelmpackTest, ProgressBarOnlyOnATerminal)
{
    // Random bytes seldom repeat and a code takes at least 9 bits, so packing makes them longer:
    // at 9 bits a byte, 4,000,000 bytes would already become 4,500,000, against the 4,194,304 of 4
    // MiB.
    put("big.pak", pack_bytes(random_bytes(4000000, 6)));   // more than 4 MiB to read
    // stderr on a terminal: a bar is drawn and wiped again at the end.
    int master = -1, slave = -1;
    // A pseudo-terminal gives the child a real terminal as standard error, while the test reads at
    // the master end what is drawn there.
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
    // While any descriptor of the slave is open, the read below would wait for more and not end
    // when the child exits, so the parent gives up its copy first.
    close(slave);
    std::string shown;
    char chunk[4096];
    // Everything is read before waitpid: a child blocked on a full terminal buffer would never
    // exit.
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
    // The wipe is a carriage return followed by the escape sequence that erases to the end of the
    // line, four bytes in all. The length test keeps the subtraction from wrapping round when less
    // than that was shown.
    EXPECT_EQ(shown.substr(shown.size() >= 4 ? shown.size() - 4 : 0), "\r\033[K") << shown;
    // stderr not a terminal: nothing.
    const ToolRun r = velmpack({"unpack", "big.pak", "again.out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// The lines of `text`, without their newlines.
std::vector<std::string> lines_of(const std::string& text)
{
    // Empty lines are kept, and a final newline does not start another line: "a\n\nb\n" gives "a",
    // "" and "b". Text after the last newline counts as a line too.
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
    if (at < text.size()) lines.push_back(text.substr(at));
    return lines;
}

// The help and version tests run each of these names, and the general help must list them, so a
// new command belongs here.
const char* const COMMAND_NAMES[] = {"pack", "unpack", "test", "check", "list", "mkdist"};

TEST_F(VelmpackTest, UsageErrorsSayWhatAndPointToTheHelp)
{
    // Wrong usage gives status 2, apart from the 1 of a failed file. Too few and too many operands
    // get the same message. Files such as a and b do not exist, yet the usage is what is
    // complained of, so the arguments are judged before any file is opened. An unknown command is
    // reported even with --help behind it.
    const struct {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{}, "velmpack: a command is needed"},
        {{"frobnicate"}, "velmpack: unknown command 'frobnicate'"},
        {{"pack", "only-one"}, "velmpack: pack: expects IN OUT"},
        {{"unpack", "a", "b", "c"}, "velmpack: unpack: expects IN OUT"},
        {{"test"}, "velmpack: test: expects FILE..."},
        {{"check", "a", "b"}, "velmpack: check: expects DIR"},
        {{"list"}, "velmpack: list: expects FILE..."},
        {{"pack", "-x", "a", "b"}, "velmpack: pack: unknown option '-x'"},
        {{"test", "--frob", "a"}, "velmpack: test: unknown option '--frob'"},
        {{"list", "--help=yes", "a"}, "velmpack: list: option '--help' takes no value"},
        {{"--verbose"}, "velmpack: unknown option '--verbose'"},
        {{"frobnicate", "--help"}, "velmpack: unknown command 'frobnicate'"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ToolRun r = velmpack(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.first_line + "\nTry 'velmpack --help'.\n");
    }
}

TEST_F(VelmpackTest, HelpOnEveryCommandFitsEightyColumns)
{
    // Four spellings, two of them abbreviations of --help, are tried alone and after each of the
    // six commands: 4 × 7 = 28 runs, and two more below.
    std::vector<std::vector<std::string>> runs;
    for (const char* option : {"--help", "-h", "--he", "--h"}) {
        runs.push_back({option});
        for (const char* command : COMMAND_NAMES) runs.push_back({command, option});
    }
    runs.push_back({"pack", "a", "--hel", "b"});   // anywhere, also between the operands
    runs.push_back({"test", "--version", "--help"});   // help before the version
    for (const auto& args : runs) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const ToolRun r = velmpack(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // An option in first place means that no command was given, so the general help is
        // expected; otherwise the usage line must name the command.
        const bool general = args[0].starts_with("-");
        // rfind with position 0 can match only at the start, which makes it a test for a prefix.
        EXPECT_EQ(r.out.rfind("Usage: velmpack " + (general ? std::string("COMMAND") : args[0]) + " [OPTION]...", 0), 0u)
            << r.out;
        for (const char* option : {"-h, --help", "-V, --version"}) EXPECT_NE(r.out.find(option), std::string::npos);
        // The length is counted in bytes, without the newline.
        for (const std::string& l : lines_of(r.out)) EXPECT_LE(l.size(), 80u) << l;
    }
    // The general help names every command; mkdist's every file it takes from GAME_DIR.
    const std::string general = velmpack({"--help"}).out;
    // The newline and two spaces in front tie the name to the start of an entry, so "pack" is not
    // found inside "unpack"; the space behind it stops a longer name from matching.
    for (const char* command : COMMAND_NAMES) EXPECT_NE(general.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    const std::string mkdist = velmpack({"mkdist", "--help"}).out;
    for (const SampleFile& f : sample_game_files()) EXPECT_NE(mkdist.find(" " + f.name), std::string::npos) << f.name;
    // The second part is made, not taken: named once, where the split is told.
    EXPECT_EQ(mkdist.find("vlexe2.dat"), mkdist.rfind("vlexe2.dat"));
    // Also rules out that the name is absent, which the equality of find and rfind above would let
    // through, as both would then be npos.
    EXPECT_NE(mkdist.find("vlexe2.dat (the rest)"), std::string::npos) << mkdist;
}

// The copyright line of LICENSE.
std::string licence_copyright_line()
{
    for (const std::string& l : lines_of(slurp(fs::path(VELM_SOURCE_DIR) / "LICENSE")))
        if (l.starts_with("Copyright ")) return l;
    return "(LICENSE has no copyright line)";
}

TEST_F(VelmpackTest, VersionNamesTheCopyrightAndLicence)
{
    // As for the help, four spellings alone and after six commands give 28 runs.
    std::vector<std::vector<std::string>> runs;
    for (const char* option : {"--version", "-V", "--vers", "--v"}) {
        runs.push_back({option});
        for (const char* command : COMMAND_NAMES) runs.push_back({command, option});
    }
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const ToolRun r = velmpack(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> lines = lines_of(r.out);
        // An assertion that ends the test, since the lines are indexed below.
        ASSERT_EQ(lines.size(), 5u) << r.out;
        // "velmpack " is 9 characters long, so the search starts at the version number and finds
        // nothing but digits and dots.
        EXPECT_EQ(lines[0].find_first_not_of("0123456789.", 9), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].rfind("velmpack ", 0), 0u) << lines[0];
        // Read from LICENSE and not repeated here, so the two texts cannot drift apart unnoticed.
        EXPECT_EQ(lines[1], licence_copyright_line());
        EXPECT_EQ(lines[2].rfind("License MIT", 0), 0u) << lines[2];
    }
    // A name that looks like an option, after "--".
    put("-odd", bytes_of("x"));
    // Without the "--", the leading dash would make -odd an option, and pack would refuse it as
    // unknown.
    EXPECT_EQ(velmpack({"pack", "--", "-odd", "odd.pak"}).status, 0);
    EXPECT_EQ(velmpack({"test", "odd.pak"}).out, "odd.pak: ok, 1 bytes\n1 ok, 0 failed\n");
}

TEST_F(VelmpackTest, OutputThatIsTheInputIsRefused)
{
    const std::vector<uint8_t> data = text_like_bytes(50000, 2);
    const std::vector<uint8_t> packed = pack_bytes(data);
    fs::create_directories(work / "sub");
    // The cases reach one file in different ways: the same name, a path through sub/.., a hard
    // link, a symbolic link, standard input and standard output. Comparing names would miss most
    // of them. The last case appends with ">>", because ">" would make the shell empty in.pak
    // before velmpack starts.
    const struct {
        std::vector<std::string> args;
        const char* stdout_to;   // empty: captured
        const char* stdin_from;
        const char* kept;        // the input, which must stay as it was
        // The message puts the output first and the input second, each as it was given on the
        // command line.
        std::string err;
    } cases[] = {
        {{"pack", "in", "in"}, "", "</dev/null", "in", "velmpack: in: is the same file as in\n"},
        {{"pack", "in", "sub/../in"}, "", "</dev/null", "in", "velmpack: sub/../in: is the same file as in\n"},
        {{"unpack", "in.pak", "./in.pak"}, "", "</dev/null", "in.pak", "velmpack: ./in.pak: is the same file as in.pak\n"},
        {{"pack", "in", "hard"}, "", "</dev/null", "in", "velmpack: hard: is the same file as in\n"},
        {{"unpack", "in.pak", "hard.pak"}, "", "</dev/null", "in.pak", "velmpack: hard.pak: is the same file as in.pak\n"},
        {{"pack", "in", "sym"}, "", "</dev/null", "in", "velmpack: sym: is the same file as in\n"},
        {{"unpack", "sym.pak", "in.pak"}, "", "</dev/null", "in.pak", "velmpack: in.pak: is the same file as sym.pak\n"},
        {{"pack", "-", "in"}, "", "<in", "in", "velmpack: in: is the same file as standard input\n"},
        {{"unpack", "in.pak", "-"}, ">>in.pak", "</dev/null", "in.pak",
         "velmpack: standard output: is the same file as in.pak\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.stdout_to + c.stdin_from);
        // The names go before the inputs are written again, since put writes through existing
        // links, and since creating a link fails if its name is taken. fs::remove takes away a
        // symbolic link itself, not its target, and is content with a name that is not there.
        for (const char* name : {"in", "in.pak", "hard", "hard.pak", "sym", "sym.pak"}) fs::remove(work / name);
        put("in", data);
        put("in.pak", packed);
        fs::create_hard_link(work / "in", work / "hard");
        fs::create_hard_link(work / "in.pak", work / "hard.pak");
        // A relative link text is resolved from the directory of the link, here the work
        // directory, which is why sub has to exist.
        fs::create_symlink("sub/../in", work / "sym");
        fs::create_symlink("in.pak", work / "sym.pak");
        const ToolRun r = velmpack(c.args, "", c.stdout_to, c.stdin_from);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(get(c.kept) == (std::string(c.kept) == "in" ? data : packed));
        EXPECT_FALSE(has_temporary(work));
    }
    // A terminal or /dev/null on both sides is no file to lose.
    EXPECT_EQ(velmpack({"pack", "-", "-"}, "", ">/dev/null", "</dev/null").status, 0);
}

TEST_F(VelmpackTest, StandardInputAndOutputForPackAndUnpack)
{
    const std::vector<uint8_t> data = random_bytes(300000, 12);
    const std::vector<uint8_t> packed = pack_bytes(data);
    put("in", data);
    put("in.pak", packed);
    const std::string data_s(data.begin(), data.end()), packed_s(packed.begin(), packed.end());
    // For the case where head has taken the first 1,000 bytes through the shell's standard input.
    // velmpack inherits that file position, so the size in front must be the 299,000 bytes that
    // are left and not the 300,000 of the file.
    const std::vector<uint8_t> rest = pack_bytes({data.begin() + 1000, data.end()});
    const struct {
        const char* name;
        std::vector<std::string> args;
        // Each case fills either this or the redirection below, not both.
        const char* prefix;       // a pipe into velmpack
        const char* stdin_from;   // or a redirection
        std::string want;         // on standard output, or in the file "out"
    } cases[] = {
        {"pack a pipe to a file", {"pack", "-", "out"}, "cat in |", "", packed_s},
        {"pack a pipe to standard output", {"pack", "-", "-"}, "cat in |", "", packed_s},
        {"pack a redirected file to standard output", {"pack", "-", "-"}, "", "<in", packed_s},
        {"pack what is left of a file read from already", {"pack", "-", "-"}, "exec <in; head -c 1000 >/dev/null;", "",
         std::string(rest.begin(), rest.end())},
        {"pack a file to standard output", {"pack", "in", "-"}, "", "</dev/null", packed_s},
        {"unpack a pipe to a file", {"unpack", "-", "out"}, "cat in.pak |", "", data_s},
        {"unpack a pipe to standard output", {"unpack", "-", "-"}, "cat in.pak |", "", data_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed so that a result of an earlier case cannot pass for this one's.
        fs::remove(work / "out");
        const ToolRun r = velmpack(c.args, c.prefix, "", c.stdin_from);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE((c.args[2] == "-" ? r.out : slurp(work / "out")) == c.want);
        EXPECT_FALSE(has_temporary(work));
    }
    // A pipe packed to standard output waits in an unnamed file in $TMPDIR; one that cannot
    // be made, or written whole, fails with nothing on standard output.
    const struct {
        // The size stands in front of the codes, but the size of a pipe is known only at its end,
        // and standard output cannot be relied on to go back. The packed data therefore has to be
        // held somewhere until the input ends, and here that place fails.
        const char* prefix;
        // The unit of ulimit -f is 512 or 1,024 bytes, depending on the shell. A limit of 100 is
        // then 51,200 or 102,400 bytes, in both cases less than 300,000 random bytes take when
        // packed.
        std::string err;
    } spools[] = {
        {"export TMPDIR=/no/such/dir; cat in |",
         "velmpack: /no/such/dir: no temporary file can be made for the packed data: No such file or directory\n"},
        {"ulimit -f 100; cat in |", "velmpack: " + tmp.path.string() + ": write failed (the packed data, held there): File too large\n"},
    };
    for (const auto& c : spools) {
        SCOPED_TRACE(c.prefix);
        // TMPDIR is first set to the test's own directory, so that what is left there can be
        // counted. The first case then sets it again in its prefix, and the later setting holds.
        const ToolRun r = velmpack({"pack", "-", "-"}, std::string("export TMPDIR=") + quoted(tmp.path.string()) + "; " + c.prefix, "", "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 2);   // work and io
    }
}

TEST_F(VelmpackTest, CheckJudgesAWholeDistributionSet)
{
    std::error_code ec;
    ASSERT_TRUE(write_sample_game(work / "game", ec)) << ec.message();
    ASSERT_EQ(velmpack({"mkdist", "game", "dist"}).status, 0);
    // The sound set is kept in memory, and each case below is built from it anew.
    const auto made = snapshot(work / "dist");
    auto put_dist = [&](const char* name, const std::vector<uint8_t>& bytes) { put(std::string("dist/") + name, bytes); };
    // Sets the unpacked sizes of the two halves of the executable, which check compares with each
    // other. Different seeds make the halves differ in content.
    auto put_parts = [&](size_t first, size_t second) {
        put_dist("vlexe.exe", pack_bytes(random_bytes(first, 1)));
        put_dist("vlexe2.dat", pack_bytes(random_bytes(second, 2)));
    };
    // Each case spoils one thing in a sound set. The limits are tried on both sides: 450,000 bytes
    // fit the transfer buffer and 450,001 do not. The first part may be at most one byte longer
    // than the second, so 1,001 with 1,000 passes, while 1,000 with 1,001 and 1,000 with 998 fail
    // and are blamed on the second part.
    const struct {
        const char* name;
        std::function<void()> spoil;
        std::string bad_line;   // empty: a sound set
    } cases[] = {
        {"as made", [] {}, ""},
        {"names in upper case, as DOS finds them", [&] { fs::rename(work / "dist/hiscores", work / "dist/HISCORES"); }, ""},
        {"a file missing", [&] { fs::remove(work / "dist/team.dat"); }, "dist/team.dat: error: missing"},
        {"a directory for a file", [&] { fs::remove(work / "dist/svgame"); fs::create_directory(work / "dist/svgame"); },
         "dist/svgame: error: not a regular file"},
        {"a file not packed", [&] { put_dist("title.lbm", bytes_of("an unpacked picture")); },
         "dist/title.lbm: error: not a packed file: no code stream follows its first 4 bytes"},
        {"a file cut short", [&] { put_dist("mhstp2", packed_file(7, {256, 'a', 'b'})); },
         "dist/mhstp2: error: truncated: the stream ends before its end code, after 2 of the header's 7 bytes"},
        {"a file that just fits the transfer buffer", [&] { put_dist("music93.rld", pack_bytes(text_like_bytes(450000))); },
         ""},
        {"a file too large for the transfer buffer", [&] { put_dist("music93.rld", pack_bytes(text_like_bytes(450001))); },
         "dist/music93.rld: error: 450,001 bytes do not fit the installer's 450,000-byte transfer buffer"},
        {"parts of an odd-sized executable", [&] { put_parts(1001, 1000); }, ""},
        {"a second part longer than the first", [&] { put_parts(1000, 1001); },
         "dist/vlexe2.dat: error: 1,001 bytes do not go with the 1,000 of dist/vlexe.exe: a second part is as long as "
         "the first or one byte shorter"},
        {"a second part two bytes shorter", [&] { put_parts(1000, 998); },
         "dist/vlexe2.dat: error: 998 bytes do not go with the 1,000 of dist/vlexe.exe: a second part is as long as "
         "the first or one byte shorter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole directory is made again, since a case may have renamed a file or put a
        // directory in its place.
        fs::remove_all(work / "dist");
        fs::create_directories(work / "dist");
        for (const auto& [name, bytes] : made) put_dist(name.c_str(), bytes_of(bytes));
        c.spoil();
        const ToolRun r = velmpack({"check", "dist"});
        EXPECT_EQ(r.status, c.bad_line.empty() ? 0 : 1);
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> lines = lines_of(r.out);
        // 28 files and the summary. It must hold before the loop below indexes the lines.
        ASSERT_EQ(lines.size(), 29u) << r.out;
        EXPECT_EQ(lines.back(), c.bad_line.empty() ? "28 ok, 0 failed" : "27 ok, 1 failed");
        const std::vector<std::string> names = distribution_names();
        for (size_t i = 0; i < names.size(); ++i) {
            // check names a file as it is found on disk, so in the upper-case run the report says
            // HISCORES, although distribution_names has hiscores.
            const bool upper = names[i] == "hiscores" && std::string(c.name).starts_with("names");
            const std::string file = "dist/" + (upper ? std::string("HISCORES") : names[i]);
            // With a sound set bad_line is empty, so any error line differs from it and fails
            // here.
            if (lines[i].starts_with(file + ": error: ")) {
                EXPECT_EQ(lines[i], c.bad_line);
            } else {
                EXPECT_EQ(lines[i].rfind(file + ": ok, ", 0), 0u) << lines[i];
            }
        }
        // The loop above would accept a report of ok lines only, so the expected error is looked
        // for separately.
        if (!c.bad_line.empty()) {
            EXPECT_NE(r.out.find(c.bad_line + "\n"), std::string::npos) << r.out;
        }
    }
    // One name does not exist and the other is a regular file. Neither gets a report, just the
    // error; the first letter picks the text expected.
    for (const char* dir : {"nodir", "game/hiscores"}) {
        const ToolRun r = velmpack({"check", dir});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("velmpack: ") + dir + (dir[0] == 'n' ? ": No such file or directory\n" : ": not a directory\n"));
    }
}

TEST_F(VelmpackTest, ListShowsTheHeaderSizeAndRatioWithoutDecoding)
{
    // Behind the header a clear code (256 in 9 bits) and the literal 0, then bytes that are
    // no code stream: list looks no further than the first two codes.
    const std::vector<uint8_t> clear_then_zero = {0x00, 0x01, 0x00};
    // Codes are packed from the lowest bit up. 256 in 9 bits is eight zero bits and a one, which
    // gives the byte 00 and the lowest bit of 01; the literal 0 fills the next 9 bits with zeros.
    // With the 4-byte header these 246 bytes make a file of 250, which is 25.0% of 1,000.
    std::vector<uint8_t> codes(246, 0xFF);
    std::copy(clear_then_zero.begin(), clear_then_zero.end(), codes.begin());
    put("quarter.pak", with_header(1000, codes));
    put("double.pak", with_header(3, clear_then_zero));
    // An empty file packs to 6 bytes, the size and two bytes of codes. A ratio to 0 bytes has no
    // value, so a dash is shown for it.
    put("empty.pak", pack_bytes({}));
    put("two", {1, 2});
    // One byte behind the header holds 8 bits, one short of a first code, so this counts as
    // truncated and not as a file that was never packed.
    put("five", with_header(7, std::vector<uint8_t>{0x00}));
    // Text: its first 4 bytes read as a size, and no clear code behind them.
    put("readme.txt", bytes_of("velmpack reads this as a size\n"));
    // A size that three bytes of codes cannot give; more codes than a size of 0 takes.
    put("huge.pak", with_header(100000, clear_then_zero));
    // 100 bytes of codes and the header make the 104 bytes that the message gives.
    std::vector<uint8_t> long_codes(100, 0);
    std::copy(clear_then_zero.begin(), clear_then_zero.end(), long_codes.begin());
    put("long.pak", with_header(0, long_codes));
    // The end code (257) first, behind a size that is not 0.
    put("ended.pak", with_header(5, std::vector<uint8_t>{0x01, 0x01}));
    // A clear code and then no literal: 0x1FF in the second code.
    put("twice.pak", with_header(1, std::vector<uint8_t>{0x00, 0xFF, 0xFF}));
    // Sound and bad files are mixed: the rows go to standard output and the errors to standard
    // error, each in the order of the arguments, and one bad file makes the status 1.
    const ToolRun r = velmpack({"list", "quarter.pak", "double.pak", "empty.pak", "two", "missing", "five", "readme.txt",
                                "huge.pak", "long.pak", "twice.pak", "ended.pak"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "  unpacked     packed   ratio  file\n"
              "      1000        250   25.0%  quarter.pak\n"
              "         3          7  233.3%  double.pak\n"
              "         0          6       -  empty.pak\n");
    EXPECT_EQ(r.err,
              "velmpack: two: truncated: 2 bytes, less than the 4-byte size in front\n"
              "velmpack: missing: No such file or directory\n"
              "velmpack: five: truncated: the code stream ends at its first code\n"
              "velmpack: readme.txt: not a packed file: no code stream follows its first 4 bytes\n"
              "velmpack: huge.pak: not a packed file: its first 4 bytes give a size of 100,000 bytes, more than a "
              "file of 7 bytes can hold\n"
              "velmpack: long.pak: not a packed file: its 104 bytes are more than any code stream of the 0 bytes its "
              "first 4 give\n"
              "velmpack: twice.pak: not a packed file: no code stream follows its first 4 bytes\n"
              "velmpack: ended.pak: not a packed file: its first 4 bytes give a size of 5 bytes, more than a file of 6 "
              "bytes can hold\n");
    const ToolRun text = velmpack({"list", "readme.txt"});
    EXPECT_EQ(text.status, 1);
    // The heading is printed even when no file can be listed.
    EXPECT_EQ(text.out, "  unpacked     packed   ratio  file\n");
    // From a pipe the packed size is counted.
    const ToolRun p = velmpack({"list", "-"}, "cat quarter.pak |", "", "");
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "  unpacked     packed   ratio  file\n      1000        250   25.0%  standard input\n");
}

// Whether `path` is a character device with the numbers `dev`.
bool is_char_device(const fs::path& path, dev_t dev)
{
    // lstat does not follow links, so a link put in the device's place would not count. st_rdev
    // holds the numbers of the device itself, while st_dev would name the file system it lies on.
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == dev;
}

mode_t mode_of(const fs::path& path)
{
    // Follows links and masks off the file type, leaving the permission bits. A file that cannot
    // be examined gives 0, which none of the expected modes equals.
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(VelmpackTest, EachKindOfOutputIsWrittenAndStaysWhatItWas)
{
    const std::vector<uint8_t> data = text_like_bytes(300000, 5);
    const std::vector<uint8_t> packed = pack_bytes(data);
    const std::string data_s(data.begin(), data.end()), packed_s(packed.begin(), packed.end());
    put("in", data);
    put("in.pak", packed);
    const fs::path other = tmp.path / "other";
    fs::create_directories(other);
    // Root passes over permission bits, so a directory with mode 0555 would not stop it;
    // /proc/self refuses new files to root as well. Giving a file to another owner, in turn, is
    // possible only for root.
    const bool root = geteuid() == 0;
    // File names on Linux are commonly limited to 255 bytes. A temporary named by adding
    // ".partial" to this one would have 258, so the name of the temporary must not simply grow out
    // of the output's.
    const std::string long_name(250, 'n');
    const fs::path unwritable = root ? fs::path("/proc/self") : other / "ro";
    // Shared by the FIFO cases: make starts the thread and check joins it, so it is free again for
    // the next case.
    std::thread reader;
    std::string got;
    auto read_fifo = [&](const char* name) {
        // Opening a FIFO waits for the other side, so the reading has to go on in a thread while
        // velmpack runs. The path is captured by value because the thread outlives this call.
        reader = std::thread([&, path = work / name] { got = slurp(path); });
    };
    // Making the node can succeed where opening it is refused, as on a file system mounted without
    // devices, so both are tried. On false the case is skipped and the reason printed, not counted
    // as a failure.
    auto make_device = [&](const char* name, dev_t dev, std::string& skip) {
        if (mknod((work / name).c_str(), S_IFCHR | 0666, dev) != 0) {
            skip = std::string("mknod: ") + std::strerror(errno);
            return false;
        }
        const int fd = open((work / name).c_str(), O_WRONLY);
        if (fd < 0) skip = std::string("opening the device: ") + std::strerror(errno);
        else close(fd);
        return fd >= 0;
    };
    // Devices and FIFOs must be written in place, since renaming a new file over them would put a
    // regular file where they were. For regular files and links the old content, mode, owner or
    // link text is set up by make, and check looks at what became of it.
    const struct {
        const char* name;
        std::vector<std::string> args;              // OUT last
        std::function<bool(std::string& skip)> make;   // false: not possible here (why in `skip`)
        int status;
        // Only the start is compared, as the system's reason for an unwritable directory can
        // differ. That the error is a single line is checked apart.
        std::string err;                            // the start of the one error line, or none
        std::function<void()> check;                // what OUT is afterwards
    } cases[] = {
        {"character device: written in place", {"unpack", "in.pak", "null"},
         [&](std::string& skip) { return make_device("null", makedev(1, 3), skip); }, 0, "",
         [&] { EXPECT_TRUE(is_char_device(work / "null", makedev(1, 3))); }},
        {"full device: the failure reported, the device kept", {"unpack", "in.pak", "full"},
         [&](std::string& skip) { return make_device("full", makedev(1, 7), skip); }, 1,
         "velmpack: full: write failed: No space left on device\n",
         [&] { EXPECT_TRUE(is_char_device(work / "full", makedev(1, 7))); }},
        {"FIFO with a reader: gets the unpacked bytes", {"unpack", "in.pak", "fifo"},
         [&](std::string&) {
             mkfifo((work / "fifo").c_str(), 0644);
             read_fifo("fifo");
             return true;
         },
         0, "",
         [&] {
             // The join waits until the reader has seen the end of the data; only then may got be
             // read in this thread.
             reader.join();
             EXPECT_TRUE(got == data_s);
             EXPECT_TRUE(fs::is_fifo(work / "fifo"));
         }},
        {"FIFO with a reader: gets the packed file, size first", {"pack", "in", "fifo2"},
         [&](std::string&) {
             mkfifo((work / "fifo2").c_str(), 0644);
             read_fifo("fifo2");
             return true;
         },
         0, "",
         [&] {
             reader.join();
             EXPECT_TRUE(got == packed_s);
             EXPECT_TRUE(fs::is_fifo(work / "fifo2"));
         }},
        {"symbolic link: its target written, the link kept", {"unpack", "in.pak", "link"},
         [&](std::string&) {
             std::ofstream(other / "target") << "old";
             // A mode unlike the usual default, so that keeping it is not mere chance. The link
             // text "../other/target" leads from the work directory to the directory beside it.
             fs::permissions(other / "target", fs::perms(0640));
             fs::create_symlink("../other/target", work / "link");
             return true;
         },
         0, "",
         [&] {
             EXPECT_EQ(fs::read_symlink(work / "link"), "../other/target");
             EXPECT_TRUE(slurp(other / "target") == data_s);
             EXPECT_EQ(mode_of(other / "target"), 0640u);
         }},
        {"links from directory to directory: the last target written", {"unpack", "in.pak", "sub/hop"},
         [&](std::string&) {
             fs::create_directories(work / "sub");
             // Two steps, each resolved from the directory of its own link: from work/sub to
             // other/hop, and from there to other/final. Resolving the second from work/sub would
             // end at a wrong name.
             fs::create_symlink("../../other/hop", work / "sub" / "hop");
             fs::create_symlink("final", other / "hop");
             std::ofstream(other / "final") << "old";
             return true;
         },
         0, "",
         [&] {
             EXPECT_EQ(fs::read_symlink(work / "sub" / "hop"), "../../other/hop");
             EXPECT_EQ(fs::read_symlink(other / "hop"), "final");
             EXPECT_TRUE(slurp(other / "final") == data_s);
             EXPECT_FALSE(has_temporary(work / "sub"));
         }},
        {"dangling link: its target made", {"unpack", "in.pak", "dangling"},
         [&](std::string&) {
             // The target does not exist yet, so the link has to be followed by its text and the
             // file created in the other directory.
             fs::create_symlink("../other/made", work / "dangling");
             return true;
         },
         0, "",
         [&] {
             EXPECT_EQ(fs::read_symlink(work / "dangling"), "../other/made");
             EXPECT_TRUE(slurp(other / "made") == data_s);
         }},
        {"0600 file of another owner: mode and owner kept", {"unpack", "in.pak", "secret"},
         [&](std::string&) {
             std::ofstream(work / "secret") << "old";
             fs::permissions(work / "secret", fs::perms(0600));
             // Other ids than the test's own, so an output that simply belonged to whoever runs
             // velmpack would be noticed.
             if (root) {
                 EXPECT_EQ(chown((work / "secret").c_str(), 4321, 4322), 0);
             }
             return true;
         },
         0, "",
         [&] {
             EXPECT_TRUE(slurp(work / "secret") == data_s);
             EXPECT_EQ(mode_of(work / "secret"), 0600u);
             struct stat st{};
             ASSERT_EQ(stat((work / "secret").c_str(), &st), 0);
             if (root) {
                 EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(uid_t(4321), gid_t(4322)));
             }
         }},
        {"0444 file: mode kept", {"pack", "in", "readonly.pak"},
         [&](std::string&) {
             std::ofstream(work / "readonly.pak") << "old";
             // Set after the writing, which the mode would otherwise forbid to an ordinary user.
             // Replacing the file by a rename needs write permission for the directory, not for
             // the file.
             fs::permissions(work / "readonly.pak", fs::perms(0444));
             return true;
         },
         0, "",
         [&] {
             EXPECT_TRUE(slurp(work / "readonly.pak") == packed_s);
             EXPECT_EQ(mode_of(work / "readonly.pak"), 0444u);
         }},
        {"250-byte name: made", {"unpack", "in.pak", long_name},
         [&](std::string&) { return true; }, 0, "",
         [&] { EXPECT_TRUE(slurp(work / long_name) == data_s); }},
        {"unwritable directory: one line naming it, nothing made", {"unpack", "in.pak", (unwritable / "out").string()},
         [&](std::string&) {
             if (!root) {
                 fs::create_directories(unwritable);
                 fs::permissions(unwritable, fs::perms(0555));
             }
             return true;
         },
         1,
         "velmpack: " + (unwritable / "out").string() + ": no temporary file can be made in " + unwritable.string() + ": ",
         [&] { EXPECT_FALSE(fs::exists(unwritable / "out")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string skip;
        // A case that cannot be set up here is named in the output, so that its absence can be
        // seen.
        if (!c.make(skip)) {
            std::printf("case not run: %s: %s\n", c.name, skip.c_str());
            continue;
        }
        const ToolRun r = velmpack(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
            EXPECT_EQ(line_count(r.err), 1u) << r.err;
        }
        c.check();
        EXPECT_FALSE(has_temporary(work));
        EXPECT_FALSE(has_temporary(other));
    }
}

// velmpack started in the background in the work directory, its output in io/.
pid_t start_velmpack(const fs::path& work, const fs::path& io, const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    // The parent gets the child's process number, or -1 if the fork failed, and has to wait for
    // the child itself.
    if (pid != 0) return pid;
    if (chdir(work.c_str()) != 0) _exit(127);
    const int out = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // execv takes pointers to non-const characters but does not change the strings. They belong to
    // args, which lives until the exec replaces the process, and the list must end in a null
    // pointer.
    std::vector<char*> argv{const_cast<char*>(VELMPACK_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VELMPACK_EXE, argv.data());
    _exit(127);
}

// The usual ones and two whose default action is as easily forgotten.
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPWR, SIGRTMIN + 1};

TEST_F(VelmpackTest, SignalOrFileSizeLimitLeavesTheOldOutput)
{
    // Random bytes, so that the packed file stays large: well above the 30,000 bytes sent first
    // and above the file-size limit further down.
    const std::vector<uint8_t> data = random_bytes(300000, 9);
    put("in", data);
    put("in.pak", pack_bytes(data));
    std::ofstream(work / "old.out") << "old";
    // Half of a packed file in a FIFO that stays open: velmpack waits for the rest with its
    // temporary file open, and the signal comes then.
    for (int sig : ENDING_SIGNALS) {
        SCOPED_TRACE(strsignal(sig));
        ASSERT_EQ(mkfifo((work / "slow.pak").c_str(), 0644), 0);
        const pid_t pid = start_velmpack(work, io, {"unpack", "slow.pak", "old.out"});
        // This open waits until velmpack has opened the FIFO for reading, so afterwards the child
        // is known to be running.
        const int fifo = open((work / "slow.pak").c_str(), O_WRONLY);
        ASSERT_GE(fifo, 0);
        const std::vector<uint8_t> packed = get("in.pak");
        // Fits in a pipe's usual buffer of 65,536 bytes, so the write is complete at once, however
        // slowly velmpack reads.
        ASSERT_EQ(write(fifo, packed.data(), 30000), 30000);
        // Waits up to 2,000 × 5 ms, which is 10 seconds, for the temporary to appear. A signal
        // before that would test nothing, as there would be nothing to clean up.
        for (int i = 0; i < 2000 && !has_temporary(work); ++i) usleep(5000);
        EXPECT_TRUE(has_temporary(work));
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        // Closed only after velmpack has ended: an earlier close would be the end of its input,
        // and it could fail with a truncated stream before the signal took effect.
        close(fifo);
        // velmpack must end by the signal itself, after its cleanup, and not by an ordinary exit
        // status, so that its parent can see what ended it.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(slurp(work / "old.out"), "old");
        EXPECT_FALSE(has_temporary(work));
        fs::remove(work / "slow.pak");
    }
    // A file-size limit is a failed write (velmpack ignores SIGXFSZ).
    for (const auto& args : std::vector<std::vector<std::string>>{{"unpack", "in.pak", "old.out"},
                                                                   {"pack", "in", "old.out"}}) {
        SCOPED_TRACE(args[0]);
        // At most 102,400 bytes even with units of 1,024, while either command has about 300,000
        // bytes or more to write.
        const ToolRun r = velmpack(args, "ulimit -f 100;");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "velmpack: old.out: write failed: File too large\n");
        EXPECT_EQ(slurp(work / "old.out"), "old");
        EXPECT_FALSE(has_temporary(work));
    }
}

// An output whose name a directory takes while velmpack writes it cannot be renamed into
// place: the failure names the file, the directory stays, and no temporary is left.
TEST_F(VelmpackTest, AnOutputThatCannotBeRenamedIntoPlaceLeavesNoTemporary)
{
    const std::vector<uint8_t> data = random_bytes(300000, 10);
    const std::vector<uint8_t> packed = pack_bytes(data);
    const auto previous_pipe_action = signal(SIGPIPE, SIG_IGN);   // a velmpack that ended early
    for (const char* command : {"unpack", "pack"}) {
        SCOPED_TRACE(command);
        const std::vector<uint8_t>& input = std::string(command) == "unpack" ? packed : data;
        ASSERT_EQ(mkfifo((work / "slow").c_str(), 0644), 0);
        const pid_t pid = start_velmpack(work, io, {command, "slow", "new.out"});
        const int fifo = open((work / "slow").c_str(), O_WRONLY);
        ASSERT_GE(fifo, 0);
        ASSERT_EQ(write(fifo, input.data(), 30000), 30000);
        for (int i = 0; i < 2000 && !has_temporary(work); ++i) usleep(5000);
        EXPECT_TRUE(has_temporary(work));
        // Made while velmpack is held up waiting for input, so the check of the output at the
        // start has passed already. A file cannot be renamed over a directory, and the entry
        // inside shows that the directory was not emptied either.
        fs::create_directories(work / "new.out" / "taken");
        // What is left exceeds the FIFO's buffer, so a write may take only a part of it; the loop
        // goes on from where it stopped. If velmpack has gone, the write fails, as SIGPIPE is
        // ignored, and the loop ends.
        for (size_t at = 30000; at < input.size();) {
            const ssize_t n = write(fifo, input.data() + at, input.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
        // The close is the end of velmpack's input, upon which it completes the file and tries the
        // rename.
        close(fifo);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string err = slurp(io / "err");
        // Only the start is compared, since the reason given is the system's.
        EXPECT_EQ(err.rfind("velmpack: new.out: ", 0), 0u) << err;
        EXPECT_EQ(line_count(err), 1u) << err;
        EXPECT_TRUE(fs::is_directory(work / "new.out" / "taken"));
        EXPECT_FALSE(has_temporary(work));
        fs::remove_all(work / "new.out");
        fs::remove(work / "slow");
    }
    signal(SIGPIPE, previous_pipe_action);
}

TEST_F(VelmpackTest, MkdistEndingsLeaveTheOlderSet)
{
    std::error_code ec;
    ASSERT_TRUE(write_sample_game(work / "game", ec)) << ec.message();
    ASSERT_EQ(velmpack({"mkdist", "game", "dist"}).status, 0);
    const auto older = snapshot(work / "dist");
    ASSERT_EQ(older.size(), 28u);
    // A new game whose files take a while to pack: the signal comes half-way.
    uint32_t seed = 20;
    for (const auto& e : fs::directory_iterator(work / "game")) {
        // The executable is twice as long because mkdist splits it: 880,000 bytes give two parts
        // of 440,000. Like the other files, they stay below the installer's 450,000.
        const size_t size = e.path().filename() == "vlexe.exe" ? 880000 : 440000;
        const std::vector<uint8_t> bytes = random_bytes(size, seed++);
        std::ofstream(e.path(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(size));
    }
    for (int sig : ENDING_SIGNALS) {
        SCOPED_TRACE(strsignal(sig));
        // A directory watch reports the first new file at once, where looking every few
        // milliseconds could come too late. It is set before velmpack starts, so the event cannot
        // be missed.
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, (work / "dist").c_str(), IN_CREATE), 0);
        const pid_t pid = start_velmpack(work, io, {"mkdist", "game", "dist"});
        // Stopped as its first temporary file appears: half-way, nothing renamed yet.
        pollfd created{watch, POLLIN, 0};
        // Waits up to 60 seconds. Anything but 1 means a timeout or an error.
        const bool seen_created = poll(&created, 1, 60000) == 1;
        close(watch);
        int status = 0;
        // The child is ended and reaped before FAIL, which returns from the test.
        if (!seen_created) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "no temporary file appeared: " << slurp(io / "err");
        }
        kill(pid, SIGSTOP);
        // With WUNTRACED this returns once the child has really stopped, so the directory does not
        // change while it is looked at.
        waitpid(pid, &status, WUNTRACED);
        EXPECT_TRUE(has_temporary(work / "dist"));
        auto seen = snapshot(work / "dist");
        // The temporaries are left out, as they may be there now; the rest must be the older set,
        // so no new file has taken its name yet.
        std::erase_if(seen, [](const auto& f) { return f.first.find("velmpack-") != std::string::npos; });
        EXPECT_TRUE(seen == older);
        // A stopped process does not act on this signal until it is continued, so it stays pending
        // and takes effect when SIGCONT lets velmpack run again.
        kill(pid, sig);
        kill(pid, SIGCONT);
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        // Compared without leaving anything out this time, so a temporary would show as a
        // difference as well.
        EXPECT_TRUE(snapshot(work / "dist") == older);
        EXPECT_FALSE(has_temporary(work / "dist"));
    }
    // 200 units are at most 204,800 bytes, and each new file is at least 440,000 random bytes, so
    // the limit is met while packing. The test leaves open which file the error names.
    const ToolRun r = velmpack({"mkdist", "game", "dist"}, "ulimit -f 200;");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(": write failed: File too large"), std::string::npos) << r.err;
    EXPECT_TRUE(snapshot(work / "dist") == older);
    EXPECT_FALSE(has_temporary(work / "dist"));
}

TEST_F(VelmpackTest, StandardOutputThatCannotBeWrittenFails)
{
    put("good.pak", pack_bytes(text_like_bytes(20000)));
    // /dev/full opens normally and refuses each write for want of space. Buffered text may meet
    // that only when it is flushed, so a command that did not check at its end would report
    // success. Closed standard output fails with another reason. In both cases the status is 1,
    // even for test on a sound file.
    const struct {
        std::vector<std::string> args;
        const char* stdout_to;
        const char* reason;
    } cases[] = {
        {{"--help"}, ">/dev/full", "No space left on device"},
        {{"--version"}, ">/dev/full", "No space left on device"},
        {{"mkdist", "--help"}, ">/dev/full", "No space left on device"},
        {{"test", "good.pak"}, ">/dev/full", "No space left on device"},
        {{"unpack", "good.pak", "-"}, ">/dev/full", "No space left on device"},
        {{"test", "good.pak"}, ">&-", "Bad file descriptor"},
        {{"--help"}, ">&-", "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + std::string(" ") + c.stdout_to);
        const ToolRun r = velmpack(c.args, "", c.stdout_to);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("velmpack: standard output: write failed: ") + c.reason + "\n");
    }
}


// velmpack started with a standard stream closed: "-" for it is refused as closed, and no
// file velmpack opens takes its number, so none is read or written in its place.
TEST_F(VelmpackTest, ClosedStandardStreamsAreNotFiles)
{
    const std::vector<uint8_t> data = text_like_bytes(20000);
    put("good.pak", pack_bytes(data));
    put("plain.txt", data);
    // A newly opened file gets the lowest free descriptor, so with standard input or output closed
    // it could become 0 or 1. The first three cases name the closed stream as "-" and are refused;
    // the last uses neither and must succeed with both closed.
    const struct {
        std::vector<std::string> args;
        const char* stdout_to;
        const char* stdin_from;
        int status;
        const char* err;
    } cases[] = {
        {{"unpack", "good.pak", "-"}, ">&-", "</dev/null", 1, "velmpack: standard output: is closed\n"},
        {{"pack", "plain.txt", "-"}, ">&-", "<&-", 1, "velmpack: standard output: is closed\n"},
        {{"pack", "-", "new.pak"}, "", "<&-", 1, "velmpack: standard input: is closed\n"},
        {{"unpack", "good.pak", "new.bin"}, ">&-", "<&-", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2] + " " + c.stdout_to + " " + c.stdin_from);
        const ToolRun r = velmpack(c.args, "", c.stdout_to, c.stdin_from);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status == 0) {
            EXPECT_EQ(get("new.bin"), data);
        }
        EXPECT_FALSE(has_temporary(work));
        // Removed if it is there; a missing file is no error. What remains must be the two inputs,
        // so new.pak has not been made by the refused pack.
        fs::remove(work / "new.bin");
        EXPECT_EQ(files(), (std::vector<std::string>{"good.pak", "plain.txt"}));
    }

    // All three closed: the output is whole, and a failure leaves nothing.
    const std::vector<uint8_t> packed = get("good.pak");
    // 100 bytes are the header and 96 bytes of codes, so the unpacking begins and then fails.
    put("cut.pak", std::vector<uint8_t>(packed.begin(), packed.begin() + 100));
    for (const char* input : {"good.pak", "cut.pak"}) {
        SCOPED_TRACE(input);
        // Written out here because the fixture's own command would send standard error to a file,
        // and this run needs it closed too.
        const std::string cmd = "cd " + quoted(work.string()) + " && exec " + quoted(VELMPACK_EXE) + " unpack " + input +
                                " new.bin <&- >&- 2>&-";
        const int rc = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(rc));
        const bool good = std::string(input) == "good.pak";
        // With no stream to report on, the exit status and the presence of the output are all
        // there is to tell success from failure.
        EXPECT_EQ(WEXITSTATUS(rc), good ? 0 : 1);
        EXPECT_EQ(fs::exists(work / "new.bin"), good);
        if (good) {
            EXPECT_EQ(get("new.bin"), data);
        }
        EXPECT_FALSE(has_temporary(work));
        fs::remove(work / "new.bin");
    }
}

}  // namespace
