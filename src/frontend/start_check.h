// The check made before anything is drawn: the installer reads its distribution files
// from the current directory, so a start where none of them lies is refused, with the
// directory that holds them (on a drive given, or below) when there is exactly one.
#pragma once

#include "platform/machine.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How far below the start directory the distribution set is looked for: directories up
// to this many levels down, and at most this many of them.
constexpr int SET_SEARCH_LEVELS = 3;
constexpr int SET_SEARCH_DIRECTORIES = 512;

// Where the distribution set lies seen from the current directory of `m` (attached).
struct SetSearch {
    std::string start;                  // the current drive and directory, "X:\\PATH"
    bool here = false;                  // it holds a file of the set that opens as packed (or cannot be read)
    bool here_installed_game = false;   // when not: it holds an installed game's unpacked files instead
    std::vector<std::string> holders;   // directories that hold the set (only packed files of its names), search order
    std::string installed_game;         // the first directory found holding an installed game
    bool complete = true;               // every directory within the search's bounds was looked at
};

// Looks for the set when the current directory does not hold it: first on `given_drives`
// (0 = A:, the drives given by option or variable) from their roots, then below the start
// directory, nearest first, until `max_holders` directories that hold it are found.
SetSearch find_distribution_set(Machine& m, size_t max_holders, const std::vector<uint8_t>& given_drives = {});

// The DOS names of the set's files, in the copy run's order.
std::vector<std::string> distribution_set_names();

// "" when the current directory of `m` (attached: the DOS services look) holds at least one
// file of the distribution set that opens as a packed file; a set that lacks a file or has
// a damaged one still passes, and the installer's own read error box tells of it. Otherwise
// the one line (without newline) naming the DOS directory and its host place,
// `start_setting` ("--cwd", "VELM_CWD", or "" when the directory came from the host's
// current directory), whether it holds an installed game instead, and where a set was
// found: the `--cwd` that finds it when exactly one directory holds one (only packed files
// of the set's names count), looked for first on `given_drives` (0 = A:, the drives given
// by option or variable) from their roots, then below the start directory; else an
// installed game found on the way.
std::string distribution_set_problem(Machine& m, const std::string& start_setting,
                                     const std::vector<uint8_t>& given_drives = {});
