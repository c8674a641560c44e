// The archive reader: libarchive loaded at run time; a child process that reads the archive
// once under limits of processor time and address space and writes its members down a pipe;
// and this side, which takes them with a deadline and ends the child when it passes.
#include "dos/drives/archive_reader.h"

#include "host/ending_signals.h"
#include "host/sanitizer.h"
#include "dos/drives/drive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

namespace {

// ---- The library ----

// The functions of libarchive that the reader uses, looked up all at once when the library
// is loaded: a library that lacks one of them is not used at all.
struct ArchiveLibrary {
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_set_read_callback) set_read_callback = nullptr;
    decltype(&::archive_read_set_seek_callback) set_seek_callback = nullptr;
    decltype(&::archive_read_set_skip_callback) set_skip_callback = nullptr;
    decltype(&::archive_read_set_callback_data) set_callback_data = nullptr;
    decltype(&::archive_read_set_format_option) set_format_option = nullptr;
    decltype(&::archive_read_open1) open1 = nullptr;
    decltype(&::archive_read_next_header) next_header = nullptr;
    decltype(&::archive_read_data) read_data = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_errno) error_number = nullptr;
    decltype(&::archive_set_error) set_error = nullptr;
    decltype(&::archive_clear_error) clear_error = nullptr;
    decltype(&::archive_format) format = nullptr;
    decltype(&::archive_entry_is_encrypted) entry_is_encrypted = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
    decltype(&::archive_entry_size) entry_size = nullptr;

    // Every format and compression libarchive reads, but mtree, whose entries name files of
    // the host. The lzop, lrzip and grzip compressions run the outside program of that name,
    // inside the reader's bounds; where it is missing, libarchive's reason names it.
    static constexpr std::array<const char*, 13> FORMATS{
        "archive_read_support_format_7zip", "archive_read_support_format_ar",
        "archive_read_support_format_cab",  "archive_read_support_format_cpio",
        "archive_read_support_format_empty", "archive_read_support_format_iso9660",
        "archive_read_support_format_lha",  "archive_read_support_format_rar",
        "archive_read_support_format_rar5", "archive_read_support_format_tar",
        "archive_read_support_format_warc", "archive_read_support_format_xar",
        "archive_read_support_format_zip"};
    static constexpr std::array<const char*, 13> FILTERS{
        "archive_read_support_filter_bzip2", "archive_read_support_filter_compress",
        "archive_read_support_filter_grzip", "archive_read_support_filter_gzip",
        "archive_read_support_filter_lrzip", "archive_read_support_filter_lz4",
        "archive_read_support_filter_lzip",  "archive_read_support_filter_lzma",
        "archive_read_support_filter_lzop",  "archive_read_support_filter_rpm",
        "archive_read_support_filter_uu",    "archive_read_support_filter_xz",
        "archive_read_support_filter_zstd"};
    using Support = decltype(&::archive_read_support_format_zip);
    std::array<Support, FORMATS.size()> formats{};
    std::array<Support, FILTERS.size()> filters{};
};

// Loads the library `soname` and finds every function; the reason when it cannot.
class ArchiveLibraryLoad {
public:
    explicit ArchiveLibraryLoad(const char* soname)
    {
        handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            error = why ? why : std::string(soname) + " cannot be loaded";
            return;
        }
        ArchiveLibrary& l = library;
        bind(l.read_new, "archive_read_new");
        bind(l.read_free, "archive_read_free");
        bind(l.set_read_callback, "archive_read_set_read_callback");
        bind(l.set_seek_callback, "archive_read_set_seek_callback");
        bind(l.set_skip_callback, "archive_read_set_skip_callback");
        bind(l.set_callback_data, "archive_read_set_callback_data");
        bind(l.set_format_option, "archive_read_set_format_option");
        bind(l.open1, "archive_read_open1");
        bind(l.next_header, "archive_read_next_header");
        bind(l.read_data, "archive_read_data");
        bind(l.error_string, "archive_error_string");
        bind(l.error_number, "archive_errno");
        bind(l.set_error, "archive_set_error");
        bind(l.clear_error, "archive_clear_error");
        bind(l.format, "archive_format");
        bind(l.entry_is_encrypted, "archive_entry_is_encrypted");
        bind(l.entry_pathname, "archive_entry_pathname");
        bind(l.entry_filetype, "archive_entry_filetype");
        bind(l.entry_hardlink, "archive_entry_hardlink");
        bind(l.entry_size_is_set, "archive_entry_size_is_set");
        bind(l.entry_size, "archive_entry_size");
        for (size_t i = 0; i < l.formats.size(); ++i) bind(l.formats[i], ArchiveLibrary::FORMATS[i]);
        for (size_t i = 0; i < l.filters.size(); ++i) bind(l.filters[i], ArchiveLibrary::FILTERS[i]);
        if (!error.empty()) {
            ::dlclose(handle);
            handle = nullptr;
        }
    }
    ArchiveLibraryLoad(const ArchiveLibraryLoad&) = delete;
    ArchiveLibraryLoad& operator=(const ArchiveLibraryLoad&) = delete;
    // A library in use stays loaded to the end of the process.

    // The functions, or null with `error` saying why.
    const ArchiveLibrary* get() const { return handle ? &library : nullptr; }
    std::string error;

private:
    template <class F>
    void bind(F& slot, const char* name)
    {
        void* const symbol = ::dlsym(handle, name);
        if (!symbol) {
            if (error.empty()) error = std::string("it has no ") + name;
            return;
        }
        static_assert(sizeof slot == sizeof symbol);
        std::memcpy(&slot, &symbol, sizeof slot);
    }

    void* handle = nullptr;
    ArchiveLibrary library;
};

// The library the reader uses: loaded by the first archive read, once for the process.
const ArchiveLibraryLoad& archive_library()
{
    static const ArchiveLibraryLoad loaded(VELM_ARCHIVE_SONAME);
    return loaded;
}

// ---- What the reader writes ----

// Records: a head, then `bytes` bytes. MEMBER: a MemberRecord, its path, its link. DATA: the
// next bytes of the member's data. DATA_END: one ArchiveData byte. END: an EndRecord and the
// library's message.
enum RecordKind : uint32_t { RECORD_MEMBER = 1, RECORD_DATA, RECORD_DATA_END, RECORD_END };
struct RecordHead {
    uint32_t kind = 0;
    uint32_t bytes = 0;
};
struct MemberRecord {
    uint8_t kind = 0;   // ArchiveMemberKind
    uint8_t size_known = 0;
    uint8_t data_follows = 0;
    uint8_t unused = 0;
    uint32_t path_bytes = 0;
    uint32_t link_bytes = 0;
    uint32_t unused2 = 0;
    uint64_t size_bytes = 0;
};
enum EndStatus : uint8_t { END_OK, END_NOT_ARCHIVE, END_UNREADABLE };
struct EndRecord {
    uint8_t status = END_OK;
    uint8_t unused = 0;
    uint16_t unused2 = 0;
    int32_t error_number = 0;
    uint64_t entries = 0;
};

constexpr size_t READ_BLOCK_BYTES = 64 * 1024;
constexpr size_t DATA_CHUNK_BYTES = 64 * 1024;
constexpr size_t MESSAGE_MAX_BYTES = 1024;
constexpr size_t OUT_BUFFER_BYTES = 256 * 1024;
constexpr size_t RECORD_MAX_BYTES =
    std::max({DATA_CHUNK_BYTES, sizeof(MemberRecord) + 2 * ARCHIVE_MAX_PATH_BYTES, sizeof(EndRecord) + MESSAGE_MAX_BYTES});

// Whether the reader's address space is bounded: not under AddressSanitizer, whose shadow
// memory alone takes more address space than any bound would leave.
#if defined(VELM_ADDRESS_SANITIZER)
constexpr bool ADDRESS_SPACE_BOUNDED = false;
#else
constexpr bool ADDRESS_SPACE_BOUNDED = true;
#endif

// The reader's exit statuses when it cannot go on (its records say how a reading ended).
constexpr int READER_PIPE_BROKEN = 3;
constexpr int READER_ORPHANED = 4;

// Everything the reader works with, made before the fork: the reader allocates nothing of
// its own but what libarchive does.
struct ReaderContext {
    const ArchiveLibrary* lib = nullptr;
    ArchiveReadBounds bounds;
    int image_fd = -1;
    uint64_t image_bytes = 0;
    uint64_t position = 0;   // of libarchive's reads
    int out_fd = -1;
    size_t out_used = 0;
    std::array<uint8_t, OUT_BUFFER_BYTES> out{};
    std::array<uint8_t, READ_BLOCK_BYTES> block{};
    std::array<uint8_t, DATA_CHUNK_BYTES> chunk{};
    std::array<char, ARCHIVE_MAX_PATH_BYTES + 1> path{};
    std::array<char, ARCHIVE_MAX_PATH_BYTES + 1> link{};
};

void flush_out(ReaderContext& c)
{
    size_t done = 0;
    while (done < c.out_used) {
        const ssize_t n = ::write(c.out_fd, c.out.data() + done, c.out_used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(READER_PIPE_BROKEN);
        done += size_t(n);
    }
    c.out_used = 0;
}

struct Piece {
    const void* bytes;
    size_t count;
};

void put_record(ReaderContext& c, RecordKind kind, std::initializer_list<Piece> pieces)
{
    RecordHead head;
    head.kind = kind;
    for (const Piece& p : pieces) head.bytes += uint32_t(p.count);
    if (c.out_used + sizeof head + head.bytes > c.out.size()) flush_out(c);
    std::memcpy(c.out.data() + c.out_used, &head, sizeof head);
    c.out_used += sizeof head;
    for (const Piece& p : pieces) {
        if (p.count == 0) continue;
        std::memcpy(c.out.data() + c.out_used, p.bytes, p.count);
        c.out_used += p.count;
    }
}

// ---- The reader (the child process) ----

// libarchive reads the image through these, at a position of its own.
la_ssize_t source_read(struct archive* a, void* data, const void** buffer)
{
    auto* c = static_cast<ReaderContext*>(data);
    size_t done = 0;
    while (done < c->block.size()) {
        const ssize_t n = ::pread(c->image_fd, c->block.data() + done, c->block.size() - done, off_t(c->position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            c->lib->set_error(a, e, "%s", std::strerror(e));
            return ARCHIVE_FATAL;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    c->position += done;
    *buffer = c->block.data();
    return la_ssize_t(done);
}

la_int64_t source_seek(struct archive*, void* data, la_int64_t offset, int whence)
{
    auto* c = static_cast<ReaderContext*>(data);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(c->position) : int64_t(c->image_bytes);
    const int64_t to = base + offset;
    if (to < 0) return ARCHIVE_FATAL;
    c->position = uint64_t(to);
    return to;
}

la_int64_t source_skip(struct archive*, void* data, la_int64_t request)
{
    auto* c = static_cast<ReaderContext*>(data);
    if (request < 0) return 0;
    c->position += uint64_t(request);
    return request;
}

// A member's path with both separators as '/' and without empty and "." components, in
// `out`; SIZE_MAX for a path with "..", which names nothing inside the archive, or with no
// component at all.
size_t normal_path(std::string_view in, char* out)
{
    size_t n = 0;
    size_t i = 0;
    while (i <= in.size()) {
        const size_t end = std::min(in.find_first_of("/\\", i), in.size());
        const std::string_view part = in.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return SIZE_MAX;
        if (n > 0) out[n++] = '/';
        std::memcpy(out + n, part.data(), part.size());
        n += part.size();
    }
    return n == 0 ? SIZE_MAX : n;
}

// Normalises the libarchive path `p` into `out`; false for a path that is not passed on.
bool take_path(const char* p, char* out, uint32_t& length)
{
    if (!p) return false;   // a name the library cannot convert is not seen
    const size_t raw = std::strlen(p);
    if (raw > ARCHIVE_MAX_PATH_BYTES) return false;
    const size_t n = normal_path({p, raw}, out);
    if (n == SIZE_MAX) return false;
    length = uint32_t(n);
    return true;
}

struct archive* open_archive(ReaderContext& c, bool& opened)
{
    const ArchiveLibrary& lib = *c.lib;
    struct archive* a = lib.read_new();
    if (!a) ::_exit(READER_PIPE_BROKEN);
    for (const ArchiveLibrary::Support format : lib.formats) format(a);
    for (const ArchiveLibrary::Support filter : lib.filters) filter(a);
    // Names in LHA archives that say nothing of their character set are taken as code page
    // 437, the DOS code page, in which every byte is a character.
    lib.set_format_option(a, "lha", "hdrcharset", "CP437");
    lib.clear_error(a);   // the notes of the outside-program filters
    lib.set_read_callback(a, source_read);
    lib.set_seek_callback(a, source_seek);
    lib.set_skip_callback(a, source_skip);
    lib.set_callback_data(a, &c);
    c.position = 0;
    opened = lib.open1(a) == ARCHIVE_OK;
    return a;
}

// Whether the reader's memory is all but spent. Some of the library's failures to allocate
// come with no error number: zlib's window with words of its own, zstd's with words that
// say so; a failure with less than this left of the bound, or in such words, is one.
constexpr size_t MEMORY_PROBE_BYTES = 4u << 20;
bool memory_spent()
{
    void* const probe = ::mmap(nullptr, MEMORY_PROBE_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return true;
    ::munmap(probe, MEMORY_PROBE_BYTES);
    return false;
}

// The library's error number for the failure at hand, ENOMEM where memory ran out.
int failure_errno(const ReaderContext& c, struct archive* a)
{
    const int e = c.lib->error_number(a);
    if (e == ENOMEM || !ADDRESS_SPACE_BOUNDED || c.bounds.reader_bytes == 0) return e;
    const char* const m = c.lib->error_string(a);
    const bool says_memory = m && (std::strstr(m, "memory") || std::strstr(m, "allocat"));
    return says_memory || memory_spent() ? ENOMEM : e;
}

[[noreturn]] void end_reading(ReaderContext& c, struct archive* a, EndStatus status, uint64_t entries)
{
    const ArchiveLibrary& lib = *c.lib;
    EndRecord end;
    end.status = status;
    end.error_number = status == END_OK ? 0 : failure_errno(c, a);
    end.entries = entries;
    const char* m = status == END_OK ? nullptr : lib.error_string(a);
    const size_t m_bytes = m ? std::min(std::strlen(m), MESSAGE_MAX_BYTES) : 0;
    put_record(c, RECORD_END, {{&end, sizeof end}, {m, m_bytes}});
    flush_out(c);
    ::_exit(0);
}

// Whether the format or a compression of the file was known before it failed: then it is a
// damaged archive, not some other kind of file. libarchive reports a file of no format it
// knows with EILSEQ (its "file format" error number where EFTYPE is missing).
bool recognised(const ArchiveLibrary& lib, struct archive* a) { return lib.format(a) != 0 || lib.error_number(a) != EILSEQ; }

// Passes the member's data on; true when the library broke off in it for good. Memory that
// runs out ends the whole reading: the archive needs more than the reader may have, and
// this is found now rather than at a later read of the file.
bool pass_data(ReaderContext& c, struct archive* a, uint64_t entries)
{
    const ArchiveLibrary& lib = *c.lib;
    uint64_t sent = 0;
    for (;;) {
        const la_ssize_t n = lib.read_data(a, c.chunk.data(), c.chunk.size());
        ArchiveData how = ArchiveData::WHOLE;
        const char* why = nullptr;
        if (n < 0 && failure_errno(c, a) == ENOMEM) end_reading(c, a, END_UNREADABLE, entries);
        if (n < 0) {
            how = ArchiveData::FAILED;
            why = lib.error_string(a);
        } else if (n > 0 && sent + uint64_t(n) > c.bounds.max_file_bytes) {
            how = ArchiveData::OVER_BOUND;
        } else if (n > 0) {
            put_record(c, RECORD_DATA, {{c.chunk.data(), size_t(n)}});
            sent += uint64_t(n);
            continue;
        }
        // The end, and for data that failed the library's own reason.
        const size_t why_bytes = why ? std::min(std::strlen(why), size_t(1024)) : 0;
        put_record(c, RECORD_DATA_END, {{&how, 1}, {why, why_bytes}});
        return n == ARCHIVE_FATAL;
    }
}

// Passes on the member at hand when DOS could see it: a directory, a regular file or a hard
// link, with a path that can be a host path. True when its data broke the archive off.
bool pass_member(ReaderContext& c, struct archive* a, struct archive_entry* e, bool with_data, uint64_t entries)
{
    const ArchiveLibrary& lib = *c.lib;
    MemberRecord m;
    if (!take_path(lib.entry_pathname(e), c.path.data(), m.path_bytes)) return false;
    const mode_t type = lib.entry_filetype(e);
    const char* link = lib.entry_hardlink(e);
    if (type == AE_IFDIR) {
        m.kind = uint8_t(ArchiveMemberKind::DIRECTORY);
    } else if (link) {
        if (!take_path(link, c.link.data(), m.link_bytes)) return false;
        m.kind = uint8_t(ArchiveMemberKind::HARD_LINK);
    } else if (type == AE_IFREG) {
        m.kind = uint8_t(ArchiveMemberKind::REGULAR_FILE);
    } else {
        return false;   // symbolic links, devices: not files here
    }
    m.size_known = lib.entry_size_is_set(e) != 0;
    m.size_bytes = uint64_t(std::max<la_int64_t>(lib.entry_size(e), 0));
    // A hard link that carries data of its own (cpio stores a file's data with its last name)
    // passes it on as a file does.
    const bool file = m.kind == uint8_t(ArchiveMemberKind::REGULAR_FILE) ||
                      (m.kind == uint8_t(ArchiveMemberKind::HARD_LINK) && m.size_known && m.size_bytes > 0);
    m.data_follows = file && with_data && !lib.entry_is_encrypted(e) &&
                     !(m.size_known && m.size_bytes > c.bounds.max_file_bytes);
    put_record(c, RECORD_MEMBER, {{&m, sizeof m}, {c.path.data(), m.path_bytes}, {c.link.data(), m.link_bytes}});
    return m.data_follows && pass_data(c, a, entries);
}

// Reads the archive and ends the process. When a member's data breaks the archive off, the
// rest is listed from a second pass that reads no data: the listing stays whole, and only
// the files whose data could not be reached fail their reads.
[[noreturn]] void read_members(ReaderContext& c)
{
    const ArchiveLibrary& lib = *c.lib;
    bool opened = false;
    struct archive* a = open_archive(c, opened);
    if (!opened) end_reading(c, a, recognised(lib, a) ? END_UNREADABLE : END_NOT_ARCHIVE, 0);
    uint64_t entries = 0;   // read and dealt with, over both passes
    uint64_t seen = 0;      // read in this pass
    bool with_data = true;
    bool broke_in_data = false;
    for (;;) {
        struct archive_entry* e = nullptr;
        const int r = lib.next_header(a, &e);
        if (r == ARCHIVE_EOF) end_reading(c, a, END_OK, entries);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            if (!broke_in_data || !with_data) {
                const bool known = entries > 0 || recognised(lib, a);
                end_reading(c, a, known ? END_UNREADABLE : END_NOT_ARCHIVE, entries);
            }
            lib.read_free(a);
            a = open_archive(c, opened);
            if (!opened) end_reading(c, a, END_UNREADABLE, entries);
            with_data = false;
            seen = 0;
            continue;
        }
        if (seen++ < entries) continue;   // dealt with in the first pass
        ++entries;
        broke_in_data = pass_member(c, a, e, with_data, entries);
    }
}

// Lowers a limit of this process, within the hard limit it has.
void lower_limit(int resource, rlim_t soft, rlim_t hard)
{
    struct rlimit now{};
    if (::getrlimit(resource, &now) != 0) return;
    if (now.rlim_max != RLIM_INFINITY) hard = std::min(hard, now.rlim_max);
    const struct rlimit to{std::min(soft, hard), hard};
    ::setrlimit(resource, &to);
}

// The address space this process has now.
rlim_t address_space_bytes()
{
    unsigned long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm) return 0;
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
    return rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
}

[[noreturn]] void reader_process(ReaderContext& c, int err_fd, int null_fd, pid_t parent)
{
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(READER_ORPHANED);
    for (int sig = 1; sig < NSIG; ++sig) std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // Past the soft limit SIGXCPU ends the reader, past the hard one SIGKILL.
    lower_limit(RLIMIT_CPU, rlim_t(c.bounds.seconds), rlim_t(c.bounds.seconds) + 1);
    if (ADDRESS_SPACE_BOUNDED) {
        // The free memory of the heap this process took over is the reader's without more
        // address space: what the heap can give back goes first.
        ::malloc_trim(0);
        const rlim_t cap = address_space_bytes() + rlim_t(c.bounds.reader_bytes);
        lower_limit(RLIMIT_AS, cap, cap);
    }
    // Names come out in UTF-8, as host names are; in the C locale the library cannot
    // convert a name with a character outside ASCII from the character set it is stored in.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C.utf8");
    read_members(c);
}

// ---- This side: the members as they come, within the deadline ----

using Clock = std::chrono::steady_clock;

// The reader as this side sees it.
struct ReaderWatch {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    Clock::time_point deadline;
    double cpu_limit_seconds = 0;   // the processor time past which the kernel ends the reader
    double cpu_seconds = 0;         // the processor time the reader took, once reaped
    std::vector<uint8_t> pending;   // bytes read, not yet taken as records
    size_t taken = 0;
    std::string err_tail;           // the end of what the reader wrote on its standard error
    bool end_seen = false;
    EndRecord end;
    std::string end_message;
};

constexpr size_t ERR_TAIL_BYTES = 512;

void read_err(ReaderWatch& w)
{
    std::array<char, 4096> b{};
    const ssize_t n = ::read(w.err_fd, b.data(), b.size());
    if (n <= 0) {
        if (n == 0 || errno != EINTR) {
            ::close(w.err_fd);
            w.err_fd = -1;
        }
        return;
    }
    w.err_tail.append(b.data(), size_t(n));
    if (w.err_tail.size() > ERR_TAIL_BYTES) w.err_tail.erase(0, w.err_tail.size() - ERR_TAIL_BYTES);
}

// The last line the reader wrote on its standard error, control codes as '?'.
std::string last_err_line(const std::string& tail)
{
    std::string s = tail;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const size_t nl = s.rfind('\n');
    if (nl != std::string::npos) s.erase(0, nl + 1);
    for (char& ch : s)
        if (uint8_t(ch) < 0x20 || ch == 0x7F) ch = '?';
    return s;
}

// Hands one record to the sink: "" to go on, else why the reading ends (`bad` set when the
// record itself is not one the reader writes).
std::string take_record(ReaderWatch& w, const RecordHead& head, const uint8_t* p, ArchiveSink& sink, bool& bad)
{
    switch (head.kind) {
    case RECORD_MEMBER: {
        MemberRecord m;
        if (head.bytes < sizeof m) break;
        std::memcpy(&m, p, sizeof m);
        if (m.kind > uint8_t(ArchiveMemberKind::HARD_LINK) || m.path_bytes > ARCHIVE_MAX_PATH_BYTES ||
            m.link_bytes > ARCHIVE_MAX_PATH_BYTES || sizeof m + m.path_bytes + m.link_bytes != head.bytes)
            break;
        ArchiveMember member;
        member.kind = ArchiveMemberKind(m.kind);
        member.path.assign(reinterpret_cast<const char*>(p + sizeof m), m.path_bytes);
        member.link.assign(reinterpret_cast<const char*>(p + sizeof m + m.path_bytes), m.link_bytes);
        member.size_known = m.size_known != 0;
        member.size_bytes = m.size_bytes;
        member.data_follows = m.data_follows != 0;
        return sink.member(member);
    }
    case RECORD_DATA:
        return sink.data(p, head.bytes);
    case RECORD_DATA_END:
        if (head.bytes < 1 || head.bytes > 1 + 1024 || p[0] > uint8_t(ArchiveData::OVER_BOUND)) break;
        return sink.data_end(ArchiveData(p[0]), std::string_view(reinterpret_cast<const char*>(p) + 1, head.bytes - 1));
    case RECORD_END:
        if (w.end_seen || head.bytes < sizeof w.end || head.bytes > sizeof w.end + MESSAGE_MAX_BYTES) break;
        std::memcpy(&w.end, p, sizeof w.end);
        w.end_message.assign(reinterpret_cast<const char*>(p + sizeof w.end), head.bytes - sizeof w.end);
        w.end_seen = true;
        return "";
    default:
        break;
    }
    bad = true;
    return "its reader wrote a record it does not write";
}

// Takes the whole records read so far.
std::string take_records(ReaderWatch& w, ArchiveSink& sink, bool& bad)
{
    while (w.pending.size() - w.taken >= sizeof(RecordHead)) {
        RecordHead head;
        std::memcpy(&head, w.pending.data() + w.taken, sizeof head);
        if (head.bytes > RECORD_MAX_BYTES) {
            bad = true;
            return "its reader wrote a record it does not write";
        }
        if (w.pending.size() - w.taken < sizeof head + head.bytes) break;
        const std::string why = take_record(w, head, w.pending.data() + w.taken + sizeof head, sink, bad);
        w.taken += sizeof head + head.bytes;
        if (!why.empty()) return why;
    }
    if (w.taken > w.pending.size() / 2) {
        w.pending.erase(w.pending.begin(), w.pending.begin() + long(w.taken));
        w.taken = 0;
    }
    return "";
}

int ms_until(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 1000));
}

enum class Watched : uint8_t { FINISHED, TIMED_OUT, REFUSED, BAD_RECORD };

// Takes the records until the reader closes its end of the pipe, the sink refuses, or the
// deadline passes.
Watched watch_records(ReaderWatch& w, ArchiveSink& sink, std::string& why)
{
    constexpr size_t READ_BYTES = 256 * 1024;
    for (;;) {
        if (Clock::now() >= w.deadline) return Watched::TIMED_OUT;
        std::array<pollfd, 2> fds{{{w.out_fd, POLLIN, 0}, {w.err_fd, POLLIN, 0}}};
        const int ready = ::poll(fds.data(), w.err_fd >= 0 ? 2 : 1, ms_until(w.deadline));
        if (ready < 0 && errno != EINTR) return Watched::TIMED_OUT;
        if (ready <= 0) continue;
        if (w.err_fd >= 0 && fds[1].revents != 0) read_err(w);
        if (fds[0].revents == 0) continue;
        const size_t had = w.pending.size();
        w.pending.resize(had + READ_BYTES);
        const ssize_t n = ::read(w.out_fd, w.pending.data() + had, READ_BYTES);
        w.pending.resize(had + size_t(std::max<ssize_t>(n, 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Watched::FINISHED;
        bool bad = false;
        why = take_records(w, sink, bad);
        if (bad) return Watched::BAD_RECORD;
        if (!why.empty()) return Watched::REFUSED;
    }
}

// Waits for the reader to end, until the deadline; true with `info` set when it did. The
// reader is not reaped, so that its process group cannot be taken by another.
bool wait_for_end(ReaderWatch& w, siginfo_t& info)
{
    // A descriptor for the process, readable once it has ended (where the kernel has them;
    // else the wait looks again every millisecond).
    const int process_fd = int(::syscall(SYS_pidfd_open, w.pid, 0));
    bool ended = false;
    for (;;) {
        info = siginfo_t{};
        const int r = ::waitid(P_PID, id_t(w.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == w.pid) {
            ended = true;
            break;
        }
        if ((r != 0 && errno != EINTR) || Clock::now() >= w.deadline) break;
        std::array<pollfd, 2> fds{{{process_fd, POLLIN, 0}, {w.err_fd, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), process_fd >= 0 ? ms_until(w.deadline) : 1) > 0 && fds[1].revents != 0)
            read_err(w);
    }
    if (process_fd >= 0) ::close(process_fd);
    return ended;
}

// Ends the reader and whatever it started (its process group), and reaps it.
void end_reader(ReaderWatch& w)
{
    ::kill(-w.pid, SIGKILL);
    ::kill(w.pid, SIGKILL);
    int status = 0;
    struct rusage used{};
    while (::wait4(w.pid, &status, 0, &used) < 0 && errno == EINTR) {
    }
    w.cpu_seconds = double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                    double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    if (w.out_fd >= 0) ::close(w.out_fd);
    if (w.err_fd >= 0) ::close(w.err_fd);
}

// How far the kernel's account of processor time may lag its limit.
constexpr double CPU_TICK_SECONDS = 0.1;

// The processor time after which the kernel ends the reader: its bound, or less where this
// process's own hard limit is lower.
double cpu_limit_seconds(uint32_t seconds)
{
    struct rlimit now{};
    if (::getrlimit(RLIMIT_CPU, &now) == 0 && now.rlim_max != RLIM_INFINITY && now.rlim_max < rlim_t(seconds))
        return double(now.rlim_max);
    return double(seconds);
}

// What the reading came to, from the reader's last record or from how it ended.
ArchiveRead judge(const ReaderWatch& w, const ArchiveReadBounds& bounds, bool ended, const siginfo_t& info)
{
    ArchiveRead r;
    const bool memory_bounded = ADDRESS_SPACE_BOUNDED && bounds.reader_bytes > 0;
    const std::string err_line = last_err_line(w.err_tail);
    if (w.end_seen) {
        r.entries = w.end.entries;
        r.message = w.end_message;
        if (w.end.status == END_OK) return r;
        if (memory_bounded && w.end.error_number == ENOMEM) {
            r.status = ArchiveReadStatus::TOO_LARGE;
        } else {
            r.status = w.end.status == END_NOT_ARCHIVE ? ArchiveReadStatus::NOT_ARCHIVE : ArchiveReadStatus::UNREADABLE;
            if (r.message.empty()) r.message = "damaged or cut short";
        }
        return r;
    }
    if (!ended) {
        r.status = ArchiveReadStatus::TOO_SLOW;
        return r;
    }
    const bool by_signal = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    const int sig = info.si_status;
    // The kernel ends a process at its soft limit of processor time with SIGXCPU, at its
    // hard limit with SIGKILL; either signal before the limit came from outside.
    if (by_signal && (sig == SIGXCPU || sig == SIGKILL) && w.cpu_seconds >= w.cpu_limit_seconds - CPU_TICK_SECONDS) {
        r.status = ArchiveReadStatus::TOO_SLOW;
        return r;
    }
    // A reader that ran out of memory where the library gives no error number for it.
    if (memory_bounded && err_line.find("memory") != std::string::npos) {
        r.status = ArchiveReadStatus::TOO_LARGE;
        return r;
    }
    if (by_signal) {
        const bool crashed = std::find(CRASH_SIGNALS.begin(), CRASH_SIGNALS.end(), sig) != CRASH_SIGNALS.end();
        r.status = crashed ? ArchiveReadStatus::READER_CRASHED : ArchiveReadStatus::READER_KILLED;
        const char* name = ::strsignal(sig);
        r.message = "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
    } else {
        r.status = ArchiveReadStatus::READER_ENDED;
        r.message = "its reader ended with status " + std::to_string(sig);
    }
    if (!err_line.empty()) r.message += ": " + err_line;
    return r;
}

ArchiveRead host_error(const char* what)
{
    ArchiveRead r;
    r.status = ArchiveReadStatus::HOST_ERROR;
    r.message = std::string(what) + ": " + std::strerror(errno);
    return r;
}

}  // namespace

ArchiveRead read_archive(int fd, uint64_t size_bytes, const ArchiveReadBounds& bounds, ArchiveSink& sink)
{
    const ArchiveLibraryLoad& loaded = archive_library();
    if (!loaded.get()) {
        ArchiveRead r;
        r.status = ArchiveReadStatus::NO_LIBRARY;
        r.message = loaded.error;
        return r;
    }
    auto c = std::make_unique<ReaderContext>();
    c->lib = loaded.get();
    c->bounds = bounds;
    c->image_fd = fd;
    c->image_bytes = size_bytes;

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return host_error("cannot make a pipe for its reader");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ArchiveRead r = host_error("cannot make a pipe for its reader");
        ::close(out[0]);
        ::close(out[1]);
        return r;
    }
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // A larger pipe lets the reader run further ahead (the call may be refused: no matter).
    ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
    // Nothing buffered is written twice, and no signal meets the reader before it has put
    // back the default actions.
    std::fflush(nullptr);
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    const pid_t parent = ::getpid();
    const pid_t pid = null_fd >= 0 ? ::fork() : -1;
    if (pid == 0) {
        ::close(out[0]);
        ::close(err[0]);
        c->out_fd = out[1];
        reader_process(*c, err[1], null_fd, parent);
    }
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(out[1]);
    ::close(err[1]);
    if (null_fd >= 0) ::close(null_fd);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        errno = fork_errno;
        return host_error("cannot start its reader");
    }
    ::setpgid(pid, pid);

    ReaderWatch w;
    w.pid = pid;
    w.out_fd = out[0];
    w.err_fd = err[0];
    w.deadline = Clock::now() + std::chrono::seconds(bounds.seconds);
    w.cpu_limit_seconds = cpu_limit_seconds(bounds.seconds);
    std::string why;
    const Watched watched = watch_records(w, sink, why);
    siginfo_t info{};
    const bool ended = watched == Watched::FINISHED && wait_for_end(w, info);
    end_reader(w);
    if (watched == Watched::REFUSED || watched == Watched::BAD_RECORD) {
        ArchiveRead r;
        r.status = watched == Watched::REFUSED ? ArchiveReadStatus::REFUSED : ArchiveReadStatus::READER_ENDED;
        r.message = why;
        return r;
    }
    return judge(w, bounds, ended, info);
}

std::string archive_library_problem(const char* soname) { return ArchiveLibraryLoad(soname).error; }
