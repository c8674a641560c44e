// Headless front end: keys from standard input, the transcript on standard output.
#pragma once

#include "frontend/machine_config.h"
#include "platform/machine.h"
#include "platform/video_bios.h"

#include <string>

struct HeadlessFrontEnd {
    TranscriptForm form = TranscriptForm::TEXT;
    int input_fd = 0;             // key codes, one byte each
    int output_fd = 1;            // the transcript
    unsigned snapshots = 0;       // snapshots written so far
    int input_error = 0;          // errno of a failed read of the keys, 0 while none failed
    int output_error = 0;         // errno of the first failed transcript write: none follows
};

// One transcript snapshot: the header line, then one line per row of the display.
std::string transcript_snapshot(const DisplaySnapshot& s, unsigned number, const char* kind, TranscriptForm form);

// Installs the key source, the snapshot before every key wait and the ending signals
// (SIGPIPE is ignored: a transcript that cannot be written is a failed write).
void headless_begin(Machine& m, HeadlessFrontEnd& front);
// Writes the exit snapshot and puts the signals back. False, with one line on stderr,
// when the transcript could not be written.
[[nodiscard]] bool headless_end(Machine& m, HeadlessFrontEnd& front);
