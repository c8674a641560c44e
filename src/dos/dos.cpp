// DOS file, directory and memory services of the virtual PC over its drives (host
// directories, disk images, archives), and the runtime services built on them. Every file
// service call is counted in the fault plan, which can make a chosen call fail or transfer
// fewer bytes.
#include "dos/dos.h"

#include "dos/drives/drive.h"
#include "dos/drives/overlay.h"
#include "dos/dos_kept.h"
#include "dos/dos_path.h"
#include "dos/dos_state.h"
#include "host/out_of_memory.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

DosState& state() { return *pc().dos; }

bool failed(DosError e) { return e != DosError::NONE; }

// What the fault plan says about the call being made.
struct CallGate {
    DosError error = DosError::NONE;
    std::optional<uint16_t> short_count;
};

// Tells the front end, counts the call and applies a fault planned for it.
CallGate begin_call(DosCall kind)
{
    Machine& m = pc();
    if (m.hooks.dos_activity) m.hooks.dos_activity();
    DosFaultPlan& plan = m.dos->faults;
    const uint32_t nth_of_kind = ++plan.calls[size_t(kind)];
    const uint32_t nth_of_all = ++plan.total_calls;
    CallGate gate;
    for (const DosFault& f : plan.faults) {
        const bool hit = f.call == DosCall::ANY ? f.nth == nth_of_all : (f.call == kind && f.nth == nth_of_kind);
        if (!hit) continue;
        if (f.short_count && (kind == DosCall::READ || kind == DosCall::WRITE)) {
            gate.short_count = std::min(gate.short_count.value_or(0xFFFF), *f.short_count);
        } else if (failed(f.error)) {
            gate.error = f.error;
            return gate;
        }
    }
    return gate;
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

std::string host_error(int e) { return std::strerror(e); }

// Where a location of a drive lies on the host: the host path itself, or the stored path
// in the image or archive file.
std::string host_place(const DosState& dos, uint8_t drive, const std::string& location)
{
    const DosDrive& d = dos.drives[drive];
    if (!d.kind || overlay_base(*d.kind).host_files()) return location;
    return location.empty() ? d.root : location + " in " + d.root;
}

// Notes a failed call in the host's terms (DosFailure) and gives its error back.
DosError note_failure(DosState& dos, DosCall call, DosError e, std::string dos_path, std::string place,
                      std::string reason)
{
    dos.failure = DosFailure{call, e, std::move(dos_path), std::move(place), std::move(reason)};
    return e;
}

DosError path_failure(DosState& dos, DosCall call, DosError e, const DosPath& p, std::string reason)
{
    return note_failure(dos, call, e, dos_path_text(p), host_place(dos, p.drive, p.host), std::move(reason));
}

DosError handle_failure(DosState& dos, DosCall call, DosError e, const DosHandle& h, std::string reason)
{
    return note_failure(dos, call, e, h.dos_path, host_place(dos, h.drive, h.location), std::move(reason));
}

// A path that does not resolve is named as it was given.
DosError resolve_failure(DosState& dos, DosCall call, const char* path, DosError e)
{
    return note_failure(dos, call, e, path ? path : "", "",
                        e == DosError::INVALID_DRIVE ? "no drive of that letter is mapped" : "DOS cannot use this path");
}

std::string no_handle_reason() { return "all " + std::to_string(DOS_MAX_HANDLES) + " DOS handles are in use"; }

DosHandle* handle_of(uint16_t handle)
{
    if (handle >= DOS_MAX_HANDLES) return nullptr;
    DosHandle& h = state().handles[handle];
    return h.open ? &h : nullptr;
}

// DOS hands out the lowest free handle.
std::optional<uint16_t> free_handle(const DosState& dos)
{
    for (uint16_t i = 0; i < DOS_MAX_HANDLES; ++i)
        if (!dos.handles[i].open) return i;
    return std::nullopt;
}

// A handle on a character device: it reads and writes, and has no host file.
DosHandle device_handle(DosDevice device)
{
    DosHandle h;
    h.open = true;
    h.device = device;
    h.can_read = h.can_write = true;
    return h;
}

DosResult<uint16_t> open_device(DosState& dos, DosDevice device)
{
    const std::optional<uint16_t> slot = free_handle(dos);
    if (!slot) return {DosError::TOO_MANY_OPEN_FILES};
    dos.handles[*slot] = device_handle(device);
    return {DosError::NONE, *slot};
}

struct HostFile {
    int fd = -1;
    int error = 0;   // errno of a failed open
};

// Opens a host file that must stay a plain file: O_NONBLOCK keeps a FIFO from stalling
// the open, and the descriptor's own type is checked afterwards. A create with O_EXCL
// needs neither: it makes a new regular file or fails on anything already there, a link
// or a FIFO included. The flag stays on the descriptor: reads and writes of a regular
// file do not heed it, and a file system that does is waited on after all (host_transfer).
DosResult<HostFile> open_host_file(const std::string& host, int flags, mode_t mode = 0)
{
    const bool made_new = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    const int fd = ::open(host.c_str(), flags | O_CLOEXEC | O_NOCTTY | (made_new ? 0 : O_NONBLOCK), mode);
    if (fd < 0) {
        const int e = errno;
        return {error_from_errno(e), {-1, e}};
    }
    if (made_new) return {DosError::NONE, {fd, 0}};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
        ::close(fd);
        return {DosError::ACCESS_DENIED, {-1, e}};
    }
    return {DosError::NONE, {fd, 0}};
}

// A handle on the file of `p` just opened: its descriptor stands at the start.
DosHandle open_handle(const DosPath& p, int fd, std::shared_ptr<DriveFile> file, bool can_read, bool can_write)
{
    DosHandle h;
    h.open = true;
    h.fd = fd;
    h.can_read = can_read;
    h.can_write = can_write;
    h.drive = p.drive;
    h.file = std::move(file);
    h.dos_path = dos_path_text(p);
    h.location = p.host;
    return h;
}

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

void mark_written(DosState& dos, uint8_t drive) { dos.drives[drive].written = true; }

// Notes the host file a create on handle `slot` is about to make or empty; false when the
// path does not fit (the host could not open it either).
bool note_created(DosState& dos, uint16_t slot, const std::string& host)
{
    DosCreatedFile& f = dos.created.by_handle[slot];
    if (host.size() >= sizeof f.host_path) return false;
    f.open = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(f.host_path, host.c_str(), host.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    f.open = 1;
    return true;
}

void forget_created(DosState& dos, uint16_t slot) { dos.created.by_handle[slot].open = 0; }

// A create, delete or mkdir of an entry (not a device) on a drive that takes none.
DosError write_refusal(const DosState& dos, const DosPath& p)
{
    if (p.device != DosDevice::NONE) return DosError::NONE;
    return dos.drives[p.drive].kind->write_access();
}

// The final entry of `p` as its lookup saw it, else as it is now.
DriveStat entry_stat(const DosState& dos, const DosPath& p)
{
    return p.host_stat ? *p.host_stat : dos.drives[p.drive].kind->stat(p.host);
}

// The memory under [ptr, ptr + count): one piece, or two where it wraps at 1 MiB.
struct MemoryPieces {
    uint8_t* first = nullptr;
    uint32_t first_len = 0;
    uint8_t* second = nullptr;
    uint32_t second_len = 0;
};

MemoryPieces memory_pieces(FarPtr ptr, uint16_t count)
{
    const uint32_t lin = linear(ptr);
    MemoryPieces m;
    if (uint8_t* p = mem_host(lin, count)) {
        m.first = p;
        m.first_len = count;
        return m;
    }
    m.first_len = MEM_SIZE - lin;
    m.first = mem_host(lin, m.first_len);
    m.second_len = count - m.first_len;
    m.second = mem_host(0, m.second_len);
    return m;
}

// Host files are opened non-blocking (open_host_file). A file system that heeds that for
// a regular file has it taken off, and is waited on as a blocking descriptor would be.
bool clear_nonblocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Reads or writes `len` bytes at `buf`, retrying interrupted and partial transfers.
// Stops early at end of file (read) or a full disk (write), as DOS does: a short count.
// The end of a file is where the host's read finds it now, so a file that grows while it
// is read is read on. Any other host error is an error, also after part of the bytes have
// moved.
struct HostTransfer {
    uint32_t done = 0;
    int error = 0;
    bool stopped = false;   // end of file, or the disk took no more
    int stop_error = 0;     // why the disk took no more (ENOSPC, EDQUOT); 0 for a write of 0
};

HostTransfer host_transfer(int fd, uint8_t* buf, uint32_t len, bool write)
{
    HostTransfer t;
    while (t.done < len) {
        const ssize_t n = write ? ::write(fd, buf + t.done, len - t.done) : ::read(fd, buf + t.done, len - t.done);
        if (n < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            if ((e == EAGAIN || e == EWOULDBLOCK) && clear_nonblocking(fd)) continue;
            if (write && (e == ENOSPC || e == EDQUOT)) {
                t.stopped = true;
                t.stop_error = e;
            } else {
                t.error = e;
            }
            return t;
        }
        if (n == 0) {
            t.stopped = true;
            return t;
        }
        t.done += uint32_t(n);
    }
    return t;
}

// Why a write stopped short of what was asked.
std::string short_write_reason(int stop_error)
{
    return stop_error ? host_error(stop_error) : "the disk took no more bytes";
}

// Reads or writes [buffer, +count) through the host descriptor of `h`.
DosResult<uint16_t> transfer(DosHandle& h, FarPtr buffer, uint16_t count, bool write)
{
    const MemoryPieces m = memory_pieces(buffer, count);
    HostTransfer t = host_transfer(h.fd, m.first, m.first_len, write);
    if (!t.error && !t.stopped && m.second_len) {
        const HostTransfer second = host_transfer(h.fd, m.second, m.second_len, write);
        t.done += second.done;
        t.error = second.error;
        t.stop_error = second.stop_error;
    }
    h.host_offset += t.done;
    const DosCall call = write ? DosCall::WRITE : DosCall::READ;
    if (t.error)
        return {handle_failure(state(), call, write ? DosError::WRITE_FAULT : DosError::READ_FAULT, h, host_error(t.error)),
                uint16_t(t.done)};
    if (write && t.done < count) handle_failure(state(), call, DosError::NONE, h, short_write_reason(t.stop_error));
    return {DosError::NONE, uint16_t(t.done)};
}

// Reads from an image or archive file at the handle's position into [buffer, +count).
DosResult<uint16_t> read_drive_file(DosHandle& h, FarPtr buffer, uint16_t count)
{
    const MemoryPieces m = memory_pieces(buffer, count);
    uint32_t done = 0;
    for (const auto& [piece, len] : {std::pair{m.first, m.first_len}, std::pair{m.second, m.second_len}}) {
        if (len == 0) continue;
        const DriveResult<uint32_t> r = h.file->read_at(h.position + done, piece, len);
        if (!r.ok()) {
            // Reported by the read that reaches it: bytes before it come first.
            if (done == 0) return {handle_failure(state(), DosCall::READ, r.error, h, r.reason)};
            break;
        }
        done += r.value;
        if (r.value < len) break;
    }
    h.position += done;
    return {DosError::NONE, uint16_t(done)};
}

// The host's time as a DOS date and time, from the front end's clock.
DriveTime dos_now()
{
    const Machine& m = pc();
    if (!m.hooks.wall_clock) return {};
    const std::time_t t = std::time_t(m.hooks.wall_clock());
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr || local.tm_year < 80 || local.tm_year > 207) return {};
    return {uint16_t(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday),
            uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2))};
}

// Opens a regular file of an image or archive drive: for reading, or on a writable image
// for writing too.
DosResult<uint16_t> open_drive_file_handle(DosState& dos, const DosPath& p, uint8_t mode)
{
    Drive& kind = *dos.drives[p.drive].kind;
    const DriveStat st = entry_stat(dos, p);
    if (!st.exists) return {path_failure(dos, DosCall::OPEN, DosError::FILE_NOT_FOUND, p, host_error(ENOENT))};
    if (!st.regular) return {path_failure(dos, DosCall::OPEN, DosError::ACCESS_DENIED, p, host_error(EISDIR))};
    if (mode != 0 && failed(kind.write_access()))
        return {path_failure(dos, DosCall::OPEN, DosError::ACCESS_DENIED, p, host_error(EROFS))};
    if (mode != 0 && (st.attributes & DOS_ATTR_READ_ONLY))
        return {path_failure(dos, DosCall::OPEN, DosError::ACCESS_DENIED, p, "the file is read-only")};
    const std::optional<uint16_t> slot = free_handle(dos);
    if (!slot) return {path_failure(dos, DosCall::OPEN, DosError::TOO_MANY_OPEN_FILES, p, no_handle_reason())};
    DriveResult<std::shared_ptr<DriveFile>> file = mode == 0 ? kind.open(p.host) : kind.open_writable(p.host);
    if (!file.ok()) return {path_failure(dos, DosCall::OPEN, file.error, p, file.reason)};
    dos.handles[*slot] = open_handle(p, -1, std::move(file.value), mode != 1, mode != 0);
    return {DosError::NONE, *slot};
}

// Makes or empties a regular file of a writable image and opens it on handle `slot`.
DosResult<uint16_t> create_drive_file(DosState& dos, const DosPath& p, uint16_t slot, uint16_t attributes)
{
    const auto refuse = [&](DosError e, std::string reason) -> DosResult<uint16_t> {
        return {path_failure(dos, DosCall::CREATE, e, p, std::move(reason))};
    };
    Drive& kind = *dos.drives[p.drive].kind;
    if (p.exists) {
        const DriveStat st = entry_stat(dos, p);
        if (!st.regular) return refuse(DosError::ACCESS_DENIED, st.directory ? host_error(EISDIR) : "is not a regular file");
        if (st.attributes & DOS_ATTR_READ_ONLY) return refuse(DosError::ACCESS_DENIED, "the file is read-only");
        if (const std::string why = keep_replaced_file(dos, p, st.size_bytes); !why.empty())
            return refuse(DosError::ACCESS_DENIED, why);
    }
    DriveResult<std::shared_ptr<DriveFile>> file = kind.create(p.host, uint8_t(attributes & DOS_ATTR_READ_ONLY), dos_now());
    if (!file.ok()) return refuse(file.error, file.reason);
    dos.handles[slot] = open_handle(p, -1, std::move(file.value), true, true);
    note_run_file(dos, p);
    mark_written(dos, p.drive);
    return {DosError::NONE, slot};
}

// Writes [buffer, +count) into a file of a writable image at the handle's position: fewer
// bytes when the image has no room for more.
DosResult<uint16_t> write_drive_file(DosHandle& h, FarPtr buffer, uint16_t count)
{
    const MemoryPieces m = memory_pieces(buffer, count);
    const DriveTime now = dos_now();
    uint32_t done = 0;
    for (const auto& [piece, len] : {std::pair{m.first, m.first_len}, std::pair{m.second, m.second_len}}) {
        if (len == 0) continue;
        const DriveResult<uint32_t> r = h.file->write_at(h.position + done, piece, len, now);
        if (!r.ok()) {
            if (done == 0) return {handle_failure(state(), DosCall::WRITE, r.error, h, r.reason)};
            break;
        }
        done += r.value;
        if (r.value < len) {
            handle_failure(state(), DosCall::WRITE, DosError::NONE, h, r.reason.empty() ? short_write_reason(0) : r.reason);
            break;
        }
    }
    h.position += done;
    return {DosError::NONE, uint16_t(done)};
}

// Small reads of a file opened for reading only are served from a block read ahead;
// reads at least this large go straight to the program's buffer.
constexpr uint32_t READ_AHEAD_BYTES = 65536;
constexpr uint16_t READ_AHEAD_BELOW = 16384;

// Gives back what was read ahead: the host position goes back to the handle's own.
void drop_read_ahead(DosState& dos)
{
    DosReadAhead& ra = dos.read_ahead;
    if (ra.handle < 0) return;
    const uint32_t unread = ra.end - ra.at;
    if (unread) {
        DosHandle& h = dos.handles[size_t(ra.handle)];
        const off_t pos = ::lseek(h.fd, -off_t(unread), SEEK_CUR);
        if (pos >= 0) h.host_offset = uint64_t(pos);
    }
    ra.handle = -1;
    ra.at = ra.end = 0;
    ra.error = 0;
}

// Copies `count` bytes of host memory to the virtual PC's memory at `dst`.
void copy_to_memory(FarPtr dst, const uint8_t* src, uint16_t count)
{
    const MemoryPieces m = memory_pieces(dst, count);
    std::memcpy(m.first, src, m.first_len);
    if (m.second_len) std::memcpy(m.second, src + m.first_len, m.second_len);
}

// A failed host read is reported when the program's read reaches the bytes it could not
// deliver, as a read straight from the file would report it. The end of the file that a
// block read met ends only the program's read under way: a later read asks the host again,
// and so reads what was added to the file since.
DosResult<uint16_t> read_ahead(DosState& dos, uint16_t handle, FarPtr buffer, uint16_t count)
{
    DosReadAhead& ra = dos.read_ahead;
    if (ra.handle != int(handle)) {
        drop_read_ahead(dos);
        ra.handle = int(handle);
    }
    DosHandle& h = dos.handles[handle];
    uint16_t done = 0;
    bool at_end = false;   // a block read of this call met the end of the file
    while (done < count) {
        if (ra.at == ra.end) {
            if (ra.error) {
                const int e = ra.error;
                ra.error = 0;
                return {handle_failure(dos, DosCall::READ, DosError::READ_FAULT, h, host_error(e)), done};
            }
            if (at_end) break;
            const uint16_t rest = uint16_t(count - done);
            if (rest >= READ_AHEAD_BELOW) {
                const DosResult<uint16_t> r = transfer(h, far_advance(buffer, done), rest, false);
                return {r.error, uint16_t(done + r.value)};
            }
            if (ra.bytes.size() < READ_AHEAD_BYTES) ra.bytes.resize(READ_AHEAD_BYTES);
            const HostTransfer t = host_transfer(h.fd, ra.bytes.data(), READ_AHEAD_BYTES, false);
            h.host_offset += t.done;
            ra.at = 0;
            ra.end = t.done;
            ra.error = t.error;
            at_end = t.stopped;
            continue;
        }
        const uint16_t n = uint16_t(std::min<uint32_t>(uint32_t(count - done), ra.end - ra.at));
        copy_to_memory(far_advance(buffer, done), ra.bytes.data() + ra.at, n);
        ra.at += n;
        done = uint16_t(done + n);
    }
    return {DosError::NONE, done};
}

uint16_t heap_end_for(uint16_t heap_start, const std::optional<uint32_t>& free_memory_bytes)
{
    uint32_t end = CONVENTIONAL_END_SEGMENT;
    if (free_memory_bytes) end = std::min<uint32_t>(end, uint32_t(heap_start) + *free_memory_bytes / 16);
    return uint16_t(std::max<uint32_t>(end, heap_start));
}

std::string normal_root(const std::string& root, const std::string& host_cwd)
{
    if (root.empty()) return root;
    fs::path p(root);
    if (p.is_relative() && !host_cwd.empty()) p = fs::path(host_cwd) / p;
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

fs::path canonical_or_normal(const std::string& p)
{
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? fs::path(p).lexically_normal() : c;
}

// The DOS directory of host directory `cwd`, which lies at `rel` inside the root of
// `drive`, when each host component has a DOS name (its alias, for a long name) that
// leads back to it.
std::optional<std::vector<std::string>> dos_dir_of(const DosState& dos, uint8_t drive, const fs::path& rel,
                                                   const fs::path& cwd)
{
    std::vector<std::string> comps;
    std::string dos_path = std::string(1, char('A' + drive)) + ":\\";
    const Drive& kind = *dos.drives[drive].kind;
    std::string host = kind.root();
    for (const fs::path& part : rel) {
        if (part == ".") continue;
        const ListedName* entry = kind.list(host, kind.stat(host))->named(part.string());
        if (!entry || entry->dos_name.empty() || dos_device_named(entry->dos_name) != DosDevice::NONE)
            return std::nullopt;
        dos_path += entry->dos_name + "\\";
        comps.push_back(entry->dos_name);
        host = kind.child(host, entry->name);
    }
    const DosPath back = dos_resolve(dos, dos_path.c_str(), PathUse::DIRECTORY);
    if (failed(back.error) || !back.exists) return std::nullopt;
    if (canonical_or_normal(back.host) != cwd) return std::nullopt;
    return comps;
}

// The host's current directory: inside a mapped root (the deepest one) that drive and
// the rest of the path; otherwise it is A:\ and A: is the current drive.
void place_host_cwd(DosState& dos, const std::string& host_cwd)
{
    if (host_cwd.empty()) {
        dos.current_drive = 0;
        if (dos.drives[2].kind) {
            dos.current_drive = 2;
        } else {
            for (uint8_t d = 0; d < DOS_DRIVES; ++d)
                if (dos.drives[d].kind) {
                    dos.current_drive = d;
                    break;
                }
        }
        return;
    }
    const fs::path cwd = canonical_or_normal(host_cwd);
    struct Candidate {
        size_t root_depth;
        uint8_t drive;
        fs::path rel;   // the current directory inside the root
    };
    std::vector<Candidate> candidates;
    for (uint8_t d = 0; d < DOS_DRIVES; ++d) {
        if (!dos.drives[d].kind || !dos.drives[d].kind->host_files()) continue;
        const fs::path root = canonical_or_normal(dos.drives[d].root);
        fs::path rel = cwd.lexically_relative(root);
        if (!rel.empty() && *rel.begin() != "..") candidates.push_back({root.string().size(), d, std::move(rel)});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.root_depth > b.root_depth; });
    for (const auto& [depth, d, rel] : candidates) {
        if (std::optional<std::vector<std::string>> comps = dos_dir_of(dos, d, rel, cwd)) {
            dos.current_drive = d;
            dos.drives[d].cwd = std::move(*comps);
            return;
        }
    }
    if (!dos.drives[0].kind) {
        dos.drives[0].root = normal_root(host_cwd, host_cwd);
        dos.drives[0].kind = make_host_drive(dos.drives[0].root);
    }
    dos.current_drive = 0;
}

// A find-first entry of directory `dir`, when the search attributes take it in (hidden,
// system and directory entries only when asked for).
std::optional<DosFindData> find_entry_of(const Drive& drive, const std::string& dir, const std::string& stored_name,
                                         const std::string& dos_name, uint8_t attributes)
{
    const DriveStat st = drive.stat(drive.child(dir, stored_name));
    if (!st.exists) return std::nullopt;
    const uint8_t asked = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY;
    if (st.attributes & asked & ~attributes) return std::nullopt;
    DosFindData f;
    f.name = dos_name;
    f.attributes = st.attributes;
    f.size_bytes = st.directory ? 0 : st.size_bytes;
    return f;
}

// A dry run: each drive holds its changes in memory, and no copy of a replaced file is
// kept (a run that could keep none still refuses the create, as it would).
void hold_changes(DosState& dos)
{
    for (DosDrive& d : dos.drives)
        if (d.kind) d.kind = make_overlay_drive(d.kind);
    if (dos.kept.place && dos.kept.place->no_place.empty()) dos.kept.place.reset();
}

}  // namespace

DosState::~DosState()
{
    for (DosHandle& h : handles)
        if (h.open && h.fd >= 0) ::close(h.fd);
}

void DosStateDeleter::operator()(DosState* dos) const { delete dos; }

std::unique_ptr<DosState, DosStateDeleter> make_dos_state(const MachineConfig& config)
{
    std::unique_ptr<DosState, DosStateDeleter> dos(new DosState);
    for (uint8_t d = 0; d < DOS_DRIVES; ++d) {
        DosDrive& drive = dos->drives[d];
        drive.root = normal_root(config.drive_roots[d], config.host_cwd);
        if (config.drive_images[d]) {
            drive.kind = config.drive_images[d];
        } else if (!drive.root.empty()) {
            drive.kind = make_host_drive(drive.root);
        }
    }
    // Handles 0-4: standard input, output and error (the console), auxiliary, printer.
    const DosDevice standard[DOS_FIRST_FILE_HANDLE] = {DosDevice::CON, DosDevice::CON, DosDevice::CON,
                                                       DosDevice::AUX, DosDevice::PRN};
    for (uint16_t i = 0; i < DOS_FIRST_FILE_HANDLE; ++i) dos->handles[i] = device_handle(standard[i]);
    dos->free_memory_bytes = config.free_memory_bytes;
    dos->kept.place = config.keep_replaced;
    dos->heap_next = PROGRAM_DATA_SEGMENT;
    dos->heap_end = heap_end_for(dos->heap_next, dos->free_memory_bytes);
    place_host_cwd(*dos, config.host_cwd);
    if (config.dry_run) hold_changes(*dos);
    if (!config.start_directory.empty()) dos_start_in(*dos, config.start_directory);
    return dos;
}

bool dos_start_in(DosState& dos, const std::string& path)
{
    const DosPath p = dos_resolve(dos, path.c_str(), PathUse::DIRECTORY);
    if (failed(p.error) || p.device != DosDevice::NONE) return false;
    if (!p.name.empty() && !(p.exists && entry_stat(dos, p).directory)) return false;
    dos.current_drive = p.drive;
    dos.drives[p.drive].cwd = p.dirs;
    if (!p.name.empty()) dos.drives[p.drive].cwd.push_back(p.name);
    return true;
}

DosFaultPlan& dos_faults(Machine& m) { return m.dos->faults; }

const DosFailure& dos_last_failure(const Machine& m) { return m.dos->failure; }

DosKeptCopies dos_settle_kept_copies(Machine& m) { return settle_kept_copies(*m.dos); }

const DosCreatedFiles* dos_created_files(const Machine& m) { return &m.dos->created; }

void dos_drop_created_files(Machine& m)
{
    DosState& dos = *m.dos;
    for (uint16_t i = 0; i < DOS_MAX_HANDLES; ++i) {
        DosCreatedFile& f = dos.created.by_handle[i];
        if (!f.open) continue;
        DosHandle& h = dos.handles[i];
        if (h.open && h.fd >= 0) ::close(h.fd);
        h = DosHandle{};
        ::unlink(f.host_path);
        f.open = 0;
    }
}

void dos_remove_created_files(const DosCreatedFiles* files)
{
    if (files == nullptr) return;
    for (const DosCreatedFile& f : files->by_handle)
        if (f.open) ::unlink(f.host_path);
}

uint8_t dos_current_drive(const Machine& m) { return m.dos->current_drive; }

std::string dos_current_directory(const Machine& m, uint8_t drive)
{
    if (drive >= DOS_DRIVES) return "";
    std::string s = "\\";
    for (const std::string& c : m.dos->drives[drive].cwd) {
        if (s.size() > 1) s += '\\';
        s += c;
    }
    return s;
}

std::string dos_drive_root(const Machine& m, uint8_t drive)
{
    return drive < DOS_DRIVES ? m.dos->drives[drive].root : std::string();
}

std::string dos_host_path(const char* dos_path)
{
    const std::optional<DosLocation> where = dos_locate(pc(), dos_path);
    return where ? where->host : std::string();
}

std::optional<DosLocation> dos_locate(const Machine& m, const char* dos_path)
{
    const DosPath p = dos_resolve(*m.dos, dos_path, PathUse::DIRECTORY);
    if (failed(p.error) || p.device != DosDevice::NONE) return std::nullopt;
    // A file inside an image or archive has no host path of its own.
    const bool on_host = overlay_base(*m.dos->drives[p.drive].kind).host_files();
    return DosLocation{p.drive, dos_path_text(p).substr(2), on_host ? p.host : std::string()};
}

std::vector<uint8_t> dos_drives_written(const Machine& m)
{
    std::vector<uint8_t> out;
    for (uint8_t d = 0; d < DOS_DRIVES; ++d)
        if (m.dos->drives[d].written) out.push_back(d);
    return out;
}

std::vector<DosCommitFailure> dos_commit_drives(Machine& m)
{
    if (m.dos->committed) return *m.dos->committed;
    std::vector<DosCommitFailure> failures;
    for (uint8_t d = 0; d < DOS_DRIVES; ++d) {
        DosDrive& drive = m.dos->drives[d];
        if (!drive.kind || drive.kind->host_files() || !drive.written) continue;
        if (std::string why = drive.kind->commit(); !why.empty()) failures.push_back({d, std::move(why)});
    }
    m.dos->committed = failures;
    return failures;
}

std::vector<DosHeldDrive> dos_held_changes(const Machine& m)
{
    std::vector<DosHeldDrive> out;
    for (uint8_t d = 0; d < DOS_DRIVES; ++d) {
        const DosDrive& drive = m.dos->drives[d];
        const std::optional<HeldChanges> held = drive.kind ? held_changes(*drive.kind) : std::nullopt;
        if (!held || held->changes.empty()) continue;
        DosHeldDrive h{d, {}, held->needed_bytes, held->free_bytes};
        for (const HeldChange& c : held->changes)
            h.changes.push_back({c.kind, std::string(1, char('A' + d)) + ":" + c.dos_path,
                                 host_place(*m.dos, d, c.location), c.size_bytes});
        out.push_back(std::move(h));
    }
    return out;
}

DosResult<uint16_t> dos_create(const char* path, uint16_t attributes)
{
    const CallGate gate = begin_call(DosCall::CREATE);
    if (failed(gate.error)) return {gate.error};
    // A volume label or a directory cannot be made through this call.
    if (attributes & (0x08 | DOS_ATTR_DIRECTORY)) return {DosError::ACCESS_DENIED};
    DosState& dos = state();
    drop_read_ahead(dos);   // the file may be one being read, about to be truncated
    const DosPath p = dos_resolve(dos, path, PathUse::FILE_NAME);
    const auto refuse = [&](DosError e, std::string reason) -> DosResult<uint16_t> {
        return {path_failure(dos, DosCall::CREATE, e, p, std::move(reason))};
    };
    if (failed(p.error)) return {resolve_failure(dos, DosCall::CREATE, path, p.error)};
    if (const DosError refused = write_refusal(dos, p); failed(refused)) return refuse(refused, host_error(EROFS));
    if (!p.dir_exists) return refuse(DosError::PATH_NOT_FOUND, host_error(ENOENT));
    if (p.device != DosDevice::NONE) return open_device(dos, p.device);
    if (p.name.empty()) return refuse(DosError::ACCESS_DENIED, host_error(EISDIR));
    const std::optional<uint16_t> slot = free_handle(dos);
    if (!slot) return refuse(DosError::TOO_MANY_OPEN_FILES, no_handle_reason());
    if (!dos.drives[p.drive].kind->host_files()) return create_drive_file(dos, p, *slot, attributes);
    const bool read_only = attributes & DOS_ATTR_READ_ONLY;

    struct stat st{};
    if (p.exists) {
        if (::stat(p.host.c_str(), &st) != 0) return refuse(DosError::ACCESS_DENIED, host_error(errno));   // a dangling link
        if (!S_ISREG(st.st_mode))
            return refuse(DosError::ACCESS_DENIED, S_ISDIR(st.st_mode) ? host_error(EISDIR) : "is not a regular file");
        if (!(st.st_mode & S_IWUSR)) return refuse(DosError::ACCESS_DENIED, "the file is read-only");
        // Nothing is emptied before its bytes are kept.
        if (const std::string why = keep_replaced_file(dos, p, uint64_t(st.st_size)); !why.empty())
            return refuse(DosError::ACCESS_DENIED, why);
    }
    // Noted before the open, so that there is no moment when the file is emptied or made but
    // not known to an ending.
    if (!note_created(dos, *slot, p.host)) return refuse(DosError::ACCESS_DENIED, host_error(ENAMETOOLONG));
    DosResult<HostFile> file;
    if (p.exists) {
        file = open_host_file(p.host, O_RDWR | O_TRUNC);
        if (file.ok() && read_only) ::fchmod(file.value.fd, st.st_mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH));
    } else {
        std::vector<std::string> made;
        if (p.root_missing) {
            if (const int e = make_root(dos.drives[p.drive].root, made)) {
                forget_created(dos, *slot);
                return refuse(DosError::ACCESS_DENIED, host_error(e));
            }
        }
        file = open_host_file(p.host, O_RDWR | O_CREAT | O_EXCL, read_only ? 0444 : 0666);
        if (!file.ok()) {
            forget_created(dos, *slot);
            unmake(made);
            return refuse(file.error == DosError::FILE_NOT_FOUND ? DosError::PATH_NOT_FOUND : file.error,
                          host_error(file.value.error));
        }
        dos.drives[p.drive].kind->entry_changed(p.host, true);
    }
    if (!file.ok()) {
        forget_created(dos, *slot);
        return refuse(file.error, host_error(file.value.error));
    }
    dos.handles[*slot] = open_handle(p, file.value.fd, nullptr, true, true);
    note_run_file(dos, p);
    mark_written(dos, p.drive);
    return {DosError::NONE, *slot};
}

DosResult<uint16_t> dos_open(const char* path, uint8_t access)
{
    const CallGate gate = begin_call(DosCall::OPEN);
    if (failed(gate.error)) return {gate.error};
    // Access in bits 0-2 (0 read, 1 write, 2 both); the sharing and inheritance bits
    // above them have no meaning for a single program.
    const uint8_t mode = access & 0x07;
    if (mode > 2) return {DosError::INVALID_ACCESS};
    DosState& dos = state();
    const DosPath p = dos_resolve(dos, path, PathUse::FILE_NAME);
    const auto refuse = [&](DosError e, std::string reason) -> DosResult<uint16_t> {
        return {path_failure(dos, DosCall::OPEN, e, p, std::move(reason))};
    };
    if (failed(p.error)) return {resolve_failure(dos, DosCall::OPEN, path, p.error)};
    if (!p.dir_exists) return refuse(DosError::PATH_NOT_FOUND, host_error(ENOENT));
    if (p.device != DosDevice::NONE) return open_device(dos, p.device);
    if (p.name.empty()) return refuse(DosError::ACCESS_DENIED, host_error(EISDIR));
    if (!p.exists) return refuse(DosError::FILE_NOT_FOUND, host_error(ENOENT));
    if (!dos.drives[p.drive].kind->host_files()) return open_drive_file_handle(dos, p, mode);
    if (mode != 0 && failed(dos.drives[p.drive].kind->write_access())) return refuse(DosError::ACCESS_DENIED, host_error(EROFS));
    const DriveStat st = entry_stat(dos, p);
    if (!st.exists) return refuse(DosError::FILE_NOT_FOUND, host_error(ENOENT));
    if (!st.regular) return refuse(DosError::ACCESS_DENIED, st.directory ? host_error(EISDIR) : "is not a regular file");
    if (mode != 0 && (st.attributes & DOS_ATTR_READ_ONLY)) return refuse(DosError::ACCESS_DENIED, "the file is read-only");
    const std::optional<uint16_t> slot = free_handle(dos);
    if (!slot) return refuse(DosError::TOO_MANY_OPEN_FILES, no_handle_reason());
    const int flags = mode == 0 ? O_RDONLY : mode == 1 ? O_WRONLY : O_RDWR;
    const DosResult<HostFile> file = open_host_file(p.host, flags);
    if (!file.ok()) return refuse(file.error, host_error(file.value.error));
    dos.handles[*slot] = open_handle(p, file.value.fd, nullptr, mode != 1, mode != 0);
    return {DosError::NONE, *slot};
}

DosError dos_close(uint16_t handle)
{
    const CallGate gate = begin_call(DosCall::CLOSE);
    if (failed(gate.error)) return gate.error;
    DosHandle* h = handle_of(handle);
    if (!h) return DosError::INVALID_HANDLE;
    // Written as far as the program wanted: from here on the file is kept.
    forget_created(state(), handle);
    drop_read_ahead(state());
    if (h->fd >= 0) ::close(h->fd);
    *h = DosHandle{};
    return DosError::NONE;
}

DosResult<uint16_t> dos_read(uint16_t handle, FarPtr buffer, uint16_t count)
{
    const CallGate gate = begin_call(DosCall::READ);
    if (failed(gate.error)) return {gate.error};
    DosHandle* h = handle_of(handle);
    if (!h) return {DosError::INVALID_HANDLE};
    if (!h->can_read) return {DosError::ACCESS_DENIED};
    if (h->device != DosDevice::NONE) return {DosError::NONE, 0};   // devices read as end of file
    const uint16_t n = std::min(count, gate.short_count.value_or(count));
    if (h->file) return read_drive_file(*h, buffer, n);
    if (!h->can_write) return read_ahead(state(), handle, buffer, n);
    drop_read_ahead(state());
    return transfer(*h, buffer, n, false);
}

DosResult<uint16_t> dos_write(uint16_t handle, FarPtr buffer, uint16_t count)
{
    const CallGate gate = begin_call(DosCall::WRITE);
    if (failed(gate.error)) return {gate.error};
    DosHandle* h = handle_of(handle);
    if (!h) return {DosError::INVALID_HANDLE};
    if (!h->can_write) return {DosError::ACCESS_DENIED};
    uint16_t n = std::min(count, gate.short_count.value_or(count));
    if (h->device != DosDevice::NONE) return {DosError::NONE, n};   // devices take everything
    DosState& dos = state();
    drop_read_ahead(dos);
    std::optional<uint64_t>& disk_free = dos.faults.disk_free_bytes;
    if (disk_free && *disk_free < n) {
        n = uint16_t(*disk_free);
        handle_failure(dos, DosCall::WRITE, DosError::NONE, *h, "disk full");
    }
    if (n == 0) return {DosError::NONE, 0};
    const DosResult<uint16_t> r = h->file ? write_drive_file(*h, buffer, n) : transfer(*h, buffer, n, true);
    // Bytes that reached the file count, also before an error.
    if (disk_free) *disk_free -= r.value;
    if (r.value > 0) mark_written(dos, h->drive);
    return r;
}

DosResult<uint32_t> dos_seek(uint16_t handle, uint8_t origin, int32_t offset)
{
    const CallGate gate = begin_call(DosCall::SEEK);
    if (failed(gate.error)) return {gate.error};
    DosHandle* h = handle_of(handle);
    if (!h) return {DosError::INVALID_HANDLE};
    if (origin > 2) return {DosError::INVALID_FUNCTION};
    if (h->device != DosDevice::NONE) return {DosError::NONE, 0};
    if (h->file) {
        const int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(h->position) : int64_t(h->file->size_bytes());
        const int64_t pos = base + offset;
        if (pos < 0) return {DosError::INVALID_FUNCTION};
        h->position = uint32_t(std::min<int64_t>(pos, 0xFFFFFFFF));
        return {DosError::NONE, h->position};
    }
    drop_read_ahead(state());
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    // Where the descriptor stands is known: a seek to there moves nothing on the host.
    const bool stays = (whence == SEEK_SET && offset >= 0 && uint64_t(offset) == h->host_offset) ||
                       (whence == SEEK_CUR && offset == 0);
    if (!stays) {
        // A position before the start of the file is refused, not wrapped.
        const off_t pos = ::lseek(h->fd, off_t(offset), whence);
        if (pos < 0) {
            const int e = errno;
            return {handle_failure(state(), DosCall::SEEK, e == EINVAL ? DosError::INVALID_FUNCTION : DosError::ACCESS_DENIED,
                                   *h, host_error(e))};
        }
        h->host_offset = uint64_t(pos);
    }
    return {DosError::NONE, uint32_t(std::min<uint64_t>(h->host_offset, 0xFFFFFFFFu))};
}

DosError dos_mkdir(const char* path)
{
    const CallGate gate = begin_call(DosCall::MKDIR);
    if (failed(gate.error)) return gate.error;
    DosState& dos = state();
    const DosPath p = dos_resolve(dos, path, PathUse::DIRECTORY);
    const auto refuse = [&](DosError e, std::string reason) {
        return path_failure(dos, DosCall::MKDIR, e, p, std::move(reason));
    };
    if (failed(p.error)) return resolve_failure(dos, DosCall::MKDIR, path, p.error);
    if (const DosError refused = write_refusal(dos, p); failed(refused)) return refuse(refused, host_error(EROFS));
    if (p.name.empty()) return refuse(DosError::ACCESS_DENIED, host_error(EEXIST));   // the root is there already
    if (!p.dir_exists) return refuse(DosError::PATH_NOT_FOUND, host_error(ENOENT));
    if (p.device != DosDevice::NONE || p.exists) return refuse(DosError::ACCESS_DENIED, host_error(EEXIST));
    if (!dos.drives[p.drive].kind->host_files()) {
        std::string why;
        const DosError e = dos.drives[p.drive].kind->make_directory(p.host, dos_now(), why);
        if (failed(e)) return refuse(e, why);
        mark_written(dos, p.drive);
        return DosError::NONE;
    }
    std::vector<std::string> made;
    if (p.root_missing) {
        if (const int e = make_root(dos.drives[p.drive].root, made)) return refuse(DosError::ACCESS_DENIED, host_error(e));
    }
    if (::mkdir(p.host.c_str(), 0777) != 0) {
        const int e = errno;
        unmake(made);
        return refuse(e == ENOENT || e == ENOTDIR ? DosError::PATH_NOT_FOUND : DosError::ACCESS_DENIED, host_error(e));
    }
    dos.drives[p.drive].kind->entry_changed(p.host, true);
    mark_written(dos, p.drive);
    return DosError::NONE;
}

// A name that is not there is no failure to account for: the deletes of the copy run
// that make room for a file expect it.
DosError dos_delete(const char* path)
{
    const CallGate gate = begin_call(DosCall::DELETE);
    if (failed(gate.error)) return gate.error;
    DosState& dos = state();
    const DosPath p = dos_resolve(dos, path, PathUse::FILE_NAME);
    const auto refuse = [&](DosError e, std::string reason) {
        return path_failure(dos, DosCall::DELETE, e, p, std::move(reason));
    };
    if (p.error == DosError::FILE_NOT_FOUND) return p.error;
    if (failed(p.error)) return resolve_failure(dos, DosCall::DELETE, path, p.error);
    if (!p.dir_exists) return refuse(DosError::PATH_NOT_FOUND, host_error(ENOENT));
    if (p.device != DosDevice::NONE || p.name.empty()) return refuse(DosError::ACCESS_DENIED, host_error(EPERM));
    // A name that is not there is not found on a read-only drive too, as on a
    // write-protected disk.
    if (!p.exists) return DosError::FILE_NOT_FOUND;
    if (const DosError refused = write_refusal(dos, p); failed(refused)) return refuse(refused, host_error(EROFS));
    if (!dos.drives[p.drive].kind->host_files()) {
        const DriveStat seen = entry_stat(dos, p);
        if (seen.directory) return refuse(DosError::ACCESS_DENIED, host_error(EISDIR));
        if (seen.attributes & DOS_ATTR_READ_ONLY) return refuse(DosError::ACCESS_DENIED, "the file is read-only");
        std::string why;
        if (const DosError e = dos.drives[p.drive].kind->remove(p.host, why); failed(e)) return refuse(e, why);
        mark_written(dos, p.drive);
        return DosError::NONE;
    }
    struct stat st{};
    if (::lstat(p.host.c_str(), &st) != 0) return DosError::FILE_NOT_FOUND;
    // Directories and read-only files are not deleted: as DOS sees them, through a link
    // (a dangling link is seen as itself). A link goes, never its target.
    struct stat seen{};
    if (::stat(p.host.c_str(), &seen) != 0) seen = st;
    if (S_ISDIR(seen.st_mode)) return refuse(DosError::ACCESS_DENIED, host_error(EISDIR));
    if (S_ISREG(seen.st_mode) && !(seen.st_mode & S_IWUSR)) return refuse(DosError::ACCESS_DENIED, "the file is read-only");
    if (::unlink(p.host.c_str()) != 0) return refuse(DosError::ACCESS_DENIED, host_error(errno));
    dos.drives[p.drive].kind->entry_changed(p.host, false);
    mark_written(dos, p.drive);
    return DosError::NONE;
}

DosError dos_find_first(const char* pattern, uint8_t attributes, DosFindData* found)
{
    const CallGate gate = begin_call(DosCall::FIND_FIRST);
    if (failed(gate.error)) return gate.error;
    DosState& dos = state();
    dos.find = DosFindState{};
    const DosPath p = dos_resolve(dos, pattern, PathUse::PATTERN);
    if (failed(p.error)) return p.error;
    if (!p.dir_exists) return DosError::PATH_NOT_FOUND;

    std::vector<DosFindData>& matches = dos.find.matches;
    const std::string& fcb = p.pattern_fcb;
    if (fcb.find('?') == std::string::npos) {
        const std::string name = fcb.substr(0, fcb.find(' '));
        if (const DosDevice dev = dos_device_named(name); dev != DosDevice::NONE)
            matches.push_back(DosFindData{DOS_ATTR_DEVICE, 0, name});
    }
    if (matches.empty()) {
        if (!p.dirs.empty() && (attributes & DOS_ATTR_DIRECTORY)) {
            for (const char* dots : {".", ".."})
                if (dos_fcb_match(fcb, dos_fcb_form(dots))) matches.push_back(DosFindData{DOS_ATTR_DIRECTORY, 0, dots});
        }
        // Each entry DOS sees, under its one DOS name, in the order of the names.
        const Drive& kind = *dos.drives[p.drive].kind;
        const std::shared_ptr<const DriveListing> listing =
            p.root_missing ? DriveListing::none() : kind.list(p.host_dir, p.host_dir_stat);
        for (const ListedName& e : listing->entries()) {
            if (e.dos_name.empty() || !dos_fcb_match(fcb, dos_fcb_form(e.dos_name))) continue;
            if (auto f = find_entry_of(kind, p.host_dir, e.name, e.dos_name, attributes)) matches.push_back(std::move(*f));
        }
    }
    if (matches.empty()) return DosError::NO_MORE_FILES;
    if (found) *found = matches.front();
    dos.find.next = 1;
    return DosError::NONE;
}

DosError dos_find_next(DosFindData* found)
{
    const CallGate gate = begin_call(DosCall::FIND_NEXT);
    if (failed(gate.error)) return gate.error;
    DosFindState& find = state().find;
    if (find.next >= find.matches.size()) return DosError::NO_MORE_FILES;
    if (found) *found = find.matches[find.next];
    ++find.next;
    return DosError::NONE;
}

bool runtime_dir_exists(const char* path)
{
    // The runtime's listing is a find first: it counts, and can fail, as one.
    if (failed(begin_call(DosCall::FIND_FIRST).error)) return false;
    const DosPath p = dos_resolve(state(), path, PathUse::DIRECTORY);
    if (failed(p.error)) return false;
    if (p.name.empty()) return p.dir_exists;   // a drive root, also one not made yet
    if (p.device != DosDevice::NONE || !p.dir_exists || !p.exists) return false;
    return entry_stat(state(), p).directory;
}

int runtime_mkdir(const char* path) { return int(dos_mkdir(path)); }

FarPtr runtime_far_alloc(uint32_t bytes)
{
    DosState& dos = state();
    if (bytes == 0) return {};
    const uint64_t paragraphs = (uint64_t(bytes) + 15) / 16;
    if (uint64_t(dos.heap_next) + paragraphs > dos.heap_end) return {};
    const FarPtr block{dos.heap_next, 0};
    dos.heap_next = uint16_t(dos.heap_next + paragraphs);
    return block;
}

ProgramImage dos_load_program(std::span<const uint8_t> initialised_data, uint32_t zeroed_bytes)
{
    DosState& dos = state();
    const uint32_t data_paragraphs = uint32_t((initialised_data.size() + 15) / 16);
    const uint32_t zeroed_paragraphs = (zeroed_bytes + 15) / 16;
    const uint32_t heap_start = PROGRAM_DATA_SEGMENT + data_paragraphs + zeroed_paragraphs;
    assert(heap_start <= CONVENTIONAL_END_SEGMENT && "program larger than conventional memory");

    ProgramImage image;
    image.data = {PROGRAM_DATA_SEGMENT, 0};
    image.zeroed = {uint16_t(PROGRAM_DATA_SEGMENT + data_paragraphs), 0};
    if (!initialised_data.empty())
        std::memcpy(mem_host(linear(image.data), uint32_t(initialised_data.size())), initialised_data.data(),
                    initialised_data.size());
    if (zeroed_bytes) std::memset(mem_host(linear(image.zeroed), zeroed_bytes), 0, zeroed_bytes);
    dos.heap_next = uint16_t(heap_start);
    dos.heap_end = heap_end_for(dos.heap_next, dos.free_memory_bytes);
    return image;
}
