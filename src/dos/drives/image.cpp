// The directory tree and open files shared by the disk-image and archive drives, and the
// image file with the changes held beside it.
#include "dos/drives/image.h"

#include "host/unnamed_file.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file's data is read whole when it is opened; a file whose data could not be read so
// opens all the same, and every read of it fails with the reason.
class LoadedFile : public DriveFile {
public:
    LoadedFile(uint32_t size, ImageData loaded) : listed(size), data(std::move(loaded)) {}

    uint32_t size_bytes() const override { return listed; }

    DriveResult<uint32_t> read_at(uint32_t offset, uint8_t* out, uint32_t count) override
    {
        if (!data.bytes) return {DosError::READ_FAULT, 0, data.reason};
        const std::vector<uint8_t>& bytes = *data.bytes;
        if (offset >= bytes.size()) return {DosError::NONE, 0};
        const uint32_t n = uint32_t(std::min<uint64_t>(count, bytes.size() - offset));
        std::memcpy(out, bytes.data() + offset, n);
        return {DosError::NONE, n};
    }

private:
    uint32_t listed;
    ImageData data;
};

uint32_t listed_size(uint64_t size) { return uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu)); }

// Why a file larger than the bound on what is read of one is not read: "is 70 MiB (73400320
// bytes), more than the 64 MiB read of a file on an image or archive drive".
std::string over_the_bound(uint64_t size, uint32_t bound)
{
    const auto in_units = [](uint64_t bytes) {
        const std::string exact = std::to_string(bytes) + " bytes";
        if (bytes < (1u << 20)) return exact;
        return std::to_string(bytes >> 20) + ((bytes & 0xFFFFF) ? "+" : "") + " MiB (" + exact + ")";
    };
    return "is " + in_units(size) + ", more than the " + in_units(bound) + " read of a file on an image or archive drive";
}

}  // namespace

namespace {

// Reads [offset, +count) of `fd`, retrying interrupted and partial reads: fewer bytes only
// at the end of the file; -1 on an error.
int64_t read_full(int fd, uint64_t offset, uint8_t* out, uint64_t count)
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

// Writes all of [data, +count) at `offset` of `fd`; false with errno set (ENOSPC when the
// file takes no more).
bool write_all(int fd, const uint8_t* data, size_t count, uint64_t offset)
{
    for (size_t done = 0; done < count;) {
        const ssize_t n = ::pwrite(fd, data + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The directory of the file `path`.
std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

UnnamedFile::~UnnamedFile() { drop(); }

void UnnamedFile::drop()
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string UnnamedFile::write(uint64_t offset, const uint8_t* bytes, size_t count)
{
    if (fd < 0 && (fd = unnamed_file_in(dir)) < 0) return "cannot make a temporary file in " + dir + ": " + std::strerror(errno);
    if (!write_all(fd, bytes, count, offset)) return "cannot write a temporary file in " + dir + ": " + std::strerror(errno);
    return "";
}

bool UnnamedFile::read(uint64_t offset, uint8_t* out, size_t count) const
{
    return fd >= 0 && read_full(fd, offset, out, count) == int64_t(count);
}

ImageFile::ImageFile(int descriptor, uint64_t memory_bound) : fd(descriptor), memory_bound_bytes(memory_bound)
{
    if (fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_size > 0) size_bytes = uint64_t(opened.st_size);
}

ImageFile::~ImageFile()
{
    if (fd >= 0) ::close(fd);
}

void ImageFile::changes_beside(const std::string& path) { spill.dir = directory_of(path); }

bool ImageFile::failed(std::string why) const
{
    failure = std::move(why);
    return false;
}

int64_t ImageFile::read_file(uint64_t offset, uint8_t* out, uint64_t count) const
{
    const int64_t got = read_full(fd, offset, out, count);
    if (got < 0) failed(std::string("cannot be read: ") + std::strerror(errno));
    else if (uint64_t(got) < count) failed("cannot be read: it is shorter than when the drive was made");
    return got;
}

int64_t ImageFile::read_at(uint64_t offset, uint8_t* out, uint64_t count) const
{
    const int64_t got = read_file(offset, out, count);
    if (got <= 0 || blocks.empty()) return got;
    const uint64_t end = offset + uint64_t(got);
    for (auto it = blocks.lower_bound(offset / BLOCK_BYTES); it != blocks.end() && it->first * BLOCK_BYTES < end; ++it) {
        const uint64_t start = it->first * BLOCK_BYTES;
        const uint64_t from = std::max(offset, start);
        const uint64_t to = std::min(end, start + block_length(it->first));
        if (from >= to) continue;
        uint8_t* into = out + (from - offset);
        if (it->second.slot == IN_MEMORY) {
            std::memcpy(into, it->second.bytes.data() + (from - start), size_t(to - from));
        } else if (!spill.read(it->second.slot * BLOCK_BYTES + (from - start), into, size_t(to - from))) {
            failed(std::string("cannot be read: its changes cannot be read back from its temporary file: ") + std::strerror(errno));
            return -1;
        }
    }
    return got;
}

uint64_t ImageFile::next_data(uint64_t offset) const
{
    if (offset >= size_bytes) return size_bytes;
    const off_t data = ::lseek(fd, off_t(offset), SEEK_DATA);
    uint64_t next = data >= 0 ? std::min(uint64_t(data), size_bytes) : errno == ENXIO ? size_bytes : offset;
    const auto changed = blocks.lower_bound(offset / BLOCK_BYTES);
    if (changed != blocks.end()) next = std::min(next, std::max(offset, changed->first * BLOCK_BYTES));
    return next;
}

bool ImageFile::write_at(uint64_t offset, const uint8_t* in, uint64_t count)
{
    assert(offset + count <= size_bytes && "a change outside the image file");
    for (uint64_t done = 0; done < count;) {
        const uint64_t at = offset + done, number = at / BLOCK_BYTES, within = at % BLOCK_BYTES;
        const uint64_t length = block_length(number);
        const uint64_t n = std::min<uint64_t>(count - done, length - within);
        auto it = blocks.find(number);
        if (it == blocks.end()) {
            // A block changed for the first time: its bytes as they are, then the change; in
            // memory while the blocks there stay within the bound, else in the spill file.
            std::vector<uint8_t> block(static_cast<size_t>(length));
            if (read_file(number * BLOCK_BYTES, block.data(), block.size()) != int64_t(block.size())) return false;
            std::memcpy(block.data() + within, in + done, size_t(n));
            Block b;
            if (memory_used + length <= memory_bound_bytes) {
                memory_used += length;
                b.bytes = std::move(block);
            } else {
                if (std::string why = spill.write(slots * BLOCK_BYTES, block.data(), block.size()); !why.empty())
                    return failed("the changes to the image cannot be kept: " + why);
                b.slot = slots++;
            }
            blocks.emplace(number, std::move(b));
        } else if (it->second.slot == IN_MEMORY) {
            std::memcpy(it->second.bytes.data() + within, in + done, size_t(n));
        } else if (std::string why = spill.write(it->second.slot * BLOCK_BYTES + within, in + done, size_t(n)); !why.empty()) {
            return failed("the changes to the image cannot be kept: " + why);
        }
        done += n;
    }
    return true;
}

namespace {

bool same_file_as_opened(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::string ImageFile::commit(const std::string& path)
{
    if (blocks.empty()) return "";
    struct stat now{};
    if (::stat(path.c_str(), &now) != 0) return std::string("cannot be found again: ") + std::strerror(errno);
    if (!same_file_as_opened(now, opened)) return "was changed by another program during the run";
    const size_t slash = path.rfind('/');
    const std::string dir = directory_of(path);
    std::string temporary = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." +
                            path.substr(slash == std::string::npos ? 0 : slash + 1) + ".velminst-XXXXXX";
    const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) return std::string("cannot make its new copy beside it: ") + std::strerror(errno);
    const auto given_up = [&](std::string why) {
        ::close(out);
        ::unlink(temporary.c_str());
        return why;
    };
    const auto fail = [&](const char* what) { return given_up(std::string(what) + ": " + std::strerror(errno)); };
    // One pass over the file: blocks of zeros are left as holes, so a sparse image stays so.
    constexpr size_t PIECE = 1u << 20;
    std::vector<uint8_t> piece(PIECE);
    for (uint64_t at = 0; at < size_bytes; at += PIECE) {
        const size_t n = size_t(std::min<uint64_t>(PIECE, size_bytes - at));
        if (read_at(at, piece.data(), n) != int64_t(n)) return given_up(failure);
        const bool zeros = std::all_of(piece.begin(), piece.begin() + long(n), [](uint8_t b) { return b == 0; });
        if (!zeros && !write_all(out, piece.data(), n, at)) return fail("cannot write its new copy");
    }
    if (::ftruncate(out, off_t(size_bytes)) != 0) return fail("cannot write its new copy");
    if (::fchmod(out, opened.st_mode & 07777) != 0) return fail("cannot give its new copy its mode");
    if ((opened.st_uid != ::geteuid() || opened.st_gid != ::getegid()) && ::fchown(out, opened.st_uid, opened.st_gid) != 0)
        return fail("cannot give its new copy its owner");
    if (::fsync(out) != 0) return fail("cannot sync its new copy");
    if (::close(out) != 0) {
        const std::string why = std::string("cannot write its new copy: ") + std::strerror(errno);
        ::unlink(temporary.c_str());
        return why;
    }
    // The drive reads the new file from now on; where it cannot be opened, the old one with
    // the changes still held beside it.
    const int fresh = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = std::string("cannot put its new copy in its place: ") + std::strerror(errno);
        ::unlink(temporary.c_str());
        if (fresh >= 0) ::close(fresh);
        return why;
    }
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    struct stat renamed{};
    if (fresh >= 0 && ::fstat(fresh, &renamed) == 0) {
        opened = renamed;
        ::close(fd);
        fd = fresh;
        blocks.clear();
        memory_used = 0;
        slots = 0;
        spill.drop();
    } else if (fresh >= 0) {
        ::close(fresh);
    }
    return "";
}

ImageDrive::ImageDrive(int fd, DriveLimits drive_limits) : image(fd, drive_limits.image_memory_bytes), limits(drive_limits)
{
    ImageNode root_node;
    root_node.directory = true;
    root_node.attributes = DOS_ATTR_DIRECTORY;
    tree.push_back(std::move(root_node));
}

std::optional<uint32_t> ImageDrive::add(uint32_t parent, ImageNode node)
{
    if (tree.size() >= IMAGE_MAX_ENTRIES) return std::nullopt;
    const auto index = uint32_t(tree.size());
    tree[parent].children[node.name] = index;
    tree.push_back(std::move(node));
    return index;
}

std::optional<uint32_t> ImageDrive::find(const std::string& location) const
{
    uint32_t at = 0;
    size_t i = 0;
    while (i < location.size()) {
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

std::optional<uint32_t> ImageDrive::add_listed(uint32_t parent, ImageNode node)
{
    const std::string name = node.name;
    const std::optional<uint32_t> index = add(parent, std::move(node));
    if (!index) return index;
    if (tree[*index].directory) tree[*index].listing = DriveListing::none();
    auto listing = std::make_shared<DriveListing>(*tree[parent].listing);
    listing->add(name);
    tree[parent].listing = std::move(listing);
    return index;
}

void ImageDrive::remove_listed(uint32_t parent, const std::string& name)
{
    tree[parent].children.erase(name);
    auto listing = std::make_shared<DriveListing>(*tree[parent].listing);
    listing->remove(name);
    tree[parent].listing = std::move(listing);
}

std::string ImageDrive::child(const std::string& dir, const std::string& name) const
{
    return dir.empty() ? name : dir + "/" + name;
}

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
    if (s.regular && write_access() != DosError::NONE) s.attributes |= DOS_ATTR_READ_ONLY;
    return s;
}

DriveResult<std::shared_ptr<DriveFile>> ImageDrive::open(const std::string& location) const
{
    const std::optional<uint32_t> at = find(location);
    if (!at) return {DosError::FILE_NOT_FOUND};
    const ImageNode& node = tree[*at];
    if (node.directory) return {DosError::ACCESS_DENIED};
    ImageData data = node.size_bytes <= limits.max_file_bytes ? load(node) : ImageData::failure(over_the_bound(node.size_bytes, limits.max_file_bytes));
    if (data.bytes && data.bytes->size() != node.size_bytes)
        data = ImageData::failure("holds " + std::to_string(data.bytes->size()) + " bytes, not the " +
                                  std::to_string(node.size_bytes) + " its entry gives");
    if (!data.bytes && data.reason.empty()) data.reason = "its data cannot be read";
    return {DosError::NONE, std::make_shared<LoadedFile>(listed_size(node.size_bytes), std::move(data))};
}
