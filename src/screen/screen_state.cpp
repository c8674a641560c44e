// Screen library state: adapter and mode detection, the video-mode calls, the text
// position, the colour and the hardware cursor with its nested hide count.
#include "screen/screen.h"

#include "platform/video_bios.h"

ScreenState screen_state;

namespace {

// Equipment word bits 4-5: initial video mode; both set is an 80x25 monochrome adapter.
constexpr uint16_t EQUIPMENT_VIDEO_MASK = 0x0030;
constexpr uint16_t EQUIPMENT_VIDEO_MONO = 0x0030;

constexpr uint16_t COLOUR_SEGMENT = 0xB800;
constexpr uint16_t MONO_SEGMENT = 0xB000;

// Cursor shape for the 8x8 font: lines 0 to 7.
constexpr uint16_t CURSOR_SHAPE_8X8 = 0x0007;

void set_hardware_shape(uint16_t shape) { bios_set_cursor_shape(uint8_t(shape >> 8), uint8_t(shape)); }

// Last row on the screen, or 0 from a BIOS without the get-font-information service.
uint8_t font_last_row() { return bios_get_font_info(0, 0); }

// The text mode a line-count switch sets: monochrome or colour 80x25.
uint8_t switch_mode(const ScreenState& s) { return s.mono ? 7 : 3; }

// Rows after a font change; the text position is pulled up onto the screen.
void take_font_rows(ScreenState& s)
{
    const uint8_t last = font_last_row();
    if (last < s.text_row) s.text_row = last;
    s.rows = uint16_t(last + 1);
}

}  // namespace

void scr_init()
{
    ScreenState& s = screen_state;
    if (s.initialised) return;
    s.initialised = 1;

    const uint8_t last = font_last_row();
    if (last != 0) {
        s.ega = 1;
        s.retrace_wait = 0;
        s.rows = uint16_t(last + 1);
    }

    const VideoModeInfo info = bios_get_mode();
    s.columns = info.columns;
    s.video_mode = info.mode;

    bool text_mode = false;
    if (info.mode <= 3) {
        s.mono = 0;
        s.display_segment = COLOUR_SEGMENT;
        text_mode = true;
    } else if (info.mode == 7) {
        s.retrace_wait = 0;
        // A monochrome adapter shows mode 7 at B000. Set it rather than rely on the load
        // value, so a second start-up after a switch from a colour mode writes the memory
        // that is shown.
        const bool mono_adapter = (bios_equipment() & EQUIPMENT_VIDEO_MASK) == EQUIPMENT_VIDEO_MONO;
        s.display_segment = mono_adapter ? MONO_SEGMENT : COLOUR_SEGMENT;
        text_mode = true;
    } else if (info.mode == 15) {
        s.display_segment = 0;
    } else {
        s.mono = 0;
        s.display_segment = 0;
    }

    if (text_mode) {
        // A multitasker answers with the buffer it wants written; otherwise the buffer
        // handed in comes back.
        const FarPtr buffer = bios_get_shadow_buffer(FarPtr{s.display_segment, s.display_offset});
        s.display_segment = buffer.seg;
        s.display_offset = buffer.off;
    }

    const CursorInfo cursor = bios_get_cursor(info.page);
    s.startup_cursor_shape = cursor.shape;
    s.cursor_shape = cursor.shape;
    s.cursor_cache = CursorPos{cursor.column, cursor.row};
    s.text_row = cursor.row;
    s.text_column = cursor.column;
}

void scr_done()
{
    ScreenState& s = screen_state;
    if (!s.initialised) return;
    scr_sync_cursor();
    set_hardware_shape(s.startup_cursor_shape);
    s.initialised = 0;
}

uint16_t scr_get_mode() { return bios_get_mode().mode; }

void scr_set_mode(uint16_t mode) { bios_set_mode(uint8_t(mode)); }

void scr_cursor_off()
{
    ScreenState& s = screen_state;
    if (++s.hide_count == 1) set_hardware_shape(CURSOR_HIDDEN);
}

void scr_cursor_on()
{
    ScreenState& s = screen_state;
    --s.hide_count;
    if (s.hide_count < 0) {
        s.hide_count = 0;
        return;
    }
    if (s.hide_count == 0) set_hardware_shape(s.cursor_shape);
}

void scr_set_cursor_shape(uint16_t shape)
{
    ScreenState& s = screen_state;
    s.cursor_shape = shape;
    if (s.hide_count == 0) set_hardware_shape(shape);
}

void scr_sync_cursor()
{
    ScreenState& s = screen_state;
    const CursorPos want{uint8_t(s.text_column), uint8_t(s.text_row)};
    if (want == s.cursor_cache) return;
    s.cursor_cache = want;
    bios_set_cursor_pos(s.page, want.row, want.column);
}

void scr_goto(uint16_t row, uint16_t column)
{
    screen_state.text_row = row;
    screen_state.text_column = column;
}

void scr_set_colour(uint16_t attribute) { screen_state.colour = uint8_t(attribute); }

uint16_t scr_get_colour() { return screen_state.colour; }

void scr_set_reverse() { screen_state.colour = 0x70; }

void scr_set_normal() { screen_state.colour = 0x07; }

void scr_use_bios() { screen_state.display_segment = 0; }

void scr_set_43_50_lines()
{
    scr_init();
    scr_done();
    ScreenState& s = screen_state;
    if (!s.ega || s.rows != 25) return;
    s.video_mode = switch_mode(s);
    bios_set_mode(s.video_mode);
    bios_load_font_8x8(0);
    bios_alternate_print_screen();
    set_hardware_shape(CURSOR_SHAPE_8X8);
    take_font_rows(s);
}

void scr_set_25_lines()
{
    scr_init();
    scr_done();
    ScreenState& s = screen_state;
    if (!s.ega || s.rows <= 25) return;
    s.video_mode = switch_mode(s);
    bios_set_mode(s.video_mode);
    bios_load_font_8x14(0);
    bios_alternate_print_screen();
    // The mode set again puts the adapter's own font and row count back (VGA: 8x16).
    bios_set_mode(s.video_mode);
    take_font_rows(s);
}
