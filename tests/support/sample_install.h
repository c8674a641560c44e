// The sample game and its distribution set, made once per test program, and what a
// whole installation of it needs: the answers to the questions, a run with the
// distribution in the current directory, and the check of the installed files.
#pragma once

#include "support/installer_harness.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

struct SampleGame {
    std::map<std::string, std::vector<uint8_t>> installed;   // lower-case name -> bytes
    std::map<std::string, std::vector<uint8_t>> dist;        // distribution name -> packed bytes
};
const SampleGame& game();

std::vector<uint8_t> read_bytes(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
std::string upper(std::string s);

// Keys answering the four questions. `typed` replaces the default destination when set;
// `sound_row` is 12 (ADLIB), 13 (ROLAND) or 14 (NONE).
std::vector<uint8_t> answers(const char* typed, const std::string& saves, int sound_row);

// An installer run with the distribution set in its current directory.
struct Install : InstallerRun {
    explicit Install(MachineConfig config = {}, const std::string& cwd_dos = "DIST");
    // Names of the entries of a host directory.
    static std::set<std::string> listing(const std::filesystem::path& dir);
    const DisplaySnapshot& last() const { return waits.back(); }
};

// The names written for `slots` save slots, in the order of the run, the launcher last.
std::vector<std::string> written_order(int slots);

// Every installed file equals the game's; save files have their slot copies; the
// launcher holds `launcher`; nothing else is in `dir` but the entries named in `others`.
void expect_installed(const std::filesystem::path& dir, int slots, const std::string& launcher,
                      const std::set<std::string>& others = {});

// Every entry below `base` (relative paths, recursively, links not followed) except
// those at or below `skip`.
std::set<std::string> tree_except(const std::filesystem::path& base, const std::filesystem::path& skip);

// The same entries with what each holds: a file's bytes, a link's target, or that it is a
// directory, so that a write into an existing file shows as well as a new name.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot tree_snapshot(const std::filesystem::path& base, const std::filesystem::path& skip = {});
// How `after` differs from `before`: the entries added, removed or changed (with the
// sizes of changed files); "" when they are the same.
std::string tree_changes(const TreeSnapshot& before, const TreeSnapshot& after);

// The display as the installer's closing mode set leaves it: the start-up mode (3, or 7
// on a monochrome adapter) with 25 rows of 80 cells, every cell 0x0720, the cursor at
// 0,0 with the mode's shape (0x0607, or 0x0B0C in mode 7). "" when so, else what differs.
std::string cleared_start_up_mode(const DisplaySnapshot& s, uint8_t mode = 3);

// What a whole installation left in `dir`, checked against the game without knowing
// the answers: every file is a game file, a slot copy of a save file (each save file
// with the same number of copies) or the launcher with one of its three lines. "" when
// it is a full installation, else what is wrong. Entries named in `others` were there
// before and are passed over.
std::string full_installation_problems(const std::filesystem::path& dir, const std::set<std::string>& others = {});
// Entries of `dir` that are not whole, correct files of the game or its launcher (a cut
// or foreign file left by a failed run), passing over those named in `others`.
std::vector<std::string> foreign_files(const std::filesystem::path& dir, const std::set<std::string>& others = {});
