// Copies of the files that creates replace, kept outside every drive: one folder per run,
// and in it the copies by DOS path (<run>/C/VELM93/HISCORES).
#pragma once

#include "dos/dos_path.h"
#include "dos/dos_state.h"

#include <cstdint>
#include <string>

// Before a create empties the existing regular file of `p` (of `size_bytes` bytes): when
// keeping is on and the file is not empty, copies its bytes, read through its drive, into
// the run's folder, the copy and its folder synced before this returns. A file this run
// made or emptied holds the run's own bytes and is not kept. "" when the create may go on;
// otherwise why it may not (nothing is replaced without its copy).
std::string keep_replaced_file(DosState& dos, const DosPath& p, uint64_t size_bytes);

// A create made or emptied the file of `p`: from now on it holds the run's own bytes.
void note_run_file(DosState& dos, const DosPath& p);

// Drops each kept copy equal to the file now at its location, then the folders of the run
// left empty; what is still kept.
DosKeptCopies settle_kept_copies(DosState& dos);
