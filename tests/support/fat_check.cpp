// The second reader of FAT volumes: a boot sector, its FATs, FSInfo and every directory,
// read straight from the bytes and checked field by field.
#include "support/fat_check.h"

#include "support/sample_install.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>

namespace {

// The value is built byte by byte, low byte first, so alignment and the host's byte order don't
// matter. Nothing here checks bounds: the caller must have two bytes (four for le32) left in the
// image.
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

// The loop peels off the lowest digit first and so inserts at the front. It runs at least once,
// which makes 0 come out as "0x0".
std::string hex(uint32_t v)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), DIGITS[v & 15]);
        v >>= 4;
    } while (v != 0);
    return "0x" + out;
}

// A DOS time: bits 0-4 seconds / 2, 5-10 minutes, 11-15 hours.
bool valid_time(uint32_t t) { return (t & 0x1F) <= 29 && ((t >> 5) & 0x3F) <= 59 && (t >> 11) <= 23; }
// A DOS date: bits 0-4 day, 5-8 month, 9-15 years since 1980.
bool valid_date(uint32_t d)
{
    // For example 0x305D is day 29, month 2, year 1980 + 24 = 2004, a leap year, so it passes;
    // 0x325D is the same day in 2005 and fails. Seven bits of year reach 2107, so the century rule
    // matters for 2100.
    const uint32_t day = d & 0x1F, month = (d >> 5) & 0x0F, year = 1980 + (d >> 9);
    // Four bits can hold months 0 and 13 to 15, so this test must come before DAYS is indexed.
    if (month < 1 || month > 12 || day < 1) return false;
    static const uint32_t DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The checksum of a short name that its long-name pieces carry.
uint8_t name_checksum(const uint8_t* name)
{
    uint8_t sum = 0;
    // Each step rotates the sum right by one bit and adds the next of the 11 raw bytes, padding
    // blanks included; the cast drops the carry. A name starting "A " gives 0x41, then 0x80 + 0x20
    // + 0x20 = 0xC0.
    for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

// Works on one volume and writes what it finds into `out`; it keeps references, so image and
// result must outlive it. The order of calls matters: layout() must return true before anything
// that uses entry() or cluster_at(), and `owner` must be sized to clusters + 2 before walk() or
// check_directory() runs. check_fats() also counts the free clusters, which are later compared
// with FSInfo.
struct Reader {
    Reader(const std::vector<uint8_t>& bytes, FatCheck& into, uint64_t at) : image(bytes), out(into), volume(at) {}

    const std::vector<uint8_t>& image;
    FatCheck& out;
    // Byte offset of the boot sector in the image. The offsets that layout() derives include it,
    // so they index the image directly.
    uint64_t volume = 0;
    uint32_t bytes_per_sector = 0, cluster_bytes = 0, root_entries = 0, media = 0;
    uint64_t root_offset = 0, data_offset = 0;
    uint32_t root_cluster = 0;
    std::vector<uint32_t> owner;   // by cluster: 0 free of any chain, else the owning entry's number

    void problem(std::string what)
    {
        // A badly damaged volume could give a message for every cluster, so further ones are
        // dropped once 40 are held. The size of the list is therefore no count of the faults.
        if (out.problems.size() < 40) out.problems.push_back(std::move(what));
    }

    // Reads from the active FAT copy without a bounds check; `c` must be below clusters + 2, which
    // layout() has made sure the table covers.
    uint32_t entry(uint32_t c) const
    {
        const uint64_t base = out.first_fat_offset + uint64_t(out.active_fat) * out.fat_copy_bytes;
        if (out.fat_bits == 12) {
            // Two FAT12 entries share three bytes. Cluster 2 reads the pair at byte 3 and keeps
            // the low 12 bits, cluster 3 reads the pair at byte 4 and keeps the high 12: bytes 03
            // 40 00 from offset 3 give 003 and 004.
            const uint32_t pair = le16(image.data() + base + c * 3 / 2);
            return c & 1 ? pair >> 4 : pair & 0xFFF;
        }
        if (out.fat_bits == 16) return le16(image.data() + base + uint64_t(c) * 2);
        // A FAT32 entry has 28 significant bits; the top four are reserved and must not affect
        // comparisons.
        return le32(image.data() + base + uint64_t(c) * 4) & 0x0FFFFFFF;
    }
    uint32_t bad_mark() const { return out.fat_bits == 12 ? 0xFF7 : out.fat_bits == 16 ? 0xFFF7 : 0x0FFFFFF7; }
    // The values above the bad mark all end a chain, for example FF8 to FFF on FAT12.
    bool is_end(uint32_t v) const { return v > bad_mark(); }
    // Cluster numbers start at 2, so a volume of 10 clusters has 2 to 11. cluster_at() relies on
    // this: a smaller number would wrap in its subtraction.
    bool is_cluster(uint32_t c) const { return c >= 2 && c < out.clusters + 2; }
    uint64_t cluster_at(uint32_t c) const { return data_offset + uint64_t(c - 2) * cluster_bytes; }

    bool layout();
    void check_fats();
    // Follows the chain from `first` for entry `who`, taking each cluster.
    std::vector<uint32_t> walk(uint32_t first, uint32_t who, const std::string& name);
    // Checks the directory of entry `index` (SIZE_MAX: the root) and those below it.
    void check_directory(size_t index, uint32_t cluster, uint32_t parent_cluster);
    void check_short_entry(const uint8_t* e, const std::string& where);
    void check_fsinfo(uint32_t fsinfo_sector, uint32_t reserved);
};

bool Reader::layout()
{
    // These 512 bytes cover all the fields read through `b` below.
    if (volume + 512 > image.size()) {
        problem("the image ends before the boot sector");
        return false;
    }
    const uint8_t* b = image.data() + volume;
    // A missing signature is only recorded; the parameter block may still describe a volume worth
    // checking.
    if (b[510] != 0x55 || b[511] != 0xAA) problem("the boot sector lacks its signature 55 AA");
    bytes_per_sector = le16(b + 11);
    const uint32_t per_cluster = b[13], reserved = le16(b + 14);
    out.fats = b[16];
    root_entries = le16(b + 17);
    media = b[21];
    // The 16-bit sector count is zero when the volume needs the 32-bit one at offset 32.
    const uint32_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
    // A zero 16-bit FAT size marks the FAT32 form. It must be known before offsets 36 to 48 are
    // read, since FAT12 and FAT16 boot sectors use those bytes for other fields.
    const bool fat32_form = le16(b + 22) == 0;
    const uint32_t fat_sectors = fat32_form ? le32(b + 36) : le16(b + 22);
    // x & (x - 1) is zero only for powers of two and for zero, so zero is refused separately; both
    // sizes are divisors further down.
    if (bytes_per_sector < 512 || (bytes_per_sector & (bytes_per_sector - 1)) || per_cluster == 0 ||
        (per_cluster & (per_cluster - 1)) || reserved == 0 || out.fats == 0 || fat_sectors == 0) {
        problem("the parameter block does not describe a volume");
        return false;
    }
    cluster_bytes = bytes_per_sector * per_cluster;
    out.cluster_bytes = cluster_bytes;
    // Rounded up to whole sectors: 224 entries of 32 bytes take 7168 bytes, or 14 sectors of 512.
    // On FAT32 the root is an ordinary chain and this should be 0.
    const uint64_t root_sectors = (uint64_t(root_entries) * 32 + bytes_per_sector - 1) / bytes_per_sector;
    const uint64_t data_sector = reserved + uint64_t(out.fats) * fat_sectors + root_sectors;
    // Must come before the subtraction below, which is unsigned and would wrap.
    if (data_sector >= total) {
        problem("the parameter block's areas do not fit its sectors");
        return false;
    }
    // Sectors left over that do not fill a cluster are not counted. With 2880 sectors, 1 reserved,
    // two FATs of 9 and 14 for the root, data starts at sector 33; one sector per cluster gives
    // 2847 clusters, below 4085 and so FAT12.
    out.clusters = uint32_t((total - data_sector) / per_cluster);
    out.fat_bits = fat32_form ? 32 : out.clusters < 4085 ? 12 : 16;
    out.first_fat_offset = volume + uint64_t(reserved) * bytes_per_sector;
    out.fat_copy_bytes = uint64_t(fat_sectors) * bytes_per_sector;
    root_offset = volume + (reserved + uint64_t(out.fats) * fat_sectors) * bytes_per_sector;
    data_offset = volume + data_sector * bytes_per_sector;
    out.data_offset = data_offset;
    if (fat32_form) {
        // Bit 7 set turns mirroring off, and the low four bits then name the one copy in use: 0x81
        // means only copy 1 is current. Otherwise copy 0 is read and check_fats() compares the
        // others with it.
        const uint32_t flags = le16(b + 40);
        out.mirrored = !(flags & 0x80);
        out.active_fat = out.mirrored ? 0 : flags & 0x0F;
        root_cluster = le32(b + 44) & 0x0FFFFFFF;
        if (root_entries != 0) problem("a FAT32 parameter block with root entries");
        if (out.active_fat >= out.fats) {
            problem("the active FAT is not one of the copies");
            return false;
        }
    }
    // Room for clusters + 2 entries, as the first two are reserved. On FAT12 the extra byte covers
    // the two-byte read of the last entry: 2847 clusters need 2849 * 3 / 2 + 1 = 4274 bytes, and
    // entry 2848 reads bytes 4272 and 4273.
    const uint64_t table_bytes = out.fat_bits == 12 ? (uint64_t(out.clusters) + 2) * 3 / 2 + 1
                                                    : (uint64_t(out.clusters) + 2) * out.fat_bits / 8;
    if (out.fat_copy_bytes < table_bytes) {
        problem("the FAT is too small for the clusters");
        return false;
    }
    // From here on the reserved sectors, the FATs and a fixed root directory are known to lie
    // inside the image. The data area may still be cut short; walk() reports that cluster by
    // cluster.
    if (data_offset > image.size()) {
        problem("the image ends before the data area");
        return false;
    }
    if (fat32_form) check_fsinfo(le16(b + 48), reserved);
    return true;
}

void Reader::check_fats()
{
    // Copies that are mirrored hold the same bytes, sector for sector.
    if (out.mirrored)
        for (uint32_t copy = 1; copy < out.fats; ++copy) {
            const auto first = image.begin() + long(out.first_fat_offset);
            const auto other = first + long(copy * out.fat_copy_bytes);
            // Compares the whole copy, including any bytes after the last entry; reaching the end
            // of the first range means the two are equal.
            const auto diff = std::mismatch(first, first + long(out.fat_copy_bytes), other).first;
            if (diff != first + long(out.fat_copy_bytes))
                problem("FAT copy " + std::to_string(copy) + " differs from copy 0 at byte " +
                        std::to_string(diff - first));
        }
    // Entry 0 holds the media byte in its low eight bits, the rest set; entry 1 an end mark
    // (on FAT16 and FAT32 its two top bits may be the clean-shutdown and no-error flags).
    const uint32_t all = out.fat_bits == 12 ? 0xFFF : out.fat_bits == 16 ? 0xFFFF : 0x0FFFFFFF;
    // With media byte F8 this expects FF8, FFF8 or 0FFFFFF8, by the width of the entries.
    if (entry(0) != ((all & ~0xFFu) | media)) problem("FAT entry 0 is " + hex(entry(0)) + ", not the media byte's");
    const uint32_t flags = out.fat_bits == 16 ? 0xC000 : out.fat_bits == 32 ? 0x0C000000 : 0;
    // Setting the two flag bits first lets them have either value: on FAT16, 7FFF becomes FFFF and
    // passes.
    if ((entry(1) | flags) != all) problem("FAT entry 1 is " + hex(entry(1)) + ", not an end mark");
    // Judges each value by itself: free, bad, an end mark or a cluster of this volume. Whether the
    // links form proper chains is left to walk().
    for (uint32_t c = 2; c < out.clusters + 2; ++c) {
        const uint32_t v = entry(c);
        if (v == 0) ++out.free_clusters;
        else if (v == 1 || (v != bad_mark() && !is_end(v) && !is_cluster(v)))
            problem("FAT entry " + std::to_string(c) + " is " + hex(v) + ", which names no cluster");
    }
}

void Reader::check_fsinfo(uint32_t fsinfo_sector, uint32_t reserved)
{
    // Both values mean that the volume keeps no FSInfo sector.
    if (fsinfo_sector == 0 || fsinfo_sector == 0xFFFF) return;
    // A sector within the reserved ones is also inside the image, as layout() has checked. Only
    // the signatures are tested here, because the free clusters have not been counted yet.
    if (fsinfo_sector >= reserved) {
        problem("the FSInfo sector lies outside the reserved sectors");
        return;
    }
    const uint8_t* s = image.data() + volume + uint64_t(fsinfo_sector) * bytes_per_sector;
    if (le32(s) != 0x41615252 || le32(s + 484) != 0x61417272 || le32(s + 508) != 0xAA550000)
        problem("the FSInfo sector lacks its signatures");
}

std::vector<uint32_t> Reader::walk(uint32_t first, uint32_t who, const std::string& name)
{
    // Stops at the first break in the chain and returns the clusters taken so far, so a damaged
    // chain comes back short. It cannot run forever, because each step marks a cluster that was
    // unmarked.
    std::vector<uint32_t> chain;
    for (uint32_t c = first;;) {
        // Guards the indexing of `owner` and the FAT read below, for the first cluster as well as
        // for each link; a link of 1 also ends here.
        if (!is_cluster(c)) {
            problem(name + ": its chain names cluster " + std::to_string(c) + ", outside the volume");
            break;
        }
        // A cluster already marked with this entry's own number means a loop; another number means
        // two entries share it. It stays with the first owner.
        if (owner[c] != 0) {
            problem(name + ": its chain " + (owner[c] == who ? "loops" : "crosses another") + " at cluster " +
                    std::to_string(c));
            break;
        }
        // Only reported: the FAT is still readable, so the rest of the chain can be followed.
        if (cluster_at(c) + cluster_bytes > image.size()) problem(name + ": cluster " + std::to_string(c) + " lies past the image's end");
        owner[c] = who;
        chain.push_back(c);
        const uint32_t v = entry(c);
        if (is_end(v)) break;
        if (v == 0 || v == bad_mark()) {
            problem(name + ": its chain runs into a " + (v == 0 ? "free" : "bad") + " cluster after " + std::to_string(c));
            break;
        }
        c = v;
    }
    return chain;
}

void Reader::check_short_entry(const uint8_t* e, const std::string& where)
{
    // Name bytes: no control codes, no blank first, none of the refused codes, no lower-case
    // letters; 05 first stands for E5, and E5 itself is never a name's first byte here.
    static constexpr std::string_view REFUSED = "\"*+,./:;<=>?[\\]|";
    for (int i = 0; i < 11; ++i) {
        const uint8_t c = e[i];
        if ((i == 0 && c == 0x05) || c >= 0x80) continue;
        if (c < 0x20 || (i == 0 && c == ' ') || (c >= 'a' && c <= 'z') || REFUSED.find(char(c)) != std::string_view::npos)
            problem(where + ": name byte " + std::to_string(i) + " is " + hex(c));
    }
    // Bit 3 marks a volume label, bit 4 a directory, and bits 6 and 7 are reserved.
    const uint32_t a = e[11];
    if (a & 0xC0) problem(where + ": attributes " + hex(a) + " set reserved bits");
    if ((a & 0x18) == 0x18) problem(where + ": both a directory and a volume label");
    // Bytes 20 and 21 extend the cluster number on FAT32 only.
    if (out.fat_bits != 32 && le16(e + 20) != 0) problem(where + ": a first cluster's high half on FAT" + std::to_string(out.fat_bits));
    // The time of writing is not optional: a zero date has month 0 and day 0, which valid_date()
    // refuses.
    if (!valid_time(le16(e + 22)) || !valid_date(le16(e + 24)))
        problem(where + ": written " + hex(le16(e + 24)) + " " + hex(le16(e + 22)) + ", no date and time");
    // Creation and access times are optional: zero when not kept.
    if ((le16(e + 16) != 0 || le16(e + 14) != 0) && (!valid_time(le16(e + 14)) || !valid_date(le16(e + 16)) || e[13] > 199))
        problem(where + ": made " + hex(le16(e + 16)) + " " + hex(le16(e + 14)) + ", no date and time");
    if (le16(e + 18) != 0 && !valid_date(le16(e + 18))) problem(where + ": last used " + hex(le16(e + 18)) + ", no date");
}

void Reader::check_directory(size_t index, uint32_t cluster, uint32_t parent_cluster)
{
    // The root has no entry of its own, hence the special index. A cluster of 0 stands for the
    // fixed root area of FAT12 and FAT16; subdirectories with cluster 0 are reported and not
    // entered.
    const bool root = index == SIZE_MAX;
    // A copy, not a reference: `out.entries` grows in the loop below and may move its elements.
    const std::string path = root ? "" : out.entries[index].path;
    const std::string shown = root ? "the root directory" : path;
    std::vector<uint64_t> places;   // of each entry, in order
    if (cluster == 0) {
        for (uint32_t i = 0; i < root_entries; ++i) places.push_back(root_offset + uint64_t(i) * 32);
    } else {
        // Owner numbers are 1 for the root and entry index + 2 for the rest, which leaves 0 to
        // mean unowned. A directory that points back to an ancestor gets an empty chain here, so
        // the recursion ends.
        const std::vector<uint32_t> chain = walk(cluster, root ? 1 : uint32_t(index) + 2, shown);
        if (!root) out.entries[index].clusters = chain;
        for (const uint32_t c : chain)
            for (uint32_t at = 0; at < cluster_bytes; at += 32) places.push_back(cluster_at(c) + at);
    }
    std::vector<size_t> subdirectories;   // by entry index
    std::set<std::string> names;
    std::vector<const uint8_t*> pieces;   // long-name pieces waiting for their short entry
    bool label = false;
    size_t dots = 0;
    for (size_t i = 0; i < places.size(); ++i) {
        if (places[i] + 32 > image.size()) {
            problem(shown + ": entry " + std::to_string(i) + " lies past the image's end");
            break;
        }
        const uint8_t* e = image.data() + places[i];
        const std::string where = shown + " entry " + std::to_string(i);
        // A zero first byte ends the directory; whatever follows it is not read.
        if (e[0] == 0x00) break;
        // Comes before the tests for deleted entries and long names, so either of those in the
        // first two places is reported.
        if (i < 2 && !root) {
            // A subdirectory begins with "." (itself) and ".." (its parent; 0 for the root).
            const std::string want = i == 0 ? ".          " : "..         ";
            const uint32_t c = (out.fat_bits == 32 ? le16(e + 20) << 16 : 0) | le16(e + 26);
            const uint32_t want_cluster = i == 0 ? cluster : parent_cluster;
            if (std::string(reinterpret_cast<const char*>(e), 11) != want || !(e[11] & 0x10) || c != want_cluster)
                problem(shown + ": entry " + std::to_string(i) + " is not \"" + (i == 0 ? "." : "..") + "\" for cluster " +
                        std::to_string(want_cluster) + " (cluster " + std::to_string(c) + ")");
            ++dots;
            continue;
        }
        // A deleted entry. Long-name pieces collected before it are dropped without a message.
        if (e[0] == 0xE5) {
            pieces.clear();
            continue;
        }
        // A long-name piece has the read-only, hidden, system and label bits all set, so this test
        // must come before the one for a volume label.
        if ((e[11] & 0x3F) == 0x0F) {
            if (e[12] != 0 || le16(e + 26) != 0) problem(where + ": a long-name piece with a type or a cluster");
            pieces.push_back(e);
            continue;
        }
        if (!pieces.empty()) {
            // The pieces come last first: the first is numbered N with bit 6 set, then N-1 .. 1,
            // each with the checksum of the short name after them.
            const uint8_t sum = name_checksum(e);
            // With three pieces the expected numbers are 0x43, 0x02, 0x01. The first mismatch ends
            // the loop, so a bad set gives one message.
            const size_t n = pieces.size();
            for (size_t k = 0; k < n; ++k) {
                const uint8_t want = uint8_t((n - k) | (k == 0 ? 0x40 : 0));
                if (pieces[k][0] != want || pieces[k][13] != sum) {
                    problem(where + ": its long-name pieces do not belong to it");
                    break;
                }
            }
            pieces.clear();
        }
        if (e[0] == '.') {
            problem(where + ": a dot entry out of its place");
            continue;
        }
        if (e[11] & 0x08) {
            if (!root || label) problem(where + ": a volume label out of its place");
            label = true;
            continue;
        }
        // The raw name is padded with blanks and has no dot: "README  TXT" becomes "README.TXT".
        std::string base(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e + 8), 3);
        if (uint8_t(base[0]) == 0x05) base[0] = char(0xE5);
        while (!base.empty() && base.back() == ' ') base.pop_back();
        while (!ext.empty() && ext.back() == ' ') ext.pop_back();
        const std::string name = ext.empty() ? base : base + "." + ext;
        const std::string full = root ? name : path + "/" + name;
        check_short_entry(e, full);
        // `names` covers this directory alone. A duplicate is reported but still recorded and
        // checked like the others.
        if (!names.insert(name).second) problem(full + ": a second entry of that name");
        FatCheckEntry entry;
        entry.path = full;
        std::copy(e, e + 32, entry.raw.begin());
        entry.offset = places[i];
        entry.first_cluster = (out.fat_bits == 32 ? le16(e + 20) << 16 : 0) | le16(e + 26);
        const uint32_t size = le32(e + 28);
        // The list holds a copy, so the clusters found below are stored through `at`, not in the
        // local variable.
        out.entries.push_back(entry);
        const size_t at = out.entries.size() - 1;
        if (e[11] & 0x10) {
            if (size != 0) problem(full + ": a directory of size " + std::to_string(size));
            if (entry.first_cluster == 0) problem(full + ": a directory without a cluster");
            else subdirectories.push_back(at);
            // Subdirectories wait until this loop is done, so a directory's own entries stand
            // together in the list, ahead of those below it.
            continue;
        }
        // An empty file owns no cluster, and a file with data must have one.
        if ((size == 0) != (entry.first_cluster == 0)) {
            problem(full + ": size " + std::to_string(size) + " with first cluster " + std::to_string(entry.first_cluster));
            continue;
        }
        if (size == 0) continue;
        out.entries[at].clusters = walk(entry.first_cluster, uint32_t(at) + 2, full);
        // Rounded up: 1025 bytes in clusters of 512 need 3. A longer chain is as wrong as a
        // shorter one.
        const uint64_t needed = (uint64_t(size) + cluster_bytes - 1) / cluster_bytes;
        if (out.entries[at].clusters.size() != needed)
            problem(full + ": " + std::to_string(size) + " bytes in a chain of " +
                    std::to_string(out.entries[at].clusters.size()) + " clusters, not " + std::to_string(needed));
    }
    if (!root && dots < 2) problem(shown + ": lacks its \".\" and \"..\" entries");
    if (!pieces.empty()) problem(shown + ": long-name pieces with no short entry after them");
    // Children of the root get 0 as their parent, even on FAT32 where the root has a cluster
    // number, because that is what their ".." entry must hold.
    for (const size_t sub : subdirectories) check_directory(sub, out.entries[sub].first_cluster, root ? 0 : cluster);
}

}  // namespace

// Expects the path as check_directory() builds it, with "/" between names and no leading one; the
// comparison is exact, case included. The pointer leads into `entries` and is null when nothing
// matches; of duplicates, the first is returned.
const FatCheckEntry* FatCheck::find(const std::string& path) const
{
    for (const FatCheckEntry& e : entries)
        if (e.path == path) return &e;
    return nullptr;
}

// Runs the checks in the order they depend on: the layout, the FATs, the tree from the root down,
// then what only the finished walk can show. If the layout is unusable, the result holds just the
// problems and the fields set up to that point.
FatCheck check_fat_volume(const std::vector<uint8_t>& image, uint64_t volume_offset)
{
    FatCheck out;
    Reader r(image, out, volume_offset);
    if (!r.layout()) return out;
    r.check_fats();
    r.owner.assign(size_t(out.clusters) + 2, 0);
    if (out.fat_bits == 32) {
        // Checked here so that a bad number is reported as the root's own and a 0 is never taken
        // for the fixed root area.
        if (!r.is_cluster(r.root_cluster)) {
            r.problem("the root directory's cluster lies outside the volume");
            return out;
        }
        r.check_directory(SIZE_MAX, r.root_cluster, 0);
    } else {
        r.check_directory(SIZE_MAX, 0, 0);
    }
    // Every cluster taken in the FAT belongs to a chain an entry reaches.
    uint32_t lost = 0, first_lost = 0;
    for (uint32_t c = 2; c < out.clusters + 2; ++c) {
        const uint32_t v = r.entry(c);
        // Free and bad clusters need no owner. Any other cluster without one was allocated but not
        // reached, which also happens to the rest of a chain that walk() gave up on.
        if (v == 0 || v == r.bad_mark() || r.owner[c] != 0) continue;
        if (lost++ == 0) first_lost = c;
    }
    if (lost > 0) r.problem(std::to_string(lost) + " clusters taken in the FAT that no entry reaches, from " + std::to_string(first_lost));
    if (out.fat_bits == 32) {
        const uint8_t* b = image.data() + volume_offset;
        const uint32_t sector = le16(b + 48);
        // The same limits as in check_fsinfo(), which has already reported a sector outside them;
        // they keep the reads below inside the image.
        if (sector != 0 && sector != 0xFFFF && sector < le16(b + 14)) {
            // Its counts: free clusters at 488 and the next free one at 492, or FFFFFFFF for
            // not known.
            const uint8_t* s = image.data() + volume_offset + uint64_t(sector) * r.bytes_per_sector;
            const uint32_t free_count = le32(s + 488), next = le32(s + 492);
            if (free_count != 0xFFFFFFFF && free_count != out.free_clusters)
                r.problem("FSInfo counts " + std::to_string(free_count) + " free clusters, the FAT " +
                          std::to_string(out.free_clusters));
            if (next != 0xFFFFFFFF && !r.is_cluster(next))
                r.problem("FSInfo's next free cluster " + std::to_string(next) + " is no cluster");
        }
    }
    return out;
}

// `check` and `file` must come from this same image. The chain is trimmed to the recorded size, so
// 1025 bytes in clusters of 512 are read as 512, 512 and 1. A chain that is too short, or an image
// that ends early, gives fewer bytes and no error.
std::vector<uint8_t> fat_file_bytes(const FatCheck& check, const std::vector<uint8_t>& image, const FatCheckEntry& file)
{
    const uint32_t size = le32(file.raw.data() + 28);
    std::vector<uint8_t> out;
    for (const uint32_t c : file.clusters) {
        const uint64_t at = check.data_offset + uint64_t(c - 2) * check.cluster_bytes;
        // The loop ends once `size` bytes are held, so this subtraction cannot wrap.
        const uint64_t n = std::min<uint64_t>(check.cluster_bytes, size - out.size());
        if (at + n > image.size()) break;
        out.insert(out.end(), image.begin() + long(at), image.begin() + long(at + n));
        if (out.size() == size) break;
    }
    return out;
}

// One line for each recorded problem; an empty string means none was found.
std::string fat_volume_problems(const std::filesystem::path& image, uint64_t volume_offset)
{
    const FatCheck check = check_fat_volume(read_bytes(image), volume_offset);
    std::string out;
    for (const std::string& p : check.problems) out += p + "\n";
    return out;
}
