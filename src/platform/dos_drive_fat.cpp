// The FAT disk-image drive: a FAT12, FAT16 or FAT32 volume, either a whole floppy image or
// the first partition of a hard-disk image. The directory tree, and the chain of every file as
// far as its size reaches, are read when the drive is made, in one pass that takes each
// cluster for at most one chain: a directory whose chain loops, crosses another's or is
// longer than a directory may be refuses the drive; a file whose chain is broken, loops or
// crosses another opens, and its reads fail. A file's data is read when it is opened.
#include "platform/dos_drive_image.h"
#include "platform/dos_path.h"

#include <array>
#include <string_view>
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

// The data key of a file whose chain cannot be followed to its size: every read fails.
constexpr uint64_t DAMAGED_CHAIN = ~uint64_t(0);

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

// Boot sector, BIOS parameter block at offset 11:
//   11 bytes per sector (2)   13 sectors per cluster (1)   14 reserved sectors (2)
//   16 number of FATs (1)     17 root directory entries (2) 19 total sectors, 16-bit (2)
//   21 media descriptor (1)   22 sectors per FAT (2)        32 total sectors, 32-bit (4)
// and the signature 55 AA at 510. A FAT32 parameter block has 0 sectors per FAT and 0 root
// entries there, and goes on:
//   36 sectors per FAT, 32-bit (4)   40 flags (2): bit 7 set, only FAT number bits 0-3 is
//   kept up to date, else every copy is   42 version (2), 0   44 root directory cluster (4)
//   48 FSInfo sector (2).
// FAT12 or FAT16 is told by the number of clusters, FAT32 by its parameter block (as the
// checkers and the usual drivers tell it).
struct FatLayout {
    uint64_t volume_offset = 0;    // bytes from the start of the image file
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
        if (fat_sectors == 0 || l.root_entries != 0 || le16(b + 19) != 0 || le16(b + 42) != 0 ||
            ((flags & 0x80) && (flags & 0x0F) >= fats)) {
            why = "has a FAT32 parameter block that does not hold together";
            return std::nullopt;
        }
        l.fat_bits = 32;
        l.root_cluster = le32(b + 44) & 0x0FFFFFFF;
        l.active_fat = (flags & 0x80) ? (flags & 0x0F) : 0;
    } else if (l.root_entries == 0 || total == 0) {
        why = "has a FAT boot sector with no root directory or no sectors";
        return std::nullopt;
    }
    l.cluster_bytes = l.bytes_per_sector * sectors_per_cluster;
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
    l.fat_offset = volume_offset + (uint64_t(reserved) + uint64_t(l.active_fat) * fat_sectors) * l.bytes_per_sector;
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

class FatDrive : public ImageDrive {
public:
    FatDrive(int fd, DriveLimits drive_limits) : ImageDrive(fd, drive_limits) {}

    // Reads the boot sector (or the partition table and then the partition's boot
    // sector), the first FAT and the directory tree. The reason when it cannot.
    std::string read_structure();
    bool recognised() const { return found_boot_sector; }

protected:
    ImageData load(const ImageNode& node) const override;

private:
    // FAT entry kinds: the next cluster of a chain, its end, or anything else (free,
    // reserved, bad, a number past the last cluster).
    enum class Link : uint8_t { NEXT, END, BROKEN };
    Link next_of(uint32_t cluster, uint32_t& next) const;
    bool cluster_in_image(uint32_t cluster) const;
    uint64_t cluster_offset(uint32_t cluster) const { return layout.data_offset + uint64_t(cluster - 2) * layout.cluster_bytes; }

    // Which chain has taken each cluster in the walk made when the drive is made: 0 none,
    // else the tree index of its directory or file plus one.
    using Holders = std::vector<uint32_t>;
    // Where a walk along a chain stopped: at its end mark; at a link to no cluster (free,
    // reserved, bad, past the last) or a cluster past the image's end; at a cluster it took
    // before; at one another chain took; or at the most clusters asked for, with more to come.
    enum class Stop : uint8_t { END, BROKEN, LOOPS, CROSSES, LIMIT };
    struct Walk {
        std::vector<uint32_t> clusters;   // taken, in chain order
        Stop stop = Stop::END;
        uint32_t met = 0;                 // CROSSES: the holder of the cluster met
    };
    // Follows the chain from `first` for at most `limit` clusters, taking each for `walker`.
    Walk walk(uint32_t first, uint64_t limit, uint32_t walker, Holders& holders) const;
    // The bytes of a directory: the fixed root area of FAT12 and FAT16 (`first` 0), or a chain taken for
    // `walker` and read until its end, a broken link or a cluster that cannot be read.
    // False, with the reason, when the chain loops, crosses another or is too long.
    bool directory_bytes(uint32_t first, uint32_t walker, Holders& holders, std::vector<uint8_t>& bytes,
                         std::string& why) const;
    bool read_tree(std::string& why);
    // Takes the chain of every file as far as its size reaches; marks the files whose chain
    // falls short, loops or crosses another (a file's and that file's both).
    void walk_files(Holders& holders);

    FatLayout layout;
    bool found_boot_sector = false;   // a boot sector was there, whatever it describes
    std::vector<uint8_t> fat;
};

FatDrive::Link FatDrive::next_of(uint32_t cluster, uint32_t& next) const
{
    uint32_t v;
    if (layout.fat_bits == 12) {
        const size_t at = size_t(cluster) + cluster / 2;
        v = le16(fat.data() + at);
        v = (cluster & 1) ? v >> 4 : v & 0x0FFF;
        if (v >= 0xFF8) return Link::END;
    } else if (layout.fat_bits == 16) {
        v = le16(fat.data() + size_t(cluster) * 2);
        if (v >= 0xFFF8) return Link::END;
    } else {
        // The top four bits of a FAT32 entry are not part of it.
        v = le32(fat.data() + size_t(cluster) * 4) & 0x0FFFFFFF;
        if (v >= 0x0FFFFFF8) return Link::END;
    }
    if (v < 2 || v >= layout.clusters + 2) return Link::BROKEN;
    next = v;
    return Link::NEXT;
}

bool FatDrive::cluster_in_image(uint32_t cluster) const
{
    return cluster >= 2 && cluster < layout.clusters + 2 &&
           cluster_offset(cluster) + layout.cluster_bytes <= image.size_bytes;
}

std::string FatDrive::read_structure()
{
    std::array<uint8_t, SECTOR_BYTES> sector{};
    if (image.read_at(0, sector.data(), SECTOR_BYTES) != SECTOR_BYTES) return "is too short for a disk image";
    std::string why;
    std::optional<FatLayout> l = parse_boot_sector(sector.data(), 0, why);
    if (!l && sector[510] == 0x55 && sector[511] == 0xAA && fat_partition_type(sector[446 + 4])) {
        const uint64_t start = uint64_t(le32(sector.data() + 446 + 8)) * SECTOR_BYTES;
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
    // only fail the files that use them.
    if (layout.data_offset > image.size_bytes) return "is cut short before its data area";
    // FAT12 entries are read two bytes at a time: a spare zero byte stands behind the table.
    const size_t fat_bytes = size_t(fat_table_bytes(layout.clusters, layout.fat_bits));
    fat.assign(fat_bytes + (layout.fat_bits == 12 ? 1 : 0), 0);
    if (image.read_at(layout.fat_offset, fat.data(), fat_bytes) != int64_t(fat_bytes)) return "cannot be read";
    return read_tree(why) ? std::string() : why;
}

FatDrive::Walk FatDrive::walk(uint32_t first, uint64_t limit, uint32_t walker, Holders& holders) const
{
    Walk w;
    for (uint32_t cluster = first;;) {
        if (w.clusters.size() == limit) {
            w.stop = Stop::LIMIT;
            break;
        }
        if (!cluster_in_image(cluster)) {
            w.stop = Stop::BROKEN;
            break;
        }
        if (holders[cluster] != 0) {
            w.stop = holders[cluster] == walker ? Stop::LOOPS : Stop::CROSSES;
            w.met = holders[cluster];
            break;
        }
        holders[cluster] = walker;
        w.clusters.push_back(cluster);
        const Link link = next_of(cluster, cluster);
        if (link != Link::NEXT) {
            w.stop = link == Link::END ? Stop::END : Stop::BROKEN;
            break;
        }
    }
    return w;
}

bool FatDrive::directory_bytes(uint32_t first, uint32_t walker, Holders& holders, std::vector<uint8_t>& bytes,
                               std::string& why) const
{
    bytes.clear();
    if (first == 0) {
        bytes.resize(size_t(layout.root_entries) * DIR_ENTRY_BYTES);
        if (image.read_at(layout.root_offset, bytes.data(), bytes.size()) != int64_t(bytes.size())) bytes.clear();
        return true;
    }
    const Walk w = walk(first, DIR_MAX_BYTES / layout.cluster_bytes, walker, holders);
    if (w.stop == Stop::LOOPS || w.stop == Stop::CROSSES || w.stop == Stop::LIMIT) {
        why = damaged_directory(w.stop == Stop::LOOPS ? CHAIN_LOOPS : w.stop == Stop::CROSSES ? CHAINS_CROSS : DIRECTORY_TOO_LONG);
        return false;
    }
    bytes.resize(w.clusters.size() * size_t(layout.cluster_bytes));
    for (size_t i = 0; i < w.clusters.size(); ++i) {
        uint8_t* at = bytes.data() + i * layout.cluster_bytes;
        if (image.read_at(cluster_offset(w.clusters[i]), at, layout.cluster_bytes) != layout.cluster_bytes) {
            bytes.resize(i * size_t(layout.cluster_bytes));
            break;
        }
    }
    return true;
}

void FatDrive::walk_files(Holders& holders)
{
    for (uint32_t i = 1; i < tree.size(); ++i) {
        ImageNode& node = tree[i];
        if (node.directory || node.size_bytes == 0) continue;
        const uint64_t needed = (node.size_bytes + layout.cluster_bytes - 1) / layout.cluster_bytes;
        const Walk w = walk(uint32_t(node.data_key), needed, i + 1, holders);
        if (w.clusters.size() == needed) continue;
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
    std::vector<bool> listed(size_t(layout.clusters) + 2, false);   // directories already read
    if (layout.root_cluster != 0) listed[layout.root_cluster] = true;
    Holders holders(size_t(layout.clusters) + 2, 0);
    std::vector<uint8_t> bytes;
    while (!pending.empty()) {
        const Pending dir = pending.back();
        pending.pop_back();
        if (!directory_bytes(dir.cluster, dir.node + 1, holders, bytes, why)) return false;
        for (size_t at = 0; at + DIR_ENTRY_BYTES <= bytes.size(); at += DIR_ENTRY_BYTES) {
            const uint8_t* e = bytes.data() + at;
            if (e[0] == 0x00) break;
            const uint8_t attributes = e[11];
            if (e[0] == 0xE5 || (attributes & 0x0F) == 0x0F || (attributes & 0x08) || e[0] == '.') continue;
            std::string base(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e + 8), 3);
            if (uint8_t(base[0]) == 0x05) base[0] = char(0xE5);
            while (!base.empty() && base.back() == ' ') base.pop_back();
            while (!ext.empty() && ext.back() == ' ') ext.pop_back();
            std::string name = ext.empty() ? base : base + "." + ext;
            // A name the path rules could never reach is left out (and '/' would split it).
            if (base.empty() || name.find_first_of(std::string("/\0", 2)) != std::string::npos) continue;
            // The high half of the first cluster is FAT32's alone.
            const uint32_t cluster = (layout.fat_bits == 32 ? uint32_t(le16(e + 20)) << 16 : 0) | le16(e + 26);
            ImageNode node;
            node.name = host_name_of(name);   // stored names are the host's, UTF-8
            node.data_key = cluster;
            node.directory = attributes & 0x10;
            node.attributes = uint8_t(attributes & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY));
            if (node.directory) {
                // A directory is listed once: an entry naming the root, itself, an
                // ancestor or a directory listed through another entry is cut, as it
                // would make the tree endless.
                if (cluster < 2 || cluster >= layout.clusters + 2 || listed[cluster]) continue;
                listed[cluster] = true;
            } else {
                node.size_bytes = le32(e + 28);
                node.attributes |= DOS_ATTR_READ_ONLY;
            }
            const std::optional<uint32_t> index = add(dir.node, std::move(node));
            if (!index) {
                why = too_many_entries();
                return false;
            }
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

}  // namespace

DriveOpen open_fat_drive(int fd, DriveLimits limits) { return make_image_drive<FatDrive>(fd, limits); }
