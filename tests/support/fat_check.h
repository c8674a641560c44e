// A second reader of FAT12, FAT16 and FAT32 volumes, written from the on-disk layout alone,
// for the image tests: it walks a whole volume and names everything that does not hold
// together (copies of the FAT that differ, an FSInfo sector that disagrees with the FAT,
// entries whose fields break the rules, chains that cross, loop or fall short, clusters no
// entry reaches, "." and ".." that name the wrong directories).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// One short entry of the volume, with the chain it starts.
struct FatCheckEntry {
    std::string path;                   // "SUB/FILE.TXT", code page 437, a leading 05 read as E5
    std::array<uint8_t, 32> raw{};      // the entry as stored
    uint64_t offset = 0;                // of the entry, in the image file
    uint32_t first_cluster = 0;
    std::vector<uint32_t> clusters;     // its chain, as far as it could be followed
};

struct FatCheck {
    std::vector<std::string> problems;  // empty: the volume holds together
    std::vector<FatCheckEntry> entries; // every short entry below the root, dot entries left out
    uint32_t fat_bits = 0;              // 12, 16 or 32
    uint32_t clusters = 0;              // data clusters, numbered 2 .. clusters + 1
    uint64_t first_fat_offset = 0;      // copy 0 of the FAT, in the image file
    uint64_t fat_copy_bytes = 0;        // the sectors of each copy
    uint32_t fats = 0;
    uint32_t active_fat = 0;            // the copy the checks read
    bool mirrored = true;               // every copy is to be the same
    uint32_t free_clusters = 0;
    uint64_t data_offset = 0;           // cluster 2, in the image file
    uint32_t cluster_bytes = 0;

    const FatCheckEntry* find(const std::string& path) const;
};

// Checks the volume at `volume_offset` of `image` (a whole image file's bytes).
FatCheck check_fat_volume(const std::vector<uint8_t>& image, uint64_t volume_offset = 0);
// The bytes of a file's entry, read along its chain (as far as it goes) to its size.
std::vector<uint8_t> fat_file_bytes(const FatCheck& check, const std::vector<uint8_t>& image, const FatCheckEntry& file);
// The same for an image file; its problems, one a line, "" when there are none.
std::string fat_volume_problems(const std::filesystem::path& image, uint64_t volume_offset = 0);
