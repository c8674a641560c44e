// Headless front end: redirected standard input is DOS's console input, and every key
// wait and the end of the run leave a snapshot of the display in the transcript.
#include "frontend/headless.h"

#include "platform/cp437.h"

#include <cerrno>
#include <cinttypes>
#include <unistd.h>

namespace {
const char HEX[] = "0123456789abcdef";

void write_snapshot(Machine& m, HeadlessFrontEnd& front, const char* kind)
{
    const std::string text = transcript_snapshot(display_snapshot(m), ++front.snapshots, kind, front.form);
    std::fwrite(text.data(), 1, text.size(), front.out);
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
    m.hooks.key_wait = [f, machine] { write_snapshot(*machine, *f, "key"); };
    m.hooks.key_source = [f](KeyQueue& keys) {
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::read(f->input_fd, buf, sizeof buf);
            if (n > 0) {
                keys.codes.insert(keys.codes.end(), buf, buf + n);
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
    };
    m.hooks.input_ended = [f] {
        std::fflush(f->out);
        std::fputs("velminst: input ended while waiting for a key\n", stderr);
        std::_Exit(3);
    };
}

void headless_end(Machine& m, HeadlessFrontEnd& front)
{
    write_snapshot(m, front, "exit");
    std::fflush(front.out);
}
