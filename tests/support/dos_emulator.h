// A real DOS emulator (Debian's dosbox) as a reader of what velminst installs: a small game
// whose executable is a real DOS program of ours, installations by the velminst program with
// an emulator configuration, and headless runs of the emulator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// An MZ executable of 256 bytes: its first half holds the header and the text
// "first part|", its second half the code, the text "|second part\r\n" and the name RAN.TXT.
// Run, it writes RAN.TXT in the current directory: the first text, its command tail, the
// second text. So the file shows the program ran whole, both halves in order, with the
// argument it was given.
std::vector<uint8_t> ran_marker_program();
// What the program writes for the command tail `tail` (" r" after "vlexe.exe r").
std::string ran_marker_text(const std::string& tail);

// A game of small files (every file of the manifest, a few hundred bytes each) whose
// executable is ran_marker_program(), and its distribution set: `base`/game and `base`/dist.
// Small enough for a 1.44 MB floppy with two save slots. "" when made, else why not.
std::string make_small_game(const std::filesystem::path& base);

// A run of velminst (the program) headless in `base`/dist with HOME `base`, nothing kept of
// replaced files, the answers D:\VELM93 (or C:\VELM93 with `drive` 'C'), 2 save slots and
// `sound`, `drive_setting` as --drive, the emulator configuration `config` and the options
// `more` (shell words). Its exit status; stderr in `err`, standard output in `out`.
int install_playable(const std::filesystem::path& base, char drive, const std::string& drive_setting,
                     const std::string& sound, const std::filesystem::path& config, std::string& err,
                     const std::string& more = "", std::string* out = nullptr);

// Why the emulator cannot be run here ("" when it can).
std::string emulator_missing();
// Runs the emulator headless on the configuration files `configs` (in order) with a HOME of
// its own below `base`, no display and no sound, cut off after a minute. Its exit status;
// what it said in `log`.
int run_emulator(const std::filesystem::path& base, const std::vector<std::filesystem::path>& configs,
                 std::string& log);
// A configuration that mounts what `config` (velminst's) mounts, goes where it goes, and
// instead of starting the game copies every file there to `out` (a host directory mounted
// as Y:), then ends the emulator.
std::string copy_out_config(const std::string& config, const std::filesystem::path& out);
