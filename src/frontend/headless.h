// Headless front end: keys from standard input, the transcript on standard output.
#pragma once

#include "frontend/machine_config.h"
#include "platform/machine.h"
#include "platform/video_bios.h"

#include <cstdio>
#include <string>

struct HeadlessFrontEnd {
    TranscriptForm form = TranscriptForm::TEXT;
    int input_fd = 0;             // key codes, one byte each
    std::FILE* out = stdout;      // the transcript
    unsigned snapshots = 0;       // snapshots written so far
};

// One transcript snapshot: the header line, then one line per row of the display.
std::string transcript_snapshot(const DisplaySnapshot& s, unsigned number, const char* kind, TranscriptForm form);

// Installs the key source and the snapshot before every key wait.
void headless_begin(Machine& m, HeadlessFrontEnd& front);
// Writes the exit snapshot.
void headless_end(Machine& m, HeadlessFrontEnd& front);
