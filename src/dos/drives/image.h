// What the disk-image and archive drives share: the image file, read only at positions
// (a writable disk image holds its changes beside it), and the directory tree read from
// it when the drive is made. Each kind fills the tree and says how a file's data is read;
// lookups, listings and open files are the same for both; the archive refuses every
// write, the disk image writes when it may (fat.cpp).
#pragma once

#include "dos/drives/drive.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>

// A temporary file that has no name, for bytes kept past a bound on memory: made in `dir`
// when it is first written, unnamed where the file system can (O_TMPFILE), else made in a
// new private directory there (mode 0700) and removed with it at once, the ending signals
// held in between; so no ending of the process can leave it behind. Closed when it goes.
class UnnamedFile {
public:
    explicit UnnamedFile(std::string in_dir = "") : dir(std::move(in_dir)) {}
    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;
    ~UnnamedFile();

    // Writes all of [bytes, +count) at `offset`, making the file first; "" when done, else
    // why not ("cannot make a temporary file in DIR: REASON", "cannot write a temporary file
    // in DIR: REASON").
    std::string write(uint64_t offset, const uint8_t* bytes, size_t count);
    // Reads all of [offset, +count); false when it cannot.
    bool read(uint64_t offset, uint8_t* out, size_t count) const;
    // Gives the file up (closed, its bytes gone); the next write makes a new one.
    void drop();

    std::string dir;

private:
    int fd = -1;
};

// An image or archive file, open for reading only; closed with the drive. A writable image
// never has its file written while the drive is in use: every change is held here, in
// blocks of the file as changed, in memory up to a bound and past it in an unnamed
// temporary file beside the image, and reads see them. commit() puts them into the file in
// one step.
//
// A writable image is held by one run at a time: prepare_commit() takes an open file
// description lock (F_OFD_SETLK, the whole file, for writing) on it, and the commit's new
// copy is locked before it is renamed in, so the lock goes with the file the path names
// until the process ends.
struct ImageFile {
    ImageFile(int descriptor, uint64_t memory_bound);
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile();

    // The file the changes go to: changes past the memory bound are kept in its directory.
    void changes_beside(const std::string& path);
    // Reads up to `count` bytes at `offset`, retrying interrupted and partial reads;
    // fewer only at the end of the file; -1 on an error.
    int64_t read_at(uint64_t offset, uint8_t* out, uint64_t count) const;
    // Changes [offset, +count), which lies inside the file; false when its bytes cannot be
    // read first or the change cannot be kept (problem() says why).
    bool write_at(uint64_t offset, const uint8_t* in, uint64_t count);
    bool changed() const { return !blocks.empty(); }
    // The first offset from `offset` on where the file may hold bytes other than zeros: its
    // next data as the file system tells it (SEEK_DATA), or a change; what lies before it
    // reads as zeros. size_bytes when there is none; `offset` when it cannot be told.
    uint64_t next_data(uint64_t offset) const;
    // Why the last read or change that failed did so: "cannot be read: REASON", "its
    // changes to the image cannot be kept: cannot make a temporary file in DIR: REASON", ...
    const std::string& problem() const { return failure; }
    // Before the first change, for a drive that will be committed to `path` (the file as it
    // was opened, its links followed): takes the lock, and checks that the file can be
    // replaced by its new copy: it has no other name (hard link), a new file can be made
    // beside it and be given its owner, group and mode, and there is room for the copy the
    // commit makes (a clone shares the file's blocks; a plain copy takes its data). "" when
    // so, else why not. `replaced`: `path` names another file than the one opened (a commit
    // of another run renamed its copy in meanwhile): open it again.
    std::string prepare_commit(const std::string& path, bool& replaced);
    // The room on the host the commit takes for the changes held now (with a clone the
    // blocks changed; with a plain copy the file's data, and the blocks changed in its
    // holes at most), and the room free there; nullopt before prepare_commit.
    std::optional<DriveCommitRoom> commit_room() const;
    // Makes the new copy of the file with the changes beside `path`: a clone of the file
    // (FICLONE) where its file system shares blocks, else its data extents copied in the
    // kernel (holes kept); then the changed blocks written into it, synced. Then, with the
    // ending signals held, checks that `path` still names the file opened, as it was then
    // (identity, size, times), and renames the copy over it, and syncs the directory: the
    // file is either as it was or holds every change. `poll` is called between pieces of
    // the copy and once before the rename (an ending noted meanwhile ends the process
    // there, the copy unnamed). "" when done (or nothing changed), else why not; the file
    // is then as it was and the copy is gone. Once done, the new file is the one read.
    std::string commit(const std::string& path, const std::function<void()>& poll = {});

    int fd = -1;
    uint64_t size_bytes = 0;   // as the file was when the drive was made
    struct stat opened{};      // the file when the drive was made: commit() checks it is still so
    // Tests: called once the new copy holds every change, before the file is checked; and
    // in prepare_commit between the file's open for writing and its lock.
    std::function<void()> copy_made, before_lock;
    // Tests: false makes the new copy under a name beside the file from the start, as on a
    // file system that makes no unnamed files.
    bool unnamed_copies = true;

private:
    static constexpr uint64_t BLOCK_BYTES = 4096;
    static constexpr uint64_t IN_MEMORY = UINT64_MAX;
    // A changed block: its bytes in memory, or at slot * BLOCK_BYTES of the spill file.
    struct Block {
        std::vector<uint8_t> bytes;
        uint64_t slot = IN_MEMORY;
    };
    uint64_t block_length(uint64_t number) const { return std::min(BLOCK_BYTES, size_bytes - number * BLOCK_BYTES); }
    int64_t read_file(uint64_t offset, uint8_t* out, uint64_t count) const;
    bool failed(std::string why) const;
    // The new copy's first bytes: a clone of the file, or its data copied.
    std::string fill_copy(int out, const std::function<void()>& poll);
    std::string write_changes(int out);

    std::map<uint64_t, Block> blocks;   // by block number: the changed blocks
    uint64_t memory_bound_bytes;
    uint64_t memory_used = 0;           // bytes of the blocks in memory
    uint64_t slots = 0;                 // blocks in the spill file
    UnnamedFile spill;
    mutable std::string failure;
    int lock_fd = -1;                   // the file open for writing, holding the lock
    int copy_fd = -1;                   // the new copy made by prepare_commit, unnamed and locked
    bool prepared = false;
    bool clones = false;                // the file system clones the file
};

struct ImageNode {
    std::string name;                           // stored name; "" for the root
    bool directory = false;
    uint64_t size_bytes = 0;                    // as listed
    uint8_t attributes = 0;                     // DOS attributes (stat() adds read-only on a read-only drive)
    uint64_t data_key = 0;                      // where the kind finds the data
    std::map<std::string, uint32_t> children;   // stored name -> node index
    std::shared_ptr<const DriveListing> listing;   // of a directory, once the tree is read
};

// The whole data of a file, or why it cannot be read: one phrase ("cluster chain loops");
// empty when the kind has none.
struct ImageData {
    ImageData(std::vector<uint8_t> data) : bytes(std::move(data)) {}
    ImageData(std::optional<std::vector<uint8_t>> data) : bytes(std::move(data)) {}
    ImageData(std::nullopt_t) {}
    static ImageData failure(std::string why)
    {
        ImageData d(std::nullopt);
        d.reason = std::move(why);
        return d;
    }

    std::optional<std::vector<uint8_t>> bytes;
    std::string reason;
};

// Entries a tree may hold in all: a bound on the memory a listing can take.
constexpr uint32_t IMAGE_MAX_ENTRIES = 1u << 20;
// Why a file whose tree goes past IMAGE_MAX_ENTRIES gives no drive.
inline std::string too_many_entries() { return "has more than " + std::to_string(IMAGE_MAX_ENTRIES) + " entries"; }

class ImageDrive : public Drive {
public:
    ImageDrive(int fd, DriveLimits limits);

    std::string root() const override { return ""; }
    bool root_missing() const override { return false; }
    std::string child(const std::string& dir, const std::string& name) const override;
    std::shared_ptr<const DriveListing> list(const std::string& dir, const DriveStat& dir_stat) const override;
    DriveStat stat(const std::string& location) const override;
    DosError write_access() const override { return DosError::ACCESS_DENIED; }
    DriveResult<std::shared_ptr<DriveFile>> open(const std::string& location) const override;

    // Adds an entry below directory node `parent`; nullopt when the tree is full.
    std::optional<uint32_t> add(uint32_t parent, ImageNode node);
    // Makes the listing of every directory, once the whole tree is read.
    void make_listings();
    // See ImageFile::prepare_commit.
    std::string prepare_commit(const std::string& path, bool& replaced) { return image.prepare_commit(path, replaced); }

protected:
    // The node at `location`; nullopt when there is none.
    std::optional<uint32_t> find(const std::string& location) const;
    // Adds a node to directory `parent` or takes entry `name` out of it, its listing
    // brought up to date.
    std::optional<uint32_t> add_listed(uint32_t parent, ImageNode node);
    void remove_listed(uint32_t parent, const std::string& name);

    // The whole data of a regular file, at most `limits.max_file_bytes` bytes and exactly
    // its listed size; none, with the reason, when it cannot be read so.
    virtual ImageData load(const ImageNode& node) const = 0;

    ImageFile image;
    DriveLimits limits;
    std::vector<ImageNode> tree;   // [0] is the root
};

// Makes a drive of kind `Kind` (an ImageDrive with read_structure(), giving "" or why the
// file's structure cannot be read, and recognised(), whether the file is of that kind; and
// perhaps bound(), the bound of DriveLimits the file goes past).
template <class Kind, class... More>
DriveOpen make_image_drive(int fd, DriveLimits limits, More&&... more)
{
    auto drive = std::make_shared<Kind>(fd, limits, std::forward<More>(more)...);
    DriveOpen r;
    r.error = drive->read_structure();
    r.recognised = drive->recognised();
    if constexpr (requires { drive->bound(); }) r.bound = drive->bound();
    if constexpr (requires { drive->commit_file(); })
        if (r.error.empty() && drive->write_access() == DosError::NONE)
            r.error = drive->prepare_commit(drive->commit_file(), r.replaced);
    if (!r.error.empty()) return r;
    drive->make_listings();
    r.drive = std::move(drive);
    return r;
}
