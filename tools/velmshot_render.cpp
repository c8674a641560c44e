// Reading console fonts and cells transcripts, and drawing a snapshot's cells as dots.
#include "tools/velmshot_render.h"

#include "platform/cp437.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace {

// The 16 colours of the colour text modes, as the VGA's default palette shows them.
// Attribute: bits 0-3 foreground, 4-6 background, 7 blink.
constexpr std::array<uint32_t, 16> TEXT_COLOURS = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};
// The same grey and white as entries 7 and 15 of TEXT_COLOURS.
constexpr uint32_t MONO_NORMAL = 0xAAAAAA;
constexpr uint32_t MONO_BRIGHT = 0xFFFFFF;
constexpr uint32_t MONO_BLACK = 0x000000;

constexpr uint8_t PSF1_MAGIC[2] = {0x36, 0x04};
constexpr uint8_t PSF1_MODE512 = 0x01;
constexpr uint8_t PSF1_MODEHASTAB = 0x02;
constexpr uint8_t PSF1_MODESEQ = 0x04;
constexpr uint16_t PSF1_SEPARATOR = 0xFFFF;
constexpr uint16_t PSF1_STARTSEQ = 0xFFFE;
constexpr uint8_t PSF2_MAGIC[4] = {0x72, 0xB5, 0x4A, 0x86};
constexpr uint32_t PSF2_HAS_UNICODE_TABLE = 0x01;
constexpr uint8_t PSF2_SEPARATOR = 0xFF;
constexpr uint8_t PSF2_STARTSEQ = 0xFE;
constexpr uint32_t PSF_MAX_DOTS = 64;        // wider or taller is no console font
constexpr uint32_t PSF_MAX_GLYPHS = 65536;

// Does no bounds check: the caller must make sure that at + 3 is inside `b`. parse_psf2 does so by
// asking for 32 bytes first, as its last read, at 28, takes bytes 28 to 31.
uint32_t read_le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

FontResult font_error(std::string why)
{
    FontResult r;
    r.error = std::move(why);
    return r;
}

// PSF1: 4-byte header (magic, mode, glyph height), 8 dots wide, 256 or 512 glyphs, then
// for each glyph its code points as 16-bit words ended by 0xFFFF (0xFFFE starts the
// sequences of several code points, which are skipped).
FontResult parse_psf1(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < 4) return font_error("PSF1 header cut short");
    ShotFont f;
    const uint8_t mode = bytes[2];
    f.width_dots = 8;
    f.height_dots = bytes[3];
    f.row_bytes = 1;
    // PSF1 stores no glyph count; this mode bit alone chooses between the two sizes.
    f.glyph_count = (mode & PSF1_MODE512) ? 512 : 256;
    if (f.height_dots == 0 || uint32_t(f.height_dots) > PSF_MAX_DOTS) return font_error("PSF1 glyph height out of range");
    const size_t glyph_bytes = size_t(f.height_dots);
    // The glyphs follow the 4-byte header directly, at one byte per dot row: 256 glyphs of 8 rows
    // put the table at 4 + 2048 = 2052.
    const size_t table_at = 4 + size_t(f.glyph_count) * glyph_bytes;
    if (bytes.size() < table_at) return font_error("PSF1 glyphs cut short");
    f.bitmaps.assign(bytes.begin() + 4, bytes.begin() + long(table_at));

    if (mode & (PSF1_MODEHASTAB | PSF1_MODESEQ)) {
        int glyph = 0;
        bool in_sequence = false;
        // Stops at the last glyph or at the end of the bytes, whichever comes first. A table that
        // ends early is no error, the remaining glyphs just get no code points, and an odd last
        // byte is ignored.
        for (size_t at = table_at; at + 1 < bytes.size() && glyph < f.glyph_count; at += 2) {
            const uint16_t u = uint16_t(bytes[at] | bytes[at + 1] << 8);
            if (u == PSF1_SEPARATOR) {
                ++glyph;
                in_sequence = false;
            } else if (u == PSF1_STARTSEQ) {
                in_sequence = true;
            } else if (!in_sequence) {
                // emplace keeps the first entry, so when two glyphs claim the same code point the
                // lower glyph index wins.
                f.glyph_of.emplace(char32_t(u), glyph);
            }
        }
    }
    FontResult r;
    r.ok = true;
    r.font = std::move(f);
    return r;
}

// PSF2: 32-byte header (magic, version, header size, flags, glyph count, bytes per glyph,
// height, width), the glyphs, then for each glyph its code points in UTF-8 ended by 0xFF
// (0xFE starts the sequences, which are skipped).
FontResult parse_psf2(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < 32) return font_error("PSF2 header cut short");
    const uint32_t header_size = read_le32(bytes, 8);
    const uint32_t flags = read_le32(bytes, 12);
    const uint32_t count = read_le32(bytes, 16);
    const uint32_t glyph_bytes = read_le32(bytes, 20);
    const uint32_t height = read_le32(bytes, 24);
    const uint32_t width = read_le32(bytes, 28);
    // These limits come before the arithmetic below: with at most 64 dots each way a glyph takes
    // at most 8 * 64 = 512 bytes, so row_bytes * height cannot overflow.
    if (width == 0 || width > PSF_MAX_DOTS || height == 0 || height > PSF_MAX_DOTS)
        return font_error("PSF2 glyph size out of range");
    if (count == 0 || count > PSF_MAX_GLYPHS) return font_error("PSF2 glyph count out of range");
    // Rows are padded to whole bytes: 8 dots take 1 byte, 9 dots take 2.
    const uint32_t row_bytes = (width + 7) / 8;
    if (glyph_bytes != row_bytes * height) return font_error("PSF2 glyph size does not match its width and height");
    // The header may be longer than the 32 bytes read here. The glyphs start where header_size
    // says, so larger headers are skipped over.
    if (header_size < 32 || header_size > bytes.size()) return font_error("PSF2 header size out of range");
    // For 3 glyphs of 16 bytes after a 32-byte header the table starts at 32 + 48 = 80.
    const size_t table_at = size_t(header_size) + size_t(count) * glyph_bytes;
    if (bytes.size() < table_at) return font_error("PSF2 glyphs cut short");

    ShotFont f;
    f.width_dots = int(width);
    f.height_dots = int(height);
    f.row_bytes = int(row_bytes);
    f.glyph_count = int(count);
    f.bitmaps.assign(bytes.begin() + long(header_size), bytes.begin() + long(table_at));
    // Without the flag glyph_of stays empty, which makes glyph_for_cp437 use the character code as
    // the glyph index.
    if (flags & PSF2_HAS_UNICODE_TABLE) {
        int glyph = 0;
        bool in_sequence = false;
        size_t at = table_at;
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        while (at < bytes.size() && glyph < f.glyph_count) {
            // The two marker bytes are tested before decoding. Neither 0xFF nor 0xFE can occur in
            // UTF-8, so they cannot be mistaken for part of a character.
            if (bytes[at] == PSF2_SEPARATOR) {
                ++glyph;
                in_sequence = false;
                ++at;
            } else if (bytes[at] == PSF2_STARTSEQ) {
                in_sequence = true;
                ++at;
            } else {
                // This branch relies on next_utf8 to move `at` past the character. A character
                // broken off by a separator, such as 0xC3 0xFF, refuses the whole font.
                const std::optional<char32_t> u = next_utf8(text, at);
                if (!u) return font_error("PSF2 Unicode table is not UTF-8");
                if (!in_sequence) f.glyph_of.emplace(*u, glyph);
            }
        }
    }
    FontResult r;
    r.ok = true;
    r.font = std::move(f);
    return r;
}

// Accepts the string only if all of it is a number: from_chars takes no leading space, '+' or
// "0x", and the end test refuses trailing characters. A value too large for 32 bits fails through
// `ec`.
bool parse_uint(std::string_view s, int base, uint32_t& out)
{
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && end == s.data() + s.size();
}

// "name=value": the value, or false when the name differs.
bool field_value(std::string_view token, std::string_view name, std::string_view& value)
{
    if (token.size() <= name.size() || token.substr(0, name.size()) != name || token[name.size()] != '=') return false;
    value = token.substr(name.size() + 1);
    return true;
}

// Keeps empty pieces, so a doubled, leading or trailing space adds a token. parse_header then sees
// a count other than 7 and refuses the line.
std::vector<std::string_view> split_spaces(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at <= line.size()) {
        const size_t space = line.find(' ', at);
        const size_t end = space == std::string_view::npos ? line.size() : space;
        out.push_back(line.substr(at, end - at));
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    return out;
}

// Parses "=== <n> <key|exit> mode=<hh> rows=<rows> cursor=<row>,<column> shape=<hhhh>".
bool parse_header(std::string_view line, ShotSnapshot& s, std::string& why)
{
    const std::vector<std::string_view> t = split_spaces(line);
    if (t.size() != 7 || t[0] != "===") {
        why = "not a snapshot header";
        return false;
    }
    uint32_t n = 0, mode = 0, rows = 0, row = 0, column = 0, shape = 0;
    std::string_view v;
    if (!parse_uint(t[1], 10, n) || n == 0) {
        why = "bad snapshot number";
        return false;
    }
    if (t[2] != "key" && t[2] != "exit") {
        why = "snapshot kind is neither key nor exit";
        return false;
    }
    if (!field_value(t[3], "mode", v) || v.size() != 2 || !parse_uint(v, 16, mode)) {
        why = "bad mode=";
        return false;
    }
    // The upper bound also keeps the picture's height small: 255 rows of a 64-dot font come to
    // 16320 dots.
    if (!field_value(t[4], "rows", v) || !parse_uint(v, 10, rows) || rows == 0 || rows > 255) {
        why = "bad rows=";
        return false;
    }
    // Splits at the first comma; a second one would land in the column part and make parse_uint
    // fail. The position is not compared with the display's size here, so render_snapshot has to
    // do that.
    if (!field_value(t[5], "cursor", v) || v.find(',') == std::string_view::npos ||
        !parse_uint(v.substr(0, v.find(',')), 10, row) || !parse_uint(v.substr(v.find(',') + 1), 10, column) ||
        row > 255 || column > 255) {
        why = "bad cursor=";
        return false;
    }
    if (!field_value(t[6], "shape", v) || v.size() != 4 || !parse_uint(v, 16, shape)) {
        why = "bad shape=";
        return false;
    }
    // The fields are stored after all checks have passed, so a refused header leaves `s`
    // untouched.
    s.number = n;
    s.kind = std::string(t[2]);
    s.mode = uint8_t(mode);
    s.rows = int(rows);
    s.cursor_row = int(row);
    s.cursor_column = int(column);
    s.shape = uint16_t(shape);
    return true;
}

// One row of cells: four lower-case hex digits each, single spaces between.
bool parse_cells_row(std::string_view line, std::vector<uint16_t>& cells, int& columns)
{
    // n cells with single spaces between them take 5n - 1 characters: "1f41 1fc4" has 9, and (9 +
    // 1) / 5 = 2. Any other length is refused before a cell is cut out.
    if (line.empty() || (line.size() + 1) % 5 != 0) return false;
    const int n = int((line.size() + 1) / 5);
    for (int i = 0; i < n; ++i) {
        const std::string_view cell = line.substr(size_t(i) * 5, 4);
        if (i + 1 < n && line[size_t(i) * 5 + 4] != ' ') return false;
        uint32_t value = 0;
        // parse_uint would also take upper-case digits in base 16, so the stricter form is checked
        // here.
        for (const char c : cell)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        if (!parse_uint(cell, 16, value)) return false;
        // Cells are appended as they are read, so a row refused halfway leaves some behind. The
        // caller drops all snapshots on failure, which clears them away.
        cells.push_back(uint16_t(value));
    }
    columns = n;
    return true;
}

// Rows run from top to bottom without padding, three bytes per dot in the order red, green, blue.
// The position is not checked; it must lie inside the picture.
void put_dot(Picture& p, int x, int y, uint32_t colour)
{
    uint8_t* d = &p.rgb[(size_t(y) * size_t(p.width) + size_t(x)) * 3];
    d[0] = uint8_t(colour >> 16);
    d[1] = uint8_t(colour >> 8);
    d[2] = uint8_t(colour);
}

// Gives unlit for a missing glyph and for dots right of a narrow font, so callers need not test
// for either. `y` is not checked and must be below height_dots.
bool glyph_dot(const ShotFont& font, int glyph, int x, int y)
{
    if (glyph < 0 || x >= font.width_dots) return false;
    // With 16 rows of 1 byte, glyph 2 at y = 5 starts at byte (2 * 16 + 5) * 1 = 37. Within a byte
    // the highest bit is the leftmost dot, hence 7 - x % 8.
    const size_t row_at = (size_t(glyph) * size_t(font.height_dots) + size_t(y)) * size_t(font.row_bytes);
    return (font.bitmaps[row_at + size_t(x / 8)] >> (7 - x % 8)) & 1;
}

struct CellLook {
    uint32_t foreground = 0;
    uint32_t background = 0;
    bool underline = false;
    bool invisible = false;
};

// Mode 7 shows attributes, not colours: 0x00, 0x08, 0x80, 0x88 invisible; 0x70 (and 0xF0,
// 0x78, 0xF8) reverse; foreground 1 underlined; bit 3 bright.
CellLook mono_look(uint8_t attribute)
{
    CellLook look;
    // Drops the bright bit and the blink bit, so the four invisible values fall together on 0x00
    // and the four reverse values on 0x70. Blink is thereby shown steady.
    const uint8_t a = attribute & 0x77;
    if (a == 0x00) {
        look.invisible = true;
    } else if (a == 0x70) {
        look.foreground = MONO_BLACK;
        look.background = (attribute & 0x08) ? MONO_BRIGHT : MONO_NORMAL;
    } else {
        look.foreground = (attribute & 0x08) ? MONO_BRIGHT : MONO_NORMAL;
        look.background = MONO_BLACK;
        // Bright and underline combine: 0x09 masks to 0x01, so it takes this branch and gives
        // white dots with an underline.
        look.underline = (attribute & 0x07) == 0x01;
    }
    return look;
}

CellLook colour_look(uint8_t attribute)
{
    CellLook look;
    look.foreground = TEXT_COLOURS[attribute & 0x0F];
    // The mask leaves out bit 7, so a blinking cell gets its normal background: 0xBF gives white
    // on colour 3, not on colour 11.
    look.background = TEXT_COLOURS[(attribute >> 4) & 0x07];
    return look;
}

}  // namespace

// The magic bytes alone choose the format; input too short to hold them, empty input included, is
// reported as no PSF font.
FontResult parse_psf_font(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() >= 2 && bytes[0] == PSF1_MAGIC[0] && bytes[1] == PSF1_MAGIC[1]) return parse_psf1(bytes);
    if (bytes.size() >= 4 && bytes[0] == PSF2_MAGIC[0] && bytes[1] == PSF2_MAGIC[1] && bytes[2] == PSF2_MAGIC[2] &&
        bytes[3] == PSF2_MAGIC[3])
        return parse_psf2(bytes);
    return font_error("not a PSF console font");
}

// Returns -1 when the font cannot show the code. With no Unicode table the code itself is the
// index, as long as the font has that many glyphs; otherwise the code goes through its Unicode
// code point.
int glyph_for_cp437(const ShotFont& font, uint8_t code)
{
    if (font.glyph_of.empty()) return code < font.glyph_count ? code : -1;
    const auto it = font.glyph_of.find(char32_t(CP437_UNICODE[code]));
    return it == font.glyph_of.end() ? -1 : it->second;
}

// Reads line by line in two states: expecting a header, or expecting one of the rows that the
// header announced. The first fault ends the parse, and the result then holds an error with its
// line number and no snapshots.
TranscriptResult parse_cells_transcript(std::string_view text)
{
    TranscriptResult r;
    size_t at = 0;
    int line_number = 0;
    ShotSnapshot* current = nullptr;
    int rows_read = 0;
    // Captures line_number by reference, so the message names the line reached at the time of the
    // call.
    const auto fail = [&r, &line_number](const std::string& why) {
        r.snapshots.clear();
        r.error = "line " + std::to_string(line_number) + ": " + why;
        return r;
    };
    while (at < text.size()) {
        const size_t newline = text.find('\n', at);
        if (newline == std::string_view::npos) {
            ++line_number;
            return fail("the last line has no line end");
        }
        const std::string_view line = text.substr(at, newline - at);
        at = newline + 1;
        ++line_number;

        // Once the announced rows are read the next line must be a header, so one row too many is
        // reported as "not a snapshot header".
        if (!current || rows_read == current->rows) {
            ShotSnapshot s;
            std::string why;
            if (!parse_header(line, s, why)) return fail(why);
            r.snapshots.push_back(std::move(s));
            // push_back may move the vector's elements, so the pointer is taken anew after each
            // one.
            current = &r.snapshots.back();
            rows_read = 0;
            continue;
        }
        int columns = 0;
        if (!parse_cells_row(line, current->cells, columns))
            return fail("not a row of cells (the transcript must be made with VELM_TRANSCRIPT=cells)");
        // The header gives no column count. The first row sets it and the later rows must match,
        // so that cells can be indexed as row * columns + column.
        if (rows_read == 0) {
            current->columns = columns;
        } else if (columns != current->columns) {
            return fail("row of " + std::to_string(columns) + " cells in a display of " +
                        std::to_string(current->columns) + " columns");
        }
        ++rows_read;
    }
    if (current && rows_read != current->rows) {
        ++line_number;
        return fail("snapshot " + std::to_string(current->number) + " ends after " + std::to_string(rows_read) +
                    " of its " + std::to_string(current->rows) + " rows");
    }
    if (r.snapshots.empty()) return fail("no snapshot");
    r.ok = true;
    return r;
}

// Needs rows * columns entries in s.cells, which parse_cells_transcript ensures. The cells are
// drawn first and the cursor over them, so the cursor replaces the dots under it.
Picture render_snapshot(const ShotSnapshot& s, const ShotFont& font, const ShotOptions& options)
{
    Picture p;
    const int cell_h = font.height_dots;
    p.width = s.columns * CELL_WIDTH_DOTS;
    p.height = s.rows * cell_h;
    p.rgb.assign(size_t(p.width) * size_t(p.height) * 3, 0);
    const bool mono = s.mode == 7;

    for (int row = 0; row < s.rows; ++row) {
        for (int column = 0; column < s.columns; ++column) {
            const uint16_t cell = s.cells[size_t(row) * size_t(s.columns) + size_t(column)];
            const uint8_t code = uint8_t(cell);
            const uint8_t attribute = uint8_t(cell >> 8);
            const CellLook look = mono ? mono_look(attribute) : colour_look(attribute);
            const int glyph = glyph_for_cp437(font, code);
            // In these codes the ninth dot repeats the eighth, so horizontal lines join across
            // cells. In other codes it stays background, which keeps letters apart.
            const bool line_graphics = code >= 0xC0 && code <= 0xDF;
            for (int y = 0; y < cell_h; ++y) {
                for (int x = 0; x < CELL_WIDTH_DOTS; ++x) {
                    bool on = false;
                    if (!look.invisible) {
                        if (x < 8) on = glyph_dot(font, glyph, x, y);
                        else if (line_graphics) on = glyph_dot(font, glyph, 7, y);
                        // Applies to the ninth dot as well, so the underline runs unbroken through
                        // neighbouring underlined cells.
                        if (look.underline && y == cell_h - 1) on = true;
                    }
                    put_dot(p, column * CELL_WIDTH_DOTS + x, row * cell_h + y, on ? look.foreground : look.background);
                }
            }
        }
    }

    // The hardware cursor: scan lines start to end of the adapter's character box
    // (8 lines in the colour modes, 14 in mode 7), scaled to the font's height.
    const int start = (s.shape >> 8) & 0x1F;
    const int end = s.shape & 0x1F;
    // A start line below the end line hides the cursor as the 0x2000 bit does: 0x0706 starts at 7,
    // ends at 6 and draws nothing.
    const bool hidden = (s.shape & 0x2000) != 0 || start > end;
    // The transcript may place the cursor outside the display. These bounds keep the cell lookup
    // and put_dot inside their buffers.
    if (options.draw_cursor && !hidden && s.cursor_row < s.rows && s.cursor_column < s.columns) {
        const int box_lines = mono ? 14 : 8;
        const int top = std::min(cell_h - 1, start * cell_h / box_lines);
        // The top rounds down and the bottom rounds up, so a scaled line is not lost. For 0x0B0C
        // in mode 7 with 16 dots, top is 176 / 14 = 12 and bottom is 221 / 14 - 1 = 14. The clamps
        // hold lines beyond the box at the cell's last row.
        const int bottom = std::min(cell_h - 1, ((end + 1) * cell_h + box_lines - 1) / box_lines - 1);
        const uint16_t cell = s.cells[size_t(s.cursor_row) * size_t(s.columns) + size_t(s.cursor_column)];
        const uint8_t attribute = uint8_t(cell >> 8);
        const CellLook look = mono ? mono_look(attribute) : colour_look(attribute);
        // An invisible cell has a black foreground on black, so the cursor would vanish there
        // without a colour of its own.
        const uint32_t colour = look.invisible ? MONO_NORMAL : look.foreground;
        for (int y = top; y <= bottom; ++y)
            for (int x = 0; x < 8; ++x)
                put_dot(p, s.cursor_column * CELL_WIDTH_DOTS + x, s.cursor_row * cell_h + y, colour);
    }
    return p;
}
