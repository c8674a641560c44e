// The host directory drive: a host directory is the root, locations are host paths, and
// its files are host files, each open on a descriptor of its own, created, written and
// deleted through the host's own calls.
#include "dos/drives/drive.h"

#include "host/out_of_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Listings of host directories are kept, since a DOS name missing in its exact spelling is
// looked for in its directory's listing, and an installation makes many new files in one
// directory. Each name is kept with its DOS name, worked out when the listing is read or
// the name is added, so a lookup compares prepared forms. The rule that keeps a listing
// true:
// - Every create, delete or rename in a directory sets its modification and change times.
//   A kept listing is used only while its directory's identity and both times
//   (st_dev, st_ino, st_mtim, st_ctim, by a stat of its path: the one the DOS call's lookup
//   took of the directory just before) are what they were when the listing was read, or
//   when this process last changed the directory itself. Anything else (another directory
//   at that path, a change by another process) reads the listing again.
// - A file system's times can be coarse: a change in the same tick as the times kept writes
//   the same times again and would go unseen. So a listing is used beyond TIME_GRANULE after
//   it was read from the host only if the directory's times were already TIME_GRANULE older
//   than that reading, and no change of the process's own has come since; otherwise it is
//   read again.
// - The drive's own creates, mkdirs and deletes (noted_change) are applied to the kept
//   listing, and the times seen right after the change are kept with it; the listing was
//   checked at the start of the same DOS call. A change by another process between that
//   check and that stat goes unseen at most until TIME_GRANULE after the listing was read,
//   much as a lookup that lists the directory every time misses a change between its
//   listing and its create.
// The exact spelling of a name is always looked up on the host itself, never in a listing.
constexpr std::time_t TIME_GRANULE_SECONDS = 2;   // the coarsest tick Linux file systems keep (FAT)

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_entry(const DriveStamp& a, const DriveStamp& b) { return a.device == b.device && a.inode == b.inode; }

DriveStamp stamp_of(const struct stat& st)
{
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), st.st_mtim, st.st_ctim};
}

// Whether time `a` is at least `seconds` before time `b`.
bool older_by(const timespec& a, const timespec& b, std::time_t seconds)
{
    return a.tv_sec + seconds < b.tv_sec || (a.tv_sec + seconds == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

struct KeptListing {
    DriveStamp stamp;        // the directory's identity and times
    timespec read{};         // the moment the listing was read (real time, as file times are)
    bool settled = false;    // the times were TIME_GRANULE older than that, and stayed so
    std::shared_ptr<DriveListing> listing;   // set whenever it is kept

    void read_at(const timespec& now)
    {
        read = now;
        settled = older_by(stamp.modified, now, TIME_GRANULE_SECONDS) &&
                  older_by(stamp.changed, now, TIME_GRANULE_SECONDS);
    }
    bool current(const DriveStamp& seen, const timespec& now) const
    {
        if (!same_entry(seen, stamp) || !same_time(seen.modified, stamp.modified) ||
            !same_time(seen.changed, stamp.changed))
            return false;
        return settled || !older_by(read, now, TIME_GRANULE_SECONDS);
    }
};

timespec real_now()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

DosError error_from_errno(int e)
{
    switch (e) {
    case ENOENT: return DosError::FILE_NOT_FOUND;
    case ENOTDIR: return DosError::PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return DosError::TOO_MANY_OPEN_FILES;
    case ENOMEM: memory_ran_out();
    default: return DosError::ACCESS_DENIED;
    }
}

// Host files are opened non-blocking (open_plain). A file system that heeds that for
// a regular file has it taken off, and is waited on as a blocking descriptor would be.
bool clear_nonblocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// A host file open at positions: reads and writes retry interrupted and partial transfers,
// and stop early at the end of the file (a read: where the host finds it now, so a file
// that grows while it is read is read on) or at a full disk (a write: a short count, as
// DOS gives). Any other host error is an error, also after part of the bytes have moved.
class HostFile : public DriveFile {
public:
    HostFile(int descriptor, bool for_writing) : fd(descriptor), writable(for_writing) {}
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;
    ~HostFile() override { ::close(fd); }

    uint32_t size_bytes() const override
    {
        struct stat st{};
        if (::fstat(fd, &st) != 0) return 0;
        return uint32_t(std::min<uint64_t>(uint64_t(st.st_size), 0xFFFFFFFFu));
    }

    DriveResult<uint32_t> read_at(uint32_t offset, uint8_t* out, uint32_t count) override
    {
        const Moved m = move_at(offset, out, count, false);
        if (m.error) return {DosError::READ_FAULT, m.done, std::strerror(m.error)};
        return {DosError::NONE, m.done};
    }

    DriveResult<uint32_t> write_at(uint32_t offset, const uint8_t* in, uint32_t count, DriveTime when) override
    {
        if (!writable) return DriveFile::write_at(offset, in, count, when);
        const Moved m = move_at(offset, const_cast<uint8_t*>(in), count, true);
        if (m.error == ENOSPC || m.error == EDQUOT) return {DosError::NONE, m.done, std::strerror(m.error)};
        if (m.error) return {DosError::WRITE_FAULT, m.done, std::strerror(m.error)};
        return {DosError::NONE, m.done};   // fewer: the disk took no more, and gave no reason
    }

    bool worth_reading_ahead() const override { return true; }

private:
    struct Moved {
        uint32_t done = 0;
        int error = 0;   // the errno that stopped the transfer; 0: none
    };
    // Reads into or writes from `buf` at `offset`, until `count` bytes have moved, the end of
    // the file is met or a write moves nothing, or the host fails.
    Moved move_at(uint32_t offset, uint8_t* buf, uint32_t count, bool write) const
    {
        Moved m;
        while (m.done < count) {
            const off_t at = off_t(offset) + off_t(m.done);
            const size_t want = count - m.done;
            const ssize_t n = write ? ::pwrite(fd, buf + m.done, want, at) : ::pread(fd, buf + m.done, want, at);
            if (n < 0) {
                const int e = errno;
                if (e == EINTR || ((e == EAGAIN || e == EWOULDBLOCK) && clear_nonblocking(fd))) continue;
                m.error = e;
                break;
            }
            if (n == 0) break;
            m.done += uint32_t(n);
        }
        return m;
    }

    int fd;
    bool writable;
};

using OpenedFile = DriveResult<std::shared_ptr<DriveFile>>;

// A host file just opened: its descriptor, else the host's errno.
struct PlainFile {
    int fd = -1;
    int error = 0;
    mode_t mode = 0;   // of a file opened, not made
};

// Opens a host file that must stay a plain file: O_NONBLOCK keeps a FIFO from stalling
// the open, and the descriptor's own type is checked afterwards. A create with O_EXCL
// needs neither: it makes a new regular file or fails on anything already there, a link
// or a FIFO included. The flag stays on the descriptor: reads and writes of a regular
// file do not heed it, and a file system that does is waited on after all (HostFile).
PlainFile open_plain(const std::string& path, int flags, mode_t mode = 0)
{
    const bool made_new = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | (made_new ? 0 : O_NONBLOCK), mode);
    if (fd < 0) return {-1, errno};
    if (made_new) return {fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
        ::close(fd);
        return {-1, e};
    }
    return {fd, 0, st.st_mode};
}

OpenedFile opened(const PlainFile& f, bool writing)
{
    if (f.fd < 0) return {error_from_errno(f.error), nullptr, std::strerror(f.error)};
    return {DosError::NONE, std::make_shared<HostFile>(f.fd, writing)};
}

OpenedFile read_only_drive() { return {DosError::ACCESS_DENIED, nullptr, std::strerror(EROFS)}; }

// Makes a missing drive root and the missing directories above it, outermost first.
// On failure nothing made stays, and the host's errno comes back; 0 when made.
int make_root(const std::string& root, std::vector<std::string>& made)
{
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = root; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            const int e = errno;
            for (auto m = made.rbegin(); m != made.rend(); ++m) ::rmdir(m->c_str());
            made.clear();
            return e;
        }
        made.push_back(it->string());
    }
    return 0;
}

void unmake(const std::vector<std::string>& made)
{
    for (auto m = made.rbegin(); m != made.rend(); ++m) ::rmdir(m->c_str());
}

class HostDrive : public Drive {
public:
    HostDrive(std::string root_dir, bool read_only) : root_path(std::move(root_dir)), refuse_writes(read_only) {}

    std::string root() const override { return root_path; }

    bool root_missing() const override
    {
        std::error_code ec;
        return !fs::exists(fs::symlink_status(root_path, ec));
    }

    std::string child(const std::string& dir, const std::string& name) const override
    {
        // `name` is one component, never absolute: the directory, a separator, the name.
        if (dir.empty()) return name;
        std::string out;
        out.reserve(dir.size() + 1 + name.size());
        out += dir;
        if (dir.back() != '/') out += '/';
        out += name;
        return out;
    }

    std::shared_ptr<const DriveListing> list(const std::string& dir, const DriveStat& dir_stat) const override
    {
        const timespec now = real_now();
        if (!dir_stat.directory) {
            listings.erase(dir);
            return DriveListing::none();
        }
        if (const auto kept = listings.find(dir); kept != listings.end() && kept->second.current(dir_stat.stamp, now))
            return kept->second.listing;
        // Plain directory entries: no path object for each name. The times kept are those
        // of the directory opened, taken before its entries are read.
        KeptListing fresh;
        struct stat st{};
        const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
        if (!d && errno == ENOMEM) memory_ran_out();
        if (!d || ::fstat(dirfd(d.get()), &st) != 0) {
            listings.erase(dir);
            return DriveListing::none();
        }
        fresh.stamp = stamp_of(st);
        fresh.read_at(now);
        std::vector<std::string> names;
        while (const dirent* e = readdir(d.get())) {
            const std::string_view name(e->d_name);
            if (name != "." && name != "..") names.emplace_back(name);
        }
        fresh.listing = std::make_shared<DriveListing>(std::move(names));
        return (listings[dir] = std::move(fresh)).listing;
    }

    DriveStat stat(const std::string& location) const override
    {
        DriveStat s;
        struct stat st{};
        if (::stat(location.c_str(), &st) != 0) {
            s.error = errno;
            return s;
        }
        s.exists = true;
        s.stamp = stamp_of(st);
        s.directory = S_ISDIR(st.st_mode);
        s.regular = S_ISREG(st.st_mode);
        if (s.regular) s.size_bytes = uint32_t(std::min<uint64_t>(uint64_t(st.st_size), 0xFFFFFFFFu));
        if (s.directory) s.attributes |= DOS_ATTR_DIRECTORY;
        if (!(st.st_mode & S_IWUSR)) s.attributes |= DOS_ATTR_READ_ONLY;
        return s;
    }

    std::string host_path(const std::string& location) const override { return location; }
    DosError write_access() const override { return refuse_writes ? DosError::ACCESS_DENIED : DosError::NONE; }

    // One sync of the file system the root is on: every file and directory entry written
    // through the drive, at the cost of one flush (cheaper than a sync of each file).
    std::string make_durable() override
    {
#if defined(__EMSCRIPTEN__)
        // The page's file system lives in memory: there is nothing to flush.
        return "";
#else
        const int fd = ::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::strerror(errno);
        const int e = ::syncfs(fd) == 0 ? 0 : errno;
        ::close(fd);
        return e == 0 ? "" : std::strerror(e);
#endif
    }

    OpenedFile open(const std::string& location) const override { return opened(open_plain(location, O_RDONLY), false); }

    OpenedFile open_writable(const std::string& location) override
    {
        if (refuse_writes) return read_only_drive();
        return opened(open_plain(location, O_RDWR), true);
    }

    OpenedFile open_write_only(const std::string& location) override
    {
        if (refuse_writes) return read_only_drive();
        return opened(open_plain(location, O_WRONLY), true);
    }

    // Empties the file the DOS services found (through a link, its target); one that has
    // gone since is not made again.
    OpenedFile create(const std::string& location, uint8_t attributes, DriveTime) override
    {
        if (refuse_writes) return read_only_drive();
        const PlainFile f = open_plain(location, O_RDWR | O_TRUNC);
        if (f.fd >= 0 && (attributes & DOS_ATTR_READ_ONLY)) ::fchmod(f.fd, f.mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH));
        return opened(f, true);
    }

    // Makes a new file, never over an entry that has come since the DOS services looked
    // (O_EXCL: a link or a FIFO of that name included); a missing root is made first.
    OpenedFile create_new(const std::string& location, uint8_t attributes, DriveTime) override
    {
        if (refuse_writes) return read_only_drive();
        const mode_t mode = (attributes & DOS_ATTR_READ_ONLY) ? 0444 : 0666;
        std::vector<std::string> made;
        PlainFile f = open_plain(location, O_RDWR | O_CREAT | O_EXCL, mode);
        if (f.error == ENOENT && root_missing()) {
            if (const int e = make_root(root_path, made)) return {DosError::ACCESS_DENIED, nullptr, std::strerror(e)};
            f = open_plain(location, O_RDWR | O_CREAT | O_EXCL, mode);
        }
        OpenedFile file = opened(f, true);
        if (!file.ok()) {
            unmake(made);
            if (file.error == DosError::FILE_NOT_FOUND) file.error = DosError::PATH_NOT_FOUND;
            return file;
        }
        noted_change(location, true);
        return file;
    }

    DosError make_directory(const std::string& location, DriveTime, std::string& why) override
    {
        if (refuse_writes) return refused(why);
        std::vector<std::string> made;
        int e = ::mkdir(location.c_str(), 0777) == 0 ? 0 : errno;
        if (e == ENOENT && root_missing()) {
            if (const int root_error = make_root(root_path, made)) {
                why = std::strerror(root_error);
                return DosError::ACCESS_DENIED;
            }
            e = ::mkdir(location.c_str(), 0777) == 0 ? 0 : errno;
        }
        if (e) {
            unmake(made);
            why = std::strerror(e);
            return e == ENOENT || e == ENOTDIR ? DosError::PATH_NOT_FOUND : DosError::ACCESS_DENIED;
        }
        noted_change(location, true);
        return DosError::NONE;
    }

    DosError remove(const std::string& location, std::string& why) override
    {
        if (refuse_writes) return refused(why);
        struct stat st{};
        if (::lstat(location.c_str(), &st) != 0) {
            why = std::strerror(errno);
            return DosError::FILE_NOT_FOUND;
        }
        if (::unlink(location.c_str()) != 0) {
            why = std::strerror(errno);
            return DosError::ACCESS_DENIED;
        }
        noted_change(location, false);
        return DosError::NONE;
    }

    // The file system of the root, or of the nearest directory above it while it is missing:
    // the blocks this process may still take (a superuser also those kept for it).
    std::optional<DriveSpace> free_space() const override
    {
        for (fs::path at = root_path; !at.empty(); at = at.parent_path()) {
            struct statvfs vfs{};
            if (::statvfs(at.c_str(), &vfs) == 0) {
                const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
                if (unit == 0 || unit > 0xFFFFFFFFu) return std::nullopt;
                const uint64_t blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
                return DriveSpace{blocks * unit, uint32_t(unit)};
            }
            if (errno != ENOENT || at == at.parent_path()) return std::nullopt;
        }
        return std::nullopt;
    }

private:
    static DosError refused(std::string& why)
    {
        why = std::strerror(EROFS);
        return DosError::ACCESS_DENIED;
    }

    // This drive made (present) or removed the entry at `location` just now: a kept
    // listing of its directory takes the change, and the times seen right after it.
    void noted_change(const std::string& location, bool present) const
    {
        const auto [dir, name] = split_location(location);
        const auto kept = listings.find(dir);
        if (kept == listings.end()) return;
        const DriveStat st = stat(dir);
        if (!st.exists || !same_entry(st.stamp, kept->second.stamp)) {
            listings.erase(kept);
            return;
        }
        // A listing handed out stays as it was: one still held elsewhere is copied first.
        std::shared_ptr<DriveListing>& listing = kept->second.listing;
        if (listing.use_count() > 1) listing = std::make_shared<DriveListing>(*listing);
        if (present) listing->add(name);
        else listing->remove(name);
        kept->second.stamp = st.stamp;
        kept->second.settled = false;
    }

    std::string root_path;
    bool refuse_writes;
    mutable std::map<std::string, KeptListing> listings;   // by directory location
};

}  // namespace

std::shared_ptr<Drive> make_host_drive(const std::string& root, bool read_only)
{
    return std::make_shared<HostDrive>(root, read_only);
}
