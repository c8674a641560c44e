// How a run of the installer ended, as velminst tells it: the exit status of the ending,
// after an error box the line on why, and the line on the replaced files that are kept.
#pragma once

#include "dos/dos.h"
#include "platform/machine.h"

#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

// Exit statuses of velminst by the installer's ending.
constexpr int EXIT_INSTALLED = 0;       // a finished installation (the closing box)
constexpr int EXIT_LEFT = 4;            // left without installing: Alt-X, NO
constexpr int EXIT_NOT_INSTALLED = 5;   // an error box: the installation could not be done

// The status of the ending the installer's program data shows.
int outcome_status();

// After an error box, one line (no newline): the DOS path, its host place (left out for a
// front end whose host places the user never saw) and the host's reason; "" when no error
// box was shown.
std::string failure_line(const Machine& m, bool with_host_places = true);

// The line (no newline) on the replaced files still kept; "" when none is.
std::string kept_copies_line(const DosKeptCopies& kept);

// The folder name of one run's kept copies: its start (UTC) and the process, sortable by
// time ("20260105T143000Z-4242").
std::string kept_run_name(std::time_t start, pid_t pid);

// After a finished installation, puts what it wrote on disk images into their files (once
// in a run): a line (no newline) for each image that could not be written; none otherwise.
std::vector<std::string> commit_lines(Machine& m);

// At the end of a run: after a finished installation writes the disk images (commit_lines,
// which make the status that of an error box), settles the kept copies, writes the failure line and the kept
// copies' line to stderr, and returns the exit status of the ending.
int report_outcome(Machine& m);
// The end of a run that the installer ended: after a finished installation (not a dry run)
// whose images were written, the emulator configuration (m.config.emulator_config, when
// set; a line on stderr and status 1 when it cannot be written) and, with `closing_words`
// (the terminal front end), report_installation; then report_outcome. Returns the exit
// status.
int finish_run(Machine& m, bool closing_words);
// Settles the kept copies and writes their line to stderr, for a run that ends before
// the installer does (its input ended).
void report_kept_copies(Machine& m);
