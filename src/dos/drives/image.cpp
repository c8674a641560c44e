// The directory tree and open files shared by the disk-image and archive drives, and the
// image file with the changes held beside it.
#include "dos/drives/image.h"

#include "host/ending_signals.h"
#include "host/unnamed_file.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#if !defined(__EMSCRIPTEN__)
#include <linux/fs.h>
#endif
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if defined(__EMSCRIPTEN__)
// The page's C library keeps no map of a file's holes: every lseek asking for one fails
// (EINVAL), and the whole file counts as data.
#ifndef SEEK_DATA
#define SEEK_DATA 3
#endif
#ifndef SEEK_HOLE
#define SEEK_HOLE 4
#endif
#endif

namespace {

// A file's data is read whole when it is opened; a file whose data could not be read so
// opens all the same, and every read of it fails with the reason.
class LoadedFile : public DriveFile {
public:
    // The size is passed apart from the data so that a file whose data failed to load still
    // reports the size its entry gives.
    LoadedFile(uint32_t size, ImageData loaded) : listed(size), data(std::move(loaded)) {}

    uint32_t size_bytes() const override { return listed; }

    DriveResult<uint32_t> read_at(uint32_t offset, uint8_t* out, uint32_t count) override
    {
        if (!data.bytes) return {DosError::READ_FAULT, 0, data.reason};
        const std::vector<uint8_t>& bytes = *data.bytes;
        // A read at or past the end succeeds with no bytes. The test also keeps the subtraction
        // below from wrapping: with 100 bytes loaded, offset 90 and count 20 give n = 10, while
        // offset 100 stops here.
        if (offset >= bytes.size()) return {DosError::NONE, 0};
        const uint32_t n = uint32_t(std::min<uint64_t>(count, bytes.size() - offset));
        std::memcpy(out, bytes.data() + offset, n);
        return {DosError::NONE, n};
    }

private:
    uint32_t listed;
    ImageData data;
};

// Sizes are held in 64 bits but reported to DOS in 32, so a 5 GiB file is listed as 4294967295
// bytes.
uint32_t listed_size(uint64_t size) { return uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu)); }

// Why a file larger than the bound on what is read of one is not read: "is 70 MiB (73400320
// bytes), more than the 64 MiB read of a file on an image or archive drive".
std::string over_the_bound(uint64_t size, uint32_t bound)
{
    // Below 1 MiB the exact count stands alone. Above it the MiB are rounded down, and a "+" marks
    // a remainder: 73400321 bytes become "70+ MiB (73400321 bytes)", so a file just over the bound
    // does not read as equal to it.
    const auto in_units = [](uint64_t bytes) {
        const std::string exact = std::to_string(bytes) + " bytes";
        if (bytes < (1u << 20)) return exact;
        return std::to_string(bytes >> 20) + ((bytes & 0xFFFFF) ? "+" : "") + " MiB (" + exact + ")";
    };
    return "is " + in_units(size) + ", more than the " + in_units(bound) + " read of a file on an image or archive drive";
}

}  // namespace

namespace {

// Reads [offset, +count) of `fd`, retrying interrupted and partial reads: fewer bytes only
// at the end of the file; -1 on an error.
int64_t read_full(int fd, uint64_t offset, uint8_t* out, uint64_t count)
{
    uint64_t done = 0;
    while (done < count) {
        // pread takes its position as an argument and leaves the descriptor's own offset alone, so
        // reads of one descriptor do not disturb each other.
        const ssize_t n = ::pread(fd, out + done, size_t(count - done), off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += uint64_t(n);
    }
    return int64_t(done);
}

// Writes all of [data, +count) at `offset` of `fd`; false with errno set (ENOSPC when the
// file takes no more).
bool write_all(int fd, const uint8_t* data, size_t count, uint64_t offset)
{
    for (size_t done = 0; done < count;) {
        const ssize_t n = ::pwrite(fd, data + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A write that moves nothing sets no errno, so one is put there before the return below;
        // callers build their message from it.
        if (n == 0) errno = ENOSPC;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The directory of the file `path`.
std::string directory_of(const std::string& path)
{
    // "disk.img" gives ".", "/disk.img" gives "/", and "/a/disk.img" gives "/a". The root needs
    // its own case, since cutting at slash 0 would leave an empty name.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

UnnamedFile::~UnnamedFile() { drop(); }

// Closing the descriptor gives up the contents, as no name leads back to them. With fd back at -1
// a second call does nothing, and the next write makes a new file.
void UnnamedFile::drop()
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string UnnamedFile::write(uint64_t offset, const uint8_t* bytes, size_t count)
{
    // The file is made at the first write, so a run whose changes fit in memory makes none. `dir`
    // must be set by then.
    if (fd < 0 && (fd = unnamed_file_in(dir)) < 0) return "cannot make a temporary file in " + dir + ": " + std::strerror(errno);
    if (!write_all(fd, bytes, count, offset)) return "cannot write a temporary file in " + dir + ": " + std::strerror(errno);
    return "";
}

bool UnnamedFile::read(uint64_t offset, uint8_t* out, size_t count) const
{
    // A short read counts as a failure, as does a read before anything was written.
    return fd >= 0 && read_full(fd, offset, out, count) == int64_t(count);
}

// Takes over the descriptor, which the destructor closes; a negative one is accepted and leaves
// the image without a size. The stat taken here is kept in `opened`, against which commit later
// checks that the file at the path is still the same one.
ImageFile::ImageFile(int descriptor, uint64_t memory_bound) : fd(descriptor), memory_bound_bytes(memory_bound)
{
    if (fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_size > 0) size_bytes = uint64_t(opened.st_size);
}

ImageFile::~ImageFile()
{
    if (fd >= 0) ::close(fd);
    if (lock_fd >= 0) ::close(lock_fd);
    if (copy_fd >= 0) ::close(copy_fd);
}

// Call this before the first change that spills, since the directory is used when the spill file
// is made and a later call does not move it.
void ImageFile::changes_beside(const std::string& path) { spill.dir = directory_of(path); }

// Records the reason for commit and other callers to report, and returns false so that a bool
// method can fail in one statement.
bool ImageFile::failed(std::string why) const
{
    failure = std::move(why);
    return false;
}

int64_t ImageFile::read_file(uint64_t offset, uint8_t* out, uint64_t count) const
{
    const int64_t got = read_full(fd, offset, out, count);
    if (got < 0) failed(std::string("cannot be read: ") + std::strerror(errno));
    else if (uint64_t(got) < count) failed("cannot be read: it is shorter than when the drive was made");
    return got;
}

// Reads the file's own bytes first, then lays the changed blocks over them. If blocks were 100
// bytes, a read of 100 bytes at 150 would visit blocks 1 and 2: block 1 covers [150, 200) and goes
// to the start of `out`, block 2 covers [200, 250) and goes to out + 50.
int64_t ImageFile::read_at(uint64_t offset, uint8_t* out, uint64_t count) const
{
    const int64_t got = read_file(offset, out, count);
    if (got <= 0 || blocks.empty()) return got;
    const uint64_t end = offset + uint64_t(got);
    for (auto it = blocks.lower_bound(offset / BLOCK_BYTES); it != blocks.end() && it->first * BLOCK_BYTES < end; ++it) {
        const uint64_t start = it->first * BLOCK_BYTES;
        const uint64_t from = std::max(offset, start);
        const uint64_t to = std::min(end, start + block_length(it->first));
        if (from >= to) continue;
        uint8_t* into = out + (from - offset);
        if (it->second.slot == IN_MEMORY) {
            std::memcpy(into, it->second.bytes.data() + (from - start), size_t(to - from));
        } else if (!spill.read(it->second.slot * BLOCK_BYTES + (from - start), into, size_t(to - from))) {
            failed(std::string("cannot be read: its changes cannot be read back from its temporary file: ") + std::strerror(errno));
            return -1;
        }
    }
    return got;
}

uint64_t ImageFile::next_data(uint64_t offset) const
{
    if (offset >= size_bytes) return size_bytes;
    const off_t data = ::lseek(fd, off_t(offset), SEEK_DATA);
    uint64_t next = data >= 0 ? std::min(uint64_t(data), size_bytes) : errno == ENXIO ? size_bytes : offset;
    const auto changed = blocks.lower_bound(offset / BLOCK_BYTES);
    if (changed != blocks.end()) next = std::min(next, std::max(offset, changed->first * BLOCK_BYTES));
    return next;
}

// The image file itself is not touched: changes go to `blocks`, one block per turn of the loop,
// until commit. The range must lie inside the image, which cannot grow. On a failure partway, the
// blocks already handled keep their new bytes.
bool ImageFile::write_at(uint64_t offset, const uint8_t* in, uint64_t count)
{
    assert(offset + count <= size_bytes && "a change outside the image file");
    for (uint64_t done = 0; done < count;) {
        const uint64_t at = offset + done, number = at / BLOCK_BYTES, within = at % BLOCK_BYTES;
        const uint64_t length = block_length(number);
        const uint64_t n = std::min<uint64_t>(count - done, length - within);
        auto it = blocks.find(number);
        if (it == blocks.end()) {
            // A block changed for the first time: its bytes as they are, then the change; in
            // memory while the blocks there stay within the bound, else in the spill file.
            std::vector<uint8_t> block(static_cast<size_t>(length));
            // The whole block is read even if the change covers only part of it, because read_at
            // takes a held block entirely from its copy.
            if (read_file(number * BLOCK_BYTES, block.data(), block.size()) != int64_t(block.size())) return false;
            std::memcpy(block.data() + within, in + done, size_t(n));
            Block b;
            // A block stays where it was first put. Blocks in memory are not moved out later, and
            // memory_used goes back to 0 only when commit succeeds in switching to the new file.
            if (memory_used + length <= memory_bound_bytes) {
                memory_used += length;
                b.bytes = std::move(block);
            } else {
                // Slots are given out in the order blocks first spill, not by block number, so the
                // spill file stays compact. The slot number advances only after the write
                // succeeds, so a failed one is used again.
                if (std::string why = spill.write(slots * BLOCK_BYTES, block.data(), block.size()); !why.empty())
                    return failed("the changes to the image cannot be kept: " + why);
                b.slot = slots++;
            }
            blocks.emplace(number, std::move(b));
        } else if (it->second.slot == IN_MEMORY) {
            std::memcpy(it->second.bytes.data() + within, in + done, size_t(n));
        } else if (std::string why = spill.write(it->second.slot * BLOCK_BYTES + within, in + done, size_t(n)); !why.empty()) {
            return failed("the changes to the image cannot be kept: " + why);
        }
        done += n;
    }
    return true;
}

namespace {

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The file as it was opened: the same file, size and times (any write, truncate, chmod or
// chown moves its change time).
bool same_file_as_opened(const struct stat& a, const struct stat& b)
{
    return same_inode(a, b) && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

std::string with_errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The bytes this process may still take on the file system of `dir` (a superuser also the
// blocks kept for it); nullopt when it cannot be told.
std::optional<uint64_t> free_room(const std::string& dir)
{
    struct statvfs vfs{};
    if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
    const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    return (::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail) * unit;
}

// Locks all of the file open as `fd` for writing; false with errno set when another holds a
// lock on it.
bool lock_whole(int fd)
{
#if defined(__EMSCRIPTEN__)
    // The page's files live in its own memory, where no other program can open them.
    (void)fd;
    return true;
#endif
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Names of copies being made, for the ending handlers: set and cleared with the ending
// signals held.
struct UnfinishedCopies {
    static constexpr size_t NAME_BYTES = 4096;
    char name[NAME_BYTES] = "";
    volatile sig_atomic_t named = 0;
};
UnfinishedCopies unfinished;

// Holds the ending signals while it lives.
class EndingsHeld {
public:
    EndingsHeld()
    {
        const sigset_t endings = ending_signal_set();
        ::pthread_sigmask(SIG_BLOCK, &endings, &before);
    }
    ~EndingsHeld() { ::pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    EndingsHeld(const EndingsHeld&) = delete;
    EndingsHeld& operator=(const EndingsHeld&) = delete;

private:
    sigset_t before;
};

void note_unfinished(const std::string& name)
{
    const EndingsHeld held;
    if (name.size() >= UnfinishedCopies::NAME_BYTES) return;
    std::memcpy(unfinished.name, name.c_str(), name.size() + 1);
    unfinished.named = 1;
}

void forget_unfinished()
{
    const EndingsHeld held;
    unfinished.named = 0;
}

// The name a new copy of `path` takes beside it: ".NAME.velminst-XXXXXX" (the X's are for mkstemp).
std::string copy_name_of(const std::string& path)
{
    const auto [dir, name] = split_location(path);
    return (dir.empty() ? "" : dir == "/" ? "/" : dir + "/") + "." + name + ".velminst-XXXXXX";
}

// A new file in the directory of `path` for its copy, open for reading and writing, with
// no name (O_TMPFILE) where the file system can; else named beside it (`name` is set, and
// noted for the ending handlers). -1 with errno set when none can be made.
int make_copy_file(const std::string& path, std::string& name, bool unnamed)
{
    name.clear();
    const std::string dir = directory_of(path);
    if (unnamed) {
        const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
    std::string named = copy_name_of(path);
    const EndingsHeld held;
    const int out = ::mkostemp(named.data(), O_CLOEXEC);
    if (out < 0) return -1;
    name = named;
    note_unfinished(name);
    return out;
}

// Gives up a copy that `make_copy_file` made.
void drop_copy_file(int fd, const std::string& name)
{
    if (!name.empty()) {
        ::unlink(name.c_str());
        forget_unfinished();
    }
    if (fd >= 0) ::close(fd);
}

// Gives the new copy the owner, group and mode of `like`; "" or why not.
std::string give_owner_and_mode(int out, const struct stat& like)
{
    struct stat now{};
    if (::fstat(out, &now) != 0) return with_errno("its new copy cannot be read back");
    if ((now.st_uid != like.st_uid || now.st_gid != like.st_gid) && ::fchown(out, like.st_uid, like.st_gid) != 0)
        return with_errno("its new copy cannot be given its owner and group (" + std::to_string(like.st_uid) + ":" +
                          std::to_string(like.st_gid) + ")");
    // A file system that gives every file one mode (vfat) has given it already.
    if (::fstat(out, &now) != 0) return with_errno("its new copy cannot be read back");
    if ((now.st_mode & 07777) != (like.st_mode & 07777) && ::fchmod(out, like.st_mode & 07777) != 0)
        return with_errno("its new copy cannot be given its mode");
    return "";
}

// Copies [from, to) of `in` into `out` at the same offsets, in the kernel where it can;
// `poll` between pieces.
bool copy_range(int in, int out, uint64_t from, uint64_t to, const std::function<void()>& poll)
{
    constexpr uint64_t PIECE = uint64_t(64) << 20;
#if defined(__EMSCRIPTEN__)
    bool in_kernel = false;   // the page's C library has no in-kernel copy
#else
    bool in_kernel = true;
#endif
    std::vector<uint8_t> buffer;
    for (uint64_t at = from; at < to;) {
        const size_t n = size_t(std::min(PIECE, to - at));
        ssize_t done = -1;
        if (in_kernel) {
#if !defined(__EMSCRIPTEN__)
            loff_t src = loff_t(at), dst = loff_t(at);
            done = ::copy_file_range(in, &src, out, &dst, n, 0);
#endif
            if (done < 0 && errno == EINTR) continue;
            if (done < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                // A kernel or file system without it: the bytes go through here, a piece at a time.
                in_kernel = false;
                continue;
            }
        } else {
            constexpr size_t BUFFER = 1u << 20;
            buffer.resize(BUFFER);
            const size_t m = std::min(n, BUFFER);
            done = read_full(in, at, buffer.data(), m);
            if (done > 0 && !write_all(out, buffer.data(), size_t(done), at)) return false;
        }
        if (done < 0) return false;
        if (done == 0) {
            errno = EIO;   // the file ended before its size: it changed, and the check tells
            return false;
        }
        at += uint64_t(done);
        if (poll) poll();
    }
    return true;
}

// Copies the data of `in` (its first `size` bytes) into `out`, its holes left as holes.
bool copy_data(int in, int out, uint64_t size, const std::function<void()>& poll)
{
    for (uint64_t at = 0; at < size;) {
        off_t data = ::lseek(in, off_t(at), SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;   // only a hole from here
        if (data < 0) data = off_t(at);          // no map of holes: all of it is data
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || uint64_t(hole) > size) hole = off_t(size);
        if (uint64_t(data) >= size) break;
        if (!copy_range(in, out, uint64_t(data), uint64_t(hole), poll)) return false;
        at = uint64_t(hole);
    }
    return true;
}

// Clones the first `length` bytes of `in` into `out` (0: all of it), sharing their blocks;
// false where the file system shares none.
bool clone_first_block(int in, int out, uint64_t length)
{
#if defined(__EMSCRIPTEN__)
    (void)in, (void)out, (void)length;
    return false;
#else
    file_clone_range range{};
    range.src_fd = in;
    range.src_length = length;
    return ::ioctl(out, FICLONERANGE, &range) == 0;
#endif
}

// Makes `out` a clone of all of `in`; false where it cannot be.
bool clone_whole(int in, int out)
{
#if defined(__EMSCRIPTEN__)
    (void)in, (void)out;
    return false;
#else
    return ::ioctl(out, FICLONE, in) == 0;
#endif
}

// Links the unnamed file `fd` into the directory of `path` under a new name; "" when it
// cannot.
std::string link_unnamed(int fd, const std::string& path)
{
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = copy_name_of(path);
        static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        uint64_t r = (uint64_t(::getpid()) << 20) ^ uint64_t(::time(nullptr)) ^ (uint64_t(attempt) * 0x9E3779B97F4A7C15u);
        for (size_t i = name.size() - 6; i < name.size(); ++i, r /= 62) name[i] = LETTERS[r % 62];
        note_unfinished(name);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)
            return name;
        forget_unfinished();
        if (errno != EEXIST) return "";
    }
    return "";
}

}  // namespace

void remove_unfinished_copies()
{
    if (unfinished.named) ::unlink(unfinished.name);
}

std::string ImageFile::prepare_commit(const std::string& path, bool& replaced)
{
    replaced = false;
    const std::string again = "was replaced by another file while it was opened";
    if (lock_fd < 0) {
        lock_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (lock_fd < 0) return with_errno("cannot be opened for writing");
        struct stat locked{};
        if (::fstat(lock_fd, &locked) != 0) return with_errno("cannot be opened for writing");
        if (!same_inode(locked, opened)) {
            replaced = true;
            return again;
        }
        if (before_lock) before_lock();
        if (!lock_whole(lock_fd)) {
            if (errno != EAGAIN && errno != EACCES) return with_errno("cannot be locked");
            return "is being written by another run of velminst, or is in use by another program that locked it "
                   "(one run writes an image at a time; with :ro it is read as it is)";
        }
        // Locked: a run that held it before may have renamed its new copy in since it was opened.
        struct stat named{};
        if (::stat(path.c_str(), &named) != 0 || !same_inode(named, opened)) {
            replaced = true;
            return again;
        }
    }
    const auto refused = [](const std::string& why) { return "cannot be written: " + why + " (with :ro it is read as it is)"; };
    if (opened.st_nlink > 1)
        return refused("it has " + std::to_string(opened.st_nlink) +
                       " names (hard links), and its changed copy would take the place of this one only");
    std::string name;
    const int out = make_copy_file(path, name, unnamed_copies);
    if (out < 0) return refused(with_errno("no new file can be made beside it in " + directory_of(path)));
    std::string why = give_owner_and_mode(out, opened);
    // A clone of the first block tells whether the file system shares blocks.
    clones = why.empty() && opened.st_size > 0 &&
             clone_first_block(fd, out, uint64_t(opened.st_size) <= uint64_t(opened.st_blksize) ? 0 : uint64_t(opened.st_blksize));
    if (why.empty() && ::ftruncate(out, 0) != 0) why = with_errno("its new copy cannot be emptied");
    if (why.empty() && name.empty() && !lock_whole(out)) why = with_errno("its new copy cannot be locked");
    if (!why.empty() || !name.empty()) {
        // A named copy is made again when the commit comes.
        drop_copy_file(out, name);
        if (!why.empty()) return refused(why);
    } else {
        copy_fd = out;
    }
    prepared = true;
    const std::optional<DriveCommitRoom> room = commit_room();
    if (room && room->needed_bytes > room->free_bytes)
        return refused("its new copy needs " + std::to_string(room->needed_bytes) + " bytes (the data of the image) and " +
                       directory_of(path) + " has " + std::to_string(room->free_bytes) + " free");
    return "";
}

std::optional<DriveCommitRoom> ImageFile::commit_room() const
{
    if (!prepared) return std::nullopt;
    const std::optional<uint64_t> free = free_room(spill.dir);
    if (!free) return std::nullopt;
    // A clone shares the file's blocks until they are written; a plain copy takes the file's
    // data, and a block written takes new room only where the file has a hole.
    const uint64_t changed = uint64_t(blocks.size()) * BLOCK_BYTES;
    if (clones) return DriveCommitRoom{changed, *free, std::nullopt};
    const uint64_t data = uint64_t(opened.st_blocks) * 512;
    const uint64_t holes = size_bytes > data ? size_bytes - data : 0;
    return DriveCommitRoom{data + std::min(changed, holes), *free, holes - std::min(changed, holes)};
}

std::string ImageFile::fill_copy(int out, const std::function<void()>& poll)
{
    if (clones && clone_whole(fd, out)) return "";
    if (!copy_data(fd, out, size_bytes, poll)) return with_errno("cannot write its new copy");
    return "";
}

// A clone's shared blocks written get new room one block at a time, not in the steps ahead
// a file system takes by default (XFS's copy-on-write extent size); the file's own setting
// comes back after. Where there is no such setting, nothing changes.
class OneBlockAtATime {
public:
#if defined(__EMSCRIPTEN__)
    OneBlockAtATime(int, uint32_t) {}   // no file of the page shares blocks
#else
    OneBlockAtATime(int file, uint32_t block_bytes) : fd(file)
    {
        if (::ioctl(fd, FS_IOC_FSGETXATTR, &before) != 0) return;
        fsxattr one = before;
        one.fsx_xflags |= FS_XFLAG_COWEXTSIZE;
        one.fsx_cowextsize = block_bytes;
        set = ::ioctl(fd, FS_IOC_FSSETXATTR, &one) == 0;
    }
    ~OneBlockAtATime()
    {
        if (set) (void)::ioctl(fd, FS_IOC_FSSETXATTR, &before);
    }
#endif
    OneBlockAtATime(const OneBlockAtATime&) = delete;
    OneBlockAtATime& operator=(const OneBlockAtATime&) = delete;

#if !defined(__EMSCRIPTEN__)
private:
    int fd;
    fsxattr before{};
    bool set = false;
#endif
};

std::string ImageFile::write_changes(int out)
{
    std::vector<uint8_t> spilled, was(BLOCK_BYTES);
    for (const auto& [number, block] : blocks) {
        const uint8_t* bytes = block.bytes.data();
        const size_t length = size_t(block_length(number));
        if (block.slot != IN_MEMORY) {
            spilled.resize(length);
            if (!spill.read(block.slot * BLOCK_BYTES, spilled.data(), length))
                return with_errno("its changes cannot be read back from its temporary file");
            bytes = spilled.data();
        }
        // A block written back as it was is left shared with the image (a clone takes no room
        // for it).
        if (read_full(fd, number * BLOCK_BYTES, was.data(), length) == int64_t(length) &&
            std::memcmp(was.data(), bytes, length) == 0)
            continue;
        if (!write_all(out, bytes, length, number * BLOCK_BYTES)) return with_errno("cannot write its new copy");
    }
    return "";
}

std::string ImageFile::commit(const std::string& path, const std::function<void()>& poll)
{
    if (blocks.empty()) return "";
    std::string name;
    int out = copy_fd;
    copy_fd = -1;
    const bool made_now = out < 0;
    if (made_now && (out = make_copy_file(path, name, unnamed_copies)) < 0) return with_errno("cannot make its new copy beside it");
    const auto given_up = [&](std::string why) {
        drop_copy_file(out, name);
        return why;
    };
    if (made_now) {
        if (std::string why = give_owner_and_mode(out, opened); !why.empty()) return given_up(why);
        if (!lock_whole(out)) return given_up(with_errno("its new copy cannot be locked"));
    }
    if (std::string why = fill_copy(out, poll); !why.empty()) return given_up(why);
    if (::ftruncate(out, off_t(size_bytes)) != 0) return given_up(with_errno("cannot write its new copy"));
    {
        const OneBlockAtATime blockwise(out, uint32_t(opened.st_blksize));
        if (std::string why = write_changes(out); !why.empty()) return given_up(why);
    }
    if (::fsync(out) != 0) return given_up(with_errno("cannot sync its new copy"));
    if (copy_made) copy_made();
    {
        // From here to the rename no ending comes between; one noted before ends the run
        // at the poll, the copy gone.
        const EndingsHeld held;
        if (poll) poll();
        struct stat now{}, named{};
        if (::stat(path.c_str(), &named) != 0) return given_up(with_errno("cannot be found again"));
        if (!same_inode(named, opened)) return given_up("was replaced by another file during the run");
        if (::fstat(fd, &now) != 0) return given_up(with_errno("cannot be read"));
        if (!same_file_as_opened(now, opened)) return given_up("was changed by another program during the run");
        if (name.empty() && (name = link_unnamed(out, path)).empty())
            return given_up(with_errno("cannot give its new copy a name beside it"));
        if (::rename(name.c_str(), path.c_str()) != 0)
            return given_up(with_errno("cannot put its new copy in its place"));
        forget_unfinished();
    }
    const int d = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    // The drive reads the new file from now on; it holds the lock.
    struct stat renamed{};
    if (::fstat(out, &renamed) == 0) opened = renamed;
    ::close(fd);
    if (lock_fd >= 0) ::close(lock_fd);
    fd = out;
    lock_fd = -1;
    blocks.clear();
    memory_used = 0;
    slots = 0;
    spill.drop();
    return "";
}

// The image takes over `fd`. Node 0 is the root directory, where find starts and which the empty
// location names.
ImageDrive::ImageDrive(int fd, DriveLimits drive_limits) : image(fd, drive_limits.image_memory_bytes), limits(drive_limits)
{
    ImageNode root_node;
    root_node.directory = true;
    root_node.attributes = DOS_ATTR_DIRECTORY;
    tree.push_back(std::move(root_node));
}

// Nodes refer to each other by index, which stays valid as the tree grows. `parent` must be an
// existing node. A full tree, the root counted, is left unchanged. The parent's listing is not
// updated; that is left to make_listings or add_listed.
std::optional<uint32_t> ImageDrive::add(uint32_t parent, ImageNode node)
{
    if (tree.size() >= IMAGE_MAX_ENTRIES) return std::nullopt;
    const auto index = uint32_t(tree.size());
    tree[parent].children[node.name] = index;
    tree.push_back(std::move(node));
    return index;
}

std::optional<uint32_t> ImageDrive::find(const std::string& location) const
{
    uint32_t at = 0;
    size_t i = 0;
    while (i < location.size()) {
        // With no further slash, find gives npos and the minimum gives the end of the string.
        // Empty parts are skipped, so "A//B" leads to the same node as "A/B".
        const size_t end = std::min(location.find('/', i), location.size());
        const std::string name = location.substr(i, end - i);
        i = end + 1;
        if (name.empty()) continue;
        const ImageNode& node = tree[at];
        const auto it = node.children.find(name);
        if (!node.directory || it == node.children.end()) return std::nullopt;
        at = it->second;
    }
    return at;
}

// For changes after make_listings has run, as the parent's listing must exist to be copied. The
// copy is changed and put in place of the old one, so a listing already handed out by list stays
// as it was.
std::optional<uint32_t> ImageDrive::add_listed(uint32_t parent, ImageNode node)
{
    const std::string name = node.name;
    const std::optional<uint32_t> index = add(parent, std::move(node));
    if (!index) return index;
    if (tree[*index].directory) tree[*index].listing = DriveListing::none();
    auto listing = std::make_shared<DriveListing>(*tree[parent].listing);
    listing->add(name);
    tree[parent].listing = std::move(listing);
    return index;
}

void ImageDrive::remove_listed(uint32_t parent, const std::string& name)
{
    // Only the link from the parent goes. The node stays in the tree, so other indices do not
    // shift, but its place still counts towards IMAGE_MAX_ENTRIES.
    tree[parent].children.erase(name);
    auto listing = std::make_shared<DriveListing>(*tree[parent].listing);
    listing->remove(name);
    tree[parent].listing = std::move(listing);
}

std::string ImageDrive::child(const std::string& dir, const std::string& name) const
{
    return dir.empty() ? name : dir + "/" + name;
}

// Run once the tree is filled and before list is called. Empty directories get a listing too,
// which list and add_listed depend on.
void ImageDrive::make_listings()
{
    for (ImageNode& node : tree) {
        if (!node.directory) continue;
        std::vector<std::string> names;
        names.reserve(node.children.size());
        for (const auto& [name, index] : node.children) names.push_back(name);
        node.listing = std::make_shared<const DriveListing>(std::move(names));
    }
}

// The tree is read when the drive is made and never changes: nothing to check it against.
std::shared_ptr<const DriveListing> ImageDrive::list(const std::string& dir, const DriveStat&) const
{
    const std::optional<uint32_t> at = find(dir);
    if (!at || !tree[*at].directory) return DriveListing::none();
    assert(tree[*at].listing && "listed before the tree was read");
    return tree[*at].listing;
}

DriveStat ImageDrive::stat(const std::string& location) const
{
    DriveStat s;
    const std::optional<uint32_t> at = find(location);
    // An unknown location gives the default DriveStat, with `exists` not set.
    if (!at) return s;
    const ImageNode& node = tree[*at];
    s.exists = true;
    s.directory = node.directory;
    s.regular = !node.directory;
    s.size_bytes = node.directory ? 0 : listed_size(node.size_bytes);
    s.attributes = node.attributes;
    // On a drive that refuses writes, files show as read-only whatever their entry says;
    // directories keep their own attributes.
    if (s.regular && write_access() != DosError::NONE) s.attributes |= DOS_ATTR_READ_ONLY;
    return s;
}

DriveResult<std::shared_ptr<DriveFile>> ImageDrive::open(const std::string& location) const
{
    const std::optional<uint32_t> at = find(location);
    if (!at) return {DosError::FILE_NOT_FOUND};
    const ImageNode& node = tree[*at];
    if (node.directory) return {DosError::ACCESS_DENIED};
    // The size is checked before loading, so a file over the bound is not read into memory at all.
    ImageData data = node.size_bytes <= limits.max_file_bytes ? load(node) : ImageData::failure(over_the_bound(node.size_bytes, limits.max_file_bytes));
    // Data of another length than the entry gives is refused whole, so in a LoadedFile with data
    // the listed size and the loaded bytes agree.
    if (data.bytes && data.bytes->size() != node.size_bytes)
        data = ImageData::failure("holds " + std::to_string(data.bytes->size()) + " bytes, not the " +
                                  std::to_string(node.size_bytes) + " its entry gives");
    if (!data.bytes && data.reason.empty()) data.reason = "its data cannot be read";
    // Opening succeeds even when loading failed; the reason travels in `data` and comes out at the
    // first read.
    return {DosError::NONE, std::make_shared<LoadedFile>(listed_size(node.size_bytes), std::move(data))};
}
