// Headless front end: redirected standard input is DOS's console input, and every key
// wait and the end of the run leave a snapshot of the display in the transcript.
#include "frontend/headless.h"

#include "frontend/dry_run_report.h"
#include "frontend/endings.h"
#include "frontend/run_outcome.h"
#include "platform/cp437.h"
#include "dos/dos.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Runs the installer without a terminal through hooks on the machine: headless_begin sets them,
// bytes read from input_fd become key codes, and snapshots of the display go to output_fd. The
// hooks hold pointers to the Machine and the HeadlessFrontEnd, so both must stay in place for as
// long as a hook can be called. Failures are kept in the front end as errno values, and a kept one
// stops further reading or writing on its side. headless_end comes last and turns a kept write
// error into its false result.
const char HEX[] = "0123456789abcdef";

// After the first failed write the transcript is given up: a later snapshot written
// after a lost one would make a transcript with a hole in it.
void write_snapshot(Machine& m, HeadlessFrontEnd& front, const char* kind)
{
    ++front.snapshots;
    if (front.output_error != 0 || front.form == TranscriptForm::NONE) return;
    const std::string text = transcript_snapshot(display_snapshot(m), front.snapshots, kind, front.form);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(front.output_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in: output_error must be nonzero
            // for later snapshots to stop.
            front.output_error = n < 0 ? errno : EIO;
            return;
        }
        done += size_t(n);
    }
}

[[noreturn]] void end_without_input(Machine& m, const HeadlessFrontEnd& front)
{
    // std::_Exit below runs no destructors or atexit handlers, so the files being created have to
    // go here.
    dos_drop_created_files(m);
    if (front.input_error != 0)
        std::fprintf(stderr, "velminst: cannot read standard input: %s\n", std::strerror(front.input_error));
    else
        std::fputs("velminst: input ended while waiting for a key\n", stderr);
    report_kept_copies(m);
    std::_Exit(report_dry_run(m, 3));
}
}  // namespace

std::string transcript_snapshot(const DisplaySnapshot& s, unsigned number, const char* kind, TranscriptForm form)
{
    char header[128];
    std::snprintf(header, sizeof header, "=== %u %s mode=%02x rows=%u cursor=%u,%u shape=%04x\n", number, kind,
                  unsigned(s.mode), unsigned(s.rows), unsigned(s.cursor_row), unsigned(s.cursor_column),
                  unsigned(s.cursor_shape));
    std::string out = header;
    for (int row = 0; row < s.rows; ++row) {
        for (int col = 0; col < s.columns; ++col) {
            const uint16_t cell = s.cell(row, col);
            if (form == TranscriptForm::CELLS) {
                if (col > 0) out += ' ';
                // High digit first: the cell 0x0741 is written as 0741, while the text form keeps
                // its low byte 0x41, an A.
                for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(cell >> shift) & 0xF];
            } else {
                append_cp437_utf8(out, uint8_t(cell));
            }
        }
        out += '\n';
    }
    return out;
}

void headless_begin(Machine& m, HeadlessFrontEnd& front)
{
    HeadlessFrontEnd* f = &front;
    Machine* machine = &m;
    endings_begin(m, EndingFrontEnd{}, PipeSignal::IGNORED);
    m.hooks.key_wait = [f, machine] {
        ending_check();
        write_snapshot(*machine, *f, "key");
    };
    m.hooks.key_source = [f](KeyQueue& keys) {
        uint8_t buf[4096];
        for (;;) {
            // Checked on every pass: a read that a signal interrupts comes back here through
            // EINTR, and a noted ending acts before the next read can block.
            ending_check();
            if (f->input_error != 0) return false;
            const ssize_t n = ::read(f->input_fd, buf, sizeof buf);
            if (n > 0) {
                keys.codes.insert(keys.codes.end(), buf, buf + n);
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) f->input_error = errno;
            // End of input arrives here with input_error still 0, which is how end_without_input
            // tells it from a failed read.
            return false;
        }
    };
    m.hooks.input_ended = [f, machine] { end_without_input(*machine, *f); };
    m.hooks.dos_activity = [] { ending_check(); };
}

bool headless_end(Machine& m, HeadlessFrontEnd& front)
{
    ending_check();
    write_snapshot(m, front, "exit");
    endings_end();
    // A signal noted during the exit snapshot is still pending after endings_end, and ends the
    // process here.
    ending_check();
    if (front.output_error == 0) return true;
    std::fprintf(stderr, "velminst: cannot write the transcript: %s\n", std::strerror(front.output_error));
    return false;
}
