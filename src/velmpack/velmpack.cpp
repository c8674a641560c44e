// velmpack: packs, unpacks and checks the installer's packed distribution files.
#include "velmpack/host_files.h"

#include "host/version_text.h"
#include "transfer/lzw_host.h"
#include "transfer/transfer.h"
#include "velmpack/checks.h"
#include "velmpack/distribution.h"
#include "velmpack/figures.h"
#include "velmpack/temp_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Statuses that main returns. A command's status passes through finish_stdout, which turns even
// EXIT_OK into EXIT_FAILED when standard output could not be written.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;   // bad data or a file that failed
constexpr int EXIT_USAGE = 2;

// One row of COMMANDS. main finds the row by name and checks the operand count against its limits
// before calling run. The run functions therefore index their operands without checking the count
// themselves.
struct Command {
    const char* name;
    const char* operands;       // shown in the usage
    const char* summary;        // one line of the general help
    const char* details;        // the paragraph of its own help (marks: command_details)
    // Both limits count the operands after the command name, which main has taken off by then.
    int min_operands;
    int max_operands;           // -1: no limit
    // Returns an exit status. It reports its own failures, except those of the standard output
    // buffer, which finish_stdout reports after it.
    int (*run)(const std::vector<std::string>& operands);
};

void report(const std::string& file, const std::string& reason)
{
    std::fprintf(stderr, "velmpack: %s: %s\n", file.c_str(), reason.c_str());
}

std::string errno_text(int err) { return std::strerror(err); }

// The first error in writing standard output's buffer, reported once at the end.
struct StdoutState {
    int error = 0;
};
// Shared by flush_stdout, which fills it, and finish_stdout, which reads it. A command can stop at
// a failed flush without a message, since the error is still here when main ends.
StdoutState stdout_state;

// What the options of the command line ask of every command.
struct RunOptions {
    bool force = false;   // -f: packed or unpacked bytes also to a terminal
};
// Set by main before the command runs and read by refused_as_terminal.
RunOptions run_options;

// Pushes out what printf has buffered and tells whether all of it so far was written. ferror stays
// set after an earlier failure, so a later fflush that succeeds does not hide it.
bool flush_stdout()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    // The first error is kept, as later ones usually only follow from it. EIO stands in when errno
    // says nothing, so that a nonzero error marks a failure.
    if (stdout_state.error == 0) stdout_state.error = errno != 0 ? errno : EIO;
    return false;
}

// A command's status, or a failure when what it wrote to standard output did not get there.
int finish_stdout(int status)
{
    // Both tests are needed: this flush may succeed although an earlier one failed and left its
    // error in stdout_state.
    if (flush_stdout() && stdout_state.error == 0) return status;
    report("standard output", "write failed: " + errno_text(stdout_state.error));
    return EXIT_FAILED;
}

// Stores the unpacked size as four bytes, lowest first, whatever the host's byte order. For
// example 450,000 is 0x0006DDD0 and becomes D0 DD 06 00.
void write_header(uint8_t* out, uint32_t size)
{
    out[0] = uint8_t(size);
    out[1] = uint8_t(size >> 8);
    out[2] = uint8_t(size >> 16);
    out[3] = uint8_t(size >> 24);
}

// Opens the input of pack or unpack, or says why it cannot.
bool open_input_or_report(const std::string& path, InputFile& in)
{
    std::string reason;
    if (open_input(path, in, reason)) return true;
    report(in.label, reason);
    return false;
}

// True (and said) when OUT is IN itself: writing it would lose the input, as cp refuses.
bool refused_as_input(const InputFile& in, const std::string& out_path)
{
    // This runs before output_open, so an OUT that is IN is refused before anything is opened for
    // writing or a temporary is made.
    if (!is_same_file(in, out_path)) return false;
    report(out_path == "-" ? "standard output" : out_path, "is the same file as " + in.label);
    return true;
}

// True (and said) when the output opened is a terminal and -f was not given: packed or
// unpacked bytes there are of no use and may upset it, as gzip refuses.
bool refused_as_terminal(OutputFile& out, const char* what)
{
    // Needs an output that output_open has opened. A regular OUT is at this point a temporary
    // file, for which isatty is false, so only outputs written in place can be refused.
    if (run_options.force || !isatty(out.fd)) return false;
    report(output_label(out), std::string("is a terminal: ") + what + " bytes are not written there (-f, --force writes them)");
    // The caller only closes its input after a refusal, so the output is released here. For
    // standard output this does nothing and the descriptor stays open.
    output_discard(out);
    return true;
}

// Copies the whole of `from` (from its start) to `to`; false with the failing side's errno.
bool copy_back(int from, FdSink& to, int& read_error)
{
    // Writing the spool left its position at the end, and a read from there would find nothing.
    if (lseek(from, 0, SEEK_SET) != 0) {
        read_error = errno;
        return false;
    }
    FdSource source(from, nullptr);
    std::vector<uint8_t> block(size_t(64) << 10);
    for (;;) {
        const int64_t n = source.read(block.data(), block.size());
        // read_error is set only when the reading side fails. The caller starts it at 0 and takes
        // 0 after a false return to mean that the write failed, with the reason in the sink.
        if (n < 0) read_error = source.error();
        if (n <= 0) return n == 0;
        if (!to.write(block.data(), size_t(n))) return false;
    }
}

// Packs IN to OUT in one pass. The header in front needs the input's size, and how it gets there
// depends on OUT and on whether IN has a known size. The outcome is judged only after the input is
// closed, and OUT is then either committed or discarded.
int run_pack(const std::vector<std::string>& ops)
{
    InputFile in;
    if (!open_input_or_report(ops[0], in)) return EXIT_FAILED;
    // Checked before OUT is opened, so an oversized file fails without touching it. For a pipe
    // size_bytes is 0 and means nothing, hence the test of sized.
    if (in.sized && in.size_bytes > PACKED_MAX_SIZE) {
        report(in.label, pack_status_text(PackStatus::TOO_LARGE));
        close_input(in);
        return EXIT_FAILED;
    }
    std::string reason;
    OutputFile out;
    // The order matters: the identity check comes first, and the terminal check needs the opened
    // descriptor. Both refusals print their own message and leave reason empty, so only a failure
    // of output_open is reported below.
    if (refused_as_input(in, ops[1]) || !output_open(ops[1], out, reason) || refused_as_terminal(out, "packed")) {
        if (!reason.empty()) report(ops[1] == "-" ? "standard output" : ops[1], reason);
        close_input(in);
        return EXIT_FAILED;
    }
    // Written in place, the output gets the size first. When it is not known beforehand (a
    // pipe), the code stream waits in a spool until the input has ended; a temporary file
    // gets the size once the input is packed.
    const bool size_first = out.in_place;
    std::string spool_dir;
    // Only an output written in place with an input of unknown size needs the spool. 'pack FILE -'
    // can send the header at once, 'pack - FILE' can patch its temporary file later, but 'pack -
    // -' fed by a pipe can do neither.
    const int spool = size_first && !in.sized ? spool_create(spool_dir, reason) : -1;
    const bool spooled = spool >= 0;
    // The way out for failures before output_commit: it says why, removes the temporary or closes
    // the output, and closes the spool. The input is not closed here, so it must be closed before
    // this is called.
    auto fail = [&](const std::string& file, const std::string& why) {
        report(file, why);
        output_discard(out);
        if (spooled) ::close(spool);
        return EXIT_FAILED;
    };
    if (size_first && !in.sized && !spooled) {
        close_input(in);
        return fail(spool_dir, "no temporary file can be made for the packed data: " + reason);
    }

    Progress progress;
    progress_start(progress, "packing " + in.label, in.sized ? in.size_bytes : 0);
    FdSource source(in.fd, &progress);
    FdSink out_sink(out.fd);
    FdSink spool_sink(spool);
    // spool_sink holds descriptor -1 when there is no spool, and is then never chosen.
    FdSink& code_sink = spooled ? spool_sink : out_sink;
    // For a temporary file these four zeros go out first to hold the header's place. The code
    // stream then starts at byte 4, and the real size is written over the zeros at the end.
    uint8_t header[4] = {};
    if (size_first) write_header(header, uint32_t(in.size_bytes));
    // With a spool nothing goes to OUT yet, which counts as success here. OUT receives its first
    // byte only after the whole input has been packed.
    const bool header_written = spooled || out_sink.write(header, sizeof header);
    PackResult r;
    if (header_written) r = lzw_pack_stream(source, code_sink);
    // The progress bar shares stderr with the messages, so it is ended before any of the reports
    // below.
    progress_end(progress);
    close_input(in);

    // Tested first, because without a header the packing never ran and r holds no result.
    if (!header_written) return fail(output_label(out), "write failed: " + errno_text(out_sink.error()));
    // WRITE_FAILED does not tell which sink failed. With a spool the code stream went there, so
    // its directory and its error are named, not OUT.
    if (r.status == PackStatus::WRITE_FAILED && spooled)
        return fail(spool_dir, "write failed (the packed data, held there): " + errno_text(spool_sink.error()));
    if (r.status == PackStatus::WRITE_FAILED) return fail(output_label(out), "write failed: " + errno_text(out_sink.error()));
    if (r.status == PackStatus::READ_FAILED) return fail(in.label, "read failed: " + errno_text(source.error()));
    if (r.status != PackStatus::OK) return fail(in.label, pack_status_text(r.status));
    // The size already sent in front cannot be taken back from an output written in place. If a
    // file of 1,000 bytes grew to 1,200 while being read, the header would say 1,000 before the
    // code of 1,200 bytes, so the run fails.
    if (size_first && !spooled && r.in_bytes != in.size_bytes) return fail(in.label, "changed size while it was packed");
    // The size goes in front once it is known.
    write_header(header, uint32_t(r.in_bytes));
    if (spooled) {
        int read_error = 0;
        // Header first, then the held code stream. If the header fails, copy_back is not called
        // and read_error stays 0, which sends the blame to OUT.
        if (!out_sink.write(header, sizeof header) || !copy_back(spool, out_sink, read_error)) {
            if (read_error != 0) return fail(spool_dir, "read failed (the packed data, held there): " + errno_text(read_error));
            return fail(output_label(out), "write failed: " + errno_text(out_sink.error()));
        }
        ::close(spool);
    } else if (!size_first && pwrite(out.fd, header, sizeof header, 0) != ssize_t(sizeof header)) {
        return fail(output_label(out), "write failed: " + errno_text(errno));
    }
    // A regular OUT takes its name only here, after the header is complete. When this fails
    // output_commit has already closed the descriptor and dealt with the temporary, so fail is not
    // used again.
    if (output_commit(out, reason)) return EXIT_OK;
    report(output_label(out), reason);
    return EXIT_FAILED;
}

// Decodes IN straight into the opened output. A regular OUT is still a temporary file at that
// time, so a fault found late in the data leaves the old file as it was. An output written in
// place keeps the bytes it got before the fault.
int run_unpack(const std::vector<std::string>& ops)
{
    InputFile in;
    if (!open_input_or_report(ops[0], in)) return EXIT_FAILED;
    std::string reason;
    OutputFile out;
    if (refused_as_input(in, ops[1]) || !output_open(ops[1], out, reason) || refused_as_terminal(out, "unpacked")) {
        if (!reason.empty()) report(ops[1] == "-" ? "standard output" : ops[1], reason);
        close_input(in);
        return EXIT_FAILED;
    }
    Progress progress;
    progress_start(progress, "unpacking " + in.label, in.sized ? in.size_bytes : 0);
    FdSource source(in.fd, &progress);
    FdSink sink(out.fd);
    const HostUnpackResult r = unpack_host(source, sink);
    progress_end(progress);
    close_input(in);

    // Only a complete decode is committed. Otherwise a failed write is blamed on OUT and any other
    // status on IN, and the output is discarded.
    if (r.status == LzwStatus::OK) {
        if (output_commit(out, reason)) return EXIT_OK;
        report(output_label(out), reason);
        return EXIT_FAILED;
    }
    if (r.status == LzwStatus::WRITE_FAILED)
        report(output_label(out), "write failed: " + errno_text(sink.error()));
    else
        report(in.label, unpack_reason(r, source.error(), false));
    output_discard(out);
    return EXIT_FAILED;
}

// The files judged so far by test or check.
struct Tally {
    int ok = 0;
    int failed = 0;
};

// One file's line on standard output; false when standard output failed (main says why).
bool print_check(const FileCheck& c, Tally& tally)
{
    if (c.ok)
        std::printf("%s: ok, %llu bytes\n", c.file.c_str(), static_cast<unsigned long long>(c.size_bytes));
    else
        std::printf("%s: error: %s\n", c.file.c_str(), c.reason.c_str());
    ++(c.ok ? tally.ok : tally.failed);
    // Flushed after each line, so results show while a long run goes on, and a closed or full
    // output stops it before more files are decoded.
    return flush_stdout();
}

// Not flushed here, as main does that through finish_stdout. With three files of which one is bad
// it prints '2 ok, 1 failed' and returns EXIT_FAILED.
int print_summary(const Tally& tally)
{
    std::printf("%d ok, %d failed\n", tally.ok, tally.failed);
    return tally.failed == 0 ? EXIT_OK : EXIT_FAILED;
}

// A bad file does not stop the run: it is counted and the next one is tested. Only a failure of
// standard output ends it early, without the summary.
int run_test(const std::vector<std::string>& ops)
{
    Tally tally;
    for (const std::string& path : ops)
        if (!print_check(check_packed(path), tally)) return EXIT_FAILED;
    return print_summary(tally);
}

int run_check(const std::vector<std::string>& ops)
{
    std::vector<FileCheck> files;
    std::string error;
    // False means that there are no results to list, so the error goes to stderr without a
    // summary. Bad files in the set are not such an error: they arrive as entries with ok false.
    if (!check_distribution(ops[0], files, error)) {
        std::fprintf(stderr, "velmpack: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    Tally tally;
    for (const FileCheck& c : files)
        if (!print_check(c, tally)) return EXIT_FAILED;
    return print_summary(tally);
}

// One row of `list`: the header's size, the packed size and the ratio, or false (said on
// stderr) when the file cannot be read or its opening is not that of a packed file.
bool list_file(const std::string& path)
{
    InputFile in;
    std::string reason;
    if (!open_input(path, in, reason)) {
        report(in.label, reason);
        return false;
    }
    FdSource source(in.fd, nullptr);
    // Zeroed, so that after a short read the missing bytes are 0 and the header can still be
    // decoded for the message.
    uint8_t header[PACKED_OPENING_BYTES] = {};
    const int64_t got = source.read(header, sizeof header);
    // A regular file's size is known without reading on. For a pipe the count starts with the
    // bytes just read, or with 0 after a failed read.
    uint64_t packed = in.sized ? in.size_bytes : uint64_t(std::max<int64_t>(got, 0));
    // Without a size beforehand (a pipe), the rest is read and counted.
    std::vector<uint8_t> block(in.sized || got < int64_t(sizeof header) ? 0 : size_t(64) << 10);
    // Stays 0 when the counting loop does not run, so the test below sees a read error only where
    // a read was made. After a failed or short first read the block is empty and no more is read.
    int64_t n = 0;
    while (!block.empty() && (n = source.read(block.data(), block.size())) > 0) packed += uint64_t(n);
    close_input(in);
    if (got < 0 || n < 0) {
        report(in.label, "read failed: " + errno_text(source.error()));
        return false;
    }
    const uint32_t unpacked = packed_header_size(header);
    // The opening is judged together with the whole packed length, so a pipe has to be counted to
    // its end first.
    if (const PackedOpening o = packed_opening(header, packed); o != PackedOpening::PACKED) {
        report(in.label, opening_reason(o, uint32_t(std::min<int64_t>(got, PACKED_HEADER_BYTES)), unpacked, packed));
        return false;
    }
    // An empty unpacked file has no ratio, and the dash avoids a division by zero. Otherwise
    // 225,000 packed bytes for 450,000 unpacked ones give 50.0%.
    char ratio[32] = "-";
    if (unpacked != 0) std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * double(packed) / double(unpacked));
    std::printf("%10u %10llu %7s  %s\n", unsigned(unpacked), static_cast<unsigned long long>(packed), ratio,
                in.label.c_str());
    return true;
}

int run_list(const std::vector<std::string>& ops)
{
    // The column widths are those of the rows list_file prints and must change together with them.
    std::printf("%10s %10s %7s  %s\n", "unpacked", "packed", "ratio", "file");
    int status = EXIT_OK;
    for (const std::string& path : ops) {
        // A file that fails gets no row but sets the final status, and the list goes on with the
        // next.
        if (!list_file(path)) status = EXIT_FAILED;
        if (!flush_stdout()) return EXIT_FAILED;
    }
    return status;
}

int run_mkdist(const std::vector<std::string>& ops)
{
    std::string error;
    if (make_distribution(ops[0], ops[1], &error)) return EXIT_OK;
    std::fprintf(stderr, "velmpack: %s\n", error.c_str());
    return EXIT_FAILED;
}

// The game files mkdist expects, five to a row; the names of the executable's two parts.
struct GameFiles {
    std::string rows;
    std::string first_part;
    std::string last_part;
};

// Lays out the names for mkdist's help from the distribution entries, so the help follows the set.
// The executable is one file in the game directory, so its last part is kept apart and only the
// first part's name enters the rows.
GameFiles game_files()
{
    GameFiles g;
    std::string row;
    int in_row = 0;
    auto end_row = [&] {
        // Drops the padding after the row's last name, so that help lines do not end in spaces.
        row.erase(row.find_last_not_of(' ') + 1);
        g.rows += "  " + row + "\n";
        row.clear();
        in_row = 0;
    };
    for (const DistributionEntry& e : distribution_entries()) {
        if (e.kind == PartKind::LAST_PART) {
            g.last_part = e.name;
            continue;
        }
        if (e.kind == PartKind::FIRST_PART) g.first_part = e.name;
        // Pads a name to a column of 14: one of 8 letters gets 6 spaces. A name of 14 letters or
        // more still gets one space, so it cannot run into the next.
        row += e.name + std::string(e.name.size() < 14 ? 14 - e.name.size() : 1, ' ');
        if (++in_row == 5) end_row();
    }
    // The last row is often short of five names and has not been ended by the loop.
    if (in_row != 0) end_row();
    return g;
}

// A command's help paragraph, its marks filled in: {buffer} the transfer buffer's size,
// {files} the game files' rows, {first} and {last} the names of the executable's parts.
std::string command_details(const char* text)
{
    const GameFiles g = game_files();
    const std::pair<std::string, std::string> marks[] = {
        {"{buffer}", grouped(TRANSFER_BUFFER_SIZE)}, {"{files}", g.rows}, {"{first}", g.first_part}, {"{last}", g.last_part}};
    std::string out = text;
    // Replaces each mark wherever it stands, as {first} appears twice in one text. A value must
    // not contain its own mark, or the search would find it again without end.
    for (const auto& [mark, value] : marks)
        for (size_t at; (at = out.find(mark)) != std::string::npos;) out.replace(at, mark.size(), value);
    return out;
}

// The general help, the help of each command and the lookup in main all read this table, so a new
// command needs only a row here and its run function. A limit of -1 leaves the number of operands
// open.
const Command COMMANDS[] = {
    {"pack", "IN OUT", "write IN in the packed format to OUT",
     "Writes IN in the packed format to OUT: its 4-byte size, then the LZW code\n"
     "stream that the installer's decoder reads. IN '-' is standard input, OUT '-'\n"
     "standard output. A regular OUT is replaced only once complete; OUT may not\n"
     "be IN itself.\n",
     2, 2, run_pack},
    {"unpack", "IN OUT", "unpack the packed file IN to OUT",
     "Unpacks the packed file IN, of any size, to OUT. IN '-' is standard input;\n"
     "OUT '-' is standard output, written as the data is decoded. A regular OUT is\n"
     "replaced only once complete; OUT may not be IN itself.\n",
     2, 2, run_unpack},
    {"test", "FILE...", "check each packed file completely",
     "Decodes each packed file completely ('-': standard input) and reports it on\n"
     "standard output, 'FILE: ok, N bytes' or 'FILE: error: REASON', then a line\n"
     "'N ok, M failed'. The exit status is 1 if any failed.\n",
     1, -1, run_test},
    {"check", "DIR", "check the distribution set in DIR",
     "Checks the distribution set in DIR as the installer reads it: every file of\n"
     "its manifest there and sound, each within the installer's {buffer}-byte\n"
     "transfer buffer, and the two parts of the game executable consistent. One\n"
     "line for each file, as 'test' gives them, then a line 'N ok, M failed'. The\n"
     "exit status is 1 if anything is missing or bad.\n",
     1, 1, run_check},
    {"list", "FILE...", "show the size each header gives and the packed ratio",
     "Shows for each packed file the unpacked size its header gives, its packed\n"
     "size and the ratio of the two (the packed size as a percentage of the\n"
     "unpacked one), without decoding it ('-': standard input). A file that does\n"
     "not open as a packed file is named on standard error, and the exit\n"
     "status is 1.\n",
     1, -1, run_list},
    {"mkdist", "GAME_DIR DIST_DIR", "build a distribution set from an installed game",
     "Builds a distribution set from an installed game. GAME_DIR holds these files\n"
     "(their names in any case):\n"
     "{files}"
     "Each is packed into DIST_DIR under its name, and the game executable {first}\n"
     "is split into {first} (its first half, rounded up) and {last} (the rest).\n"
     "A part must fit the installer's {buffer}-byte transfer buffer.\n"
     "DIST_DIR is made if missing; files of the same names in it are replaced, all\n"
     "or nothing. DIST_DIR may not be GAME_DIR.\n",
     2, 2, run_mkdist},
};

const char* const OPTIONS_HELP = "  -f, --force    pack and unpack: write to a terminal too\n"
                                 "  -h, --help     show this help and exit\n"
                                 "  -V, --version  show the version and exit\n";

std::string general_help()
{
    std::string text = "Usage: velmpack COMMAND [OPTION]... ARGUMENT...\n"
                       "Makes, unpacks and checks the packed distribution files of velminst.\n\n"
                       "Commands:\n";
    for (const Command& c : COMMANDS) {
        char row[128];
        // The 24 columns just hold the longest entry, 'mkdist GAME_DIR DIST_DIR'. The row buffer
        // leaves 98 characters for a summary; a longer one would be cut and lose its line end.
        std::snprintf(row, sizeof row, "  %-24s  %s\n", (std::string(c.name) + " " + c.operands).c_str(), c.summary);
        text += row;
    }
    return text + "\nIN '-' is standard input, OUT '-' standard output.\n\n"
                  "Options of every command (long ones may be abbreviated):\n" +
           OPTIONS_HELP +
           "  --             end the options: the arguments after it are names\n\n"
           "Exit status: 0 success; 1 bad data, a failed file or standard output that\n"
           "cannot be written; 2 wrong usage. 'velmpack COMMAND --help' tells more.\n";
}

std::string command_help(const Command& c)
{
    return std::string("Usage: velmpack ") + c.name + " [OPTION]... " + c.operands + "\n" + command_details(c.details) +
           "\nOptions:\n" + OPTIONS_HELP;
}

// Help and version: the text on standard output.
int print(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    return finish_stdout(EXIT_OK);
}

// Returns its status directly, not through finish_stdout, since nothing has been written to
// standard output when usage is refused.
int usage_error(const std::string& what)
{
    std::fprintf(stderr, "velmpack: %s\nTry 'velmpack --help'.\n", what.c_str());
    return EXIT_USAGE;
}

// What the arguments say, before any of it is acted on. Parsing goes on after an error, so main
// still learns the command and can name it in the message.
struct CommandLine {
    bool help = false;
    bool version = false;
    bool force = false;
    std::vector<std::string> operands;   // the command first
    std::string error;                   // the first element refused
};

// getopt_long in order (so POSIXLY_CORRECT changes nothing): options anywhere, long ones by
// any unambiguous abbreviation, "--" ending them.
CommandLine parse_command_line(int argc, char** argv)
{
    static const option LONG_OPTIONS[] = {
        {"force", no_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    CommandLine cl;
    // Starting from 0, not the usual 1, makes glibc's getopt set itself up afresh and read the
    // option string's first character anew. With opterr at 0 it prints nothing, and the messages
    // are made below.
    optind = 0;
    opterr = 0;
    for (;;) {
        // The leading '-' hands each operand back as code 1 in its place, so 'pack IN -f OUT'
        // yields three operands and the option. A lone '-' is an operand too, which lets it name a
        // standard stream.
        const int c = getopt_long(argc, argv, "-:fhV", LONG_OPTIONS, nullptr);
        if (c == -1) break;
        if (c == 1) {
            cl.operands.emplace_back(optarg);
        } else if (c == 'h') {
            cl.help = true;
        } else if (c == 'V') {
            cl.version = true;
        } else if (c == 'f') {
            cl.force = true;
        } else if (cl.error.empty()) {
            const std::string element = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            if (!element.starts_with("--")) {
                cl.error = "unknown option '-" + std::string(1, char(optopt)) + "'";
            } else if (optopt == 'f' || optopt == 'h' || optopt == 'V') {
                // For a known long option given a value, as in '--force=1', getopt_long leaves
                // that option's letter in optopt. An unknown long option leaves no such letter.
                const char* name = optopt == 'f' ? "force" : optopt == 'h' ? "help" : "version";
                cl.error = std::string("option '--") + name + "' takes no value";
            } else {
                cl.error = "unknown option '" + element + "'";
            }
        }
    }
    // What follows '--' is not returned by getopt_long. It is added here as it stands, so a file
    // named '-f' can be given.
    for (int i = optind; i < argc; ++i) cl.operands.emplace_back(argv[i]);
    return cl;
}

}  // namespace

int main(int argc, char** argv)
{
    // Done before anything else is opened. Otherwise an input or output could get descriptor 0, 1
    // or 2, and a message for stderr could land in the user's file.
    standard_streams.closed = reserve_standard_streams(true);
    install_ending_handlers();
    CommandLine cl = parse_command_line(argc, argv);
    const Command* cmd = nullptr;
    // The command is the first operand, not the first argument, so '-f pack IN OUT' works as well.
    if (!cl.operands.empty()) {
        for (const Command& c : COMMANDS)
            if (cl.operands[0] == c.name) cmd = &c;
        if (!cmd) return usage_error("unknown command '" + cl.operands[0] + "'");
        // From here on the operands are the command's own, and ops[0] in the run functions is the
        // first name after it.
        cl.operands.erase(cl.operands.begin());
    }
    const std::string where = cmd ? std::string(cmd->name) + ": " : "";
    // A refused option comes before help, so '--bogus --help' is a usage error. Help and version
    // come before the operand checks and need neither a command nor its files.
    if (!cl.error.empty()) return usage_error(where + cl.error);
    if (cl.help) return print(cmd ? command_help(*cmd) : general_help());
    if (cl.version) return print(version_text("velmpack"));
    if (!cmd) return usage_error("a command is needed");
    run_options.force = cl.force;
    // Made an int for the comparison with the limits, where -1 has to stay negative.
    const int n = int(cl.operands.size());
    if (n < cmd->min_operands || (cmd->max_operands >= 0 && n > cmd->max_operands))
        return usage_error(where + "expects " + cmd->operands);
    // The command's lines may still be in the buffer, so its status is final only after this
    // flush.
    return finish_stdout(cmd->run(cl.operands));
}
