// The DOS side of one virtual PC: drive roots and current directories, the handle table
// over the drives' open files, the far heap, the fault plan and what the run has written.
#pragma once

#include "dos/dos.h"
#include "dos/drives/drive.h"

#include <array>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

constexpr uint8_t DOS_DRIVES = 26;

// Character devices: a name of these (any extension, in any directory) never reaches
// the host. Every device takes all bytes written to it and reads as end of file.
enum class DosDevice : uint8_t { NONE, CON, NUL, PRN, AUX, COM1, COM2, COM3, COM4, LPT1, LPT2, LPT3 };

struct DosHandle {
    bool open = false;
    DosDevice device = DosDevice::NONE;   // a device has no file
    bool can_read = false;
    bool can_write = false;
    uint8_t drive = 0;                    // drive of a file
    // A file, as its drive opened it, and the handle's position in it (DOS positions stop
    // at 0xFFFFFFFF).
    std::shared_ptr<DriveFile> file;
    uint32_t position = 0;
    // A file's DOS path and its location on the drive, for the account of a failure.
    std::string dos_path;
    std::string location;
};

// A host file that dos_create made or emptied and that is not closed yet (its host path as
// the drive gives it; a file inside an image or archive has none, and is not kept here): an
// ending in the middle of the run removes it, so no cut file stays. Plain preallocated storage, written
// before the file is opened and cleared before it is closed, so that a signal handler can
// read it at any moment.
struct DosCreatedFile {
    volatile sig_atomic_t open = 0;
    char host_path[PATH_MAX] = {};
};

struct DosCreatedFiles {
    std::array<DosCreatedFile, DOS_MAX_HANDLES> by_handle;
};

struct DosDrive {
    std::string root;                     // host directory of the root, or the image file; empty: unmapped
    std::shared_ptr<Drive> kind;          // what the drive is; null exactly when unmapped
    std::vector<std::string> cwd;         // current directory, DOS names from the root down
    bool written = false;                 // something was created or written on it
};

// What find first left for a following find next: the matches still to hand out.
struct DosFindState {
    std::vector<DosFindData> matches;
    size_t next = 0;
};

// A replaced file's bytes as kept: the drive and location they were at, their DOS path,
// and the host path of the copy.
struct DosKeptCopy {
    uint8_t drive = 0;
    std::string location;
    std::string dos_path;
    std::string copy;
};

// The copies this run has kept (dos_kept.cpp), and the folders it made for them, outermost
// first: those inside the run's folder, and that folder, go again when left empty.
struct DosKept {
    std::optional<KeepReplaced> place;   // unset: nothing is kept
    std::vector<DosKeptCopy> copies;
    std::vector<std::string> made_folders;
    // Locations this run has created or kept: a create that empties one of them again
    // replaces the run's own bytes, which are not kept.
    std::set<std::pair<uint8_t, std::string>> touched;
    // A dry run: each copy is foreseen (its folders could be made and written), not made.
    bool foreseen_only = false;
};

// Bytes of one file opened for reading only (one worth reading ahead), read from its drive
// ahead of the program's reads: [at, end) of `bytes` come next in the file, from the handle's position on. Any
// other file operation gives them back first.
struct DosReadAhead {
    int handle = -1;                      // the handle they belong to; -1: none
    std::vector<uint8_t> bytes;
    uint32_t at = 0;
    uint32_t end = 0;
    DosError error = DosError::NONE;      // the read behind `end` failed so, for this reason
    std::string reason;
};

// The DOS time of the front end's clock at one second, as last worked out.
struct DosClock {
    std::optional<int64_t> second;
    DriveTime dos_time;
};

struct DosState {
    DosState() = default;
    DosState(const DosState&) = delete;
    DosState& operator=(const DosState&) = delete;

    std::array<DosDrive, DOS_DRIVES> drives;
    uint8_t current_drive = 0;            // 0 = A:
    std::array<DosHandle, DOS_MAX_HANDLES> handles;
    // Far heap, in paragraphs: the next free one and the first one past the heap.
    uint16_t heap_next = PROGRAM_DATA_SEGMENT;
    uint16_t heap_end = CONVENTIONAL_END_SEGMENT;
    std::optional<uint32_t> free_memory_bytes;   // bound on the heap, from the settings
    DosFaultPlan faults;
    DosFindState find;
    DosCreatedFiles created;
    DosReadAhead read_ahead;
    DosKept kept;
    DosFailure failure;
    DosClock clock;
    // What dos_commit_drives did, once it has run: it runs once.
    std::optional<std::vector<DosCommitFailure>> committed;
};
