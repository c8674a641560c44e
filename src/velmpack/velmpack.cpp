// velmpack: packs, unpacks and checks the installer's packed distribution files.
#include "velmpack/host_files.h"

#include "transfer/lzw_host.h"
#include "velmpack/distribution.h"
#include "velmpack/temp_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef VELM_VERSION
#define VELM_VERSION "0"
#endif

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;   // bad data or a file that failed
constexpr int EXIT_USAGE = 2;

struct Command {
    const char* name;
    const char* operands;       // shown in the usage
    const char* summary;
    int min_operands;
    int max_operands;           // -1: no limit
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
StdoutState stdout_state;

bool flush_stdout()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    if (stdout_state.error == 0) stdout_state.error = errno != 0 ? errno : EIO;
    return false;
}

// A command's status, or a failure when what it wrote to standard output did not get there.
int finish_stdout(int status)
{
    if (flush_stdout() && stdout_state.error == 0) return status;
    report("standard output", "write failed: " + errno_text(stdout_state.error));
    return EXIT_FAILED;
}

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
    report(path, reason);
    return false;
}

int run_pack(const std::vector<std::string>& ops)
{
    const std::string& in_path = ops[0];
    const std::string& out_path = ops[1];
    InputFile in;
    if (!open_input_or_report(in_path, in)) return EXIT_FAILED;
    std::string reason;
    if (in.sized && in.size_bytes > PACKED_MAX_SIZE) {
        report(in_path, pack_status_text(PackStatus::TOO_LARGE));
        close_input(in);
        return EXIT_FAILED;
    }
    OutputFile out;
    if (out_path == "-" || !output_open(out_path, out, reason)) {
        report(out_path, out_path == "-" ? "pack writes a file, not standard output" : reason);
        close_input(in);
        return out_path == "-" ? EXIT_USAGE : EXIT_FAILED;
    }

    // Written in place, the output gets the size first, so it must be known beforehand; a
    // temporary file gets it once the input is packed.
    const bool size_first = out.in_place;
    if (size_first && !in.sized) {
        report(out_path, "is written in place, and the size of " + in_path + " is not known beforehand");
        output_discard(out);
        close_input(in);
        return EXIT_FAILED;
    }
    Progress progress;
    progress_start(progress, "packing " + in_path, in.sized ? in.size_bytes : 0);
    FdSource source(in.fd, &progress);
    FdSink sink(out.fd);
    uint8_t header[4] = {};
    if (size_first) write_header(header, uint32_t(in.size_bytes));
    bool ok = sink.write(header, sizeof header);
    PackResult r;
    if (ok) r = lzw_pack_stream(source, sink);
    progress_end(progress);
    close_input(in);

    if (!ok || r.status == PackStatus::WRITE_FAILED) {
        report(out_path, "write failed: " + errno_text(sink.error()));
    } else if (r.status == PackStatus::READ_FAILED) {
        report(in_path, "read failed: " + errno_text(source.error()));
    } else if (r.status != PackStatus::OK) {
        report(in_path, pack_status_text(r.status));
    } else if (size_first && r.in_bytes != in.size_bytes) {
        report(in_path, "changed size while it was packed");
    } else {
        // The size goes in front once it is known.
        write_header(header, uint32_t(r.in_bytes));
        if (!size_first && pwrite(out.fd, header, sizeof header, 0) != ssize_t(sizeof header)) {
            report(out_path, "write failed: " + errno_text(errno));
        } else if (!output_commit(out, reason)) {
            report(out_path, reason);
            return EXIT_FAILED;
        } else {
            return EXIT_OK;
        }
    }
    output_discard(out);
    return EXIT_FAILED;
}

// Why an unpack failed, for the user.
std::string unpack_reason(const HostUnpackResult& r, const FdSource& source)
{
    if (r.status == LzwStatus::READ_FAILED) return "read failed: " + errno_text(source.error());
    return lzw_status_text(r.status);
}

int run_unpack(const std::vector<std::string>& ops)
{
    const std::string& in_path = ops[0];
    const std::string& out_path = ops[1];
    InputFile in;
    if (!open_input_or_report(in_path, in)) return EXIT_FAILED;
    std::string reason;
    OutputFile out;
    if (!output_open(out_path, out, reason)) {
        report(out_path, reason);
        close_input(in);
        return EXIT_FAILED;
    }
    Progress progress;
    progress_start(progress, "unpacking " + in_path, in.sized ? in.size_bytes : 0);
    FdSource source(in.fd, &progress);
    FdSink sink(out.fd);
    const HostUnpackResult r = unpack_host(source, sink);
    progress_end(progress);
    close_input(in);

    if (r.status == LzwStatus::OK) {
        if (output_commit(out, reason)) return EXIT_OK;
        report(output_label(out), reason);
        return EXIT_FAILED;
    }
    if (r.status == LzwStatus::WRITE_FAILED)
        report(output_label(out), "write failed: " + errno_text(sink.error()));
    else
        report(in_path, unpack_reason(r, source));
    output_discard(out);
    return EXIT_FAILED;
}

int run_test(const std::vector<std::string>& ops)
{
    int status = EXIT_OK;
    for (const std::string& path : ops) {
        InputFile in;
        std::string reason;
        bool ok = open_input(path, in, reason);
        uint32_t size = 0;
        if (ok) {
            Progress progress;
            progress_start(progress, "testing " + path, in.sized ? in.size_bytes : 0);
            FdSource source(in.fd, &progress);
            CountingSink sink;
            const HostUnpackResult r = unpack_host(source, sink);
            progress_end(progress);
            close_input(in);
            ok = r.status == LzwStatus::OK;
            if (!ok) reason = unpack_reason(r, source);
            size = r.header_size;
        }
        if (ok) {
            std::printf("%s: ok, %u bytes\n", path.c_str(), unsigned(size));
        } else {
            std::printf("%s: error: %s\n", path.c_str(), reason.c_str());
            report(path, reason);
            status = EXIT_FAILED;
        }
        // A report that cannot be delivered ends the run; main says why.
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

const Command COMMANDS[] = {
    {"pack", "IN OUT", "write IN in the packed format to OUT", 2, 2, run_pack},
    {"unpack", "IN OUT", "unpack the packed file IN to OUT (- for standard output)", 2, 2,
     run_unpack},
    {"test", "FILE...", "check each packed file completely", 1, -1, run_test},
    {"mkdist", "GAME_DIR DIST_DIR", "build a distribution set from an installed game", 2, 2,
     run_mkdist},
};

void print_usage(FILE* to)
{
    std::fprintf(to, "usage: velmpack COMMAND ARGUMENTS...\n\ncommands:\n");
    for (const Command& c : COMMANDS) {
        const std::string head = std::string(c.name) + " " + c.operands;
        std::fprintf(to, "  %-26s %s\n", head.c_str(), c.summary);
    }
    std::fprintf(to, "\nEvery command takes --help and --version. Exit status: 0 success, "
                     "1 bad data, a failed file or standard output that cannot be written, 2 wrong usage.\n");
}

void print_command_usage(FILE* to, const Command& c)
{
    std::fprintf(to, "usage: velmpack %s %s\n  %s\n", c.name, c.operands, c.summary);
}

void print_version() { std::printf("velmpack %s\n", VELM_VERSION); }

int usage_error(const std::string& what)
{
    std::fprintf(stderr, "velmpack: %s (see velmpack --help)\n", what.c_str());
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv)
{
    install_ending_handlers();
    if (argc < 2) return usage_error("a command is needed");
    const std::string first = argv[1];
    if (first == "--help") {
        print_usage(stdout);
        return finish_stdout(EXIT_OK);
    }
    if (first == "--version") {
        print_version();
        return finish_stdout(EXIT_OK);
    }
    const Command* cmd = nullptr;
    for (const Command& c : COMMANDS)
        if (first == c.name) cmd = &c;
    if (!cmd) return usage_error("unknown command '" + first + "'");

    std::vector<std::string> operands;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg == "--help") {
            print_command_usage(stdout, *cmd);
            return finish_stdout(EXIT_OK);
        } else if (!options_done && arg == "--version") {
            print_version();
            return finish_stdout(EXIT_OK);
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            return usage_error(std::string(cmd->name) + ": unknown option '" + arg + "'");
        } else {
            operands.push_back(arg);
        }
    }
    const int n = int(operands.size());
    if (n < cmd->min_operands || (cmd->max_operands >= 0 && n > cmd->max_operands))
        return usage_error(std::string(cmd->name) + ": expects " + cmd->operands);
    return finish_stdout(cmd->run(operands));
}
