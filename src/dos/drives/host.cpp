// The host directory drive: a host directory is the root, locations are host paths, and
// the DOS services create, write and delete there through the host's own calls.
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
// - The process's own creates, mkdirs and deletes (entry_changed) are applied to the kept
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

// A host file open for reading at positions.
class HostReadFile : public DriveFile {
public:
    HostReadFile(int descriptor, uint32_t size_at_open) : fd(descriptor), size(size_at_open) {}
    HostReadFile(const HostReadFile&) = delete;
    HostReadFile& operator=(const HostReadFile&) = delete;
    ~HostReadFile() override { ::close(fd); }

    uint32_t size_bytes() const override { return size; }

    DriveResult<uint32_t> read_at(uint32_t offset, uint8_t* out, uint32_t count) override
    {
        uint32_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd, out + done, count - done, off_t(offset) + off_t(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {DosError::READ_FAULT, done, std::strerror(errno)};
            if (n == 0) break;
            done += uint32_t(n);
        }
        return {DosError::NONE, done};
    }

private:
    int fd;
    uint32_t size;
};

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

    void entry_changed(const std::string& location, bool present) const override
    {
        const size_t slash = location.rfind('/');
        if (slash == std::string::npos) return;
        const std::string dir = slash == 0 ? std::string("/") : location.substr(0, slash);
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
        const std::string name = location.substr(slash + 1);
        if (present) listing->add(name);
        else listing->remove(name);
        kept->second.stamp = st.stamp;
        kept->second.settled = false;
    }

    DriveStat stat(const std::string& location) const override
    {
        DriveStat s;
        struct stat st{};
        if (::stat(location.c_str(), &st) != 0) return s;
        s.exists = true;
        s.stamp = stamp_of(st);
        s.directory = S_ISDIR(st.st_mode);
        s.regular = S_ISREG(st.st_mode);
        if (s.regular) s.size_bytes = uint32_t(std::min<uint64_t>(uint64_t(st.st_size), 0xFFFFFFFFu));
        if (s.directory) s.attributes |= DOS_ATTR_DIRECTORY;
        if (!(st.st_mode & S_IWUSR)) s.attributes |= DOS_ATTR_READ_ONLY;
        return s;
    }

    bool host_files() const override { return true; }
    DosError write_access() const override { return refuse_writes ? DosError::ACCESS_DENIED : DosError::NONE; }

    // The DOS services open host files themselves (host_files()), for reading and writing;
    // this reads a regular file for what does not go through a DOS handle.
    DriveResult<std::shared_ptr<DriveFile>> open(const std::string& location) const override
    {
        const int fd = ::open(location.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return {errno == ENOENT ? DosError::FILE_NOT_FOUND : DosError::ACCESS_DENIED, nullptr, std::strerror(errno)};
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return {DosError::ACCESS_DENIED, nullptr, "is not a regular file"};
        }
        const uint32_t size = uint32_t(std::min<uint64_t>(uint64_t(st.st_size), 0xFFFFFFFFu));
        return {DosError::NONE, std::make_shared<HostReadFile>(fd, size)};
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
    std::string root_path;
    bool refuse_writes;
    mutable std::map<std::string, KeptListing> listings;   // by directory location
};

}  // namespace

std::shared_ptr<Drive> make_host_drive(const std::string& root, bool read_only)
{
    return std::make_shared<HostDrive>(root, read_only);
}
