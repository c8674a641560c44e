// The check made before anything is drawn: the installer reads its distribution files
// from the current directory, so a start where none of them lies is refused, with the
// directory below that holds them when there is exactly one.
#pragma once

#include "platform/machine.h"

#include <string>

// How far below the start directory the distribution set is looked for: directories up
// to this many levels down, and at most this many of them.
constexpr int SET_SEARCH_LEVELS = 3;
constexpr int SET_SEARCH_DIRECTORIES = 512;

// "" when the current directory of `m` (attached: the DOS services look) holds at least one
// file of the distribution set; a set that lacks a file or has a damaged one still passes,
// and the installer's own read error box tells of it. Otherwise the one line (without
// newline) naming the DOS directory and its host place, `start_setting` ("--cwd",
// "VELM_CWD", or "" when the directory came from the host's current directory), and the
// `--cwd` that finds the set when exactly one directory below holds it.
std::string distribution_set_problem(Machine& m, const std::string& start_setting);
