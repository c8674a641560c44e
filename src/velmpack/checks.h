// What `test` and `check` find: a packed file decoded completely by the one decoder, and a
// distribution set judged file by file as the installer will read it.
#pragma once

#include "transfer/lzw_host.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Why an unpack failed, with its figures ("length mismatch: the header says 450,000 bytes,
// the stream gives 449,999"). `read_error` is errno of a failed read; `past_header` says the
// stream was decoded past its header's size, so a longer one's length is known.
std::string unpack_reason(const HostUnpackResult& r, int read_error, bool past_header);

// Why a file of `bytes` bytes, fewer than its header's 4, is no packed file.
std::string short_header_reason(uint32_t bytes);

// Why a file whose opening is `opening` (not PACKED) is no packed file: `header_bytes` of its
// header there, the size `header_size` they give, `file_bytes` in all.
std::string opening_reason(PackedOpening opening, uint32_t header_bytes, uint32_t header_size, uint64_t file_bytes);

// One file as `test` and `check` report it.
struct FileCheck {
    std::string file;           // as shown
    bool ok = false;
    uint64_t size_bytes = 0;    // ok: its unpacked (or raw) size
    std::string reason;         // !ok: why
};

// Decodes the packed file `path` ("-": standard input) to its end, counting its bytes.
FileCheck check_packed(const std::string& path);

// Checks the distribution set in `dir`, one result per file of the manifest in its order:
// there (named in any case, as DOS finds it) and a regular file, sound, within the
// installer's transfer buffer, and the game executable's second part as long as the first
// or one byte shorter. False with the reason in `error` when `dir` itself cannot be read.
bool check_distribution(const std::filesystem::path& dir, std::vector<FileCheck>& files, std::string& error);
