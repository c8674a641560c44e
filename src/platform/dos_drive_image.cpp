// The directory tree and open files shared by the disk-image and archive drives.
#include "platform/dos_drive_image.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file's data is read whole when it is opened; a file whose data could not be read so
// opens all the same, and every read of it fails with the reason.
class LoadedFile : public DriveFile {
public:
    // `size` is what the directory entry gives and `loaded` is what was read; they are kept apart
    // so the size can still be reported when there are no bytes.
    LoadedFile(uint32_t size, ImageData loaded) : listed(size), data(std::move(loaded)) {}

    uint32_t size_bytes() const override { return listed; }

    DriveResult<uint32_t> read_at(uint32_t offset, uint8_t* out, uint32_t count) override
    {
        if (!data.bytes) return {DosError::READ_FAULT, 0, data.reason};
        const std::vector<uint8_t>& bytes = *data.bytes;
        // Reading at or past the end is no error, it just gives 0 bytes. The test also keeps the
        // subtraction below from wrapping round.
        if (offset >= bytes.size()) return {DosError::NONE, 0};
        // A read that crosses the end is cut short: with 100 bytes loaded, offset 90 and count 20
        // give 10.
        const uint32_t n = uint32_t(std::min<uint64_t>(count, bytes.size() - offset));
        std::memcpy(out, bytes.data() + offset, n);
        return {DosError::NONE, n};
    }

private:
    uint32_t listed;
    ImageData data;
};

// Sizes on the DOS side have 32 bits, so a larger one is held at 0xFFFFFFFF; a plain cast would
// turn 4 GiB into 0.
uint32_t listed_size(uint64_t size) { return uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu)); }

// Why a file larger than the bound on what is read of one is not read: "is 70 MiB (73400320
// bytes), more than the 64 MiB read of a file on an image or archive drive".
std::string over_the_bound(uint64_t size, uint32_t bound)
{
    const auto in_units = [](uint64_t bytes) {
        const std::string exact = std::to_string(bytes) + " bytes";
        if (bytes < (1u << 20)) return exact;
        // The shift rounds down, so a `+` marks a size that is not a whole number of MiB: 73400321
        // gives "70+ MiB (73400321 bytes)".
        return std::to_string(bytes >> 20) + ((bytes & 0xFFFFF) ? "+" : "") + " MiB (" + exact + ")";
    };
    return "is " + in_units(size) + ", more than the " + in_units(bound) + " read of a file on an image or archive drive";
}

}  // namespace

// Takes over the descriptor, which the destructor closes. A negative one is accepted, and then, as
// when fstat fails or the file is empty, `size_bytes` keeps its initial value.
ImageFile::ImageFile(int descriptor) : fd(descriptor)
{
    struct stat st{};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) size_bytes = uint64_t(st.st_size);
}

ImageFile::~ImageFile()
{
    if (fd >= 0) ::close(fd);
}

// Returns the bytes read, fewer than `count` only when the file ends first, or -1 on an error,
// even if some bytes had already arrived. pread takes its own offset, so calls share no file
// position.
int64_t ImageFile::read_at(uint64_t offset, uint8_t* out, uint64_t count) const
{
    uint64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, out + done, size_t(count - done), off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += uint64_t(n);
    }
    return int64_t(done);
}

// The root goes in first, so it has index 0, where `find` starts every lookup.
ImageDrive::ImageDrive(int fd, DriveLimits drive_limits) : image(fd), limits(drive_limits)
{
    ImageNode root_node;
    root_node.directory = true;
    root_node.attributes = DOS_ATTR_DIRECTORY;
    tree.push_back(std::move(root_node));
}

// Returns the new node's index, to be passed as `parent` for its own entries, or nullopt with the
// tree unchanged when it is full; the root counts towards the limit. `parent` must be an index
// already in the tree.
std::optional<uint32_t> ImageDrive::add(uint32_t parent, ImageNode node)
{
    if (tree.size() >= IMAGE_MAX_ENTRIES) return std::nullopt;
    const auto index = uint32_t(tree.size());
    // Done before the push, which moves `node` and its name away.
    tree[parent].children[node.name] = index;
    tree.push_back(std::move(node));
    return index;
}

// Walks from the root one component at a time. Empty components are skipped, so "" is the root and
// "A//B/" finds the same node as "A/B".
std::optional<uint32_t> ImageDrive::find(const std::string& location) const
{
    uint32_t at = 0;
    size_t i = 0;
    while (i < location.size()) {
        // Without a further separator `find` gives npos, which the minimum turns into the end of
        // the string.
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

std::string ImageDrive::child(const std::string& dir, const std::string& name) const
{
    return dir.empty() ? name : dir + "/" + name;
}

// Has to run after the last `add`: each listing is a snapshot of the children, and `list` hands
// out that same shared object on every call.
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
    if (!at) return s;
    const ImageNode& node = tree[*at];
    s.exists = true;
    s.directory = node.directory;
    s.regular = !node.directory;
    s.size_bytes = node.directory ? 0 : listed_size(node.size_bytes);
    s.attributes = node.attributes;
    return s;
}

DriveResult<std::shared_ptr<DriveFile>> ImageDrive::open(const std::string& location) const
{
    const std::optional<uint32_t> at = find(location);
    if (!at) return {DosError::FILE_NOT_FOUND};
    const ImageNode& node = tree[*at];
    if (node.directory) return {DosError::ACCESS_DENIED};
    // The size is checked first, so `load` is never called for a file over the bound.
    ImageData data = node.size_bytes <= limits.max_file_bytes ? load(node) : ImageData::failure(over_the_bound(node.size_bytes, limits.max_file_bytes));
    // Data of the wrong length counts as unreadable, so a reader never gets fewer bytes than the
    // size it was told: 480 bytes loaded for an entry of 500 make every read fail.
    if (data.bytes && data.bytes->size() != node.size_bytes)
        data = ImageData::failure("holds " + std::to_string(data.bytes->size()) + " bytes, not the " +
                                  std::to_string(node.size_bytes) + " its entry gives");
    if (!data.bytes && data.reason.empty()) data.reason = "its data cannot be read";
    return {DosError::NONE, std::make_shared<LoadedFile>(listed_size(node.size_bytes), std::move(data))};
}
