// The check made before anything is drawn: the installer reads its distribution files
// from the current directory, so a start where none of them lies is refused, with the
// directory that holds them (on a drive given, or below) when there is exactly one.
#pragma once

#include "platform/machine.h"

#include <cstdint>
#include <string>
#include <vector>

// How far below the start directory the distribution set is looked for: directories up
// to this many levels down, and at most this many of them.
constexpr int SET_SEARCH_LEVELS = 3;
constexpr int SET_SEARCH_DIRECTORIES = 512;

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
