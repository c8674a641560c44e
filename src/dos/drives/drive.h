// The kinds of drive behind the DOS services: one interface for reading and writing, three
// back ends (a host directory, a FAT12/FAT16/FAT32 disk image, an archive). The DOS services
// and the path resolver see only this interface: every file, directory and handle goes
// through it, whatever the kind.
//
// A kind provides, over "locations" that it hands out and takes back (a host path for a
// host directory, the stored names from the root joined by '/' inside an image):
//   std::string root() const;
//       the location of the root directory.
//   bool root_missing() const;
//       the root is not there yet: an empty directory that the kind makes just before the
//       first create or mkdir on the drive (only a host directory can be missing).
//   std::string child(const std::string& dir, const std::string& name) const;
//       the location of entry `name` (a stored name, or a DOS name not found) in `dir`.
//   std::shared_ptr<const DriveListing> list(const std::string& dir, const DriveStat& dir_stat) const;
//       the entries of directory `dir`, without "." and ".."; empty when `dir` is no
//       directory. `dir_stat` is stat(dir), taken by the same DOS call just before: a kind
//       that keeps listings checks them against it. The listing handed out never changes
//       (a kind that changes its listing later makes a new one), and is never null. A kind
//       keeps its listings true through its own creates, mkdirs and removes.
//   DriveStat stat(const std::string& location) const;
//       whether the entry exists, is a directory or a regular file, its size and its DOS
//       attributes (links followed); a kind that keeps listings adds its stamp; an entry
//       that is there but cannot be followed (a dangling link) is not there, with the
//       host's errno. The resolver looks up a DOS name's own spelling by stat() before it
//       lists the directory: what stat() finds so, the listing has under that DOS name.
//   std::string host_path(const std::string& location) const;
//       the host path of `location` when the kind's files are host files (a host
//       directory): the account of a failure names it, the current directory of the host
//       is placed by it, and a file a create makes is removed by it when the run ends
//       before its handle is closed. Empty on kinds whose files lie inside an image or
//       archive file.
//   DosError write_access() const;
//       NONE when creates, writes, deletes and mkdir may go ahead; ACCESS_DENIED on a
//       read-only drive, for every one of them.
//   std::string read_only_reason() const;
//       why a read-only drive refuses them, as the account of the failure gives it: the
//       host's "Read-only file system", unless the kind knows more (a damaged volume names
//       its damage).
//   DriveResult<std::shared_ptr<DriveFile>> open(const std::string& location) const;
//   DriveResult<std::shared_ptr<DriveFile>> open_writable(const std::string& location);
//   DriveResult<std::shared_ptr<DriveFile>> open_write_only(const std::string& location);
//       an existing regular file open for reading; for reading and writing; for writing
//       only (a host directory asks the host for no read permission; other kinds open it
//       as open_writable does). The DOS services read and write every file through these;
//       open() also reads the bytes that a create is about to replace, to keep them.
//   DriveResult<std::shared_ptr<DriveFile>> create(const std::string& location, uint8_t attributes, DriveTime when);
//   DriveResult<std::shared_ptr<DriveFile>> create_new(const std::string& location, uint8_t attributes, DriveTime when);
//       opens the regular file at `location` for reading and writing, emptied (create: the
//       DOS services found it there and checked it) or made new with DOS attributes
//       `attributes` (create_new: they found nothing there; by default as create). On a
//       kind whose entries can change by another hand (a host directory), create fails
//       when the file has gone, and create_new when an entry has come, rather than empty
//       what was not checked. A host directory's create also makes the emptied file
//       read-only when `attributes` ask for it.
//   DosError make_directory(const std::string& location, DriveTime when, std::string& why);
//   DosError remove(const std::string& location, std::string& why);
//       makes a directory; removes an entry that is no directory (a link itself, never its
//       target). FILE_NOT_FOUND when the entry has gone.
//       For all the writes: the DOS services have checked what DOS checks (the drive is
//       writable, the directory is there, a file is no directory and not read-only); the
//       kind refuses what it cannot do with the host's reason (a directory that is full, a
//       disk with no free cluster, the host's errno), and refuses every one of them on a
//       read-only drive (the base class refuses them all).
//   std::string commit(const std::function<void()>& poll);
//       puts what was written into the drive's file, all of it or nothing; "" when done
//       (a host directory has written its files already). `poll` is called now and then
//       while it works, and once before the step that cannot be undone.
//   std::optional<DriveCommitRoom> commit_room() const;
//       the host room the commit of what was written would take beside the room free there
//       (a disk image's new copy); nullopt on kinds that need none.
//   std::string make_durable();
//       makes what was written so far survive the host machine stopping (a power cut):
//       a host directory syncs its file system; a kind that writes its file in one step
//       when committed has nothing to do. "" when done, else the host's reason.
//   std::optional<DriveSpace> free_space() const;
//       the bytes a create or write can still take and the unit files are given room in
//       (a host file system's blocks, an image's clusters); nullopt when it cannot be told.
//   std::optional<DirectoryRoom> directory_room(const std::string& dir) const;
//   uint32_t entry_slots(const std::string& location) const;
//       on a kind whose directories hold their entries in the drive's own room (a disk
//       image): the entries directory `dir` takes before it must grow by a unit of the
//       drive's room, and how it grows (for a `dir` that is no directory of the drive, a
//       directory just made); and the entries of that directory that the entry at
//       `location` takes (a long name's pieces and its short entry), given back when it is
//       removed. nullopt and 1 on other kinds: their directories take no room a run can
//       foresee.
//   std::optional<DiskShape> disk_shape() const;
//       of a FAT disk image: the disk it stands for, as an emulator mounting the image file
//       needs it; nullopt on the other kinds.
//
// An image or archive file is opened read-only once, when its drive is made. Its structure
// is read then, so a drive that exists has a listing that can be trusted; a file whose
// data turns out bad fails its reads instead. A writable disk image holds every change
// beside the file until commit() puts them all into it at once. A host directory writes
// through the host's own calls at once, each of its files on a descriptor of its own.
#pragma once

#include "dos/dos.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An entry of a directory listing: its stored name (UTF-8, as on the host) and the one
// name DOS sees it under, worked out when the listing is made: empty when DOS does not see
// it. No two entries have the same DOS name.
struct ListedName {
    std::string name;
    std::string dos_name;
    bool shared = false;   // a DOS name as it stands that other stored names also match
};

// The entries of one directory, sorted by DOS name (those DOS does not see first), then by
// stored name. A stored name that is a DOS name as it stands (is_dos_name of its code page
// 437 form) is seen under it, upper-cased; where several match one DOS name, the one spelt
// exactly so has it, else the first in byte order. Every other name with a code page 437
// form is seen under an alias (dos_alias): in byte order of the stored names, each takes
// the least number, from 1 and after those its alias stem gave already, that no other
// entry has as its DOS name. So the DOS names are a function of the stored names alone,
// however the listing came to hold them.
class DriveListing {
public:
    DriveListing() = default;
    explicit DriveListing(std::vector<std::string> names);   // distinct stored names

    const std::vector<ListedName>& entries() const { return sorted; }
    // The entry DOS name `dos_name` names; null when none has it.
    const ListedName* find(std::string_view dos_name) const;
    // The entry stored as `name`; null when none is.
    const ListedName* named(std::string_view name) const;
    // Adds an entry (none when `name` is listed already) or removes one (if listed). Most
    // changes (a DOS name as it stands that no other entry has, and for a removal no `~` in
    // it) touch only that entry; others give the whole directory its DOS names again.
    void add(const std::string& name);
    void remove(const std::string& name);

    // The listing of no entries.
    static const std::shared_ptr<const DriveListing>& none();

private:
    void assign(std::vector<std::string> names);
    std::vector<std::string> stored_names() const;

    std::vector<ListedName> sorted;
};

// A DOS date and time, as directory entries hold them (the date 1980-01-01 when unset).
struct DriveTime {
    uint16_t date = (1 << 5) | 1;
    uint16_t time = 0;
};

// An entry's identity and times as one stat of a host directory drive saw them (st_dev,
// st_ino, st_mtim, st_ctim): a directory listing kept is checked against them.
struct DriveStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    timespec modified{};
    timespec changed{};
};

struct DriveStat {
    bool exists = false;
    bool directory = false;
    bool regular = false;
    uint32_t size_bytes = 0;   // regular files; larger files read as 0xFFFFFFFF bytes
    uint8_t attributes = 0;    // DOS_ATTR_READ_ONLY, _HIDDEN, _SYSTEM, _DIRECTORY
    DriveStamp stamp;          // kinds that keep listings; others leave it empty
    int error = 0;             // not there: the host's errno, where the kind has one (a dangling link)
};

// Free room on a drive: files take it in whole units.
struct DriveSpace {
    uint64_t free_bytes = 0;
    uint32_t unit_bytes = 1;
};

// The room for entries in a directory whose entries take the drive's own room.
struct DirectoryRoom {
    uint32_t free_entries = 0;   // entries it takes as it is
    uint32_t units = 0;          // units of the drive's room it has
    uint32_t unit_entries = 0;   // entries another unit gives it; 0: it never grows
    uint32_t most_units = 0;     // units it may have in all
    std::string full;            // why a create fails in it when it may not grow: "the directory is full"
};

// The room on the host a commit takes, and the room free there; and the most room blocks
// written besides can take (a plain copy of an image: its holes; nullopt: each block written
// takes its own, as in a clone).
struct DriveCommitRoom {
    uint64_t needed_bytes = 0;
    uint64_t free_bytes = 0;
    std::optional<uint64_t> more_bytes_at_most;
};

// The disk a FAT image stands for: a hard disk whose first partition holds the volume, or a
// bare volume (a floppy when the file has a floppy's size). Sectors per track and heads are
// those of the volume's boot sector.
struct DiskShape {
    bool partitioned = false;
    uint32_t fat_bits = 16;            // 12, 16 or 32
    uint32_t bytes_per_sector = 512;
    uint32_t sectors_per_track = 0;
    uint32_t heads = 0;
    uint64_t file_bytes = 0;           // the image file's size
};

// A drive's answer: the DOS result and, with an error, the host's own reason where the
// kind has one (libarchive's message, "cluster chain loops"); empty when it has none.
template <class T>
struct DriveResult : DosResult<T> {
    DriveResult(DosError e, T v = {}, std::string why = {}) : DosResult<T>{e, std::move(v)}, reason(std::move(why)) {}
    std::string reason;
};

// A file of a drive, open for reading, writing or both; closed when the last holder lets it
// go (a host file's descriptor with it). It has no position of its own: each DOS handle
// keeps one (DOS positions stop at 0xFFFFFFFF).
class DriveFile {
public:
    virtual ~DriveFile() = default;
    // Its size now (0xFFFFFFFF for larger files).
    virtual uint32_t size_bytes() const = 0;
    // Copies up to `count` bytes from `offset` to `out`: fewer only at the end of the file
    // (where the host finds it now: a file that grows is read on); READ_FAULT, with its
    // reason and the bytes copied before it, when the file's data cannot be read.
    virtual DriveResult<uint32_t> read_at(uint32_t offset, uint8_t* out, uint32_t count) = 0;
    // Writes `count` bytes at `offset`, the file growing (with zeros from its end up to
    // `offset`): fewer when the drive has no room for more, with why (empty: the drive gave
    // no reason); WRITE_FAULT, with its reason and the bytes written before it, when the
    // host fails otherwise; ACCESS_DENIED on a file open for reading only. `when` is the
    // DOS time a kind that keeps one gives the file.
    virtual DriveResult<uint32_t> write_at(uint32_t offset, const uint8_t* in, uint32_t count, DriveTime when);
    // Whether each read_at costs a call of the host (a host file): the DOS services then
    // serve a program's small reads from a block read ahead. A file whose bytes are at hand
    // in memory says no, and is read straight into the program's buffer.
    virtual bool worth_reading_ahead() const { return false; }
};

class Drive {
public:
    virtual ~Drive() = default;
    virtual std::string root() const = 0;
    virtual bool root_missing() const = 0;
    virtual std::string child(const std::string& dir, const std::string& name) const = 0;
    virtual std::shared_ptr<const DriveListing> list(const std::string& dir, const DriveStat& dir_stat) const = 0;
    virtual DriveStat stat(const std::string& location) const = 0;
    virtual std::string host_path(const std::string&) const { return ""; }
    virtual DosError write_access() const = 0;
    virtual std::string read_only_reason() const;
    virtual DriveResult<std::shared_ptr<DriveFile>> open(const std::string& location) const = 0;
    // Writable kinds; the others refuse each of these.
    virtual DriveResult<std::shared_ptr<DriveFile>> create(const std::string& location, uint8_t attributes, DriveTime when);
    virtual DriveResult<std::shared_ptr<DriveFile>> create_new(const std::string& location, uint8_t attributes, DriveTime when)
    {
        return create(location, attributes, when);
    }
    virtual DriveResult<std::shared_ptr<DriveFile>> open_writable(const std::string& location);
    virtual DriveResult<std::shared_ptr<DriveFile>> open_write_only(const std::string& location)
    {
        return open_writable(location);
    }
    virtual DosError make_directory(const std::string& location, DriveTime when, std::string& why);
    virtual DosError remove(const std::string& location, std::string& why);
    virtual std::string commit(const std::function<void()>& poll = {})
    {
        (void)poll;
        return "";
    }
    virtual std::optional<DriveCommitRoom> commit_room() const { return std::nullopt; }
    virtual std::string make_durable() { return ""; }
    virtual std::optional<DriveSpace> free_space() const { return std::nullopt; }
    virtual std::optional<DirectoryRoom> directory_room(const std::string&) const { return std::nullopt; }
    virtual uint32_t entry_slots(const std::string&) const { return 1; }
    virtual std::optional<DiskShape> disk_shape() const { return std::nullopt; }
};

// Removes, with async-signal-safe calls, the name of a disk image's new copy that a commit
// is making (where the file system makes no unnamed file) or renaming in: for an ending.
void remove_unfinished_copies();

// The bound on a file's data that an image or archive drive reads when it is opened.
constexpr uint32_t DRIVE_IMAGE_MAX_FILE_BYTES = 64u << 20;   // 64 MiB
// The changes of a writable disk image are kept in memory up to a bound, past it in an
// unnamed temporary file beside the image.
constexpr uint64_t DRIVE_IMAGE_MEMORY_BYTES = 64u << 20;
// The parts of a disk image's FAT read and not changed are kept up to a bound.
constexpr uint64_t DRIVE_IMAGE_FAT_CACHE_BYTES = 4u << 20;

// An archive is read once, when its drive is made, by a reader held to bounds of its own;
// the members' data is kept in memory up to a bound, past it in a temporary file.
constexpr uint64_t DRIVE_ARCHIVE_INDEX_BYTES = 64u << 20;        // its directory tree and names
constexpr uint64_t DRIVE_ARCHIVE_MEMORY_BYTES = 64u << 20;       // member data kept in memory
// The real and processor time of the reading; 0: archive_default_seconds of its size.
constexpr uint32_t DRIVE_ARCHIVE_SECONDS = 0;
// The memory the reader may take; 0: archive_default_reader_bytes().
constexpr uint64_t DRIVE_ARCHIVE_READER_BYTES = 0;

// The default time of reading grows with the archive: a few seconds to start, and one more
// for every 2 MiB, ten times what the slowest common format (a solid 7z at its highest
// preset, 0.06 s a MiB) takes here.
constexpr uint32_t ARCHIVE_BASE_SECONDS = 5;
constexpr uint64_t ARCHIVE_BYTES_PER_SECOND = uint64_t(2) << 20;
uint32_t archive_default_seconds(uint64_t archive_bytes);
// The default memory of the reader: enough for the largest dictionaries of the common
// formats (xz and 7z at their highest presets, zstd up to its window of 128 MiB), at most
// ARCHIVE_READER_MOST_BYTES and at most a share of the machine's physical memory.
constexpr uint64_t ARCHIVE_READER_MOST_BYTES = uint64_t(448) << 20;
constexpr uint64_t ARCHIVE_READER_PHYSICAL_SHARE = 4;   // a quarter
uint64_t archive_default_reader_bytes();

struct DriveLimits {
    uint32_t max_file_bytes = DRIVE_IMAGE_MAX_FILE_BYTES;
    uint64_t archive_index_bytes = DRIVE_ARCHIVE_INDEX_BYTES;
    uint64_t archive_memory_bytes = DRIVE_ARCHIVE_MEMORY_BYTES;
    uint32_t archive_seconds = DRIVE_ARCHIVE_SECONDS;
    uint64_t archive_reader_bytes = DRIVE_ARCHIVE_READER_BYTES;
    uint64_t image_memory_bytes = DRIVE_IMAGE_MEMORY_BYTES;
    uint64_t image_fat_cache_bytes = DRIVE_IMAGE_FAT_CACHE_BYTES;
};

// Which bound of DriveLimits refused a drive.
enum class DriveBound : uint8_t { NONE, ARCHIVE_INDEX, ARCHIVE_SECONDS, ARCHIVE_READER };

// A drive made from a setting, or why it could not be made (one phrase, e.g.
// "is neither a FAT disk image nor an archive").
struct DriveOpen {
    std::shared_ptr<Drive> drive;
    std::string error;
    bool recognised = false;   // the file is of the kind tried, but its structure is unreadable
    DriveBound bound = DriveBound::NONE;   // the bound the file goes past, named in `error`
    bool replaced = false;     // another file took the path's place while it was opened: open it again
};

// The directory and the name of a location: of a host path ("/" for a name in the root of
// the host), or of stored names joined by '/' ("" for a name in an image's root).
std::pair<std::string, std::string> split_location(const std::string& location);

// The host directory drive over `root` (absolute, it need not exist yet); `read_only`
// refuses every create, write, delete and mkdir on it.
std::shared_ptr<Drive> make_host_drive(const std::string& root, bool read_only = false);
// A drive over the regular file `path`, its kind told by its content: a FAT disk image,
// else an archive. Read-only, except a FAT image asked for `writable`: that is writable
// when the file is writable and its directory takes a new file (the file is replaced by
// its changed copy when the drive's changes are committed).
DriveOpen open_drive_file(const std::string& path, DriveLimits limits = {}, bool writable = false);
// The same over a descriptor open for reading (taken over, closed with the drive); a FAT
// image is writable when `commit_path`, the file the changes are committed to, is given.
DriveOpen open_fat_drive(int fd, DriveLimits limits = {}, const std::string& commit_path = "");
DriveOpen open_archive_drive(int fd, DriveLimits limits = {});
// Archives are read through a library loaded when the first archive drive is made. Loads
// the library `soname` on its own and gives "" when it has every function the archive
// reader uses, else why it cannot be used.
std::string archive_library_problem(const char* soname);
