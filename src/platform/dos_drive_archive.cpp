// The archive drive: any archive that libarchive reads (zip, 7z, tar and its compressed
// forms, ISO 9660 with Joliet and Rock Ridge names, cab, lha, ...). The listing is read once
// when the drive is made; a member's data is read when it is opened, by reading the
// archive again up to that member.
//
// libarchive is loaded when the first archive drive is made, not at the start of every run:
// with the compression and XML libraries it needs, it takes longer to map and relocate than
// a whole run without an archive drive spends on its own work.
#include "platform/dos_drive_image.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <dlfcn.h>
#include <locale.h>

#include <array>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace {

// The functions of libarchive that the archive drive uses, looked up all at once when the
// library is loaded: a library that lacks one of them is not used at all.
struct ArchiveLibrary {
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_set_read_callback) set_read_callback = nullptr;
    decltype(&::archive_read_set_seek_callback) set_seek_callback = nullptr;
    decltype(&::archive_read_set_skip_callback) set_skip_callback = nullptr;
    decltype(&::archive_read_set_callback_data) set_callback_data = nullptr;
    decltype(&::archive_read_open1) open1 = nullptr;
    decltype(&::archive_read_next_header) next_header = nullptr;
    decltype(&::archive_read_data) read_data = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_errno) error_number = nullptr;
    decltype(&::archive_format) format = nullptr;
    decltype(&::archive_entry_is_encrypted) entry_is_encrypted = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
    decltype(&::archive_entry_size) entry_size = nullptr;

    // Formats and filters that libarchive reads by itself; not mtree, whose entries name
    // files of the host, nor filters that run outside programs.
    static constexpr std::array<const char*, 12> FORMATS{
        "archive_read_support_format_7zip", "archive_read_support_format_ar",
        "archive_read_support_format_cab",  "archive_read_support_format_cpio",
        "archive_read_support_format_iso9660", "archive_read_support_format_lha",
        "archive_read_support_format_rar",  "archive_read_support_format_rar5",
        "archive_read_support_format_tar",  "archive_read_support_format_warc",
        "archive_read_support_format_xar",  "archive_read_support_format_zip"};
    static constexpr std::array<const char*, 9> FILTERS{
        "archive_read_support_filter_bzip2", "archive_read_support_filter_compress",
        "archive_read_support_filter_gzip",  "archive_read_support_filter_lz4",
        "archive_read_support_filter_lzip",  "archive_read_support_filter_lzma",
        "archive_read_support_filter_xz",    "archive_read_support_filter_zstd",
        "archive_read_support_filter_uu"};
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
        bind(l.open1, "archive_read_open1");
        bind(l.next_header, "archive_read_next_header");
        bind(l.read_data, "archive_read_data");
        bind(l.error_string, "archive_error_string");
        bind(l.error_number, "archive_errno");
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

// The library the archive drives use: loaded by the first of them, once for the process.
const ArchiveLibraryLoad& archive_library()
{
    static const ArchiveLibraryLoad loaded(VELM_ARCHIVE_SONAME);
    return loaded;
}

constexpr size_t READ_BLOCK_BYTES = 64 * 1024;

// libarchive reads the image file through these callbacks, at a position of its own, so
// every pass over the archive starts from the beginning and the descriptor is shared.
struct ArchiveSource {
    const ImageFile* image = nullptr;
    uint64_t position = 0;
    std::vector<uint8_t> block = std::vector<uint8_t>(READ_BLOCK_BYTES);
};

la_ssize_t source_read(struct archive*, void* data, const void** buffer)
{
    auto* s = static_cast<ArchiveSource*>(data);
    const int64_t n = s->image->read_at(s->position, s->block.data(), s->block.size());
    if (n < 0) return ARCHIVE_FATAL;
    s->position += uint64_t(n);
    *buffer = s->block.data();
    return la_ssize_t(n);
}

la_int64_t source_seek(struct archive*, void* data, la_int64_t offset, int whence)
{
    auto* s = static_cast<ArchiveSource*>(data);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(s->position) : int64_t(s->image->size_bytes);
    const int64_t to = base + offset;
    if (to < 0) return ARCHIVE_FATAL;
    s->position = uint64_t(to);
    return to;
}

la_int64_t source_skip(struct archive*, void* data, la_int64_t request)
{
    auto* s = static_cast<ArchiveSource*>(data);
    if (request < 0) return 0;
    s->position += uint64_t(request);
    return request;
}

// libarchive gives names in the character set of the locale: while an archive is read, the
// thread's is UTF-8, so that names stored as UTF-8 or UTF-16 come through in any locale of
// the process (in the C locale they would be lost).
class Utf8Names {
public:
    Utf8Names() : utf8(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr))), before(utf8 ? ::uselocale(utf8) : nullptr) {}
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;
    ~Utf8Names()
    {
        if (!utf8) return;
        ::uselocale(before);
        ::freelocale(utf8);
    }

private:
    locale_t utf8;
    locale_t before;
};

// One pass over the archive.
class ArchiveReader {
public:
    ArchiveReader(const ArchiveLibrary& library, const ImageFile& image) : lib(library), a(lib.read_new())
    {
        source.image = &image;
        for (const ArchiveLibrary::Support format : lib.formats) format(a);
        for (const ArchiveLibrary::Support filter : lib.filters) filter(a);
        lib.set_read_callback(a, source_read);
        lib.set_seek_callback(a, source_seek);
        lib.set_skip_callback(a, source_skip);
        lib.set_callback_data(a, &source);
        opened = lib.open1(a) == ARCHIVE_OK;
    }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;
    ~ArchiveReader() { lib.read_free(a); }

    bool ok() const { return opened; }
    // The next member's header: true with `entry` set, false at the end or on an error
    // (`error()` tells which).
    bool next(struct archive_entry*& entry)
    {
        const int r = lib.next_header(a, &entry);
        failed = r != ARCHIVE_OK && r != ARCHIVE_WARN && r != ARCHIVE_EOF;
        return r == ARCHIVE_OK || r == ARCHIVE_WARN;
    }
    bool error() const { return failed; }
    // Reads the current member's data; none, with the reason, on an error or past `limit`
    // bytes.
    ImageData data(uint64_t limit)
    {
        std::vector<uint8_t> out;
        std::array<uint8_t, 16384> chunk{};
        for (;;) {
            const la_ssize_t n = lib.read_data(a, chunk.data(), chunk.size());
            if (n < 0) return ImageData::failure(message());
            if (n == 0) return out;
            if (out.size() + size_t(n) > limit)
                return ImageData::failure("holds more than the " + std::to_string(limit) + " bytes its entry gives");
            out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        }
    }
    // Whether the format or a compression of the file was known before it failed: then it
    // is a damaged archive, not some other kind of file. libarchive reports a file of no
    // format it knows with EILSEQ (its "file format" error number where EFTYPE is missing).
    bool recognised() const { return lib.format(a) != 0 || lib.error_number(a) != EILSEQ; }
    std::string message() const
    {
        const char* m = lib.error_string(a);
        return m ? m : "damaged or cut short";
    }

private:
    Utf8Names names;   // for the whole pass
    const ArchiveLibrary& lib;
    struct archive* a;
    ArchiveSource source;
    bool opened = false;
    bool failed = false;
};

// The components of a member's path: both separators split it; "." and empty ones go.
// nullopt for a path with "..", which names nothing inside the archive.
std::optional<std::vector<std::string>> components(std::string_view path)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= path.size()) {
        const size_t end = std::min(path.find_first_of("/\\", i), path.size());
        const std::string_view c = path.substr(i, end - i);
        i = end + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") return std::nullopt;
        out.emplace_back(c);
    }
    return out;
}

class ArchiveDrive : public ImageDrive {
public:
    // Made only once the library is loaded (open_archive_drive).
    ArchiveDrive(int fd, DriveLimits drive_limits) : ImageDrive(fd, drive_limits), lib(*archive_library().get()) {}

    // Reads the listing; the reason when the file is no archive or its listing breaks off.
    std::string read_structure();
    bool recognised() const { return !encrypted.empty(); }

protected:
    ImageData load(const ImageNode& node) const override;

private:
    // The directory node for `dirs`, made where missing; nullopt where a file is in the way
    // or the tree is full (`full` set).
    std::optional<uint32_t> directory_for(const std::vector<std::string>& dirs, bool& full);
    std::optional<uint32_t> node_at(const std::vector<std::string>& path) const;

    const ArchiveLibrary& lib;
    std::vector<bool> encrypted;   // per member, by its position in the archive
};

std::optional<uint32_t> ArchiveDrive::node_at(const std::vector<std::string>& path) const
{
    uint32_t at = 0;
    for (const std::string& c : path) {
        const auto it = tree[at].children.find(c);
        if (it == tree[at].children.end()) return std::nullopt;
        at = it->second;
    }
    return at;
}

std::optional<uint32_t> ArchiveDrive::directory_for(const std::vector<std::string>& dirs, bool& full)
{
    uint32_t at = 0;
    for (const std::string& c : dirs) {
        const auto it = tree[at].children.find(c);
        if (it != tree[at].children.end()) {
            if (!tree[it->second].directory) return std::nullopt;
            at = it->second;
            continue;
        }
        ImageNode dir;
        dir.name = c;
        dir.directory = true;
        dir.attributes = DOS_ATTR_DIRECTORY;
        const std::optional<uint32_t> made = add(at, std::move(dir));
        if (!made) {
            full = true;
            return std::nullopt;
        }
        at = *made;
    }
    return at;
}

std::string ArchiveDrive::read_structure()
{
    ArchiveReader reader(lib, image);
    const std::string neither = "is neither a FAT disk image nor an archive";
    const std::string damaged = "is an archive whose listing cannot be read: ";
    if (!reader.ok()) return reader.recognised() ? damaged + reader.message() : neither;
    struct archive_entry* entry = nullptr;
    for (uint64_t member = 0; reader.next(entry); ++member) {
        encrypted.push_back(lib.entry_is_encrypted(entry) != 0);
        const char* path = lib.entry_pathname(entry);
        std::optional<std::vector<std::string>> parts = components(path ? path : "");
        if (!parts || parts->empty()) continue;
        const mode_t type = lib.entry_filetype(entry);
        const char* link = lib.entry_hardlink(entry);
        if (type != AE_IFDIR && type != AE_IFREG && !link) continue;   // links, devices: not files here
        bool full = false;
        const std::string name = parts->back();
        parts->pop_back();
        const std::optional<uint32_t> dir = directory_for(*parts, full);
        if (full) return too_many_entries();
        if (!dir) continue;
        const auto existing = tree[*dir].children.find(name);
        if (type == AE_IFDIR) {
            parts->push_back(name);
            (void)directory_for(*parts, full);
            if (full) return too_many_entries();
            continue;
        }
        if (existing != tree[*dir].children.end() && tree[existing->second].directory) continue;
        ImageNode node;
        node.name = name;
        node.attributes = DOS_ATTR_READ_ONLY;
        node.data_key = member;
        if (link) {
            // A hard link reads the data of the member it names; a link that carries the
            // data itself (cpio stores it with the last name) gives it to every name of the
            // file, those before it included.
            const std::optional<std::vector<std::string>> target = components(link);
            const std::optional<uint32_t> at = target ? node_at(*target) : std::nullopt;
            if (!at || tree[*at].directory) continue;
            const la_int64_t own_size = lib.entry_size_is_set(entry) ? lib.entry_size(entry) : 0;
            if (own_size > 0) {
                const uint64_t shared_key = tree[*at].data_key;
                node.size_bytes = uint64_t(own_size);
                for (ImageNode& other : tree) {
                    if (other.directory || other.data_key != shared_key) continue;
                    other.data_key = member;
                    other.size_bytes = node.size_bytes;
                }
            } else {
                node.data_key = tree[*at].data_key;
                node.size_bytes = tree[*at].size_bytes;
            }
        } else if (lib.entry_size_is_set(entry)) {
            node.size_bytes = uint64_t(std::max<la_int64_t>(lib.entry_size(entry), 0));
        } else {
            // A size the header leaves out is the length of the data.
            const ImageData data = reader.data(limits.max_file_bytes);
            node.size_bytes = data.bytes ? data.bytes->size() : uint64_t(limits.max_file_bytes) + 1;
        }
        if (existing != tree[*dir].children.end()) {
            tree[existing->second] = std::move(node);   // a later member of the same name wins
        } else if (!add(*dir, std::move(node))) {
            return too_many_entries();
        }
    }
    if (reader.error()) return encrypted.empty() && !reader.recognised() ? neither : damaged + reader.message();
    // A file of zeros reads as an empty tar archive: it is far more likely a disk image
    // that was never formatted, and a drive with nothing on it serves no one.
    if (encrypted.empty()) return neither + " (nothing is in it)";
    return "";
}

ImageData ArchiveDrive::load(const ImageNode& node) const
{
    const ImageData encrypted_member = ImageData::failure("the member is encrypted");
    if (node.data_key >= encrypted.size() || encrypted[node.data_key]) return encrypted_member;
    ArchiveReader reader(lib, image);
    if (!reader.ok()) return ImageData::failure(reader.message());
    struct archive_entry* entry = nullptr;
    for (uint64_t member = 0; reader.next(entry); ++member) {
        if (member != node.data_key) continue;
        if (lib.entry_is_encrypted(entry)) return encrypted_member;
        return reader.data(node.size_bytes);
    }
    return ImageData::failure(reader.error() ? reader.message() : "the member is no longer in the archive");
}

}  // namespace

DriveOpen open_archive_drive(int fd, DriveLimits limits)
{
    if (!archive_library().get()) {
        ::close(fd);
        DriveOpen r;
        r.error = "is no FAT disk image, and archives cannot be read: " + archive_library().error;
        return r;
    }
    return make_image_drive<ArchiveDrive>(fd, limits);
}

std::string archive_library_problem(const char* soname) { return ArchiveLibraryLoad(soname).error; }
