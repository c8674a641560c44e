// The distribution set: every installed file of the game packed under its manifest name,
// the executable split into two parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct DistributionFile {
    std::string name;              // manifest name without prefix code
    std::vector<uint8_t> packed;   // the packed file
};

// A file of the distribution set and how the installer reads it.
enum class PartKind : uint8_t {
    PACKED,       // a whole game file, packed
    RAW,          // a whole game file, as it is
    FIRST_PART,   // the game executable's first half (rounded up), packed
    LAST_PART,    // the rest of the file the first part began, packed
};
struct DistributionEntry {
    std::string name;   // manifest name without prefix code
    PartKind kind = PartKind::PACKED;
};
// The files of the distribution set, in manifest order.
std::vector<DistributionEntry> distribution_entries();
// Manifest names the distribution holds, in manifest order.
std::vector<std::string> distribution_names();
// The file of `name` in `dir`, found case-insensitively (an installed game holds HISCORES
// where the manifest says hiscores); `dir / name` when there is none.
std::filesystem::path find_game_file(const std::filesystem::path& dir, const std::string& name);
// Length of the executable's first part: the first half, rounded up.
constexpr uint64_t first_part_bytes(uint64_t executable_bytes) { return (executable_bytes + 1) / 2; }

// Called as the new set is put in place, with the ending signals held: before file `index`
// of the set (in manifest order) goes in, and once more with index == the number of files
// when all are in, just before the new set stays. For tests, which change the directory or
// raise a signal there.
using PlacingHook = std::function<void(size_t index)>;

// Builds DIST_DIR from GAME_DIR (made if missing; files of the same names replaced). One run
// at a time: a second run into the same DIST_DIR is refused, naming the process of the first.
// On failure returns false with one line naming the file and the reason in *error, and the
// set DIST_DIR held before is whole there again; an ending signal that comes before the new
// set is whole puts the old one back before the process ends by it, and one that comes later
// is dropped: the run has done its work.
bool make_distribution(const std::filesystem::path& game_dir, const std::filesystem::path& dist_dir,
                       std::string* error, const PlacingHook& placing = {});
