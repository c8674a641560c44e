// The archive drive: any archive that libarchive reads (zip, 7z, tar and its compressed
// forms, ISO 9660 with Joliet and Rock Ridge names, cab, lha, RPM, ...). The archive is read
// once, when the drive is made, by a reader held to bounds (archive_reader.h): the tree is
// built from the members as they come, and their data is kept, in memory up to a bound and
// past it in a temporary file that has no name, so that no ending can leave it behind.
#include "dos/drives/archive_reader.h"
#include "dos/drives/image.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace {

// ---- Member data ----

// The directory of the temporary file for the members' data: $TMPDIR, else /tmp.
std::string temporary_directory()
{
    const char* env = std::getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

// While it lives, a file-size limit makes a write fail (EFBIG) instead of ending the process.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored()
    {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGXFSZ, &ignore, &before);
    }
    ~FileSizeSignalIgnored() { ::sigaction(SIGXFSZ, &before, nullptr); }
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

private:
    struct sigaction before{};
};

constexpr uint64_t NO_DATA = UINT64_MAX;   // a member whose data was not read

// The members' data, by key: each member's bytes in memory while all kept there stay within
// a bound, else in the temporary file, made when it is first needed. Data comes one member
// at a time.
class MemberStore {
public:
    explicit MemberStore(uint64_t memory_bound) : memory_bound_bytes(memory_bound), file(temporary_directory()) {}

    // A new member's data, `expected` bytes long as far as its listing says; its key.
    uint64_t begin(uint64_t expected)
    {
        Item& it = items.emplace_back();
        if (memory_used + expected <= memory_bound_bytes) {
            it.bytes.reserve(size_t(expected));
            memory_used += expected;
            it.reserved = expected;
        } else {
            it.in_file = true;
            it.offset = file_bytes;
        }
        return items.size() - 1;
    }
    // Adds bytes to the member begun last; "" or why they cannot be kept.
    std::string append(const uint8_t* bytes, size_t count);
    void end(ArchiveData how, std::string_view reason)
    {
        items.back().how = how;
        items.back().reason = reason;
    }
    uint64_t size(uint64_t key) const { return items[key].size; }
    // The whole data of a member that came whole; otherwise why not, in the library's words
    // where it gave any.
    ImageData load(uint64_t key) const;

private:
    struct Item {
        ArchiveData how = ArchiveData::FAILED;
        std::string reason;           // why the data failed, when the library said
        bool in_file = false;
        std::vector<uint8_t> bytes;   // in memory
        uint64_t reserved = 0;        // memory counted for it
        uint64_t offset = 0;          // in the file
        uint64_t size = 0;
    };
    std::string write_file(const uint8_t* bytes, size_t count);

    std::vector<Item> items;
    uint64_t memory_bound_bytes;
    uint64_t memory_used = 0;
    UnnamedFile file;
    uint64_t file_bytes = 0;
};

std::string MemberStore::write_file(const uint8_t* bytes, size_t count)
{
    if (std::string why = file.write(file_bytes, bytes, count); !why.empty())
        return "is an archive whose members cannot be kept: " + why;
    file_bytes += count;
    return "";
}

std::string MemberStore::append(const uint8_t* bytes, size_t count)
{
    Item& it = items.back();
    if (!it.in_file) {
        const uint64_t grown = std::max(it.reserved, it.size + count);
        if (memory_used - it.reserved + grown <= memory_bound_bytes) {
            memory_used += grown - it.reserved;
            it.reserved = grown;
            it.bytes.insert(it.bytes.end(), bytes, bytes + count);
            it.size += count;
            return "";
        }
        // Past the bound: what this member has so far moves to the file, and the rest follows.
        it.offset = file_bytes;
        if (std::string why = write_file(it.bytes.data(), it.bytes.size()); !why.empty()) return why;
        memory_used -= it.reserved;
        it.reserved = 0;
        it.bytes = std::vector<uint8_t>();
        it.in_file = true;
    }
    if (std::string why = write_file(bytes, count); !why.empty()) return why;
    it.size += count;
    return "";
}

ImageData MemberStore::load(uint64_t key) const
{
    const Item& it = items[key];
    if (it.how == ArchiveData::FAILED && !it.reason.empty()) return ImageData::failure(it.reason);
    if (it.how != ArchiveData::WHOLE) return std::nullopt;
    if (!it.in_file) return it.bytes;
    std::vector<uint8_t> out(size_t(it.size));
    if (!file.read(it.offset, out.data(), out.size())) return std::nullopt;
    return out;
}

// ---- The tree ----

// The components of a path as the reader gives it (joined by '/', none empty).
std::vector<std::string> components(std::string_view path)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        const size_t end = std::min(path.find('/', i), path.size());
        out.emplace_back(path.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

// What an entry takes in the index: its node, and its name three times over (in the node,
// in its directory's map and in the directory's listing beside its DOS form), each with its
// bookkeeping, and the record of its data.
constexpr uint64_t ENTRY_BOOKKEEPING_BYTES = 256;
uint64_t entry_cost(const std::string& name) { return sizeof(ImageNode) + 3 * name.size() + ENTRY_BOOKKEEPING_BYTES; }

class ArchiveDrive : public ImageDrive, private ArchiveSink {
public:
    ArchiveDrive(int fd, DriveLimits drive_limits)
        : ImageDrive(fd, drive_limits), store(drive_limits.archive_memory_bytes)
    {
        index_bytes = entry_cost("");   // the root
    }

    // Reads the archive; the reason when the file is no archive, its listing breaks off, or
    // it goes past a bound (bound() says which).
    std::string read_structure();
    bool recognised() const { return known; }
    DriveBound bound() const { return refused_by; }

protected:
    ImageData load(const ImageNode& node) const override;

private:
    std::string member(const ArchiveMember& m) override;
    std::string data(const uint8_t* bytes, size_t count) override;
    std::string data_end(ArchiveData how, std::string_view reason) override;

    // Adds `node` below `parent` within the bounds; "" with `at` set, or why not.
    std::string place(uint32_t parent, ImageNode node, uint32_t& at);
    // The directory node for `dirs`, made where missing; nullopt (with `why` set when a
    // bound is passed) where a file is in the way.
    std::optional<uint32_t> directory_for(const std::vector<std::string>& dirs, std::string& why);
    std::optional<uint32_t> node_at(const std::vector<std::string>& path) const;
    bool starts_with_zeros() const;

    MemberStore store;
    uint64_t index_bytes = 0;
    bool keeping = false;           // the data coming is kept, for node `current`
    bool size_from_data = false;    // ... whose size its listing left out
    uint32_t current = 0;
    bool known = false;
    DriveBound refused_by = DriveBound::NONE;
};

std::string ArchiveDrive::place(uint32_t parent, ImageNode node, uint32_t& at)
{
    index_bytes += entry_cost(node.name);
    if (index_bytes > limits.archive_index_bytes) {
        refused_by = DriveBound::ARCHIVE_INDEX;
        return "is an archive whose index takes more than " + std::to_string(limits.archive_index_bytes) + " bytes";
    }
    const std::optional<uint32_t> made = add(parent, std::move(node));
    if (!made) return too_many_entries();
    at = *made;
    return "";
}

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

std::optional<uint32_t> ArchiveDrive::directory_for(const std::vector<std::string>& dirs, std::string& why)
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
        if (!(why = place(at, std::move(dir), at)).empty()) return std::nullopt;
    }
    return at;
}

std::string ArchiveDrive::member(const ArchiveMember& m)
{
    keeping = false;
    std::vector<std::string> parts = components(m.path);
    if (parts.empty()) return "";
    const std::string name = parts.back();
    parts.pop_back();
    std::string why;
    const std::optional<uint32_t> dir = directory_for(parts, why);
    if (!dir) return why;
    if (m.kind == ArchiveMemberKind::DIRECTORY) {
        parts.push_back(name);
        (void)directory_for(parts, why);
        return why;
    }
    const auto existing = tree[*dir].children.find(name);
    if (existing != tree[*dir].children.end() && tree[existing->second].directory) return "";
    ImageNode node;
    node.name = name;
    node.attributes = DOS_ATTR_READ_ONLY;
    node.data_key = NO_DATA;
    if (m.kind == ArchiveMemberKind::HARD_LINK) {
        // A hard link reads the data of the member it names; a link that carries the data
        // itself (cpio stores it with the last name) gives it to every name of the file,
        // those before it included.
        const std::optional<uint32_t> target = node_at(components(m.link));
        if (!target || tree[*target].directory) return "";
        node.data_key = tree[*target].data_key;
        node.size_bytes = tree[*target].size_bytes;
        if (m.data_follows) {
            const uint64_t shared = node.data_key;
            node.size_bytes = m.size_bytes;
            node.data_key = store.begin(node.size_bytes);
            for (ImageNode& other : tree) {
                if (other.directory || other.data_key != shared) continue;
                other.data_key = node.data_key;
                other.size_bytes = node.size_bytes;
            }
        }
    } else {
        node.size_bytes = m.size_known ? m.size_bytes : 0;
        if (m.data_follows) node.data_key = store.begin(node.size_bytes);
        // A size the listing leaves out is the length of the data.
        size_from_data = !m.size_known;
    }
    if (existing != tree[*dir].children.end()) {
        current = existing->second;
        tree[current] = std::move(node);   // a later member of the same name wins
    } else if (!(why = place(*dir, std::move(node), current)).empty()) {
        return why;
    }
    keeping = m.data_follows;
    return "";
}

std::string ArchiveDrive::data(const uint8_t* bytes, size_t count)
{
    return keeping ? store.append(bytes, count) : "";
}

std::string ArchiveDrive::data_end(ArchiveData how, std::string_view reason)
{
    if (!keeping) return "";
    keeping = false;
    store.end(how, reason);
    ImageNode& node = tree[current];
    if (size_from_data)
        node.size_bytes = how == ArchiveData::WHOLE ? store.size(node.data_key) : uint64_t(limits.max_file_bytes) + 1;
    return "";
}

bool ArchiveDrive::starts_with_zeros() const
{
    std::vector<uint8_t> head(size_t(std::min<uint64_t>(image.size_bytes, 64 * 1024)));
    if (image.read_at(0, head.data(), head.size()) != int64_t(head.size())) return false;
    return std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; });
}

std::string ArchiveDrive::read_structure()
{
    ArchiveReadBounds bounds;
    bounds.max_file_bytes = limits.max_file_bytes;
    bounds.seconds = limits.archive_seconds != 0 ? limits.archive_seconds : archive_default_seconds(image.size_bytes);
    bounds.reader_bytes = limits.archive_reader_bytes != 0 ? limits.archive_reader_bytes : archive_default_reader_bytes();
    ArchiveRead r;
    {
        const FileSizeSignalIgnored quiet;
        r = read_archive(image.fd, image.size_bytes, bounds, *this);
    }
    const std::string neither = "is neither a FAT disk image nor an archive";
    known = r.status != ArchiveReadStatus::NOT_ARCHIVE && r.status != ArchiveReadStatus::NO_LIBRARY;
    switch (r.status) {
    case ArchiveReadStatus::OK:
        break;
    case ArchiveReadStatus::NO_LIBRARY:
        return "is no FAT disk image, and archives cannot be read: " + r.message;
    case ArchiveReadStatus::NOT_ARCHIVE:
        return neither;
    case ArchiveReadStatus::UNREADABLE:
        return "is an archive whose listing cannot be read: " + r.message;
    case ArchiveReadStatus::TOO_SLOW:
        refused_by = DriveBound::ARCHIVE_SECONDS;
        return "is an archive that takes more than " + std::to_string(bounds.seconds) +
               (bounds.seconds == 1 ? " second" : " seconds") + " to read";
    case ArchiveReadStatus::TOO_LARGE:
        refused_by = DriveBound::ARCHIVE_READER;
        return "is an archive whose reading needs more than " + std::to_string(bounds.reader_bytes) +
               " bytes of memory";
    case ArchiveReadStatus::READER_CRASHED:
        return "is an archive on which libarchive crashed: " + r.message;
    case ArchiveReadStatus::READER_KILLED:
        return "is an archive whose reader was killed from outside by " + r.message;
    case ArchiveReadStatus::READER_ENDED:
        return "is an archive whose reading ended early: " + r.message;
    case ArchiveReadStatus::REFUSED:
        return r.message;
    case ArchiveReadStatus::HOST_ERROR:
        return "cannot be read as an archive: " + r.message;
    }
    // A file of zeros reads as an empty tar archive: it is far more likely a disk image
    // that was never formatted. Any other archive with nothing in it is an empty drive.
    if (r.entries == 0 && starts_with_zeros()) return neither + " (nothing is in it)";
    return "";
}

ImageData ArchiveDrive::load(const ImageNode& node) const
{
    if (node.data_key == NO_DATA) return std::nullopt;
    return store.load(node.data_key);
}

}  // namespace

uint32_t archive_default_seconds(uint64_t archive_bytes)
{
    constexpr uint64_t MOST_SECONDS = 1000000;
    return uint32_t(std::min(ARCHIVE_BASE_SECONDS + archive_bytes / ARCHIVE_BYTES_PER_SECOND, MOST_SECONDS));
}

uint64_t archive_default_reader_bytes()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_bytes = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_bytes <= 0) return ARCHIVE_READER_MOST_BYTES;
    return std::min(ARCHIVE_READER_MOST_BYTES, uint64_t(pages) * uint64_t(page_bytes) / ARCHIVE_READER_PHYSICAL_SHARE);
}

DriveOpen open_archive_drive(int fd, DriveLimits limits) { return make_image_drive<ArchiveDrive>(fd, limits); }
