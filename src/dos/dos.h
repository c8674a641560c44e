// DOS services of the virtual PC (int 21h file, directory and memory functions, and the
// runtime services built on them), over host directories that are the drive roots.
#pragma once

#include "platform/machine.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

enum class DosError : uint16_t {
    NONE = 0,
    INVALID_FUNCTION = 1,
    FILE_NOT_FOUND = 2,
    PATH_NOT_FOUND = 3,
    TOO_MANY_OPEN_FILES = 4,
    ACCESS_DENIED = 5,
    INVALID_HANDLE = 6,
    INVALID_ACCESS = 12,
    INVALID_DRIVE = 15,
    NO_MORE_FILES = 18,
    WRITE_FAULT = 29,    // the host could not write the file (an I/O error, a file-size limit)
    READ_FAULT = 30,     // the host could not read the file
};

template <class T>
struct DosResult {
    DosError error = DosError::NONE;
    T value{};
    bool ok() const { return error == DosError::NONE; }
};

// Fault injection: the DOS file services can be made to fail on a chosen call.
enum class DosCall : uint8_t { OPEN, CREATE, CLOSE, READ, WRITE, SEEK, MKDIR, FIND_FIRST, FIND_NEXT, DELETE, ANY };
constexpr size_t DOS_CALL_KINDS = 10;   // kinds before ANY

struct DosFault {
    DosCall call = DosCall::ANY;     // ANY counts every file service call of every kind
    uint32_t nth = 1;                // 1-based position among the calls that `call` counts
    DosError error = DosError::ACCESS_DENIED;
    // For READ and WRITE: instead of failing, transfer at most this many bytes.
    std::optional<uint16_t> short_count;
};

struct DosFaultPlan {
    std::vector<DosFault> faults;
    // Bytes that can still be written in all; a larger write comes back short (disk full).
    std::optional<uint64_t> disk_free_bytes;
    std::array<uint32_t, DOS_CALL_KINDS> calls{};   // calls made so far, per kind
    uint32_t total_calls = 0;                        // file service calls made so far
};

constexpr uint16_t DOS_MAX_HANDLES = 20;       // handles 0-4 are the standard devices
constexpr uint16_t DOS_FIRST_FILE_HANDLE = 5;

// Find-first result (the DTA fields a caller may use).
struct DosFindData {
    uint8_t attributes = 0;
    uint32_t size_bytes = 0;
    std::string name;   // 8.3 DOS name, upper case
};

constexpr uint8_t DOS_ATTR_READ_ONLY = 0x01;
constexpr uint8_t DOS_ATTR_HIDDEN = 0x02;
constexpr uint8_t DOS_ATTR_SYSTEM = 0x04;
constexpr uint8_t DOS_ATTR_DIRECTORY = 0x10;
constexpr uint8_t DOS_ATTR_DEVICE = 0x40;      // find first on a character device name

// Where the program and its memory lie once DOS has loaded it.
struct ProgramImage {
    FarPtr data;       // initialised static data, at offset 0 of its segment
    FarPtr zeroed;     // the zero-filled static block, at offset 0 of its segment
};

// Opaque per-machine DOS state (drives, current directories, open files, the far heap,
// the fault plan); defined in dos_state.h, reached by tests through dos_faults() etc.
struct DosState;
std::unique_ptr<DosState, DosStateDeleter> make_dos_state(const MachineConfig& config);
// Registers the DOS services with the machine (register_dos_services): once, before the
// first machine is made.
void dos_register_services();

// Makes `path` (a DOS path, "X:\\PATH") the current drive and directory; false, changing
// nothing, when it does not name an existing directory (a drive root counts).
bool dos_start_in(DosState& dos, const std::string& path);

DosFaultPlan& dos_faults(Machine& m);
uint8_t dos_current_drive(const Machine& m);                 // 0 = A:
std::string dos_current_directory(const Machine& m, uint8_t drive);  // "\" or "\GAMES\VELM"
// Host directory of a drive root (or the image file of a read-only drive), or "" when unmapped.
std::string dos_drive_root(const Machine& m, uint8_t drive);
// Host path a DOS path resolves to (existing or not), or "" when it is invalid, unmapped,
// a device, on an image or archive drive, or outside every drive root. For the copy run's
// check that it is not installing into its source directory, and for tests.
std::string dos_host_path(const char* dos_path);
// Where a DOS path lies: its drive, its full DOS path from that drive's root ("\\" or
// "\\GAMES\\VELM93") and its host path (existing or not; empty on an image or archive drive).
struct DosLocation {
    uint8_t drive = 0;
    std::string dos_path;
    std::string host;
};
// nullopt when the path is invalid, unmapped or a device. For the front end's closing words.
std::optional<DosLocation> dos_locate(const Machine& m, const char* dos_path);
// The first bytes of a regular file and its size, as the host's own look at a file sees them
// (the start-up check, a dry run's account): read through its drive, outside the program's
// calls (no handle, no fault plan, no failure noted). nullopt when `dos_path` names no
// regular file or it cannot be read.
struct DosFileStart {
    std::vector<uint8_t> bytes;   // up to the count asked for
    uint32_t size_bytes = 0;
};
std::optional<DosFileStart> dos_file_start(const Machine& m, const char* dos_path, uint32_t count);
// Drives on which something was created or written during the run.
std::vector<uint8_t> dos_drives_written(const Machine& m);

// A drive whose changes could not be put into its file, and why.
struct DosCommitFailure {
    uint8_t drive = 0;
    std::string reason;
};
// After a finished installation: puts what the run wrote on each drive that keeps its own
// files (a disk image) into its file, each in one step. The drives that failed; a second
// call gives the first one's answer and writes nothing.
std::vector<DosCommitFailure> dos_commit_drives(Machine& m);

// The last file service that failed, in the host's terms, for the front end's account of
// an error box. A delete of a name that is not there is no failure; a write that the host
// took only part of is one (the disk is full).
struct DosFailure {
    DosCall call = DosCall::ANY;   // ANY: none has failed
    DosError error = DosError::NONE;
    std::string dos_path;     // as resolved ("C:\\VELM93\\HISCORES"), else as given
    std::string host_place;   // the host path, or the stored path "in" the image or archive file
    std::string reason;       // the host's own words: strerror, the drive's phrase
};
const DosFailure& dos_last_failure(const Machine& m);

// What a dry run (MachineConfig::dry_run) holds in memory instead of writing it: each
// drive's changes in the order the run made them, with their host places, and the room
// they take (whole units of the drive, less what files emptied or deleted give back) beside
// the drive's free room when the run began (unknown for some drives).
enum class DosChangeKind : uint8_t { MKDIR, CREATE, REPLACE, DELETE };
struct DosHeldChange {
    DosChangeKind kind = DosChangeKind::CREATE;
    std::string dos_path;     // "C:\\VELM93\\VL.BAT"
    std::string host_place;   // as a failure names it: the host path, or "PATH in IMAGE"
    uint64_t size_bytes = 0;  // a file as the run left it; a deleted one as it was
};
struct DosHeldDrive {
    uint8_t drive = 0;
    std::vector<DosHeldChange> changes;
    uint64_t needed_bytes = 0;
    std::optional<uint64_t> free_bytes;
    uint32_t unit_bytes = 1;   // files take room in whole units of this many bytes
};
// The drives with changes; none outside a dry run.
std::vector<DosHeldDrive> dos_held_changes(const Machine& m);

// Copies of replaced files still kept after dos_settle_kept_copies, and the folder of the
// run that holds them.
struct DosKeptCopies {
    size_t count = 0;
    std::string folder;
};
// At the end of a run: drops each kept copy whose bytes equal the file now at its place,
// and the folders left empty; what is still kept. Later calls find nothing more to settle.
DosKeptCopies dos_settle_kept_copies(Machine& m);

// Host files that dos_create made or emptied and that are still open (the run was ended
// while writing them; a file inside an image or archive is none of them: the image is not
// written unless the run finishes). dos_drop_created_files closes and removes them, freeing their handles;
// dos_remove_created_files only removes them, with async-signal-safe calls, for a signal
// handler of a process about to end. A file opened with dos_open is never removed.
struct DosCreatedFiles;
const DosCreatedFiles* dos_created_files(const Machine& m);
void dos_drop_created_files(Machine& m);
void dos_remove_created_files(const DosCreatedFiles* files);

// --- int 21h ---
DosResult<uint16_t> dos_create(const char* path, uint16_t attributes);        // 3Ch
DosResult<uint16_t> dos_open(const char* path, uint8_t access);               // 3Dh
DosError dos_close(uint16_t handle);                                          // 3Eh
DosResult<uint16_t> dos_read(uint16_t handle, FarPtr buffer, uint16_t count);   // 3Fh
DosResult<uint16_t> dos_write(uint16_t handle, FarPtr buffer, uint16_t count);  // 40h
DosResult<uint32_t> dos_seek(uint16_t handle, uint8_t origin, int32_t offset);  // 42h
DosError dos_mkdir(const char* path);                                         // 39h
DosError dos_delete(const char* path);                                        // 41h
// 0Dh, disk reset: every file written so far on every drive made durable on the host
// (Drive::make_durable). ACCESS_DENIED, with the host's reason as the last failure, when a
// drive cannot be synced.
DosError dos_disk_reset();
DosError dos_find_first(const char* pattern, uint8_t attributes, DosFindData* found);  // 4Eh
DosError dos_find_next(DosFindData* found);                                     // 4Fh

// --- Runtime services on top of DOS ---
// Directory-listing open and close: true exactly when the path names an existing directory
// (an empty path is the current directory; a drive root counts, also an empty one).
bool runtime_dir_exists(const char* path);
// Create directory: 0 for success, non-zero for failure.
int runtime_mkdir(const char* path);
// Far memory allocation: a block of `bytes` contiguous bytes, or a null pointer.
FarPtr runtime_far_alloc(uint32_t bytes);
// Loads the program: its initialised data and a zero-filled block after it; the far heap
// begins above them.
ProgramImage dos_load_program(std::span<const uint8_t> initialised_data, uint32_t zeroed_bytes);
