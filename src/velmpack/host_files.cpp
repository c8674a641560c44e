// velmpack's host files: reads and writes over descriptors, and outputs renamed into place
// when complete or written in place when they are not regular files.
#include "velmpack/host_files.h"

#include "host/durable.h"
#include "host/unnamed_file.h"
#include "velmpack/temp_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Wraps raw descriptors as the byte source and sink that the coders use, and manages the life of
// input and output files around them. A run opens its input, checks that the output is not the
// same file, opens the output, moves the data, and then calls either output_commit or
// output_discard. Between open and commit, OutputFile records which of two routes was taken: a
// temporary file renamed over the final name, or a descriptor written directly. Failures come back
// as a reason text or a stored errno, and the caller does the reporting.
int64_t FdSource::read(uint8_t* dst, size_t count)
{
    size_t total = 0;
    while (total < count) {
        const ssize_t n = ::read(fd_, dst + total, count - total);
        if (n < 0) {
            // A signal that interrupts the call before any byte moved is no error, so the read is
            // tried again.
            if (errno == EINTR) continue;
            error_ = errno;
            return -1;
        }
        // Zero means end of input. Since the loop otherwise runs until `count` is reached, a
        // result shorter than `count` tells the caller that the input has ended, which list_file
        // relies on for its header.
        if (n == 0) break;
        total += size_t(n);
    }
    if (progress_) progress_advance(*progress_, total);
    return int64_t(total);
}

bool FdSink::write(const uint8_t* data, size_t count)
{
    size_t total = 0;
    while (total < count) {
        const ssize_t n = ::write(fd_, data + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return false;
        }
        // A pipe or socket may take only part of the block; the next turn continues after the
        // bytes already taken.
        total += size_t(n);
    }
    return true;
}

StandardStreamsState standard_streams;

bool open_input(const std::string& path, InputFile& file, std::string& reason)
{
    file = InputFile{};
    const bool is_stdin = path == "-";
    file.label = is_stdin ? "standard input" : path;
    if (is_stdin && standard_streams.closed.input) {
        reason = "is closed";
        return false;
    }
    file.fd = is_stdin ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (fstat(file.fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            close_input(file);
            reason = std::strerror(EISDIR);
            return false;
        }
        file.identified = true;
        file.device = st.st_dev;
        file.inode = st.st_ino;
        if (S_ISREG(st.st_mode)) {
            // Standard input may have been read from already.
            const off_t at = lseek(file.fd, 0, SEEK_CUR);
            file.size_bytes = uint64_t(st.st_size) - uint64_t(std::clamp<off_t>(at, 0, st.st_size));
            file.sized = true;
        }
    }
    return true;
}

bool is_same_file(const InputFile& in, const std::string& path)
{
    struct stat st{};
    const int rc = path == "-" ? fstat(STDOUT_FILENO, &st) : stat(path.c_str(), &st);
    return rc == 0 && in.identified && st.st_dev == in.device && st.st_ino == in.inode && !S_ISCHR(st.st_mode);
}

int spool_create(std::string& dir, std::string& reason)
{
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. `dir` is filled in before the attempt, so a failure message
    // can name it too.
    dir = tmpdir != nullptr && *tmpdir != 0 ? tmpdir : "/tmp";
    const int fd = unnamed_file_in(dir);
    if (fd < 0) reason = std::strerror(errno);
    return fd;
}

void close_input(InputFile& file)
{
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
}

namespace {

constexpr int LINK_HOPS_MAX = 40;   // as the kernel's own limit

// `path` after its symbolic links, also when the last link's target is missing: the name a
// file written through the link takes.
bool follow_links(const std::string& path, std::string& target, std::string& reason)
{
    std::string p = path;
    for (int hops = 0; hops <= LINK_HOPS_MAX; ++hops) {
        struct stat st{};
        // A name that is missing or is no link ends the walk successfully; output_open then
        // examines it with stat.
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = p;
            return true;
        }
        char link[4096];
        const ssize_t n = readlink(p.c_str(), link, sizeof link);
        // readlink cuts a long target without saying so, so a completely filled buffer is treated
        // as too long.
        if (n < 0 || size_t(n) >= sizeof link) {
            reason = std::strerror(n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        const std::string to(link, size_t(n));
        const size_t slash = p.rfind('/');
        // A relative target starts from the link's own directory: "a/link" pointing to "b/c"
        // becomes "a/b/c". An absolute target replaces the whole path.
        p = to[0] == '/' || slash == std::string::npos ? to : p.substr(0, slash + 1) + to;
    }
    reason = std::strerror(ELOOP);
    return false;
}

// The replaced file's mode, owner and group on the temporary (owner and group where the
// process may set them); a set-user or set-group bit is kept only with its identity.
bool keep_attributes(const OutputFile& out, std::string& reason)
{
    mode_t mode = 0;
    if (out.replaces) {
        // Ownership goes first because changing it can clear the set-user and set-group bits,
        // which the fchmod below then sets. If owner and group together are refused, the group
        // alone is tried.
        if (fchown(out.fd, out.old.st_uid, out.old.st_gid) != 0) {
            const int ignored = fchown(out.fd, uid_t(-1), out.old.st_gid);
            (void)ignored;
        }
        struct stat now{};
        const bool known = fstat(out.fd, &now) == 0;
        mode = out.old.st_mode & 07777;
        // The result is compared rather than the fchown status: a 04755 file whose owner could not
        // be kept comes out as 0755.
        if (!known || now.st_uid != out.old.st_uid) mode &= ~mode_t(S_ISUID);
        if (!known || now.st_gid != out.old.st_gid) mode &= ~mode_t(S_ISGID);
    } else {
        // The temporary was created with mode 0600; with a umask of 022 the new file gets 0644
        // instead.
        mode = new_file_mode();
    }
    if (fchmod(out.fd, mode) == 0) return true;
    reason = std::strerror(errno);
    return false;
}

// A socket's name is not opened but connected to (a stream socket, as a file would be read).
int connect_socket(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // close may change errno, and the caller needs the reason connect gave.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

}  // namespace

std::string output_label(const OutputFile& out) { return out.is_stdout ? "standard output" : out.path; }

bool output_open(const std::string& path, OutputFile& out, std::string& reason)
{
    out = OutputFile{};
    out.path = path;
    if (path == "-" && standard_streams.closed.output) {
        reason = "is closed";
        return false;
    }
    if (path == "-") {
        out.is_stdout = out.in_place = true;
        out.fd = STDOUT_FILENO;
        return true;
    }
    if (!follow_links(path, out.final_path, reason)) return false;
    struct stat st{};
    if (stat(out.final_path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            reason = std::strerror(EISDIR);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            // A device, FIFO or socket cannot be replaced: written in place (a FIFO waits
            // here for its reader).
            out.fd = S_ISSOCK(st.st_mode) ? connect_socket(out.final_path)
                                          : ::open(out.final_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (out.fd < 0) {
                reason = std::strerror(errno);
                return false;
            }
            out.in_place = true;
            return true;
        }
        out.replaces = true;
        out.old = st;
    } else if (errno != ENOENT) {
        reason = std::strerror(errno);
        return false;
    }
    const size_t slash = out.final_path.rfind('/');
    out.dir = slash == std::string::npos ? "" : out.final_path.substr(0, slash + 1);
    const std::string& dir = out.dir;
    out.fd = temp_create(dir, out.final_path.substr(dir.size()), out.temp_path, reason);
    if (out.fd < 0) {
        const std::string shown = dir.empty() ? "." : dir.size() == 1 ? dir : dir.substr(0, dir.size() - 1);
        reason = "no temporary file can be made in " + shown + ": " + reason;
        return false;
    }
    return true;
}

bool output_commit(OutputFile& out, std::string& reason)
{
    if (out.is_stdout) return true;
    if (out.in_place) {
        const int rc = ::close(out.fd);
        out.fd = -1;
        if (rc == 0) return true;
        reason = std::string("write failed: ") + std::strerror(errno);
        return false;
    }
    // The bytes are synced before they take the name, so that a power cut leaves the old
    // file or the new one whole, and the directory after, so that the new one stays.
    bool ok = keep_attributes(out, reason);
    if (ok) {
        if (const int e = sync_file(out.fd)) {
            reason = std::string("write failed: ") + std::strerror(e);
            ok = false;
        }
    }
    if (::close(out.fd) != 0 && ok) {
        reason = std::string("write failed: ") + std::strerror(errno);
        ok = false;
    }
    out.fd = -1;
    if (ok && !temp_rename(out.temp_path, out.final_path)) {
        reason = std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        temp_remove(out.temp_path);
        return false;
    }
    if (const int e = sync_directory(out.dir)) {
        reason = std::string("in place, but its directory cannot be synced: ") + std::strerror(e);
        return false;
    }
    return true;
}

void output_discard(OutputFile& out)
{
    if (out.is_stdout) return;
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    // Output written in place has no temporary path, and what it has already received stays there.
    if (!out.temp_path.empty()) temp_remove(out.temp_path);
}
