// Reading an archive with libarchive, once, in a child process held to bounds of time and
// memory that the library does not keep by itself (it can loop for good, or grow without
// end, on a crafted file). The child streams the members, their kind, path, size and data,
// to this process over a pipe; they are handed to a sink as they come.
//
// libarchive is loaded when the first archive is read, not at the start of every run: with
// the compression and XML libraries it needs, it takes longer to map and relocate than a
// whole run without an archive drive spends on its own work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A member whose path is longer than a host path may be is not passed on.
constexpr size_t ARCHIVE_MAX_PATH_BYTES = 4096;

struct ArchiveReadBounds {
    uint32_t max_file_bytes = 0;   // a member's data past this many bytes is not passed on
    uint32_t seconds = 60;         // real time, and processor time, of the whole reading
    uint64_t reader_bytes = 0;     // address space the reader may take beyond what it starts with
};

enum class ArchiveMemberKind : uint8_t { REGULAR_FILE, DIRECTORY, HARD_LINK };

// How the data of a REGULAR_FILE member came through.
enum class ArchiveData : uint8_t {
    WHOLE,        // every byte (possibly none)
    FAILED,       // the library could not read it
    OVER_BOUND,   // longer than max_file_bytes: not all of it came
};

struct ArchiveMember {
    ArchiveMemberKind kind = ArchiveMemberKind::REGULAR_FILE;
    std::string path;            // components joined by '/': none empty, "." or ".."
    std::string link;            // HARD_LINK: the path of the member whose data it shares
    bool size_known = false;
    uint64_t size_bytes = 0;
    // REGULAR_FILE: data calls and one data_end follow. Not when the member is encrypted, is listed
    // as larger than max_file_bytes, or is listed only because its data could not be reached.
    bool data_follows = false;
};

// Takes the members in archive order. Each call gives "" to go on, or why the archive is
// refused, which ends the reading.
class ArchiveSink {
public:
    virtual ~ArchiveSink() = default;
    virtual std::string member(const ArchiveMember& m) = 0;
    virtual std::string data(const uint8_t* bytes, size_t count) = 0;
    // `reason`: for data that FAILED, the library's own words (may be empty).
    virtual std::string data_end(ArchiveData how, std::string_view reason) = 0;
};

enum class ArchiveReadStatus : uint8_t {
    OK,
    NO_LIBRARY,     // libarchive cannot be used; message says why
    NOT_ARCHIVE,    // no format or compression that libarchive knows
    UNREADABLE,     // known, but the listing breaks off; message is libarchive's reason
    TOO_SLOW,       // still reading after bounds.seconds
    TOO_LARGE,      // the reader needed more memory than bounds.reader_bytes
    READER_CRASHED,   // the library crashed in the reader; message names the signal
    READER_KILLED,    // a signal from outside ended the reader; message names it
    READER_ENDED,     // the reader ended otherwise before the end of the listing; message says how
    REFUSED,        // the sink refused the archive; message is its reason
    HOST_ERROR,     // no pipe or process for the reader; message is the host's reason
};

struct ArchiveRead {
    ArchiveReadStatus status = ArchiveReadStatus::OK;
    std::string message;
    uint64_t entries = 0;   // entries read, passed on or not
};

// Reads the archive in `fd` (open for reading, `size_bytes` long) from its start. The
// descriptor is only read, at positions of the reader's own.
ArchiveRead read_archive(int fd, uint64_t size_bytes, const ArchiveReadBounds& bounds, ArchiveSink& sink);
