// The check made before anything is drawn: the installer reads its distribution files
// from the current directory, so a start where none of them lies is refused, with the
// directory below that holds them when there is exactly one.
#pragma once

#include "platform/machine.h"

#include <cstddef>
#include <string>
#include <vector>

// How far below the start directory the distribution set is looked for: directories up
// to this many levels down, and at most this many of them.
constexpr int SET_SEARCH_LEVELS = 3;
constexpr int SET_SEARCH_DIRECTORIES = 512;

// Where the distribution set lies seen from the current directory of `m` (attached).
struct SetSearch {
    std::string start;                  // the current drive and directory, "X:\\PATH"
    bool here = false;                  // it holds at least one file of the set
    std::vector<std::string> holders;   // when not: directories below that hold one, nearest first
    bool complete = true;               // every directory within the search's bounds was looked at
};

// Looks for the set below the current directory when it is not there, until `max_holders`
// directories that hold it are found (the search then stops, complete or not).
SetSearch find_distribution_set(Machine& m, size_t max_holders);

// The DOS names of the set's files, in the copy run's order.
std::vector<std::string> distribution_set_names();

// "" when the current directory of `m` (attached: the DOS services look) holds at least one
// file of the distribution set; a set that lacks a file or has a damaged one still passes,
// and the installer's own read error box tells of it. Otherwise the one line (without
// newline) naming the DOS directory and its host place, `start_setting` ("--cwd",
// "VELM_CWD", or "" when the directory came from the host's current directory), and the
// `--cwd` that finds the set when exactly one directory below holds it.
std::string distribution_set_problem(Machine& m, const std::string& start_setting);
