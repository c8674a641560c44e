// The FAT disk-image drive: a FAT12, FAT16 or FAT32 volume, either a whole floppy image or
// the first partition of a hard-disk image. The directory tree, and the chain of every file as
// far as its size reaches, are read when the drive is made, in one pass that takes each
// cluster for at most one chain: a directory whose chain loops, crosses another's or is
// longer than a directory may be refuses the drive; a file whose chain is broken, loops or
// crosses another opens, and its reads fail. A file's data is read when it is opened.
// Nothing outside the volume's own sectors is read as part of it or ever written: not past
// its partition, not past the image file's end. The FAT is read a page at a time as the
// chains reach it, so memory follows what the volume uses, not its size.
#include "dos/drives/image.h"
#include "dos/dos_path.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t SECTOR_BYTES = 512;
constexpr uint32_t DIR_ENTRY_BYTES = 32;
constexpr uint32_t FAT12_MAX_CLUSTERS = 4084;    // more: FAT16
constexpr uint32_t FAT16_MAX_CLUSTERS = 65524;   // more: only a FAT32 parameter block
constexpr uint32_t FAT32_MAX_CLUSTERS = 0x0FFFFFF5;   // numbers up to 0x0FFFFFF6 are clusters
constexpr uint32_t DIR_MAX_BYTES = 65536 * DIR_ENTRY_BYTES;   // a directory holds at most 65,536 entries

// Why a directory is damaged.
constexpr std::string_view CHAIN_LOOPS = "cluster chain loops";
constexpr std::string_view CHAINS_CROSS = "directory chains cross";
constexpr std::string_view DIRECTORY_TOO_LONG = "directory holds more than 65,536 entries";
std::string damaged_directory(std::string_view reason) { return "has a damaged directory: " + std::string(reason); }
// Why a directory takes no more entries.
constexpr const char* ROOT_FULL = "the root directory is full";
constexpr const char* DIRECTORY_FULL = "the directory is full";
// Damage that leaves the volume readable, and never written.
constexpr std::string_view OUT_OF_BOUNDS_REASON = "clusters in use lie past the end of the image file";

// The data key of a file whose chain cannot be followed to its size: every read fails.
constexpr uint64_t DAMAGED_CHAIN = ~uint64_t(0);

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

// Boot sector, BIOS parameter block at offset 11:
//   11 bytes per sector (2)   13 sectors per cluster (1)   14 reserved sectors (2)
//   16 number of FATs (1)     17 root directory entries (2) 19 total sectors, 16-bit (2)
//   21 media descriptor (1)   22 sectors per FAT (2)        24 sectors per track (2)
//   26 heads (2)              32 total sectors, 32-bit (4)
// and the signature 55 AA at 510. A FAT32 parameter block has 0 sectors per FAT and 0 root
// entries there, and goes on:
//   36 sectors per FAT, 32-bit (4)   40 flags (2): bit 7 set, only FAT number bits 0-3 is
//   kept up to date, else every copy is   42 version (2), 0   44 root directory cluster (4)
//   48 FSInfo sector (2).
// FAT12 or FAT16 is told by the number of clusters, FAT32 by its parameter block, however few
// clusters it has (as the usual drivers tell it; the total of a small one may stand in the
// 16-bit field).
struct FatLayout {
    uint64_t volume_offset = 0;    // bytes from the start of the image file
    uint64_t volume_end = 0;       // the end of its last sector, from the start of the file
    uint32_t bytes_per_sector = 0;
    uint32_t cluster_bytes = 0;
    uint64_t fat_offset = 0;       // the FAT read, bytes from the start of the file
    uint64_t root_offset = 0;
    uint32_t root_entries = 0;
    uint64_t data_offset = 0;      // cluster 2
    uint32_t clusters = 0;         // data clusters: numbers 2 .. clusters + 1
    uint32_t fat_bits = 16;        // 12, 16 or 32
    uint32_t root_cluster = 0;     // FAT32: the first cluster of the root directory
    uint32_t fats = 0;             // copies of the FAT
    uint32_t fat_sectors = 0;      // of each copy
    uint32_t active_fat = 0;       // the copy read: the one kept up to date
    bool mirrored = true;          // every copy is kept up to date, not the active one alone
    uint64_t first_fat_offset = 0; // copy 0
    uint64_t fsinfo_offset = 0;    // FAT32: the FSInfo sector; 0 when there is none
    uint32_t sectors_per_track = 0;   // the disk's geometry as the boot sector gives it
    uint32_t heads = 0;
};

constexpr std::string_view NO_BOOT_SECTOR = "has no FAT boot sector";

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Bytes of a FAT with entries for `clusters` data clusters and the two reserved ones.
uint64_t fat_table_bytes(uint32_t clusters, uint32_t fat_bits)
{
    return fat_bits == 12 ? (uint64_t(clusters) + 2) * 3 / 2 + 1 : (uint64_t(clusters) + 2) * fat_bits / 8;
}

// The layout a boot sector describes, or the reason it describes none.
std::optional<FatLayout> parse_boot_sector(const uint8_t* b, uint64_t volume_offset, std::string& why)
{
    FatLayout l;
    l.volume_offset = volume_offset;
    l.bytes_per_sector = le16(b + 11);
    l.sectors_per_track = le16(b + 24);
    l.heads = le16(b + 26);
    const uint32_t sectors_per_cluster = b[13];
    const uint32_t reserved = le16(b + 14);
    const uint32_t fats = b[16];
    l.root_entries = le16(b + 17);
    const uint32_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
    const uint32_t media = b[21];
    const bool fat32 = le16(b + 22) == 0;
    const uint32_t fat_sectors = fat32 ? le32(b + 36) : le16(b + 22);
    const bool jump = b[0] == 0xEB || b[0] == 0xE9;
    if (!jump || !power_of_two(l.bytes_per_sector) || l.bytes_per_sector < 512 || l.bytes_per_sector > 4096 ||
        !power_of_two(sectors_per_cluster) || sectors_per_cluster > 128 || reserved == 0 || fats == 0 ||
        fats > 4 || (media < 0xF8 && media != 0xF0)) {
        why = NO_BOOT_SECTOR;
        return std::nullopt;
    }
    if (fat32) {
        const uint32_t flags = le16(b + 40);
        if (fat_sectors == 0 || l.root_entries != 0 || le16(b + 42) != 0 ||
            ((flags & 0x80) && (flags & 0x0F) >= fats)) {
            why = "has a FAT32 parameter block that does not hold together";
            return std::nullopt;
        }
        l.fat_bits = 32;
        l.root_cluster = le32(b + 44) & 0x0FFFFFFF;
        l.active_fat = (flags & 0x80) ? (flags & 0x0F) : 0;
        l.mirrored = !(flags & 0x80);
        const uint32_t fsinfo = le16(b + 48);
        if (fsinfo != 0 && fsinfo < reserved) l.fsinfo_offset = volume_offset + uint64_t(fsinfo) * l.bytes_per_sector;
    } else if (l.root_entries == 0 || total == 0) {
        why = "has a FAT boot sector with no root directory or no sectors";
        return std::nullopt;
    }
    l.cluster_bytes = l.bytes_per_sector * sectors_per_cluster;
    l.volume_end = volume_offset + uint64_t(total) * l.bytes_per_sector;
    const uint32_t root_sectors = (l.root_entries * DIR_ENTRY_BYTES + l.bytes_per_sector - 1) / l.bytes_per_sector;
    const uint64_t data_sector = uint64_t(reserved) + uint64_t(fats) * fat_sectors + root_sectors;
    if (data_sector >= total) {
        why = "has a FAT boot sector whose areas do not fit its sectors";
        return std::nullopt;
    }
    const uint64_t clusters = (total - data_sector) / sectors_per_cluster;
    if (clusters == 0) {
        why = "has a FAT volume without data clusters";
        return std::nullopt;
    }
    if (clusters > (fat32 ? FAT32_MAX_CLUSTERS : FAT16_MAX_CLUSTERS)) {
        why = fat32 ? "has more clusters than FAT32 numbers" : "has more clusters than FAT16 numbers";
        return std::nullopt;
    }
    l.clusters = uint32_t(clusters);
    if (!fat32) l.fat_bits = l.clusters <= FAT12_MAX_CLUSTERS ? 12 : 16;
    if (uint64_t(fat_sectors) * l.bytes_per_sector < fat_table_bytes(l.clusters, l.fat_bits)) {
        why = "has a FAT too small for its clusters";
        return std::nullopt;
    }
    if (fat32 && (l.root_cluster < 2 || l.root_cluster >= l.clusters + 2)) {
        why = "has a root directory cluster outside the volume";
        return std::nullopt;
    }
    l.fats = fats;
    l.fat_sectors = fat_sectors;
    l.first_fat_offset = volume_offset + uint64_t(reserved) * l.bytes_per_sector;
    l.fat_offset = l.first_fat_offset + uint64_t(l.active_fat) * fat_sectors * l.bytes_per_sector;
    l.root_offset = volume_offset + (uint64_t(reserved) + uint64_t(fats) * fat_sectors) * l.bytes_per_sector;
    l.data_offset = volume_offset + data_sector * l.bytes_per_sector;
    return l;
}

// An entry of the master boot record's partition table (16 bytes from 446):
//   4 type (1)   8 first sector (4)   12 sectors (4).
bool fat_partition_type(uint8_t type)
{
    return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C || type == 0x0E;
}

// The FAT as the image holds it, read a page at a time when an entry in the page is first
// asked for. Pages read are kept up to a bound, then let go; pages the run changed are kept
// until they are written into the image (commit). Bytes past the table read as zeros.
class FatPages {
public:
    // The table at `offset` of `file`, `table_bytes` long; pages not changed kept up to
    // `cache_bytes` (one at least).
    void place(const ImageFile* file, uint64_t offset, uint64_t table_bytes, uint64_t cache_bytes)
    {
        image = file;
        start = offset;
        bytes = table_bytes;
        most_clean = size_t(std::max<uint64_t>(1, cache_bytes / PAGE_BYTES));
    }
    // The `n` bytes (1 to 4) at `at` in the table, little-endian.
    uint32_t get(uint64_t at, unsigned n) const
    {
        uint32_t v = 0;
        if (at % PAGE_BYTES + n <= PAGE_BYTES) {
            const uint64_t number = at / PAGE_BYTES;
            const uint8_t* b = (last != nullptr && last_number == number ? *last : page(number)).bytes.get() + at % PAGE_BYTES;
            for (unsigned i = 0; i < n; ++i) v |= uint32_t(b[i]) << (8 * i);
            return v;
        }
        for (unsigned i = 0; i < n; ++i) v |= uint32_t(byte(at + i)) << (8 * i);
        return v;
    }
    void set(uint64_t at, unsigned n, uint32_t v)
    {
        for (unsigned i = 0; i < n; ++i) {
            Page& p = page((at + i) / PAGE_BYTES);
            if (!p.changed) --clean;
            p.changed = true;
            p.bytes[(at + i) % PAGE_BYTES] = uint8_t(v >> (8 * i));
        }
    }
    // The byte at `at`, and those after it up to the end of its page.
    const uint8_t* at(uint64_t offset) const { return page(offset / PAGE_BYTES).bytes.get() + offset % PAGE_BYTES; }
    // The changed pages are now in the image: they may be let go as any other.
    void written()
    {
        for (auto& [number, p] : pages)
            if (p.changed) {
                p.changed = false;
                ++clean;
            }
    }
    // Why a page could not be read; empty when every one could.
    const std::string& failure() const { return failed; }

    static constexpr uint64_t PAGE_BYTES = 16384;   // a multiple of every sector size

private:
    struct Page {
        std::unique_ptr<uint8_t[]> bytes;
        bool changed = false;
    };
    uint8_t byte(uint64_t offset) const { return page(offset / PAGE_BYTES).bytes[offset % PAGE_BYTES]; }
    Page& page(uint64_t number) const
    {
        // Walks ask for the same page many times in a row: the last one is kept at hand
        // (the table's elements stay where they are until they are let go).
        if (last != nullptr && last_number == number) return *last;
        if (const auto it = pages.find(number); it != pages.end()) return remember(number, it->second);
        if (clean >= most_clean) {
            std::erase_if(pages, [](const auto& p) { return !p.second.changed; });
            clean = 0;
            last = nullptr;
        }
        Page p;
        p.bytes.reset(new uint8_t[PAGE_BYTES]);   // filled below: read, the rest zeros
        const uint64_t from = number * PAGE_BYTES;
        const uint64_t n = from < bytes ? std::min(PAGE_BYTES, bytes - from) : 0;
        const int64_t got = n > 0 ? image->read_at(start + from, p.bytes.get(), n) : 0;
        if (got != int64_t(n) && failed.empty()) failed = image->problem();
        const uint64_t read = got > 0 ? uint64_t(got) : 0;
        std::memset(p.bytes.get() + read, 0, size_t(PAGE_BYTES - read));
        ++clean;
        return remember(number, pages.emplace(number, std::move(p)).first->second);
    }
    Page& remember(uint64_t number, Page& p) const
    {
        last_number = number;
        last = &p;
        return p;
    }

    const ImageFile* image = nullptr;
    uint64_t start = 0;    // of the table in the image file
    uint64_t bytes = 0;    // of the table
    size_t most_clean = 1;
    mutable std::unordered_map<uint64_t, Page> pages;
    mutable size_t clean = 0;   // pages kept that are not changed
    mutable uint64_t last_number = 0;   // the page asked for last, when `last` is set
    mutable Page* last = nullptr;
    mutable std::string failed;
};

class FatDrive : public ImageDrive, public std::enable_shared_from_this<FatDrive> {
public:
    FatDrive(int fd, DriveLimits drive_limits, std::string commit_to)
        : ImageDrive(fd, drive_limits), commit_path(std::move(commit_to))
    {
        if (!commit_path.empty()) image.changes_beside(commit_path);
    }

    // Reads the boot sector (or the partition table and then the partition's boot
    // sector), the FAT and the directory tree. The reason when it cannot.
    std::string read_structure();
    bool recognised() const { return found_boot_sector; }

    // Writable when a file to commit to was given and nothing on the volume was found
    // damaged (a write could spread the damage).
    DosError write_access() const override
    {
        return !commit_path.empty() && damage.empty() && fat.failure().empty() ? DosError::NONE : DosError::ACCESS_DENIED;
    }
    std::string read_only_reason() const override
    {
        if (!damage.empty()) return "the disk image is damaged, so it is not written: " + damage;
        if (!fat.failure().empty()) return "its FAT " + fat.failure();
        return ImageDrive::read_only_reason();
    }
    DriveResult<std::shared_ptr<DriveFile>> create(const std::string& location, uint8_t attributes, DriveTime when) override;
    DriveResult<std::shared_ptr<DriveFile>> open_writable(const std::string& location) override;
    DosError make_directory(const std::string& location, DriveTime when, std::string& why) override;
    DosError remove(const std::string& location, std::string& why) override;
    std::string commit(const std::function<void()>& poll = {}) override;
    std::optional<DriveCommitRoom> commit_room() const override { return image.commit_room(); }
    const std::string& commit_file() const { return commit_path; }
    // The free clusters that lie in the image file and in the volume's partition: the
    // others are never taken.
    std::optional<DriveSpace> free_space() const override
    {
        return DriveSpace{uint64_t(free_in_bounds) * layout.cluster_bytes, layout.cluster_bytes};
    }
    std::optional<DirectoryRoom> directory_room(const std::string& dir) const override;
    uint32_t entry_slots(const std::string& location) const override
    {
        const std::optional<uint32_t> node = find(location);
        return node && *node < places.size() && *node != 0 ? uint32_t(1 + places[*node].long_name.size()) : 1;
    }
    std::optional<DiskShape> disk_shape() const override
    {
        return DiskShape{layout.volume_offset != 0, layout.fat_bits, layout.bytes_per_sector, layout.sectors_per_track,
                         layout.heads, image.size_bytes};
    }

    // What a writable file's handle does through the drive.
    uint64_t file_size(uint32_t node) const { return tree[node].size_bytes; }
    DriveResult<uint32_t> read_file(uint32_t node, uint32_t offset, uint8_t* out, uint32_t count);
    DriveResult<uint32_t> write_file(uint32_t node, uint32_t offset, const uint8_t* in, uint32_t count, DriveTime when);

protected:
    ImageData load(const ImageNode& node) const override;

private:
    // Where a node's entry lies in the image file: its short entry and the long-name pieces
    // before it (removed with it). The root has none.
    struct EntryPlace {
        uint64_t entry = 0;
        std::vector<uint64_t> long_name;
        bool gone = false;   // removed: an open handle on it writes nothing more
    };
    // FAT entries as stored: 0 free, else a link or an end mark.
    uint32_t raw_entry(uint32_t cluster) const;
    void set_entry(uint32_t cluster, uint32_t value);
    uint32_t end_mark() const { return layout.fat_bits == 12 ? 0xFFF : layout.fat_bits == 16 ? 0xFFFF : 0x0FFFFFFF; }
    // A free cluster of the image taken as a chain's end; nullopt when none is left.
    std::optional<uint32_t> allocate();
    void free_chain(uint32_t first);
    // The clusters of a node's data (a file's or a directory's), in order; kept once asked for.
    std::vector<uint32_t>& chain(uint32_t node);
    std::vector<uint32_t> chain_of(uint32_t node) const;
    bool write_bytes(uint64_t offset, const uint8_t* in, uint64_t count);
    bool zero_cluster(uint32_t cluster);
    // Writes the node's size, first cluster and (when given) date and time into its entry.
    bool update_entry(uint32_t node, const DriveTime* when);
    // The areas of directory `dir` in order, where they lie and their bytes: the fixed root,
    // or the clusters of its chain.
    std::vector<std::pair<uint64_t, uint64_t>> directory_areas(uint32_t dir) const;
    // The place of a free entry in directory `dir`, which grows by a cluster when it has
    // none; nullopt, with why, when it cannot hold another.
    std::optional<uint64_t> free_slot(uint32_t dir, DosError& error, std::string& why);
    // Adds an entry for `name` (a DOS name in its host form) to `dir` and the tree.
    DriveResult<uint32_t> add_entry(uint32_t dir, const std::string& name, uint8_t attributes, uint32_t cluster, DriveTime when);
    // The directory node and the name of `location`; nullopt when the directory is not there.
    std::optional<std::pair<uint32_t, std::string>> split(const std::string& location) const;
    // The same on a drive that may be written; nullopt, with the error and why, when it is
    // read-only or the directory is not there.
    std::optional<std::pair<uint32_t, std::string>> place_to_write(const std::string& location, DosError& error,
                                                                   std::string& why) const;

    // FAT entry kinds: the next cluster of a chain, its end, or anything else (free,
    // reserved, bad, a number past the last cluster).
    enum class Link : uint8_t { NEXT, END, BROKEN };
    Link next_of(uint32_t cluster, uint32_t& next) const;
    // Whether the cluster is one of the volume's and lies whole in the image file and in the
    // partition: only such clusters are read or written.
    bool cluster_in_bounds(uint32_t cluster) const;
    uint64_t cluster_offset(uint32_t cluster) const { return layout.data_offset + uint64_t(cluster - 2) * layout.cluster_bytes; }
    // Notes the first damage found; the volume is then never written.
    void mark_damaged(std::string why)
    {
        if (damage.empty()) damage = std::move(why);
    }
    // Counts the free entries of the FAT, all of them and those of clusters in bounds;
    // holes of the image file are read as the zeros they hold.
    void count_free();

    // Which chain has taken each cluster in the walk made when the drive is made, as runs
    // of consecutive clusters by their first: the end of the run and its taker, the tree
    // index of its directory or file plus one. Chains are mostly runs, so the table follows
    // the clusters the volume uses in few entries.
    struct TakenRun {
        uint32_t end = 0;
        uint32_t taker = 0;
    };
    using Holders = std::map<uint32_t, TakenRun>;
    // Where a walk along a chain stopped: at its end mark; at a link to no cluster (free,
    // reserved, bad, past the last); at a cluster past the image file's or the partition's
    // end; at a cluster it took before; at one another chain took; or at the most clusters
    // asked for, with more to come.
    enum class Stop : uint8_t { END, BROKEN, OUT_OF_BOUNDS, LOOPS, CROSSES, LIMIT };
    struct Walk {
        uint64_t taken = 0;               // clusters taken
        std::vector<uint32_t> clusters;   // taken, in chain order, when asked for
        Stop stop = Stop::END;
        uint32_t met = 0;                 // CROSSES: the holder of the cluster met
    };
    // The first cluster from `first` up to `end` whose FAT entry `stop(cluster, entry)`
    // holds for; `end` when none. FAT16 and FAT32 entries never straddle a page, so they
    // are read a page at a time.
    template <class Stop>
    uint64_t scan_entries(uint64_t first, uint64_t end, Stop stop) const
    {
        uint64_t c = first;
        if (layout.fat_bits == 12) {
            while (c < end && !stop(uint32_t(c), raw_entry(uint32_t(c)))) ++c;
            return c;
        }
        const uint32_t width = layout.fat_bits / 8;
        while (c < end) {
            const uint64_t at = c * width;
            const uint8_t* e = fat.at(at);
            const uint64_t page_end = std::min(end, c + (FatPages::PAGE_BYTES - at % FatPages::PAGE_BYTES) / width);
            for (; c < page_end; ++c, e += width)
                if (stop(uint32_t(c), width == 4 ? le32(e) & 0x0FFFFFFF : le16(e))) return c;
        }
        return c;
    }
    // How many of the clusters from `first` on, `most` at most, link each to the one after it.
    uint32_t linked_run(uint32_t first, uint64_t most) const;
    // Follows the chain from `first` for at most `limit` clusters, taking each for `walker`;
    // lists them when `keep_clusters`.
    Walk walk(uint32_t first, uint64_t limit, uint32_t walker, Holders& holders, bool keep_clusters) const;
    // The bytes of a directory: the fixed root area of FAT12 and FAT16 (`first` 0), or a chain taken for
    // `walker` and read until its end, a broken link or a cluster that cannot be read.
    // False, with the reason, when the chain loops, crosses another or is too long.
    // `clusters` are the ones read, in order.
    bool directory_bytes(uint32_t first, uint32_t walker, Holders& holders, std::vector<uint8_t>& bytes,
                         std::vector<uint32_t>& clusters, std::string& why);
    bool read_tree(std::string& why);
    // Takes the chain of every file to its end; marks the files whose chain falls short of
    // their size, looping or crossing another before it (a file's and that file's both), and
    // the volume damaged by any chain that does not end in an end mark alone.
    void walk_files(Holders& holders);
    // The path of node `node` from the root as the volume was read, for the account of damage.
    std::string path_of(uint32_t node) const;

    FatLayout layout;
    uint32_t end_in_bounds = 2;       // clusters 2 up to this one lie whole in the file and the partition
    uint64_t write_end = 0;           // the end of the file or the partition: nothing past it is written
    bool found_boot_sector = false;   // a boot sector was there, whatever it describes
    FatPages fat;                     // the FAT read, changed as clusters are taken and freed
    std::string commit_path;          // empty: read-only
    std::string damage;               // the first damage found on the volume; empty: none
    std::vector<EntryPlace> places;   // by node
    std::vector<uint32_t> parent_of;  // by node, as the volume was read: the directory holding it
    std::map<uint32_t, std::vector<uint32_t>> chains;   // by node
    std::set<uint64_t> changed_fat_sectors;   // sectors of the FAT to write into its copies
    uint32_t free_clusters = 0;       // free entries of the FAT, as FSInfo counts them
    uint32_t free_in_bounds = 0;      // of those, the clusters in bounds: the room
    uint32_t next_free = 2;           // where the search for a free cluster starts
};

FatDrive::Link FatDrive::next_of(uint32_t cluster, uint32_t& next) const
{
    const uint32_t v = raw_entry(cluster);
    if (v >= (end_mark() & ~uint32_t(7))) return Link::END;
    if (v < 2 || v >= layout.clusters + 2) return Link::BROKEN;
    next = v;
    return Link::NEXT;
}

bool FatDrive::cluster_in_bounds(uint32_t cluster) const { return cluster >= 2 && cluster < end_in_bounds; }

void FatDrive::count_free()
{
    // Holes of the FAT are found by asking the file system (FAT16 and FAT32 entries by
    // their width; FAT12 entries share bytes, and a FAT12 table is small): a hole's entries
    // are zeros, free. Data is read a stretch of entries at a time before asking again.
    constexpr uint32_t STRETCH_ENTRIES = 16384;
    const uint32_t width = layout.fat_bits / 8;
    const uint32_t end = layout.clusters + 2;
    for (uint32_t c = 2; c < end;) {
        uint32_t stretch_end = end;
        if (width > 1) {
            const uint64_t at = uint64_t(c) * width;
            const uint64_t data = image.next_data(layout.fat_offset + at) - layout.fat_offset;
            if (data >= at + width) {
                const uint32_t hole_end = uint32_t(std::min<uint64_t>(c + (data - at) / width, end));
                free_clusters += hole_end - c;
                if (c < end_in_bounds) free_in_bounds += std::min(hole_end, end_in_bounds) - c;
                c = hole_end;
                continue;
            }
            stretch_end = uint32_t(std::min<uint64_t>(uint64_t(c) + STRETCH_ENTRIES, end));
        }
        scan_entries(c, stretch_end, [&](uint32_t cluster, uint32_t v) {
            if (v == 0) {
                ++free_clusters;
                if (cluster_in_bounds(cluster)) ++free_in_bounds;
            }
            return false;
        });
        c = stretch_end;
    }
}

std::string FatDrive::read_structure()
{
    std::array<uint8_t, SECTOR_BYTES> sector{};
    if (image.read_at(0, sector.data(), SECTOR_BYTES) != SECTOR_BYTES) return "is too short for a disk image";
    std::string why;
    std::optional<FatLayout> l = parse_boot_sector(sector.data(), 0, why);
    uint64_t partition_end = UINT64_MAX;
    if (!l && sector[510] == 0x55 && sector[511] == 0xAA && fat_partition_type(sector[446 + 4])) {
        const uint64_t start = uint64_t(le32(sector.data() + 446 + 8)) * SECTOR_BYTES;
        partition_end = start + uint64_t(le32(sector.data() + 446 + 12)) * SECTOR_BYTES;
        std::array<uint8_t, SECTOR_BYTES> boot{};
        found_boot_sector = true;   // a partition table naming a FAT partition
        if (start == 0 || image.read_at(start, boot.data(), SECTOR_BYTES) != SECTOR_BYTES)
            return "has a first partition outside the image";
        l = parse_boot_sector(boot.data(), start, why);
    }
    found_boot_sector = found_boot_sector || l || why != NO_BOOT_SECTOR;
    if (!l) return why;
    layout = *l;
    // The FAT and the root directory must be there; clusters past the end of the image
    // or of the partition only fail the files that use them.
    if (layout.data_offset > partition_end) return "has a FAT volume whose FAT and root directory run past its partition";
    if (layout.data_offset > image.size_bytes) return "is cut short before its data area";
    const uint64_t bounds_end = std::min(image.size_bytes, partition_end);
    const uint64_t fit = bounds_end > layout.data_offset ? (bounds_end - layout.data_offset) / layout.cluster_bytes : 0;
    end_in_bounds = uint32_t(std::min<uint64_t>(layout.clusters, fit) + 2);
    write_end = bounds_end;
    if (layout.volume_end > partition_end)
        mark_damaged("its FAT volume is larger than its partition (" +
                     std::to_string((layout.volume_end - layout.volume_offset) / SECTOR_BYTES) +
                     " sectors in a partition of " + std::to_string((partition_end - layout.volume_offset) / SECTOR_BYTES) +
                     ")");
    fat.place(&image, layout.fat_offset, fat_table_bytes(layout.clusters, layout.fat_bits), limits.image_fat_cache_bytes);
    tree[0].data_key = layout.root_cluster;   // FAT32: the root's chain; else 0, the fixed root
    if (!read_tree(why)) return why;
    count_free();
    if (!fat.failure().empty()) return fat.failure();
    if (layout.fsinfo_offset != 0) {
        // FSInfo: signatures 41615252 at 0, 61417272 at 484 and AA550000 at 508; the count
        // of free clusters at 488 and the next free one at 492. Brought up to date on a
        // commit, never trusted when reading.
        std::array<uint8_t, SECTOR_BYTES> info{};
        if (image.read_at(layout.fsinfo_offset, info.data(), SECTOR_BYTES) != SECTOR_BYTES ||
            le32(info.data()) != 0x41615252 || le32(info.data() + 484) != 0x61417272 || le32(info.data() + 508) != 0xAA550000)
            layout.fsinfo_offset = 0;
    }
    return "";
}

FatDrive::Walk FatDrive::walk(uint32_t first, uint64_t limit, uint32_t walker, Holders& holders, bool keep_clusters) const
{
    Walk w;
    auto growing = holders.end();     // the run this walk is making longer
    uint64_t next_start = 0;          // the first cluster of the run after it
    for (uint32_t cluster = first;;) {
        if (w.taken == limit) {
            w.stop = Stop::LIMIT;
            break;
        }
        if (cluster < 2 || cluster >= layout.clusters + 2) {
            w.stop = Stop::BROKEN;
            break;
        }
        if (!cluster_in_bounds(cluster)) {
            w.stop = Stop::OUT_OF_BOUNDS;
            break;
        }
        if (growing != holders.end() && cluster == growing->second.end && cluster < next_start) {
            // The cluster just past the run this walk is making, before any other run:
            // taken by no one, so the run grows without a search.
            ++growing->second.end;
        } else {
            // The run holding the cluster, or the last run before it.
            auto run = holders.upper_bound(cluster);
            const bool after_one = run != holders.begin();
            if (after_one) --run;
            if (after_one && cluster < run->second.end) {
                w.stop = run->second.taker == walker ? Stop::LOOPS : Stop::CROSSES;
                w.met = run->second.taker;
                break;
            }
            if (after_one && run->second.end == cluster && run->second.taker == walker) {
                ++run->second.end;
                growing = run;
            } else {
                growing = holders.emplace(cluster, TakenRun{cluster + 1, walker}).first;
            }
            const auto next = std::next(growing);
            next_start = next == holders.end() ? UINT64_MAX : next->first;
        }
        ++w.taken;
        if (keep_clusters) w.clusters.push_back(cluster);
        // The clusters after this one that each link to the next, as far as they lie in
        // bounds before the next run and within the limit, are taken at once: what the
        // steps one at a time would take.
        const uint64_t room = std::min<uint64_t>(std::min<uint64_t>(next_start, end_in_bounds) - cluster - 1, limit - w.taken);
        if (const uint32_t n = linked_run(cluster, room); n > 0) {
            growing->second.end += n;
            w.taken += n;
            if (keep_clusters)
                for (uint32_t i = 1; i <= n; ++i) w.clusters.push_back(cluster + i);
            cluster += n;
        }
        const Link link = next_of(cluster, cluster);
        if (link != Link::NEXT) {
            w.stop = link == Link::END ? Stop::END : Stop::BROKEN;
            break;
        }
    }
    return w;
}

uint32_t FatDrive::linked_run(uint32_t first, uint64_t most) const
{
    return scan_entries(first, first + most, [](uint32_t c, uint32_t v) { return v != c + 1; }) - first;
}

bool FatDrive::directory_bytes(uint32_t first, uint32_t walker, Holders& holders, std::vector<uint8_t>& bytes,
                               std::vector<uint32_t>& clusters, std::string& why)
{
    bytes.clear();
    clusters.clear();
    if (first == 0) {
        bytes.resize(size_t(layout.root_entries) * DIR_ENTRY_BYTES);
        if (image.read_at(layout.root_offset, bytes.data(), bytes.size()) != int64_t(bytes.size())) bytes.clear();
        return true;
    }
    const Walk w = walk(first, DIR_MAX_BYTES / layout.cluster_bytes, walker, holders, true);
    if (w.stop == Stop::LOOPS || w.stop == Stop::CROSSES || w.stop == Stop::LIMIT) {
        why = damaged_directory(w.stop == Stop::LOOPS ? CHAIN_LOOPS : w.stop == Stop::CROSSES ? CHAINS_CROSS : DIRECTORY_TOO_LONG);
        return false;
    }
    // A chain that runs into a free or bad entry, or out of bounds, is listed as far as it
    // goes; its clusters could be handed out again, so the volume is not written.
    if (w.stop == Stop::BROKEN) mark_damaged("the cluster chain of the directory " + path_of(walker - 1) + " is broken");
    if (w.stop == Stop::OUT_OF_BOUNDS) mark_damaged(std::string(OUT_OF_BOUNDS_REASON));
    bytes.resize(w.clusters.size() * size_t(layout.cluster_bytes));
    for (size_t i = 0; i < w.clusters.size(); ++i) {
        uint8_t* at = bytes.data() + i * layout.cluster_bytes;
        if (image.read_at(cluster_offset(w.clusters[i]), at, layout.cluster_bytes) != layout.cluster_bytes) {
            bytes.resize(i * size_t(layout.cluster_bytes));
            mark_damaged("the directory " + path_of(walker - 1) + " " + image.problem());
            break;
        }
        clusters.push_back(w.clusters[i]);
    }
    return true;
}

std::string FatDrive::path_of(uint32_t node) const
{
    std::string path;
    for (uint32_t at = node; at != 0 && at < parent_of.size(); at = parent_of[at]) path.insert(0, "\\" + tree[at].name);
    return path.empty() ? "\\" : path;
}

void FatDrive::walk_files(Holders& holders)
{
    for (uint32_t i = 1; i < tree.size(); ++i) {
        ImageNode& node = tree[i];
        if (node.directory || (node.size_bytes == 0 && node.data_key == 0)) continue;
        // The whole chain is taken, past what the size needs too: a write frees or reuses a
        // file's chain to its end, so every cluster on it must be this file's alone, and its
        // end an end mark (a free entry there could be handed out while the file holds it).
        const uint64_t needed = (node.size_bytes + layout.cluster_bytes - 1) / layout.cluster_bytes;
        const Walk w = walk(uint32_t(node.data_key), layout.clusters, i + 1, holders, false);
        if (w.stop == Stop::END && w.taken >= needed) continue;
        switch (w.stop) {
        case Stop::END: mark_damaged("the cluster chain of " + path_of(i) + " is shorter than the file"); break;
        case Stop::OUT_OF_BOUNDS: mark_damaged(std::string(OUT_OF_BOUNDS_REASON)); break;
        case Stop::LOOPS: mark_damaged("the cluster chain of " + path_of(i) + " loops"); break;
        case Stop::CROSSES: mark_damaged("the cluster chains of " + path_of(i) + " and " + path_of(w.met - 1) + " cross"); break;
        case Stop::BROKEN:
        case Stop::LIMIT: mark_damaged("the cluster chain of " + path_of(i) + " is broken"); break;
        }
        if (w.taken >= needed) continue;   // the file itself reads whole
        node.data_key = DAMAGED_CHAIN;
        if (w.stop == Stop::CROSSES && !tree[w.met - 1].directory) tree[w.met - 1].data_key = DAMAGED_CHAIN;
    }
}

// Directory entry (32 bytes): 0 name (8) and extension (3), 11 attributes (1),
// 20 first cluster's high half on FAT32 (2), 26 first cluster (2), 28 size (4). A first name byte of 0 ends the directory, E5 marks
// a deleted entry, 05 stands for E5. Attributes: 01 read-only, 02 hidden, 04 system,
// 08 volume label, 10 directory; 0F is a long-name piece.
bool FatDrive::read_tree(std::string& why)
{
    struct Pending {
        uint32_t node;
        uint32_t cluster;   // 0: the fixed root directory of FAT12 and FAT16
    };
    std::vector<Pending> pending{{0, layout.root_cluster}};
    std::set<uint32_t> listed;   // the first clusters of the directories already read
    if (layout.root_cluster != 0) listed.insert(layout.root_cluster);
    Holders holders;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> clusters;
    places.assign(1, EntryPlace{});
    parent_of.assign(1, 0);
    while (!pending.empty()) {
        const Pending dir = pending.back();
        pending.pop_back();
        if (!directory_bytes(dir.cluster, dir.node + 1, holders, bytes, clusters, why)) return false;
        // Where entry `at` of the bytes lies in the image file.
        const auto offset_of = [&](size_t at) {
            if (dir.cluster == 0) return layout.root_offset + at;
            return cluster_offset(clusters[at / layout.cluster_bytes]) + at % layout.cluster_bytes;
        };
        std::vector<uint64_t> long_name;   // the long-name pieces just before
        for (size_t at = 0; at + DIR_ENTRY_BYTES <= bytes.size(); at += DIR_ENTRY_BYTES) {
            const uint8_t* e = bytes.data() + at;
            if (e[0] == 0x00) break;
            const uint8_t attributes = e[11];
            if (e[0] != 0xE5 && (attributes & 0x3F) == 0x0F) {
                long_name.push_back(offset_of(at));
                continue;
            }
            std::vector<uint64_t> pieces = std::move(long_name);
            long_name.clear();
            if (e[0] == 0xE5 || (attributes & 0x0F) == 0x0F || (attributes & 0x08) || e[0] == '.') continue;
            std::string base(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e + 8), 3);
            if (uint8_t(base[0]) == 0x05) base[0] = char(0xE5);
            while (!base.empty() && base.back() == ' ') base.pop_back();
            while (!ext.empty() && ext.back() == ' ') ext.pop_back();
            std::string name = ext.empty() ? base : base + "." + ext;
            // A name the path rules could never reach is left out (and '/' would split it).
            if (base.empty() || name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
                mark_damaged("the directory " + path_of(dir.node) + " holds a name DOS cannot reach");
                continue;
            }
            // The high half of the first cluster is FAT32's alone.
            const uint32_t cluster = (layout.fat_bits == 32 ? uint32_t(le16(e + 20)) << 16 : 0) | le16(e + 26);
            ImageNode node;
            node.name = host_name_of(name);   // stored names are the host's, UTF-8
            node.data_key = cluster;
            node.directory = attributes & 0x10;
            node.attributes = uint8_t(attributes & (DOS_ATTR_READ_ONLY | DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY));
            const std::string path = (dir.node == 0 ? "" : path_of(dir.node)) + "\\" + node.name;
            if (node.directory) {
                // A directory is listed once: an entry naming the root, itself, an
                // ancestor or a directory listed through another entry is cut, as it
                // would make the tree endless.
                if (cluster < 2 || cluster >= layout.clusters + 2 || !listed.insert(cluster).second) {
                    mark_damaged("the directory entry " + path + " names no directory of its own");
                    continue;
                }
                node.attributes &= uint8_t(~DOS_ATTR_READ_ONLY);
            } else {
                node.size_bytes = le32(e + 28);
            }
            if (tree[dir.node].children.contains(node.name)) mark_damaged("two entries are named " + path);
            const std::optional<uint32_t> index = add(dir.node, std::move(node));
            if (!index) {
                why = too_many_entries();
                return false;
            }
            places.resize(tree.size());
            places[*index] = EntryPlace{offset_of(at), std::move(pieces), false};
            parent_of.resize(tree.size());
            parent_of[*index] = dir.node;
            if (tree[*index].directory) pending.push_back({*index, cluster});
        }
    }
    walk_files(holders);
    return true;
}

ImageData FatDrive::load(const ImageNode& node) const
{
    if (node.data_key == DAMAGED_CHAIN) return std::nullopt;
    // The chain was followed to the file's size, through clusters of the image, when the
    // drive was made.
    std::vector<uint8_t> bytes(size_t(node.size_bytes));
    uint32_t cluster = uint32_t(node.data_key);
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min<size_t>(layout.cluster_bytes, bytes.size() - at);
        if (image.read_at(cluster_offset(cluster), bytes.data() + at, n) != int64_t(n)) return std::nullopt;
        at += n;
        if (at < bytes.size() && next_of(cluster, cluster) != Link::NEXT) return std::nullopt;
    }
    return bytes;
}


// --- Writing ---------------------------------------------------------------------------

// A regular file of a writable image open for reading and writing: its bytes are the
// drive's, as they are now.
class FatFile : public DriveFile {
public:
    FatFile(std::shared_ptr<FatDrive> on, uint32_t index) : drive(std::move(on)), node(index) {}
    uint32_t size_bytes() const override { return uint32_t(std::min<uint64_t>(drive->file_size(node), 0xFFFFFFFFu)); }
    DriveResult<uint32_t> read_at(uint32_t offset, uint8_t* out, uint32_t count) override
    {
        return drive->read_file(node, offset, out, count);
    }
    DriveResult<uint32_t> write_at(uint32_t offset, const uint8_t* in, uint32_t count, DriveTime when) override
    {
        return drive->write_file(node, offset, in, count, when);
    }

private:
    std::shared_ptr<FatDrive> drive;
    uint32_t node;
};

const char* no_room() { return std::strerror(ENOSPC); }

uint32_t FatDrive::raw_entry(uint32_t cluster) const
{
    if (layout.fat_bits == 12) {
        const uint32_t v = fat.get(uint64_t(cluster) + cluster / 2, 2);
        return (cluster & 1) ? v >> 4 : v & 0x0FFF;
    }
    if (layout.fat_bits == 16) return fat.get(uint64_t(cluster) * 2, 2);
    return fat.get(uint64_t(cluster) * 4, 4) & 0x0FFFFFFF;
}

void FatDrive::set_entry(uint32_t cluster, uint32_t value)
{
    const uint32_t before = raw_entry(cluster);
    uint64_t at = 0;
    uint32_t width = 0;
    if (layout.fat_bits == 12) {
        // Two entries share three bytes: an odd one the high twelve bits of its pair.
        at = uint64_t(cluster) + cluster / 2;
        width = 2;
        const uint32_t w = fat.get(at, 2);
        fat.set(at, 2, (cluster & 1) ? (w & 0x000F) | (value << 4) : (w & 0xF000) | (value & 0x0FFF));
    } else if (layout.fat_bits == 16) {
        at = uint64_t(cluster) * 2;
        width = 2;
        fat.set(at, 2, value);
    } else {
        // The top four bits of a FAT32 entry are kept as they are.
        at = uint64_t(cluster) * 4;
        width = 4;
        fat.set(at, 4, (fat.get(at, 4) & 0xF0000000) | (value & 0x0FFFFFFF));
    }
    changed_fat_sectors.insert(at / layout.bytes_per_sector);
    changed_fat_sectors.insert((at + width - 1) / layout.bytes_per_sector);
    const int change = before == 0 && value != 0 ? -1 : before != 0 && value == 0 ? 1 : 0;
    free_clusters += uint32_t(change);
    if (cluster_in_bounds(cluster)) free_in_bounds += uint32_t(change);
}

std::optional<uint32_t> FatDrive::allocate()
{
    if (free_in_bounds == 0) return std::nullopt;
    // The first free cluster in bounds from where the last search stopped, round to it.
    const uint32_t last = end_in_bounds - 1, from = std::clamp(next_free, 2u, last);
    const auto free = [](uint32_t, uint32_t v) { return v == 0; };
    uint64_t c = scan_entries(from, uint64_t(last) + 1, free);
    if (c > last && (c = scan_entries(2, from, free)) == from) return std::nullopt;
    set_entry(uint32_t(c), end_mark());
    next_free = c == last ? 2 : uint32_t(c) + 1;
    return uint32_t(c);
}

void FatDrive::free_chain(uint32_t first)
{
    // Chains were checked when the drive was made, and changed here only: bounded all the same.
    uint32_t c = first;
    for (uint32_t n = 0; n < layout.clusters && c >= 2 && c < layout.clusters + 2; ++n) {
        uint32_t next = 0;
        const Link link = next_of(c, next);
        set_entry(c, 0);
        if (link != Link::NEXT) break;
        c = next;
    }
}

std::vector<uint32_t> FatDrive::chain_of(uint32_t node) const
{
    if (const auto it = chains.find(node); it != chains.end()) return it->second;
    std::vector<uint32_t> clusters;
    const uint32_t first = uint32_t(tree[node].data_key);
    if (first >= 2 && first < layout.clusters + 2) {
        uint32_t c = first;
        for (clusters.push_back(c); clusters.size() < layout.clusters && next_of(c, c) == Link::NEXT;) clusters.push_back(c);
    }
    return clusters;
}

std::vector<uint32_t>& FatDrive::chain(uint32_t node)
{
    auto it = chains.find(node);
    if (it != chains.end()) return it->second;
    return chains.emplace(node, chain_of(node)).first->second;
}

bool FatDrive::write_bytes(uint64_t offset, const uint8_t* in, uint64_t count)
{
    // Only the volume's own sectors, within the file and the partition, are ever written.
    assert(offset >= layout.volume_offset && offset + count <= write_end && "a write outside the volume");
    return image.write_at(offset, in, count);
}

bool FatDrive::zero_cluster(uint32_t cluster)
{
    const std::vector<uint8_t> zeros(layout.cluster_bytes, 0);
    return write_bytes(cluster_offset(cluster), zeros.data(), zeros.size());
}

bool FatDrive::update_entry(uint32_t node, const DriveTime* when)
{
    const EntryPlace& place = places[node];
    if (place.entry == 0) return true;
    std::array<uint8_t, DIR_ENTRY_BYTES> e{};
    if (image.read_at(place.entry, e.data(), e.size()) != int64_t(e.size())) return false;
    const uint32_t first = uint32_t(tree[node].data_key);
    put16(e.data() + 20, layout.fat_bits == 32 ? first >> 16 : le16(e.data() + 20));
    put16(e.data() + 26, first & 0xFFFF);
    put32(e.data() + 28, tree[node].directory ? 0 : uint32_t(tree[node].size_bytes));
    if (when) {
        put16(e.data() + 22, when->time);
        put16(e.data() + 24, when->date);
        put16(e.data() + 18, when->date);
    }
    return write_bytes(place.entry, e.data(), e.size());
}

std::vector<std::pair<uint64_t, uint64_t>> FatDrive::directory_areas(uint32_t dir) const
{
    std::vector<std::pair<uint64_t, uint64_t>> areas;
    if (dir == 0 && layout.fat_bits != 32) {
        areas.emplace_back(layout.root_offset, uint64_t(layout.root_entries) * DIR_ENTRY_BYTES);
    } else {
        for (const uint32_t c : chain_of(dir)) areas.emplace_back(cluster_offset(c), layout.cluster_bytes);
    }
    return areas;
}

std::optional<DirectoryRoom> FatDrive::directory_room(const std::string& dir) const
{
    DirectoryRoom room;
    room.unit_entries = layout.cluster_bytes / DIR_ENTRY_BYTES;
    room.most_units = DIR_MAX_BYTES / layout.cluster_bytes;
    room.full = DIRECTORY_FULL;
    const std::optional<uint32_t> node = find(dir);
    if (!node || !tree[*node].directory) {
        // A directory just made: one cluster, "." and ".." in it.
        room.units = 1;
        room.free_entries = room.unit_entries - 2;
        return room;
    }
    const std::vector<std::pair<uint64_t, uint64_t>> areas = directory_areas(*node);
    if (*node == 0 && layout.fat_bits != 32) {
        room.unit_entries = 0;
        room.full = ROOT_FULL;
    }
    room.units = uint32_t(areas.size());
    // As free_slot takes them: each deleted entry, and every entry from the end on.
    bool ended = false;
    std::vector<uint8_t> bytes;
    for (const auto& [at, length] : areas) {
        bytes.resize(size_t(length));
        if (image.read_at(at, bytes.data(), bytes.size()) != int64_t(bytes.size())) break;
        for (size_t e = 0; e < bytes.size(); e += DIR_ENTRY_BYTES) {
            ended = ended || bytes[e] == 0x00;
            if (ended || bytes[e] == 0xE5) ++room.free_entries;
        }
    }
    return room;
}

std::optional<uint64_t> FatDrive::free_slot(uint32_t dir, DosError& error, std::string& why)
{
    error = DosError::ACCESS_DENIED;
    why = "cannot be read";
    const bool fixed_root = dir == 0 && layout.fat_bits != 32;
    const std::vector<std::pair<uint64_t, uint64_t>> areas = directory_areas(dir);
    std::vector<uint8_t> bytes;
    for (size_t a = 0; a < areas.size(); ++a) {
        bytes.resize(size_t(areas[a].second));
        if (image.read_at(areas[a].first, bytes.data(), bytes.size()) != int64_t(bytes.size())) {
            why = image.problem();
            return std::nullopt;
        }
        for (size_t at = 0; at < bytes.size(); at += DIR_ENTRY_BYTES) {
            if (bytes[at] != 0x00 && bytes[at] != 0xE5) continue;
            const uint64_t slot = areas[a].first + at;
            if (bytes[at] == 0x00) {
                // The end of the directory: the entry after it becomes its end.
                const uint8_t end = 0;
                uint64_t after = 0;
                if (at + DIR_ENTRY_BYTES < bytes.size()) after = slot + DIR_ENTRY_BYTES;
                else if (a + 1 < areas.size()) after = areas[a + 1].first;
                if (after != 0 && !write_bytes(after, &end, 1)) {
                    why = image.problem();
                    return std::nullopt;
                }
            }
            return slot;
        }
    }
    if (fixed_root) {
        why = ROOT_FULL;
        return std::nullopt;
    }
    std::vector<uint32_t>& clusters = chain(dir);
    if ((clusters.size() + 1) * uint64_t(layout.cluster_bytes) > DIR_MAX_BYTES) {
        why = DIRECTORY_FULL;
        return std::nullopt;
    }
    const std::optional<uint32_t> grown = allocate();
    if (!grown) {
        error = DosError::ACCESS_DENIED;
        why = no_room();
        return std::nullopt;
    }
    if (!zero_cluster(*grown)) {
        why = image.problem();
        return std::nullopt;
    }
    if (clusters.empty()) return std::nullopt;   // every directory but a fixed root has a cluster
    set_entry(clusters.back(), *grown);
    clusters.push_back(*grown);
    return cluster_offset(*grown);
}

std::optional<std::pair<uint32_t, std::string>> FatDrive::split(const std::string& location) const
{
    auto [dir, name] = split_location(location);
    const std::optional<uint32_t> at = find(dir);
    if (!at || !tree[*at].directory) return std::nullopt;
    return std::pair{*at, std::move(name)};
}

std::optional<std::pair<uint32_t, std::string>> FatDrive::place_to_write(const std::string& location, DosError& error,
                                                                         std::string& why) const
{
    if (write_access() != DosError::NONE) {
        error = DosError::ACCESS_DENIED;
        why = read_only_reason();
        return std::nullopt;
    }
    auto where = split(location);
    if (!where) {
        error = DosError::PATH_NOT_FOUND;
        why = std::strerror(ENOENT);
    }
    return where;
}

DriveResult<uint32_t> FatDrive::add_entry(uint32_t dir, const std::string& name, uint8_t attributes, uint32_t cluster,
                                          DriveTime when)
{
    const std::optional<std::string> cp437 = cp437_name_of(name);
    const std::optional<std::string> dos_name = cp437 ? dos_name_as_is(*cp437) : std::nullopt;
    if (!dos_name || *dos_name != *cp437) return {DosError::ACCESS_DENIED, 0, "is no DOS name"};
    DosError error = DosError::ACCESS_DENIED;
    std::string why;
    const std::optional<uint64_t> slot = free_slot(dir, error, why);
    if (!slot) return {error, 0, why};
    std::array<uint8_t, DIR_ENTRY_BYTES> e{};
    const std::string fcb = dos_fcb_form(*dos_name);
    std::memcpy(e.data(), fcb.data(), 11);
    if (e[0] == 0xE5) e[0] = 0x05;
    e[11] = attributes;
    for (const size_t at : {14u, 22u}) put16(e.data() + at, when.time);
    for (const size_t at : {16u, 18u, 24u}) put16(e.data() + at, when.date);
    put16(e.data() + 20, layout.fat_bits == 32 ? cluster >> 16 : 0);
    put16(e.data() + 26, cluster & 0xFFFF);
    if (!write_bytes(*slot, e.data(), e.size())) return {DosError::ACCESS_DENIED, 0, image.problem()};
    ImageNode node;
    node.name = name;
    node.directory = attributes & DOS_ATTR_DIRECTORY;
    node.attributes = uint8_t(attributes & (DOS_ATTR_READ_ONLY | DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY));
    node.data_key = cluster;
    const std::optional<uint32_t> index = add_listed(dir, std::move(node));
    if (!index) {
        const uint8_t deleted = 0xE5;
        write_bytes(*slot, &deleted, 1);
        return {DosError::ACCESS_DENIED, 0, too_many_entries()};
    }
    places.resize(tree.size());
    places[*index] = EntryPlace{*slot, {}, false};
    return {DosError::NONE, *index};
}

DriveResult<std::shared_ptr<DriveFile>> FatDrive::create(const std::string& location, uint8_t attributes, DriveTime when)
{
    DosError error = DosError::NONE;
    std::string why;
    const auto where = place_to_write(location, error, why);
    if (!where) return {error, nullptr, why};
    const auto [dir, name] = *where;
    const auto existing = tree[dir].children.find(name);
    uint32_t node = 0;
    if (existing != tree[dir].children.end()) {
        node = existing->second;
        if (tree[node].directory) return {DosError::ACCESS_DENIED, nullptr, std::strerror(EISDIR)};
        // Emptied: its clusters are free again, its entry says so.
        free_chain(uint32_t(tree[node].data_key));
        chains.erase(node);
        tree[node].data_key = 0;
        tree[node].size_bytes = 0;
        if (!update_entry(node, &when)) return {DosError::ACCESS_DENIED, nullptr, image.problem()};
    } else {
        const DriveResult<uint32_t> added = add_entry(dir, name, uint8_t(0x20 | (attributes & DOS_ATTR_READ_ONLY)), 0, when);
        if (!added.ok()) return {added.error, nullptr, added.reason};
        node = added.value;
    }
    return {DosError::NONE, std::make_shared<FatFile>(shared_from_this(), node)};
}

DriveResult<std::shared_ptr<DriveFile>> FatDrive::open_writable(const std::string& location)
{
    if (write_access() != DosError::NONE) return {DosError::ACCESS_DENIED, nullptr, read_only_reason()};
    const std::optional<uint32_t> node = find(location);
    if (!node) return {DosError::FILE_NOT_FOUND, nullptr, std::strerror(ENOENT)};
    if (tree[*node].directory) return {DosError::ACCESS_DENIED, nullptr, std::strerror(EISDIR)};
    return {DosError::NONE, std::make_shared<FatFile>(shared_from_this(), *node)};
}

DosError FatDrive::make_directory(const std::string& location, DriveTime when, std::string& why)
{
    DosError error = DosError::NONE;
    const auto where = place_to_write(location, error, why);
    if (!where) return error;
    const auto [dir, name] = *where;
    why = std::strerror(EEXIST);
    if (tree[dir].children.contains(name)) return DosError::ACCESS_DENIED;
    const std::optional<uint32_t> cluster = allocate();
    why = no_room();
    if (!cluster) return DosError::ACCESS_DENIED;
    // "." names the directory itself, ".." its parent (0: the root).
    std::vector<uint8_t> head(2 * DIR_ENTRY_BYTES, 0);
    const uint32_t parent = dir == 0 ? 0 : uint32_t(tree[dir].data_key);
    for (const auto& [at, fcb, c] : {std::tuple{size_t(0), ".          ", *cluster}, std::tuple{size_t(32), "..         ", parent}}) {
        std::memcpy(head.data() + at, fcb, 11);
        head[at + 11] = DOS_ATTR_DIRECTORY;
        put16(head.data() + at + 14, when.time);
        put16(head.data() + at + 16, when.date);
        put16(head.data() + at + 18, when.date);
        put16(head.data() + at + 20, layout.fat_bits == 32 ? c >> 16 : 0);
        put16(head.data() + at + 22, when.time);
        put16(head.data() + at + 24, when.date);
        put16(head.data() + at + 26, c & 0xFFFF);
    }
    if (!zero_cluster(*cluster) || !write_bytes(cluster_offset(*cluster), head.data(), head.size())) {
        why = image.problem();
        set_entry(*cluster, 0);
        return DosError::ACCESS_DENIED;
    }
    const DriveResult<uint32_t> added = add_entry(dir, name, DOS_ATTR_DIRECTORY, *cluster, when);
    if (!added.ok()) {
        set_entry(*cluster, 0);
        why = added.reason;
        return added.error;
    }
    chains[added.value] = {*cluster};
    why.clear();
    return DosError::NONE;
}

DosError FatDrive::remove(const std::string& location, std::string& why)
{
    DosError error = DosError::NONE;
    const auto where = place_to_write(location, error, why);
    if (!where) return error;
    const auto [dir, name] = *where;
    const auto it = tree[dir].children.find(name);
    if (it == tree[dir].children.end()) return DosError::FILE_NOT_FOUND;
    const uint32_t node = it->second;
    why = std::strerror(EISDIR);
    if (tree[node].directory) return DosError::ACCESS_DENIED;
    // The short entry and its long-name pieces are marked deleted; the clusters are free.
    const uint8_t deleted = 0xE5;
    std::vector<uint64_t> entries = places[node].long_name;
    entries.push_back(places[node].entry);
    for (const uint64_t at : entries) {
        if (!write_bytes(at, &deleted, 1)) {
            why = image.problem();
            return DosError::ACCESS_DENIED;
        }
    }
    free_chain(uint32_t(tree[node].data_key));
    chains.erase(node);
    places[node].gone = true;
    remove_listed(dir, name);
    why.clear();
    return DosError::NONE;
}

DriveResult<uint32_t> FatDrive::read_file(uint32_t node, uint32_t offset, uint8_t* out, uint32_t count)
{
    const uint64_t size = tree[node].size_bytes;
    if (offset >= size) return {DosError::NONE, 0};
    const uint32_t n = uint32_t(std::min<uint64_t>(count, size - offset));
    const std::vector<uint32_t>& clusters = chain(node);
    for (uint32_t done = 0; done < n;) {
        const uint64_t at = uint64_t(offset) + done;
        const size_t index = size_t(at / layout.cluster_bytes);
        const uint32_t within = uint32_t(at % layout.cluster_bytes);
        const uint32_t piece = std::min(n - done, layout.cluster_bytes - within);
        if (index >= clusters.size() ||
            image.read_at(cluster_offset(clusters[index]) + within, out + done, piece) != int64_t(piece))
            return {DosError::READ_FAULT, done, "its data cannot be read"};
        done += piece;
    }
    return {DosError::NONE, n};
}

DriveResult<uint32_t> FatDrive::write_file(uint32_t node, uint32_t offset, const uint8_t* in, uint32_t count, DriveTime when)
{
    if (places[node].gone) return {DosError::ACCESS_DENIED, 0, std::strerror(ENOENT)};
    count = uint32_t(std::min<uint64_t>(count, 0xFFFFFFFFu - offset));
    const uint64_t size = tree[node].size_bytes, end = uint64_t(offset) + count;
    std::vector<uint32_t>& clusters = chain(node);
    // Clusters for the new end, as many as there are free.
    const uint64_t needed = (end + layout.cluster_bytes - 1) / layout.cluster_bytes;
    while (clusters.size() < needed) {
        const std::optional<uint32_t> c = allocate();
        if (!c) break;
        if (clusters.empty()) tree[node].data_key = *c;
        else set_entry(clusters.back(), *c);
        clusters.push_back(*c);
    }
    const uint64_t room = uint64_t(clusters.size()) * layout.cluster_bytes;
    const uint64_t reach = std::min(end, room);
    // From the old end up to `offset`: zeros; from `offset`: the bytes given.
    const std::vector<uint8_t> zeros(layout.cluster_bytes, 0);
    for (uint64_t at = std::min<uint64_t>(size, offset); at < reach;) {
        const size_t index = size_t(at / layout.cluster_bytes);
        const uint64_t within = at % layout.cluster_bytes;
        const uint64_t stop = at < offset ? std::min<uint64_t>(offset, reach) : reach;
        const uint64_t piece = std::min<uint64_t>(stop - at, layout.cluster_bytes - within);
        const uint8_t* from = at < offset ? zeros.data() : in + (at - offset);
        if (!write_bytes(cluster_offset(clusters[index]) + within, from, piece))
            return {DosError::WRITE_FAULT, 0, image.problem()};
        at += piece;
    }
    tree[node].size_bytes = std::max(size, reach);
    if (!update_entry(node, &when)) return {DosError::WRITE_FAULT, 0, image.problem()};
    const uint32_t done = reach > offset ? uint32_t(reach - offset) : 0;
    if (done < count) return {DosError::NONE, done, no_room()};
    return {DosError::NONE, done};
}

std::string FatDrive::commit(const std::function<void()>& poll)
{
    if (commit_path.empty()) return "";
    // The FAT's changed sectors into every copy kept up to date.
    if (!fat.failure().empty()) return "its FAT " + fat.failure();
    const uint64_t table_bytes = fat_table_bytes(layout.clusters, layout.fat_bits);
    for (const uint64_t sector : changed_fat_sectors) {
        const uint64_t from = sector * layout.bytes_per_sector;
        if (from >= table_bytes) continue;
        const uint64_t n = std::min<uint64_t>(layout.bytes_per_sector, table_bytes - from);
        for (uint32_t copy = 0; copy < layout.fats; ++copy) {
            if (!layout.mirrored && copy != layout.active_fat) continue;
            const uint64_t at = layout.first_fat_offset + uint64_t(copy) * layout.fat_sectors * layout.bytes_per_sector + from;
            if (!write_bytes(at, fat.at(from), n)) return image.problem();
        }
    }
    fat.written();
    if (layout.fsinfo_offset != 0 && !changed_fat_sectors.empty()) {
        std::array<uint8_t, 8> counts{};
        put32(counts.data(), free_clusters);
        put32(counts.data() + 4, next_free);
        if (!write_bytes(layout.fsinfo_offset + 488, counts.data(), counts.size())) return image.problem();
    }
    changed_fat_sectors.clear();
    return image.commit(commit_path, poll);
}

}  // namespace

DriveOpen open_fat_drive(int fd, DriveLimits limits, const std::string& commit_path)
{
    return make_image_drive<FatDrive>(fd, limits, commit_path);
}
