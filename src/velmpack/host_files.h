// velmpack's host files: descriptor sources and sinks, inputs, and outputs that appear only
// once complete (or, for what cannot be replaced, are written in place).
#pragma once

#include "host/standard_streams.h"
#include "transfer/lzw_host.h"
#include "velmpack/progress.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

class FdSource final : public ByteSource {
public:
    FdSource(int fd, Progress* progress) : fd_(fd), progress_(progress) {}
    int64_t read(uint8_t* dst, size_t count) override;
    int error() const { return error_; }

private:
    int fd_;
    Progress* progress_;
    int error_ = 0;
};

class FdSink final : public ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    bool write(const uint8_t* data, size_t count) override;
    int error() const { return error_; }

private:
    int fd_;
    int error_ = 0;
};

// The standard streams that were closed when velmpack started (main opens them on /dev/null
// then): "-" for one of them is refused as closed, not read or written as /dev/null.
struct StandardStreamsState {
    ClosedStreams closed;
};
extern StandardStreamsState standard_streams;

// An input file opened for reading, with its size when it has one (what is left of a regular
// file from its position) and its identity.
struct InputFile {
    int fd = -1;
    std::string label;        // its name in messages: "standard input" for "-"
    uint64_t size_bytes = 0;
    bool sized = false;
    bool identified = false;  // device and inode are known
    dev_t device = 0;
    ino_t inode = 0;
};
// Opens `path` ("-": standard input); on failure returns false with errno's reason in
// `reason` ("is closed" for a standard input closed at start).
bool open_input(const std::string& path, InputFile& file, std::string& reason);
void close_input(InputFile& file);
// Whether the output `path` ("-": standard output) is the input itself, under any name or
// link: the same device and inode, unless a character device (a terminal, /dev/null), which
// nothing replaces.
bool is_same_file(const InputFile& in, const std::string& path);
// An unnamed temporary file in $TMPDIR (/tmp when unset), open for reading and writing,
// gone when closed or when the process ends in any way; -1 with errno's reason in `reason`.
// `dir` is the directory, for messages.
int spool_create(std::string& dir, std::string& reason);

// An output file. A new or existing regular file is written under a temporary name beside
// it and renamed into place by output_commit, keeping an existing file's mode (and owner
// and group where the process may set them); output_discard or an ending signal removes the
// temporary. A symbolic link has its target written, the link kept. Standard output ("-"),
// a device, a FIFO or a socket is written in place, never replaced.
struct OutputFile {
    std::string path;         // as given
    std::string final_path;   // the name the new file takes: `path` after its links
    std::string temp_path;    // empty when written in place
    std::string dir;          // the directory of final_path, with its slash ("" for the current one)
    int fd = -1;
    bool in_place = false;
    bool is_stdout = false;
    bool replaces = false;    // an existing regular file, whose mode and owner `old` holds
    struct stat old{};
};
// False with the reason when it cannot be opened ("is closed" for "-" when standard output
// was closed at start).
bool output_open(const std::string& path, OutputFile& out, std::string& reason);
bool output_commit(OutputFile& out, std::string& reason);
void output_discard(OutputFile& out);
// The output's name in messages: "standard output" for "-".
std::string output_label(const OutputFile& out);
