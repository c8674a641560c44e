// The terminal front end's closing words after a finished installation: where the
// installed game lies on the host, and how to start it there.
#pragma once

#include "platform/machine.h"

#include <optional>
#include <string>
#include <vector>

// For an installation that ran to its closing box into `destination` (the DOS path as
// the copy run used it, its files DESTINATION\NAME, resolved as the virtual PC resolves
// it now): the lines (without newline) that give the host directory of the installed
// game and the way to play it, a DOS emulator with drive C: on the root of that
// directory's drive, then VL.BAT in that directory, with an example command line.
// None without a finished installation or when the destination no longer names a place
// on a mapped drive.
std::vector<std::string> installation_report(const Machine& m, const std::optional<std::string>& destination);

// The lines of installation_report on stderr.
void report_installation(const Machine& m, const std::optional<std::string>& destination);

// `word` as one word of a POSIX shell command line: as it is when it needs no quoting,
// in double quotes when nothing in it is special there, otherwise in single quotes.
std::string shell_word(const std::string& word);
