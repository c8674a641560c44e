// Saving a rectangle of the screen into a caller's buffer and putting it back. On an
// adapter that shows snow the copy tells a vertical retrace from a horizontal one and moves
// many cells at once inside a vertical retrace.
#include "screen/screen.h"

#include "platform/machine.h"
#include "platform/video_bios.h"

#include <algorithm>

namespace {

constexpr uint8_t STATUS_BLANKED = 0x01;  // CRT status bit 0: horizontal or vertical retrace

enum class Direction { SAVE, RESTORE };

struct Rect {
    uint8_t top, left;
    uint16_t height, width;  // 1 to 256
};

// The rectangle from the low 8 bits of its corners; false when it holds no cells.
bool make_rect(uint16_t top, uint16_t left, uint16_t bottom, uint16_t right, Rect& rect)
{
    const uint8_t t = uint8_t(top), l = uint8_t(left), b = uint8_t(bottom), r = uint8_t(right);
    if (t > b || l > r) return false;
    rect = Rect{t, l, uint16_t(b - t + 1), uint16_t(r - l + 1)};
    return true;
}

// Reads the status port up to RETRACE_POLLS times, stopping at the first read that shows
// the display drawing. True when every read showed it blanked: a vertical retrace.
bool vertical_retrace_seen()
{
    for (int i = 0; i < RETRACE_POLLS; ++i)
        if (!(port_in(CRT_STATUS_PORT) & STATUS_BLANKED)) return false;
    return true;
}

// Copies one row of a rectangle between display memory and the buffer.
struct RowCopy {
    Direction direction;
    uint16_t segment;
    uint16_t offset;       // display byte offset of the next cell
    ScreenCell* save_to;   // next buffer cell (save)
    const ScreenCell* restore_from;  // next buffer cell (restore)

    void copy(uint32_t cells)
    {
        for (uint32_t i = 0; i < cells; ++i) {
            const FarPtr at{segment, offset};
            if (direction == Direction::SAVE)
                *save_to++ = mem_read16(at);
            else
                mem_write16(at, *restore_from++);
            offset = uint16_t(offset + 2);
        }
    }

    // The retrace discipline of a CGA: phase A while a vertical retrace may be in
    // progress (one cell per check), phase B once the display was seen drawing (one cell
    // per horizontal retrace, or a burst when a vertical retrace begins).
    void copy_timed(uint32_t n)
    {
        bool phase_b = false;
        while (n > 0) {
            cpu_cli();
            const bool vertical = vertical_retrace_seen();
            if (!phase_b) {
                if (!vertical) {
                    cpu_sti();
                    phase_b = true;
                    continue;
                }
                copy(1);
                cpu_sti();
                --n;
                continue;
            }
            if (vertical) {
                const uint32_t burst = std::min<uint32_t>(n, BURST_CELLS);
                copy(burst);
                cpu_sti();
                n -= burst;
                phase_b = false;
                continue;
            }
            while (!(port_in(CRT_STATUS_PORT) & STATUS_BLANKED)) {
            }
            copy(1);
            cpu_sti();
            --n;
        }
    }
};

void copy_rect(Direction direction, ScreenCell* save_to, const ScreenCell* restore_from, const Rect& rect)
{
    ScreenState& s = screen_state;
    if (s.display_segment == 0) {
        for (uint32_t r = 0; r < rect.height; ++r) {
            for (uint32_t c = 0; c < rect.width; ++c) {
                const uint8_t row = uint8_t(rect.top + r), column = uint8_t(rect.left + c);
                bios_set_cursor_pos(s.page, row, column);
                if (direction == Direction::SAVE) {
                    *save_to++ = bios_read_char_attr(s.page);
                } else {
                    const ScreenCell cell = *restore_from++;
                    bios_write_char_attr(uint8_t(cell), uint8_t(cell >> 8), s.page, 1);
                }
            }
        }
        // The hardware cursor stays on the bottom-right cell; the cache says so, so that a
        // later scr_sync_cursor moves it back to the text position.
        s.cursor_cache = CursorPos{uint8_t(rect.left + rect.width - 1), uint8_t(rect.top + rect.height - 1)};
        return;
    }

    const uint8_t columns = uint8_t(s.columns);
    RowCopy row{direction, s.display_segment, uint16_t((columns * rect.top + rect.left) * 2), save_to, restore_from};
    // Rows are stepped in full 16-bit arithmetic, so a step of any width lands on the next
    // rectangle row.
    const uint16_t step = uint16_t((columns - rect.width) * 2);
    for (uint32_t r = 0; r < rect.height; ++r) {
        if (s.retrace_wait)
            row.copy_timed(rect.width);
        else
            row.copy(rect.width);
        row.offset = uint16_t(row.offset + step);
    }
}

}  // namespace

void scr_save_rect(ScreenCell* buffer, uint16_t top, uint16_t left, uint16_t bottom, uint16_t right)
{
    Rect rect{};
    if (!make_rect(top, left, bottom, right, rect)) return;
    copy_rect(Direction::SAVE, buffer, nullptr, rect);
}

void scr_restore_rect(const ScreenCell* buffer, uint16_t top, uint16_t left, uint16_t bottom, uint16_t right)
{
    Rect rect{};
    if (!make_rect(top, left, bottom, right, rect)) return;
    copy_rect(Direction::RESTORE, nullptr, buffer, rect);
}
