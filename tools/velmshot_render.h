// Pictures of the virtual PC's text display, made from a headless transcript in cells
// form: each cell drawn with a console font's glyph for its code page 437 character, in
// the 16 colours of the colour text modes (mode 7 in the monochrome attributes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A bitmap console font: one bit per dot, rows of bytes, most significant bit leftmost.
struct ShotFont {
    int width_dots = 0;
    int height_dots = 0;
    int glyph_count = 0;
    int row_bytes = 0;                            // bytes per glyph row
    std::vector<uint8_t> bitmaps;                 // glyph_count * height_dots * row_bytes
    std::unordered_map<char32_t, int> glyph_of;   // Unicode code point -> glyph index
};

struct FontResult {
    bool ok = false;
    std::string error;   // why the bytes are not a usable font
    ShotFont font;
};

// Reads a PC screen font (PSF version 1 or 2). A font without a Unicode table is taken
// to be in code page 437 order.
FontResult parse_psf_font(const std::vector<uint8_t>& bytes);

// The glyph index that shows code page 437 character `code`, or -1.
int glyph_for_cp437(const ShotFont& font, uint8_t code);

// One snapshot of the transcript.
struct ShotSnapshot {
    unsigned number = 0;
    std::string kind;        // "key" or "exit"
    uint8_t mode = 0;
    int rows = 0;
    int columns = 0;
    int cursor_row = 0;
    int cursor_column = 0;
    uint16_t shape = 0;      // start line << 8 | end line; bit 13 hides the cursor
    std::vector<uint16_t> cells;   // rows * columns, attribute << 8 | character
};

struct TranscriptResult {
    bool ok = false;
    std::string error;       // "line N: ..." for the first fault
    std::vector<ShotSnapshot> snapshots;
};

TranscriptResult parse_cells_transcript(std::string_view text);

struct ShotOptions {
    bool draw_cursor = true;
};

// An RGB picture, 3 bytes a dot, row after row.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

constexpr int CELL_WIDTH_DOTS = 9;   // 8 font dots and the gap dot, as the VGA shows text

// Draws the snapshot: each cell CELL_WIDTH_DOTS wide and the font's height high. The
// gap dot repeats the eighth dot for the line-drawing characters 0xC0-0xDF and is
// background otherwise. Blinking text is shown steady.
Picture render_snapshot(const ShotSnapshot& snapshot, const ShotFont& font, const ShotOptions& options);
