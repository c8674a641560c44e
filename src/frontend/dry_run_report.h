// The account a dry run gives at its end, on standard output (headless: after the
// transcript): a heading, then one line per change the run would have made, one per drive
// on the room it needs, and the exit status, fields separated by tabs:
//   === dry run: nothing was written
//   mkdir    DOS-PATH  -      HOST-PLACE
//   create   DOS-PATH  BYTES  HOST-PLACE     a new file
//   replace  DOS-PATH  BYTES  HOST-PLACE     a file over one that was there
//   delete   DOS-PATH  BYTES  HOST-PLACE     a file deleted and not written again (its size)
//   create   -         BYTES  HOST-PATH      the emulator configuration (replace: over a file)
//   space    X:        NEEDED FREE  ROOT     bytes, whole units of the drive; FREE is - when unknown
//   status   N
// DOS paths in UTF-8; host places as a failure names them (the host path, or "PATH in
// IMAGE"), their control codes as \xNN.
#pragma once

#include "platform/machine.h"

#include <string>
#include <vector>

// The account's lines (without newline) for a run that ends with `status`.
std::vector<std::string> dry_run_lines(const Machine& m, int status);

// In a dry run, writes the account and gives `status`, or 1 (with a line on stderr) when
// standard output could not take it; otherwise gives `status` and writes nothing.
int report_dry_run(const Machine& m, int status);
