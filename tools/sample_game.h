// A deterministic sample game in its installed form, for the demo distribution and tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

struct SampleFile {
    std::string name;             // as installed (lower case, 8.3)
    std::vector<uint8_t> bytes;
};

// The 27 files of the installed game (the executable whole, every save file once).
std::vector<SampleFile> sample_game_files();
// Writes them into `dir` (made if missing); false with `ec` set on failure.
bool write_sample_game(const std::filesystem::path& dir, std::error_code& ec);
