// The account a dry run gives at its end, on standard output (headless: after the
// transcript): a heading, then one line per change the run would have made, one per drive
// on the room it needs, and the exit status. For a program (standard output no terminal),
// fields separated by tabs:
//   === dry run: nothing was written
//   mkdir    DOS-PATH  -      HOST-PLACE
//   create   DOS-PATH  BYTES  HOST-PLACE     a new file
//   replace  DOS-PATH  BYTES  HOST-PLACE     a file over one that was there
//   delete   DOS-PATH  BYTES  HOST-PLACE     a file deleted and not written again (its size)
//   create   -         BYTES  HOST-PATH      the emulator configuration (replace: over a file)
//   space    X:        NEEDED FREE  ROOT     bytes, whole units of the drive; FREE is - when unknown
//   status   N
// NEEDED is what the whole installation needs there, also when the run ended before it
// had written everything. DOS paths in UTF-8; host places as a failure names them (the
// host path, or "PATH in IMAGE"), their control codes as \xNN. On a terminal the same
// lines as a table to read: columns aligned, sizes in B, KiB, MiB or GiB, and the space
// lines as "needs SIZE" and "free SIZE" (with what is short, when it is).
#pragma once

#include "platform/machine.h"

#include <cstdint>
#include <string>
#include <vector>

enum class AccountForm : uint8_t { FIELDS, TABLE };

// The account's lines (without newline) for a run that ends with `status`.
std::vector<std::string> dry_run_lines(const Machine& m, int status, AccountForm form = AccountForm::FIELDS);

// In a dry run, writes the account and gives `status`, or 1 (with a line on stderr) when
// standard output could not take it; otherwise gives `status` and writes nothing.
int report_dry_run(const Machine& m, int status);
