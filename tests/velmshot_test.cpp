// velmshot's reading of console fonts and cells transcripts, and the dots it draws.
#include "tools/velmshot_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void put_le32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void put_utf8(std::vector<uint8_t>& b, char32_t u)
{
    if (u < 0x80) {
        b.push_back(uint8_t(u));
    } else if (u < 0x800) {
        b.push_back(uint8_t(0xC0 | (u >> 6)));
        b.push_back(uint8_t(0x80 | (u & 0x3F)));
    } else {
        b.push_back(uint8_t(0xE0 | (u >> 12)));
        b.push_back(uint8_t(0x80 | ((u >> 6) & 0x3F)));
        b.push_back(uint8_t(0x80 | (u & 0x3F)));
    }
}

// An 8x16 PSF2 font of three glyphs: 0 blank, 1 the top dot row lit, 2 the left dot
// column lit. Glyph 1 is 'A' and the smiley of code 1; glyph 2 is the box-drawing
// horizontal line of code 0xC4, with a two-code-point sequence that must not count.
std::vector<uint8_t> small_psf2()
{
    std::vector<uint8_t> b = {0x72, 0xB5, 0x4A, 0x86};
    put_le32(b, 0);    // version
    put_le32(b, 32);   // header size
    put_le32(b, 1);    // flags: Unicode table
    put_le32(b, 3);    // glyphs
    put_le32(b, 16);   // bytes per glyph
    put_le32(b, 16);   // height
    put_le32(b, 8);    // width
    for (int y = 0; y < 16; ++y) b.push_back(0x00);
    for (int y = 0; y < 16; ++y) b.push_back(y == 0 ? 0xFF : 0x00);
    for (int y = 0; y < 16; ++y) b.push_back(0x80);
    put_utf8(b, U' ');
    b.push_back(0xFF);
    put_utf8(b, U'A');
    put_utf8(b, 0x263A);
    b.push_back(0xFF);
    put_utf8(b, 0x2500);
    b.push_back(0xFE);
    put_utf8(b, U'B');
    put_utf8(b, 0x0301);
    b.push_back(0xFF);
    return b;
}

ShotFont small_font()
{
    FontResult r = parse_psf_font(small_psf2());
    EXPECT_TRUE(r.ok) << r.error;
    return r.font;
}

uint32_t dot(const Picture& p, int x, int y)
{
    const uint8_t* d = &p.rgb[(size_t(y) * size_t(p.width) + size_t(x)) * 3];
    return uint32_t(d[0]) << 16 | uint32_t(d[1]) << 8 | d[2];
}

ShotSnapshot one_row(uint8_t mode, std::vector<uint16_t> cells, uint16_t shape = 0x2000)
{
    ShotSnapshot s;
    s.number = 1;
    s.kind = "key";
    s.mode = mode;
    s.rows = 1;
    s.columns = int(cells.size());
    s.shape = shape;
    s.cells = std::move(cells);
    return s;
}

}  // namespace

TEST(ShotFont, FindsGlyphsThroughTheUnicodeTable)
{
    const ShotFont f = small_font();
    EXPECT_EQ(f.width_dots, 8);
    EXPECT_EQ(f.height_dots, 16);
    EXPECT_EQ(glyph_for_cp437(f, 'A'), 1);
    EXPECT_EQ(glyph_for_cp437(f, 0x01), 1);   // the smiley
    EXPECT_EQ(glyph_for_cp437(f, 0xC4), 2);
    EXPECT_EQ(glyph_for_cp437(f, 0x00), 0);   // shown as a space
    EXPECT_EQ(glyph_for_cp437(f, 0xFF), 0);
    EXPECT_EQ(glyph_for_cp437(f, 'B'), -1);   // only inside a sequence
}

TEST(ShotFont, ReadsPsf1AndTakesAFontWithoutTableAsCodePage437)
{
    std::vector<uint8_t> b = {0x36, 0x04, 0x02, 8};   // 256 glyphs of 8 lines, with table
    for (int g = 0; g < 256; ++g)
        for (int y = 0; y < 8; ++y) b.push_back(uint8_t(g));
    for (int g = 0; g < 256; ++g) {
        if (g == 7) {   // glyph 7: the bullet, then a sequence
            b.insert(b.end(), {0x22, 0x20, 0xFE, 0xFF, 0x42, 0x00, 0xFF, 0xFF});
        } else {
            b.insert(b.end(), {uint8_t(g), 0x00, 0xFF, 0xFF});
        }
    }
    FontResult r = parse_psf_font(b);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.font.height_dots, 8);
    EXPECT_EQ(glyph_for_cp437(r.font, 'Z'), 'Z');
    EXPECT_EQ(glyph_for_cp437(r.font, 0x07), 7);    // U+2022
    EXPECT_EQ(glyph_for_cp437(r.font, 'B'), 'B');   // the sequence did not take it

    b[2] = 0x00;   // no table: glyph index is the code
    r = parse_psf_font(b);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(glyph_for_cp437(r.font, 0xC4), 0xC4);
}

TEST(ShotFont, RefusesBrokenFonts)
{
    const std::vector<uint8_t> good = small_psf2();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, "not a PSF"});
    cases.push_back({"text", {'h', 'e', 'l', 'l', 'o'}, "not a PSF"});
    cases.push_back({"psf2 header cut", std::vector<uint8_t>(good.begin(), good.begin() + 20), "header cut short"});
    cases.push_back({"psf2 glyphs cut", std::vector<uint8_t>(good.begin(), good.begin() + 60), "glyphs cut short"});
    std::vector<uint8_t> wide = good;
    wide[28] = 200;   // width 200
    cases.push_back({"psf2 too wide", wide, "size out of range"});
    std::vector<uint8_t> mismatch = good;
    mismatch[20] = 15;   // bytes per glyph
    cases.push_back({"psf2 glyph bytes", mismatch, "does not match"});
    std::vector<uint8_t> bad_utf8 = good;
    bad_utf8[32 + 48] = 0xC3;   // a lead byte followed by the separator
    cases.push_back({"psf2 table", bad_utf8, "not UTF-8"});
    cases.push_back({"psf1 glyphs cut", {0x36, 0x04, 0x00, 16, 0, 0}, "glyphs cut short"});
    cases.push_back({"psf1 height 0", {0x36, 0x04, 0x00, 0}, "height out of range"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FontResult r = parse_psf_font(c.bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
}

TEST(ShotTranscript, ReadsEverySnapshot)
{
    const std::string text = "=== 1 key mode=03 rows=2 cursor=1,2 shape=0607\n"
                             "1f41 1fc4 9f20\n"
                             "0720 0720 0720\n"
                             "=== 2 exit mode=07 rows=1 cursor=0,0 shape=0b0c\n"
                             "0720 0720 0720\n";
    const TranscriptResult r = parse_cells_transcript(text);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.snapshots.size(), 2u);
    const ShotSnapshot& a = r.snapshots[0];
    EXPECT_EQ(a.number, 1u);
    EXPECT_EQ(a.kind, "key");
    EXPECT_EQ(a.mode, 3);
    EXPECT_EQ(a.rows, 2);
    EXPECT_EQ(a.columns, 3);
    EXPECT_EQ(a.cursor_row, 1);
    EXPECT_EQ(a.cursor_column, 2);
    EXPECT_EQ(a.shape, 0x0607);
    EXPECT_EQ(a.cells, (std::vector<uint16_t>{0x1F41, 0x1FC4, 0x9F20, 0x0720, 0x0720, 0x0720}));
    EXPECT_EQ(r.snapshots[1].kind, "exit");
    EXPECT_EQ(r.snapshots[1].mode, 7);
    EXPECT_EQ(r.snapshots[1].shape, 0x0B0C);
}

TEST(ShotTranscript, NamesTheLineOfTheFirstFault)
{
    const std::string header = "=== 1 key mode=03 rows=2 cursor=0,0 shape=2000\n";
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "line 0: no snapshot"},
        {"hello\n", "line 1: not a snapshot header"},
        {header + "1f41 1f42\n", "line 3: snapshot 1 ends after 1 of its 2 rows"},
        {header + "1f41 1f42\n1f41\n", "line 3: row of 1 cells in a display of 2 columns"},
        {header + "AB\nCD\n", "line 2: not a row of cells"},
        {header + "1F41 1f42\n1f41 1f42\n", "line 2: not a row of cells"},
        {header + "1f41  1f42\n1f41 1f42\n", "line 2: not a row of cells"},
        {header + "1f41 1f42\n1f41 1f42", "line 3: the last line has no line end"},
        {header + "1f41 1f42\n1f41 1f42\n1f41 1f42\n", "line 4: not a snapshot header"},
        {"=== 1 key mode=3 rows=2 cursor=0,0 shape=2000\n", "bad mode="},
        {"=== 1 key mode=03 rows=0 cursor=0,0 shape=2000\n", "bad rows="},
        {"=== 1 key mode=03 rows=2 cursor=0 shape=2000\n", "bad cursor="},
        {"=== 1 key mode=03 rows=2 cursor=0,0 shape=20000\n", "bad shape="},
        {"=== 0 key mode=03 rows=2 cursor=0,0 shape=2000\n", "bad snapshot number"},
        {"=== 1 wait mode=03 rows=2 cursor=0,0 shape=2000\n", "neither key nor exit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const TranscriptResult r = parse_cells_transcript(c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.snapshots.empty());
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
}

TEST(ShotRender, DrawsColoursGlyphsAndTheGapDot)
{
    const ShotFont f = small_font();
    // 'A' bright white on blue, a horizontal line yellow on red, 'A' with blink on cyan.
    const Picture p = render_snapshot(one_row(3, {0x1F41, 0x4EC4, 0xBF41}), f, ShotOptions{});
    ASSERT_EQ(p.width, 3 * CELL_WIDTH_DOTS);
    ASSERT_EQ(p.height, 16);
    EXPECT_EQ(dot(p, 0, 0), 0xFFFFFFu);    // the lit top row
    EXPECT_EQ(dot(p, 7, 0), 0xFFFFFFu);
    EXPECT_EQ(dot(p, 8, 0), 0x0000AAu);    // gap dot of a letter: background
    EXPECT_EQ(dot(p, 0, 1), 0x0000AAu);
    EXPECT_EQ(dot(p, 9, 5), 0xFFFF55u);    // the line glyph's left column
    EXPECT_EQ(dot(p, 10, 5), 0xAA0000u);
    EXPECT_EQ(dot(p, 17, 5), 0xAA0000u);   // gap repeats dot 8, which is off here
    EXPECT_EQ(dot(p, 18, 0), 0xFFFFFFu);   // blink shown steady, background without bit 7
    EXPECT_EQ(dot(p, 18, 1), 0x00AAAAu);
}

TEST(ShotRender, GapDotRepeatsTheLastDotOfLineGraphics)
{
    FontResult r = parse_psf_font(small_psf2());
    ASSERT_TRUE(r.ok);
    r.font.glyph_of[0x2500] = 1;   // a line glyph whose eighth dot is lit
    const Picture p = render_snapshot(one_row(3, {0x07C4, 0x0741}), r.font, ShotOptions{});
    EXPECT_EQ(dot(p, 8, 0), 0xAAAAAAu);
    EXPECT_EQ(dot(p, 9 + 8, 0), 0x000000u);
}

TEST(ShotRender, MonochromeModeShowsAttributes)
{
    const ShotFont f = small_font();
    const struct {
        uint16_t cell;
        uint32_t top_row;      // dot (0, 0): glyph 'A' lights it
        uint32_t background;   // dot (1, 5)
        uint32_t bottom;       // dot (1, 15): underline
    } cases[] = {
        {0x0741, 0xAAAAAA, 0x000000, 0x000000},   // normal
        {0x0F41, 0xFFFFFF, 0x000000, 0x000000},   // bright
        {0x7041, 0x000000, 0xAAAAAA, 0xAAAAAA},   // reverse
        {0x0141, 0xAAAAAA, 0x000000, 0xAAAAAA},   // underline
        {0x0941, 0xFFFFFF, 0x000000, 0xFFFFFF},   // bright underline
        {0x0041, 0x000000, 0x000000, 0x000000},   // invisible
        {0x8841, 0x000000, 0x000000, 0x000000},   // invisible
        {0x8741, 0xAAAAAA, 0x000000, 0x000000},   // blink shown steady
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cell);
        const Picture p = render_snapshot(one_row(7, {c.cell}), f, ShotOptions{});
        EXPECT_EQ(dot(p, 0, 0), c.top_row);
        EXPECT_EQ(dot(p, 1, 5), c.background);
        EXPECT_EQ(dot(p, 1, 15), c.bottom);
    }
}

TEST(ShotRender, CursorFollowsPositionAndShape)
{
    const ShotFont f = small_font();
    const std::vector<uint16_t> cells = {0x0F20, 0x0F20};
    ShotSnapshot s = one_row(3, cells, 0x0607);   // lines 6-7 of 8: dots 12-15 of 16
    s.cursor_column = 1;
    Picture p = render_snapshot(s, f, ShotOptions{});
    EXPECT_EQ(dot(p, 9, 11), 0x000000u);
    EXPECT_EQ(dot(p, 9, 12), 0xFFFFFFu);
    EXPECT_EQ(dot(p, 16, 15), 0xFFFFFFu);
    EXPECT_EQ(dot(p, 0, 15), 0x000000u);   // not in the other cell
    EXPECT_EQ(dot(p, 17, 15), 0x000000u);  // nor in the gap

    for (const uint16_t hidden : {uint16_t(0x2607), uint16_t(0x0706)}) {
        s.shape = hidden;
        p = render_snapshot(s, f, ShotOptions{});
        EXPECT_EQ(dot(p, 9, 15), 0x000000u) << std::hex << hidden;
    }
    s.shape = 0x0607;
    p = render_snapshot(s, f, ShotOptions{false});
    EXPECT_EQ(dot(p, 9, 15), 0x000000u);

    s.mode = 7;   // 14-line box: 0x0B0C is lines 11-12, dots 12-14 of 16
    s.shape = 0x0B0C;
    s.cells = {0x0720, 0x0720};
    p = render_snapshot(s, f, ShotOptions{});
    EXPECT_EQ(dot(p, 9, 11), 0x000000u);
    EXPECT_EQ(dot(p, 9, 12), 0xAAAAAAu);
    EXPECT_EQ(dot(p, 9, 14), 0xAAAAAAu);
    EXPECT_EQ(dot(p, 9, 15), 0x000000u);
}
