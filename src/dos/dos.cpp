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

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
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

std::string host_error(int e) { return std::strerror(e); }

// Where a location of a drive lies on the host: the host path itself, or the stored path
// in the image or archive file.
std::string host_place(const DosState& dos, uint8_t drive, const std::string& location)
{
    const DosDrive& d = dos.drives[drive];
    if (!d.kind) return location;
    // A dry run's drive names the places of the drive under it.
    if (std::string host = overlay_base(*d.kind).host_path(location); !host.empty()) return host;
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

// A handle on the file of `p` just opened, at its start.
DosHandle open_handle(const DosPath& p, std::shared_ptr<DriveFile> file, bool can_read, bool can_write)
{
    DosHandle h;
    h.open = true;
    h.can_read = can_read;
    h.can_write = can_write;
    h.drive = p.drive;
    h.file = std::move(file);
    h.dos_path = dos_path_text(p);
    h.location = p.host;
    return h;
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

// The host's time as a DOS date and time, from the front end's clock. Every write asks for
// it: the local time is worked out once for each second the clock gives.
DriveTime dos_now()
{
    const Machine& m = pc();
    if (!m.hooks.wall_clock) return {};
    const int64_t t = m.hooks.wall_clock();
    DosClock& clock = state().clock;
    if (clock.second == t) return clock.dos_time;
    const std::time_t host_t = std::time_t(t);
    std::tm local{};
    DriveTime when;
    if (localtime_r(&host_t, &local) != nullptr && local.tm_year >= 80 && local.tm_year <= 207)
        when = {uint16_t(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday),
                uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2))};
    clock.second = t;
    clock.dos_time = when;
    return when;
}

// Why a write stopped short of what was asked, when the drive gave no reason.
std::string short_write_reason() { return "the disk took no more bytes"; }

// Reads or writes [buffer, +count) of the handle's file at its position, which moves on
// by the bytes moved: fewer at the end of the file (a read) or when the drive takes no
// more (a write, noted as a failure of no error); an error of the drive is an error, also
// after part of the bytes have moved. DOS positions stop at 0xFFFFFFFF: a file ends there.
DosResult<uint16_t> transfer(DosHandle& h, FarPtr buffer, uint16_t count, bool write)
{
    const uint32_t room = 0xFFFFFFFFu - h.position;
    if (write && count > room) handle_failure(state(), DosCall::WRITE, DosError::NONE, h, host_error(EFBIG));
    count = uint16_t(std::min<uint32_t>(count, room));
    const MemoryPieces m = memory_pieces(buffer, count);
    const DosCall call = write ? DosCall::WRITE : DosCall::READ;
    const DriveTime when = write ? dos_now() : DriveTime{};
    uint32_t done = 0;
    for (const auto& [piece, len] : {std::pair{m.first, m.first_len}, std::pair{m.second, m.second_len}}) {
        if (len == 0) continue;
        DriveResult<uint32_t> r =
            write ? h.file->write_at(h.position + done, piece, len, when) : h.file->read_at(h.position + done, piece, len);
        done += r.value;
        if (!r.ok()) {
            h.position += done;
            return {handle_failure(state(), call, r.error, h, std::move(r.reason)), uint16_t(done)};
        }
        if (r.value < len) {
            if (write) handle_failure(state(), call, DosError::NONE, h, r.reason.empty() ? short_write_reason() : r.reason);
            break;
        }
    }
    h.position += done;
    return {DosError::NONE, uint16_t(done)};
}

// Small reads of a file opened for reading only, on a drive where each read costs a host
// call (DriveFile::worth_reading_ahead), are served from a block read ahead; reads at least
// this large go straight to the program's buffer.
constexpr uint32_t READ_AHEAD_BYTES = 65536;
constexpr uint16_t READ_AHEAD_BELOW = 16384;

// Gives back what was read ahead: it is read again when the program's reads reach it.
void drop_read_ahead(DosState& dos)
{
    DosReadAhead& ra = dos.read_ahead;
    if (ra.handle < 0) return;
    ra.handle = -1;
    ra.at = ra.end = 0;
    ra.error = DosError::NONE;
    ra.reason.clear();
}

// Copies `count` bytes of host memory to the virtual PC's memory at `dst`.
void copy_to_memory(FarPtr dst, const uint8_t* src, uint16_t count)
{
    const MemoryPieces m = memory_pieces(dst, count);
    std::memcpy(m.first, src, m.first_len);
    if (m.second_len) std::memcpy(m.second, src + m.first_len, m.second_len);
}

// A failed read of the drive is reported when the program's read reaches the bytes it could
// not deliver, as a read straight from the file would report it. The end of the file that a
// block read met ends only the program's read under way: a later read asks the drive again,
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
            if (failed(ra.error)) {
                const DosError e = ra.error;
                ra.error = DosError::NONE;
                return {handle_failure(dos, DosCall::READ, e, h, std::move(ra.reason)), done};
            }
            if (at_end) break;
            const uint16_t rest = uint16_t(count - done);
            if (rest >= READ_AHEAD_BELOW) {
                const DosResult<uint16_t> r = transfer(h, far_advance(buffer, done), rest, false);
                return {r.error, uint16_t(done + r.value)};
            }
            const uint32_t want = std::min<uint32_t>(READ_AHEAD_BYTES, 0xFFFFFFFFu - h.position);
            if (want == 0) break;   // the last DOS position: the file ends there
            if (ra.bytes.size() < READ_AHEAD_BYTES) ra.bytes.resize(READ_AHEAD_BYTES);
            DriveResult<uint32_t> r = h.file->read_at(h.position, ra.bytes.data(), want);
            ra.at = 0;
            ra.end = r.value;
            ra.error = r.error;
            if (!r.ok()) ra.reason = std::move(r.reason);
            at_end = r.ok() && r.value < want;
            continue;
        }
        const uint16_t n = uint16_t(std::min<uint32_t>(uint32_t(count - done), ra.end - ra.at));
        copy_to_memory(far_advance(buffer, done), ra.bytes.data() + ra.at, n);
        ra.at += n;
        h.position += n;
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
        const Drive* kind = dos.drives[d].kind.get();
        const std::string host_root = kind ? kind->host_path(kind->root()) : std::string();
        if (host_root.empty()) continue;
        const fs::path root = canonical_or_normal(host_root);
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

namespace {
void free_dos_state(DosState* dos) { delete dos; }

std::string prompt_directory(const Machine& m)
{
    const uint8_t drive = dos_current_drive(m);
    return std::string(1, char('A' + drive)) + ':' + dos_current_directory(m, drive);
}
}  // namespace

void dos_register_services() { register_dos_services({make_dos_state, prompt_directory}); }

std::unique_ptr<DosState, DosStateDeleter> make_dos_state(const MachineConfig& config)
{
    std::unique_ptr<DosState, DosStateDeleter> dos(new DosState, DosStateDeleter{free_dos_state});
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
        dos.handles[i] = DosHandle{};   // closes the file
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
    return DosLocation{p.drive, dos_path_text(p).substr(2), overlay_base(*m.dos->drives[p.drive].kind).host_path(p.host)};
}

std::optional<DosFileStart> dos_file_start(const Machine& m, const char* dos_path, uint32_t count)
{
    const DosState& dos = *m.dos;
    const DosPath p = dos_resolve(dos, dos_path, PathUse::FILE_NAME);
    if (failed(p.error) || p.device != DosDevice::NONE || !p.dir_exists || !p.exists || p.name.empty())
        return std::nullopt;
    if (!entry_stat(dos, p).regular) return std::nullopt;
    const DriveResult<std::shared_ptr<DriveFile>> file = dos.drives[p.drive].kind->open(p.host);
    if (!file.ok()) return std::nullopt;
    DosFileStart start;
    start.size_bytes = file.value->size_bytes();
    start.bytes.resize(std::min(count, start.size_bytes));
    if (start.bytes.empty()) return start;
    const DriveResult<uint32_t> got = file.value->read_at(0, start.bytes.data(), uint32_t(start.bytes.size()));
    if (!got.ok()) return std::nullopt;
    start.bytes.resize(got.value);
    return start;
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
        if (!drive.kind || !drive.written) continue;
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
        DosHeldDrive h{d, {}, held->needed_bytes, held->free_bytes, held->unit_bytes};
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
    Drive& kind = *dos.drives[p.drive].kind;
    if (p.exists) {
        // The file as it is now, through a link: a dangling link is no file to empty.
        const DriveStat st = kind.stat(p.host);
        if (!st.exists) return refuse(DosError::ACCESS_DENIED, host_error(st.error ? st.error : ENOENT));
        if (!st.regular) return refuse(DosError::ACCESS_DENIED, st.directory ? host_error(EISDIR) : "is not a regular file");
        if (st.attributes & DOS_ATTR_READ_ONLY) return refuse(DosError::ACCESS_DENIED, "the file is read-only");
        // Nothing is emptied before its bytes are kept.
        if (const std::string why = keep_replaced_file(dos, p, st.size_bytes); !why.empty())
            return refuse(DosError::ACCESS_DENIED, why);
    }
    // A host file is noted before it is opened, so that there is no moment when it is
    // emptied or made but not known to an ending.
    const std::string host = kind.host_path(p.host);
    if (!host.empty() && !note_created(dos, *slot, host)) return refuse(DosError::ACCESS_DENIED, host_error(ENAMETOOLONG));
    const uint8_t made_attributes = uint8_t(attributes & DOS_ATTR_READ_ONLY);
    DriveResult<std::shared_ptr<DriveFile>> file = p.exists ? kind.create(p.host, made_attributes, dos_now())
                                                            : kind.create_new(p.host, made_attributes, dos_now());
    if (!file.ok()) {
        forget_created(dos, *slot);
        return refuse(file.error, std::move(file.reason));
    }
    dos.handles[*slot] = open_handle(p, std::move(file.value), true, true);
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
    Drive& kind = *dos.drives[p.drive].kind;
    if (mode != 0 && failed(kind.write_access())) return refuse(DosError::ACCESS_DENIED, host_error(EROFS));
    const DriveStat st = entry_stat(dos, p);
    if (!st.exists) return refuse(DosError::FILE_NOT_FOUND, host_error(ENOENT));
    if (!st.regular) return refuse(DosError::ACCESS_DENIED, st.directory ? host_error(EISDIR) : "is not a regular file");
    if (mode != 0 && (st.attributes & DOS_ATTR_READ_ONLY)) return refuse(DosError::ACCESS_DENIED, "the file is read-only");
    const std::optional<uint16_t> slot = free_handle(dos);
    if (!slot) return refuse(DosError::TOO_MANY_OPEN_FILES, no_handle_reason());
    DriveResult<std::shared_ptr<DriveFile>> file =
        mode == 0 ? kind.open(p.host) : mode == 1 ? kind.open_write_only(p.host) : kind.open_writable(p.host);
    if (!file.ok()) return refuse(file.error, std::move(file.reason));
    dos.handles[*slot] = open_handle(p, std::move(file.value), mode != 1, mode != 0);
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
    *h = DosHandle{};   // closes the file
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
    if (!h->can_write && h->file->worth_reading_ahead()) return read_ahead(state(), handle, buffer, n);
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
    const DosResult<uint16_t> r = transfer(*h, buffer, n, true);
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
    drop_read_ahead(state());
    // From the end: the file's size now. A position before the start of the file is
    // refused, not wrapped.
    const int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(h->position) : int64_t(h->file->size_bytes());
    const int64_t pos = base + offset;
    if (pos < 0) return {handle_failure(state(), DosCall::SEEK, DosError::INVALID_FUNCTION, *h, host_error(EINVAL))};
    h->position = uint32_t(std::min<int64_t>(pos, 0xFFFFFFFF));
    return {DosError::NONE, h->position};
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
    std::string why;
    if (const DosError e = dos.drives[p.drive].kind->make_directory(p.host, dos_now(), why); failed(e)) return refuse(e, why);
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
    Drive& kind = *dos.drives[p.drive].kind;
    // Directories and read-only files are not deleted: as DOS sees them, through a link
    // (a dangling link is seen as itself). A link goes, never its target.
    const DriveStat seen = kind.stat(p.host);
    if (seen.directory) return refuse(DosError::ACCESS_DENIED, host_error(EISDIR));
    if (seen.regular && (seen.attributes & DOS_ATTR_READ_ONLY)) return refuse(DosError::ACCESS_DENIED, "the file is read-only");
    std::string why;
    const DosError e = kind.remove(p.host, why);
    if (e == DosError::FILE_NOT_FOUND) return e;   // gone since it was looked up
    if (failed(e)) return refuse(e, why);
    mark_written(dos, p.drive);
    return DosError::NONE;
}

DosError dos_disk_reset()
{
    DosState& dos = state();
    for (uint8_t d = 0; d < DOS_DRIVES; ++d) {
        DosDrive& drive = dos.drives[d];
        if (!drive.kind || !drive.written) continue;
        if (std::string why = drive.kind->make_durable(); !why.empty()) {
            const std::string root(1, char('A' + d));
            return note_failure(dos, DosCall::ANY, DosError::ACCESS_DENIED, root + ":\\", host_place(dos, d, ""),
                                "cannot be synced: " + why);
        }
    }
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
