// velmpack's checks: packed files decoded to their end with only their bytes counted, and
// the distribution set file by file against the manifest and the transfer buffer.
#include "velmpack/checks.h"

#include "transfer/transfer.h"
#include "velmpack/distribution.h"
#include "velmpack/figures.h"
#include "velmpack/host_files.h"
#include "velmpack/progress.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

// Turns decode results into one-line reasons and judges files without keeping their unpacked
// bytes. check_packed runs one file through unpack_host into a counting sink and words a failure
// with unpack_reason. check_distribution walks the manifest entries in order, has check_entry
// judge each one, then compares the two executable parts by size. A bad file is recorded in its
// FileCheck and the walk goes on; only an unusable directory stops it.
std::string short_header_reason(uint32_t bytes)
{
    if (bytes == 0) return "not a packed file: it is empty";
    return "truncated: " + grouped(bytes) + " bytes, less than the 4-byte size in front";
}

namespace {
const char* const NOT_PACKED_REASON = "not a packed file: no code stream follows its first 4 bytes";
}

std::string opening_reason(PackedOpening opening, uint32_t header_bytes, uint32_t header_size, uint64_t file_bytes)
{
    // PACKED is no refusal, so it leaves the switch and gives an empty string.
    switch (opening) {
    case PackedOpening::SHORT_HEADER: return short_header_reason(header_bytes);
    case PackedOpening::NO_CODE: return "truncated: the code stream ends at its first code";
    case PackedOpening::NOT_PACKED: return NOT_PACKED_REASON;
    case PackedOpening::SIZE_PAST_FILE:
        return "not a packed file: its first 4 bytes give a size of " + grouped(header_size) + " bytes, more than a file of " +
               grouped(file_bytes) + " bytes can hold";
    case PackedOpening::FILE_PAST_SIZE:
        return "not a packed file: its " + grouped(file_bytes) + " bytes are more than any code stream of the " +
               grouped(header_size) + " bytes its first 4 give";
    case PackedOpening::PACKED: break;
    }
    return "";
}

std::string unpack_reason(const HostUnpackResult& r, int read_error, bool past_header)
{
    // A read that fails in the stream ends it early; the failure is the reason.
    if (read_error != 0) return std::string("read failed: ") + std::strerror(read_error);
    const std::string of_header = " of the header's " + grouped(r.header_size) + " bytes";
    switch (r.status) {
    case LzwStatus::TRUNCATED:
        if (!r.header_read) return short_header_reason(r.header_bytes);
        return "truncated: the stream ends before its end code, after " + grouped(r.decoded_bytes) + of_header;
    case LzwStatus::CORRUPT:
        if (r.not_packed) return NOT_PACKED_REASON;
        return "corrupt: code " + std::to_string(r.bad_code) + " names no entry, after " + grouped(r.decoded_bytes) +
               of_header;
    case LzwStatus::LENGTH_MISMATCH:
        // Without past_header the decoder stops one byte beyond the header's size, so a count of
        // 450,001 against 450,000 proves only "more". A shorter stream's count is exact either
        // way.
        return "length mismatch: the header says " + grouped(r.header_size) + " bytes, the stream gives " +
               (r.decoded_bytes > r.header_size && !past_header ? std::string("more") : grouped(r.decoded_bytes));
    default:
        return lzw_status_text(r.status);
    }
}

FileCheck check_packed(const std::string& path)
{
    FileCheck c;
    InputFile in;
    const bool opened = open_input(path, in, c.reason);
    // Taken before the early return, so a file that fails to open is still named in the report.
    c.file = in.label;
    if (!opened) return c;
    Progress progress;
    progress_start(progress, "testing " + in.label, in.sized ? in.size_bytes : 0);
    FdSource source(in.fd, &progress);
    CountingSink sink;
    HostUnpackBuffer shape;
    // The sink stores nothing, so decoding on costs no memory and gives an overlong stream's real
    // length for the reason.
    shape.past_header = true;
    const HostUnpackResult r = unpack_host(source, sink, shape);
    progress_end(progress);
    close_input(in);
    c.ok = r.status == LzwStatus::OK;
    // On OK the decoded length equals the header's, as a difference would be LENGTH_MISMATCH. On
    // failure this is only what the header claims, or 0 if it was not read.
    c.size_bytes = r.header_size;
    if (!c.ok) c.reason = unpack_reason(r, source.error(), true);
    return c;
}

namespace {

// The file of one entry, judged as the installer reads it.
FileCheck check_entry(const std::filesystem::path& dir, const DistributionEntry& e)
{
    // With no match in any case this is the plain dir/name path, so the stat below fails with
    // ENOENT and reports it as missing.
    const std::filesystem::path path = find_game_file(dir, e.name);
    FileCheck c;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        c.reason = errno == ENOENT ? "missing" : std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        c.reason = "not a regular file";
    } else if (e.kind == PartKind::RAW) {
        // A raw file is judged by its stat size alone; its contents are not read.
        c.ok = true;
        c.size_bytes = uint64_t(st.st_size);
    } else {
        c = check_packed(path.string());
    }
    // Set after the branches because check_packed replaces the whole of c, its file name included.
    c.file = path.string();
    // The limit is on unpacked size and holds for each part separately: 450,000 bytes pass,
    // 450,001 do not.
    if (c.ok && c.size_bytes > TRANSFER_BUFFER_SIZE) {
        c.ok = false;
        c.reason = grouped(c.size_bytes) + " bytes do not fit the installer's " + grouped(TRANSFER_BUFFER_SIZE) +
                   "-byte transfer buffer";
    }
    return c;
}

}  // namespace

bool check_distribution(const std::filesystem::path& dir, std::vector<FileCheck>& files, std::string& error)
{
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0) {
        // Saved first, since building the message may change errno.
        const int err = errno;
        error = dir.string() + ": " + std::strerror(err);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir.string() + ": not a directory";
        return false;
    }
    files.clear();
    // Stands for "no first part yet": no index reaches max_size(), so the comparison below is
    // skipped until one is seen.
    size_t first_part = files.max_size();
    for (const DistributionEntry& e : distribution_entries()) {
        FileCheck c = check_entry(dir, e);
        // c is pushed at the end of the loop, so the current size is the index it will get.
        if (e.kind == PartKind::FIRST_PART) first_part = files.size();
        if (e.kind == PartKind::LAST_PART && first_part < files.size() && files[first_part].ok && c.ok) {
            // mkdist's split: the first part is the first half, rounded up.
            const FileCheck& first = files[first_part];
            // Sizes 5 and 4 total 9, whose first half is 5, so they match. Sizes 5 and 3 total 8,
            // giving 4, and are refused. Only the second part is marked bad.
            if (first_part_bytes(first.size_bytes + c.size_bytes) != first.size_bytes) {
                c.ok = false;
                c.reason = grouped(c.size_bytes) + " bytes do not go with the " + grouped(first.size_bytes) + " of " +
                           first.file + ": a second part is as long as the first or one byte shorter";
            }
        }
        files.push_back(std::move(c));
    }
    // True means every entry was judged, not that all are sound; callers must look at each ok.
    return true;
}
