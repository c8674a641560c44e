// velmpack's host file handling: descriptor sources and sinks, output files that appear only
// once complete, and the progress bar.
#pragma once

#include "transfer/lzw_host.h"

#include <chrono>
#include <cstdint>
#include <string>

// A progress bar on stderr, shown only when stderr is a terminal and the work is long.
struct Progress {
    bool shown = false;
    uint64_t total = 0;
    uint64_t done = 0;
    int drawn_permille = -1;
    std::chrono::steady_clock::time_point last_draw{};
    std::string label;
};
void progress_start(Progress& p, const std::string& label, uint64_t total_bytes);
void progress_advance(Progress& p, uint64_t bytes);
void progress_end(Progress& p);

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

// An input file opened for reading, with its size when it has one.
struct InputFile {
    int fd = -1;
    uint64_t size_bytes = 0;
    bool sized = false;
};
// Opens `path`; on failure returns false with errno's reason in `reason`.
bool open_input(const std::string& path, InputFile& file, std::string& reason);
void close_input(InputFile& file);

// An output file written under a temporary name beside its final one and renamed into
// place by output_commit; output_discard (or a signal) removes it. "-" is standard output.
struct OutputFile {
    std::string path;
    std::string temp_path;
    int fd = -1;
    bool is_stdout = false;
};
bool output_open(const std::string& path, OutputFile& out, std::string& reason);
bool output_commit(OutputFile& out, std::string& reason);
void output_discard(OutputFile& out);
