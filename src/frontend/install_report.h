// The terminal front end's closing words: where the drives written to lie on the host, and
// after a finished installation where the installed game lies and how to start it there.
#pragma once

#include "platform/machine.h"

#include <optional>
#include <string>
#include <vector>

// For an installation that ran to its closing box into `destination` (the DOS path as
// typed and as the copy run used it, its files DESTINATION\NAME, resolved as the virtual
// PC resolves it now): the lines (without newline) that give the installed game's
// directory as stored on its drive (each name in its 8.3 DOS form) beside what was typed,
// its host directory, and the way to play it: a DOS emulator with drive C: on the root of
// that directory's drive, then VL.BAT in that directory, with an example command line for
// a POSIX shell. Host paths are shell words (shell_word), whatever they hold; the example
// changes to the drive's root first, so the emulator mounts "." and no path needs the
// emulator's own quoting. For a disk image the example is the emulator's command line with
// the image mounted as the emulator configuration mounts it (emulator_mount_line), on the
// same letter; none when the emulator cannot mount it. With `emulator_config` (the emulator
// configuration written for this installation) the way to play is `dosbox -conf` on it.
// None without a finished installation or when the destination no longer names a place on a
// mapped drive.
std::vector<std::string> installation_report(const Machine& m, const std::optional<std::string>& destination,
                                             const std::string& emulator_config = "");

// The lines (without newline) that tell where each drive written to during the run lies on
// the host, its root as a shell word.
std::vector<std::string> drives_report(const Machine& m);

// The lines of drives_report, then those of installation_report, on stderr.
void report_installation(const Machine& m, const std::optional<std::string>& destination,
                         const std::string& emulator_config = "");

// A DOS path for a message: its code page 437 bytes as their glyphs in UTF-8.
std::string dos_text(const std::string& dos_path);

// `word` as one word of a POSIX shell command line: as it is when it needs no quoting,
// in double quotes when nothing in it is special there, otherwise in single quotes.
std::string shell_word(const std::string& word);
