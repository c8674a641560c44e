// Keeping what a create replaces. Before a create empties a non-empty file, its bytes are
// read through the drive it is on and written to a folder of the run outside every drive,
// by DOS path; the copy is synced, renamed into place and its folder synced before the
// create goes on, so that whatever ends the process afterwards, the bytes are either still
// in the file or in the copy. After the run the copies equal to what is now in their file
// go, and with them the folders left empty.
#include "dos/dos_kept.h"

#include "dos/dos_path.h"
#include "host/durable.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t COPY_CHUNK_BYTES = 1u << 16;

std::string host_error(int e) { return std::strerror(e); }

std::string run_folder(const KeepReplaced& place) { return (fs::path(place.root) / place.run).string(); }

// Makes `folder` and the folders missing above it, each synced into its parent; those made
// inside the run's folder (and that folder) are noted, to go again when left empty.
std::string make_folders(DosKept& kept, const fs::path& folder)
{
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return p.string() + ": " + host_error(ENOTDIR);
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    const std::string run = run_folder(*kept.place);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return it->string() + ": " + host_error(errno);
        if (const int e = sync_directory(it->parent_path().string())) return it->parent_path().string() + ": " + host_error(e);
        const std::string made = it->string();
        if (made == run || made.starts_with(run + "/")) kept.made_folders.push_back(made);
    }
    return "";
}

bool write_all(int fd, const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        bytes += n;
        count -= size_t(n);
    }
    return true;
}

// Copies all of `from` to `copy`, through a temporary name beside it (a DOS name never
// begins with a dot), synced before it takes the name and the folder synced after.
std::string write_copy(DriveFile& from, const fs::path& copy)
{
    const std::string folder = copy.parent_path().string();
    const std::string temporary = folder + "/." + copy.filename().string() + ".part";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return copy.string() + ": " + host_error(errno);
    std::vector<uint8_t> chunk(COPY_CHUNK_BYTES);
    std::string error;
    for (uint32_t at = 0;;) {
        const DriveResult<uint32_t> r = from.read_at(at, chunk.data(), COPY_CHUNK_BYTES);
        if (!r.ok()) {
            error = "it cannot be read: " + (r.reason.empty() ? std::string("read fault") : r.reason);
            break;
        }
        if (!write_all(fd, chunk.data(), r.value)) {
            error = copy.string() + ": " + host_error(errno);
            break;
        }
        at += r.value;
        if (r.value < COPY_CHUNK_BYTES) break;
    }
    if (error.empty() && ::fsync(fd) != 0) error = copy.string() + ": " + host_error(errno);
    if (::close(fd) != 0 && error.empty()) error = copy.string() + ": " + host_error(errno);
    if (error.empty() && ::rename(temporary.c_str(), copy.c_str()) != 0) error = copy.string() + ": " + host_error(errno);
    if (!error.empty()) {
        ::unlink(temporary.c_str());
        return error;
    }
    if (const int e = sync_directory(folder)) return folder + ": " + host_error(e);
    return "";
}

// Reads up to `count` bytes, fewer only at the end of the file; -1 on an error.
ssize_t read_full(int fd, uint8_t* out, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

// Whether the host file `copy` holds exactly the bytes of `file`.
bool same_bytes(const std::string& copy, DriveFile& file)
{
    const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::vector<uint8_t> ours(COPY_CHUNK_BYTES), theirs(COPY_CHUNK_BYTES);
    bool same = false;
    for (uint32_t at = 0;; at += COPY_CHUNK_BYTES) {
        const DriveResult<uint32_t> r = file.read_at(at, theirs.data(), COPY_CHUNK_BYTES);
        const ssize_t n = read_full(fd, ours.data(), COPY_CHUNK_BYTES);
        if (!r.ok() || n != ssize_t(r.value) || std::memcmp(ours.data(), theirs.data(), r.value) != 0) break;
        if (r.value < COPY_CHUNK_BYTES) {
            same = true;
            break;
        }
    }
    ::close(fd);
    return same;
}

}  // namespace

std::string keep_replaced_file(DosState& dos, const DosPath& p, uint64_t size_bytes)
{
    DosKept& kept = dos.kept;
    if (!kept.place || size_bytes == 0) return "";
    if (kept.touched.contains({p.drive, p.host})) return "";
    const std::string keep_failed = "cannot keep a copy of the file it replaces: ";
    if (!kept.place->no_place.empty()) return keep_failed + kept.place->no_place;
    if (size_bytes >= 0xFFFFFFFFu) return keep_failed + "it is 4 GiB or larger";
    DriveResult<std::shared_ptr<DriveFile>> from = dos.drives[p.drive].kind->open(p.host);
    if (!from.ok()) return keep_failed + "it cannot be opened: " + from.reason;

    fs::path copy = fs::path(run_folder(*kept.place)) / std::string(1, char('A' + p.drive));
    for (const std::string& d : p.dirs) copy /= host_name_of(d);
    if (const std::string e = make_folders(kept, copy); !e.empty()) return keep_failed + e;
    copy /= host_name_of(p.name);
    if (const std::string e = write_copy(*from.value, copy); !e.empty()) return keep_failed + e;
    kept.copies.push_back({p.drive, p.host, dos_path_text(p), copy.string()});
    kept.touched.insert({p.drive, p.host});
    return "";
}

void note_run_file(DosState& dos, const DosPath& p)
{
    if (dos.kept.place) dos.kept.touched.insert({p.drive, p.host});
}

DosKeptCopies settle_kept_copies(DosState& dos)
{
    DosKept& kept = dos.kept;
    DosKeptCopies left;
    // A copy goes only once the bytes that equal it are durable in their file; a drive that
    // cannot be synced keeps its copies.
    std::array<int, DOS_DRIVES> durable{};   // 0 not tried, 1 synced, -1 failed
    for (const DosKeptCopy& c : kept.copies) {
        DriveResult<std::shared_ptr<DriveFile>> now = dos.drives[c.drive].kind->open(c.location);
        if (now.ok() && same_bytes(c.copy, *now.value)) {
            if (durable[c.drive] == 0) durable[c.drive] = dos.drives[c.drive].kind->make_durable().empty() ? 1 : -1;
            if (durable[c.drive] == 1) {
                ::unlink(c.copy.c_str());
                continue;
            }
        }
        ++left.count;
    }
    for (auto it = kept.made_folders.rbegin(); it != kept.made_folders.rend(); ++it) ::rmdir(it->c_str());
    if (left.count > 0) left.folder = run_folder(*kept.place);
    kept.copies.clear();
    kept.made_folders.clear();
    return left;
}
