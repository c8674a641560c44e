// The terminal front end's pieces that need no terminal: colours and attributes, the
// cursor, the frame of changed cells, the size message and the key decoder.
#include "frontend/terminal.h"

#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ANSI colour numbers, as curses and terminals count them.
constexpr int BLACK = 0, RED = 1, GREEN = 2, YELLOW = 3, BLUE = 4, MAGENTA = 5, CYAN = 6, WHITE = 7;
// Bit 3 of a colour number marks the bright half: BRIGHT + RED is 9, and `& 7` brings it back to
// RED.
constexpr int BRIGHT = 8;

// Names an attribute or code in failure messages, padded to two digits, so 7 reads 0x07. The
// buffer has room for a full 32-bit value: 0x, eight digits and the terminator.
std::string hex(unsigned v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

}  // namespace

// BIOS numbers carry blue in bit 0 and red in bit 2, ANSI numbers the other way round, while green
// (bit 1) and bright (bit 3) keep their places. So BIOS 6 (110) becomes 3 (011), and 12 (1100)
// becomes 9 (1001).
TEST(TerminalColour, SwapsBlueAndRedBits)
{
    // BIOS order: black blue green cyan red magenta brown grey, then the bright ones.
    const int want[16] = {BLACK, BLUE, GREEN, CYAN, RED, MAGENTA, YELLOW, WHITE,
                          BRIGHT + BLACK, BRIGHT + BLUE, BRIGHT + GREEN, BRIGHT + CYAN,
                          BRIGHT + RED, BRIGHT + MAGENTA, BRIGHT + YELLOW, BRIGHT + WHITE};
    for (int bios = 0; bios < 16; ++bios) {
        SCOPED_TRACE(bios);
        EXPECT_EQ(curses_colour(bios), want[bios]);
    }
}

// Each attribute goes through cell_style to a pair number and back through pair_colours, so the
// test holds whatever numbering the pairs have. The low four bits are the foreground, bits 4-6 the
// background and bit 7 blink: 0xCE is blinking, background 4 (red), foreground 14 (bright yellow).
TEST(TerminalColour, AttributesGiveTheirColours)
{
    const struct {
        uint8_t attribute;
        // The background stays within 0-7, since the bit above it in the attribute is blink and
        // not brightness.
        int foreground, background;   // with sixteen colours
        bool blink;
    } cases[] = {
        {0x1F, BRIGHT + WHITE, BLUE, false},    // the main screen
        {0x1C, BRIGHT + RED, BLUE, false},      // the title
        {0x6F, BRIGHT + WHITE, YELLOW, false},  // the panel, on brown
        {0x24, RED, GREEN, false},              // a selected menu bar
        {0x07, WHITE, BLACK, false},
        {0x70, BLACK, WHITE, false},
        {0x00, BLACK, BLACK, false},
        {0x35, MAGENTA, CYAN, false},
        {0xCE, BRIGHT + YELLOW, RED, true},
        {0x88, BRIGHT + BLACK, BLACK, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.attribute));
        // The false asks for the colour reading of the attribute; MonochromeAttributes passes true
        // for the other one.
        const CellStyle sixteen = cell_style(c.attribute, false, ColourDepth::SIXTEEN);
        const PairColours p16 = pair_colours(sixteen.pair, ColourDepth::SIXTEEN);
        EXPECT_EQ(p16.foreground, c.foreground);
        EXPECT_EQ(p16.background, c.background);
        EXPECT_EQ(sixteen.flags, c.blink ? STYLE_BLINK : 0);

        // Eight colours: the bright half of the foregrounds comes through bold.
        const CellStyle eight = cell_style(c.attribute, false, ColourDepth::EIGHT);
        const PairColours p8 = pair_colours(eight.pair, ColourDepth::EIGHT);
        // The pair can hold only the base colour: BRIGHT + RED, 9, becomes 1, and the lost bit has
        // to turn up as STYLE_BOLD in the flags below.
        EXPECT_EQ(p8.foreground, c.foreground & 7);
        EXPECT_EQ(p8.background, c.background);
        EXPECT_EQ(eight.flags, (c.foreground & BRIGHT ? STYLE_BOLD : 0) | (c.blink ? STYLE_BLINK : 0));
    }
}

// Checks that pair numbers fill their range exactly and translate both ways. With sixteen colours,
// 16 foregrounds on 8 backgrounds need 128 pairs. With eight, 0x17 and 0x1F differ only in the
// bright bit, which is shown as bold, so they share a pair and 64 are enough.
TEST(TerminalColour, EveryColourCombinationHasItsOwnPair)
{
    for (ColourDepth depth : {ColourDepth::SIXTEEN, ColourDepth::EIGHT}) {
        SCOPED_TRACE(int(depth));
        const int first = first_colour_pair(depth);
        const int count = colour_pair_count(depth);
        std::set<int> pairs;
        // Attributes from 0x80 up need no turn of their own: each is compared with its twin
        // without the blink bit inside the loop.
        for (int attribute = 0; attribute < 0x80; ++attribute) {
            const int pair = cell_style(uint8_t(attribute), false, depth).pair;
            EXPECT_GE(pair, first) << hex(unsigned(attribute));
            EXPECT_LT(pair, first + count) << hex(unsigned(attribute));
            pairs.insert(pair);
            // The blink bit changes no colour.
            EXPECT_EQ(cell_style(uint8_t(attribute | 0x80), false, depth).pair, pair) << hex(unsigned(attribute));
        }
        // The pairs were all checked to lie in the range, so a set as large as the range leaves no
        // number in it unused.
        EXPECT_EQ(int(pairs.size()), count);
        // The way back: if two pairs held the same colours, colour_pair could return just one of
        // them and the other would fail here.
        for (int pair = first; pair < first + count; ++pair) {
            const PairColours c = pair_colours(pair, depth);
            EXPECT_EQ(colour_pair(c.foreground, c.background, depth), pair) << pair;
        }
    }
    // With eight colours pair 0, which curses cannot redefine, is white on black.
    const PairColours zero = pair_colours(0, ColourDepth::EIGHT);
    EXPECT_EQ(zero.foreground, WHITE);
    EXPECT_EQ(zero.background, BLACK);
}

// On a monochrome adapter the attribute is not read as two colours: 0x70 is reverse, foreground 1
// underlines, and 0x07 is plain. With no foreground and no background the cell is invisible, and
// bold and blink are dropped too, so 0x88 gives STYLE_INVISIBLE alone.
TEST(TerminalColour, MonochromeAttributes)
{
    const struct {
        uint8_t attribute;
        uint8_t flags;
    } cases[] = {
        {0x07, 0},
        {0x0F, STYLE_BOLD},
        {0x01, STYLE_UNDERLINE},
        {0x09, STYLE_BOLD | STYLE_UNDERLINE},
        {0x70, STYLE_REVERSE},
        {0xF0, STYLE_REVERSE | STYLE_BLINK},
        {0x87, STYLE_BLINK},
        {0x00, STYLE_INVISIBLE},
        {0x08, STYLE_INVISIBLE},
        {0x80, STYLE_INVISIBLE},
        {0x88, STYLE_INVISIBLE},
        {0x1F, STYLE_BOLD},   // colour backgrounds other than 7 show as black
    };
    // The monochrome reading must win over the terminal's abilities: even at sixteen colours the
    // flags are the same and no colour pair is chosen.
    for (ColourDepth depth : {ColourDepth::SIXTEEN, ColourDepth::NONE}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(hex(c.attribute));
            const CellStyle style = cell_style(c.attribute, true, depth);
            EXPECT_EQ(style.flags, c.flags);
            EXPECT_EQ(style.pair, 0);   // the terminal's own colours
        }
    }
}

// Without colours the contrast has to come from flags. What counts is how light the colours look,
// not their numbers: 0x24 is red (4) on green (2) and is still reversed. 0x11 has the same colour
// twice, so its text stays invisible as it would be on a colour screen.
TEST(TerminalColour, WithoutColourLighterBackgroundsAreReversed)
{
    const struct {
        uint8_t attribute;
        uint8_t flags;
    } cases[] = {
        {0x1F, STYLE_BOLD},          // bright white on blue
        {0x1C, STYLE_BOLD},          // light red on blue
        {0x6F, STYLE_BOLD},          // bright white on brown
        {0x24, STYLE_REVERSE},       // red on green: the selected bar stands out
        {0x70, STYLE_REVERSE},
        {0x07, 0},
        {0x11, STYLE_INVISIBLE},
        {0x9F, STYLE_BOLD | STYLE_BLINK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.attribute));
        const CellStyle style = cell_style(c.attribute, false, ColourDepth::NONE);
        EXPECT_EQ(style.flags, c.flags);
        EXPECT_EQ(style.pair, 0);
    }
}

// NO_COLOR outranks whatever the terminal offers. Otherwise both the colours and the pairs must
// suffice: sixteen colours with 64 pairs fall back to eight, whose 8 x 8 combinations just fit,
// and 32 pairs are too few even for those.
TEST(TerminalColour, DepthFromTheTerminal)
{
    const struct {
        bool no_color, has_colours;
        int colours, pairs;
        ColourDepth want;
    } cases[] = {
        {false, true, 256, 65536, ColourDepth::SIXTEEN},
        {false, true, 16, 256, ColourDepth::SIXTEEN},
        {false, true, 16, 64, ColourDepth::EIGHT},    // too few pairs for sixteen
        {false, true, 8, 64, ColourDepth::EIGHT},
        {false, true, 8, 32, ColourDepth::NONE},
        {false, false, 0, 0, ColourDepth::NONE},
        {true, true, 256, 65536, ColourDepth::NONE},  // NO_COLOR
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.no_color << ' ' << c.colours << ' ' << c.pairs);
        EXPECT_EQ(colour_depth(c.no_color, c.has_colours, c.colours, c.pairs), c.want);
    }
}

TEST(TerminalCursor, ShapeAndPosition)
{
    const struct {
        uint16_t shape;
        bool visible;
        uint8_t row, column;
        // 0 is hidden, 1 an underline and 2 a block, the same scale as that of curses' curs_set.
        int want;
    } cases[] = {
        {0x0607, true, 5, 10, 1},    // colour default: an underline
        {0x0B0C, true, 0, 0, 1},     // mode 7 default
        {0x000D, true, 24, 79, 2},   // a full block
        {0x0407, true, 3, 3, 2},     // half a cell
        {0x2607, false, 3, 3, 0},    // bit 5 of the start line hides it
        {0x0706, true, 3, 3, 0},     // start below the end shows nothing
        {0x0607, true, 25, 0, 0},    // off the display
        {0x0607, true, 0, 80, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.shape << std::dec << ' ' << int(c.row) << ',' << int(c.column));
        DisplaySnapshot s;
        // The last two cases depend on this size: rows and columns count from 0, so row 25 and
        // column 80 are the first ones outside it.
        s.rows = 25;
        s.columns = 80;
        s.cursor_shape = c.shape;
        s.cursor_visible = c.visible;
        s.cursor_row = c.row;
        s.cursor_column = c.column;
        EXPECT_EQ(cursor_visibility(s), c.want);
    }
}

// frame_changes compares the snapshot with the frame and also records it there, so each call below
// is measured against the one before it. Reordering the steps changes what they should return.
TEST(TerminalFrame, OnlyChangedCellsAreDrawn)
{
    DisplaySnapshot s;
    s.rows = 25;
    s.columns = 80;
    // A cell holds the attribute in its high byte and the character in its low byte: 0x1F20 is a
    // space in bright white on blue.
    s.cells.assign(25 * 80, 0x1F20);
    ShownFrame frame;

    // A new ShownFrame stands for a screen of unknown contents, so all 2000 cells are due although
    // nothing has changed yet.
    FrameChanges first = frame_changes(frame, s);
    EXPECT_TRUE(first.full);
    EXPECT_EQ(first.cells.size(), s.cells.size());

    // The same snapshot again gives nothing to draw, which shows that the first call stored it.
    EXPECT_TRUE(frame_changes(frame, s).cells.empty());

    // The first and the last cell of the display, indexes 0 and 1999, so that a comparison
    // stopping short at either end is noticed.
    s.cells[0] = 0x1FC9;
    s.cells[24 * 80 + 79] = 0x1FBC;
    FrameChanges two = frame_changes(frame, s);
    EXPECT_FALSE(two.full);
    EXPECT_EQ(two.cells, (std::vector<uint32_t>{0, 24 * 80 + 79}));

    s.cells[5] = 0x9F20;   // an attribute change alone is a change
    EXPECT_EQ(frame_changes(frame, s).cells, std::vector<uint32_t>{5});

    // A new size, a switch to monochrome, or a frame marked stale draws everything.
    DisplaySnapshot tall = s;
    tall.rows = 50;
    tall.cells.assign(50 * 80, 0x0720);
    EXPECT_TRUE(frame_changes(frame, tall).full);
    // The cells are those of the previous call, but the adapter type changes how their attributes
    // are drawn, so comparing cells alone would miss it.
    tall.mono = true;
    EXPECT_TRUE(frame_changes(frame, tall).full);
    // The snapshot is again the same, so this flag is the only cause for the full redraw.
    frame.valid = false;
    const FrameChanges stale = frame_changes(frame, tall);
    EXPECT_TRUE(stale.full);
    EXPECT_EQ(stale.cells.size(), tall.cells.size());
}

// The arguments are the size needed, the size at hand and the width to wrap to. The second
// sentence is exactly 70 characters long, so it must still stand on one line at width 70.
TEST(TerminalSize, MessageAsksForTheSizeAndFits)
{
    const std::vector<std::string> wide = size_message(80, 25, 70, 20, 70);
    EXPECT_EQ(wide, (std::vector<std::string>{"velminst needs a terminal of at least 80 columns by 25 rows.",
                                               "This one is 70 by 20: make the window larger, or press Alt-X to leave."}));

    // The narrow widths force words apart: "velminst" has eight letters, so it just fits at 8 and
    // has to be cut at 3.
    for (int width : {40, 17, 8, 3}) {
        SCOPED_TRACE(width);
        const std::vector<std::string> lines = size_message(80, 50, 30, 10, width);
        std::string joined;
        for (const std::string& line : lines) {
            EXPECT_LE(int(line.size()), width) << line;
            EXPECT_FALSE(line.empty());
            joined += line;
        }
        // Nothing is lost in the wrapping.
        EXPECT_NE(joined.find("80"), std::string::npos) << joined;
        EXPECT_NE(joined.find("50"), std::string::npos) << joined;
        // A line break can take the place of a space, so both texts are compared without spaces.
        // `joined` puts nothing between the lines, which makes a word cut in the middle whole
        // again.
        std::string compact;
        for (char ch : std::string("velminst needs a terminal of at least 80 columns by 50 rows.This one is 30 by "
                                   "10: make the window larger, or press Alt-X to leave."))
            if (ch != ' ') compact += ch;
        std::string got;
        for (char ch : joined)
            if (ch != ' ') got += ch;
        EXPECT_EQ(got, compact);
    }
    // No character fits on a line of width 0, so the answer is no lines at all.
    EXPECT_TRUE(size_message(80, 25, 0, 0, 0).empty());
}

namespace {

// `key` makes a key that the terminal library has already recognised, `ch` a plain character. The
// first member tells them apart, and the one that does not apply gets a filler: 0 or
// HostKey::OTHER.
TermInput key(HostKey k) { return TermInput{true, k, 0}; }
TermInput ch(char32_t c) { return TermInput{false, HostKey::OTHER, c}; }

// One step of input: a character or key, or the escape delay running out.
struct Step {
    // When set, `decode` ignores `in` and lets the escape delay run out instead.
    bool timeout = false;
    TermInput in{};
};
Step in(TermInput i) { return Step{false, i}; }
const Step TIMEOUT{true, {}};

// Each sequence gets a decoder of its own, because an Esc is held back until the next input or the
// delay decides its meaning; a shared decoder would carry it into the next case.
std::vector<uint8_t> decode(std::initializer_list<Step> steps)
{
    KeyDecoder decoder;
    std::vector<uint8_t> codes;
    for (const Step& s : steps) {
        if (s.timeout)
            decode_escape_timeout(decoder, codes);
        else
            decode_input(decoder, s.in, codes);
    }
    // Brings out an Esc still held at the end. "Esc alone" has had its TIMEOUT by then and expects
    // a single 27, so a timeout with nothing held must add nothing.
    decode_escape_timeout(decoder, codes);
    return codes;
}

}  // namespace

// Outside a UTF-8 locale: the lines of every frame style in the terminal's line-drawing set
// (by their VT100 letters), and every other glyph a printable ASCII stand-in.
TEST(TerminalGlyphs, LineDrawingSetAndAsciiStandIns)
{
    const struct {
        uint8_t code;
        char line_drawing;   // 0: none
        char ascii;
    } cases[] = {
        {0xDA, 'l', '+'}, {0xBF, 'k', '+'}, {0xC0, 'm', '+'}, {0xD9, 'j', '+'},   // single corners
        {0xC9, 'l', '+'}, {0xBB, 'k', '+'}, {0xC8, 'm', '+'}, {0xBC, 'j', '+'},   // double corners
        {0xD5, 'l', '+'}, {0xB7, 'k', '+'}, {0xD4, 'm', '+'}, {0xBD, 'j', '+'},   // mixed corners
        {0xC4, 'q', '-'}, {0xCD, 'q', '='}, {0xB3, 'x', '|'}, {0xBA, 'x', '|'},   // lines
        {0xC3, 't', '+'}, {0xB4, 'u', '+'}, {0xC2, 'w', '+'}, {0xC1, 'v', '+'}, {0xC5, 'n', '+'},
        {0xCC, 't', '+'}, {0xB9, 'u', '+'}, {0xCB, 'w', '+'}, {0xCA, 'v', '+'}, {0xCE, 'n', '+'},
        {0xB0, 'h', '#'}, {0xB1, 'a', '#'}, {0xDB, '0', '#'}, {0xF8, 'f', 'o'}, {0xF1, 'g', '+'},
        {0xF3, 'y', '<'}, {0xF2, 'z', '>'}, {0xE3, '{', 'p'}, {0x9C, '}', 'L'}, {0x04, '`', '*'},
        {0x18, '-', '^'}, {0x19, '.', 'v'}, {0x1A, '+', '>'}, {0x1B, ',', '<'},
        {0x82, 0, 'e'}, {0x80, 0, 'C'}, {0x9A, 0, 'U'}, {0xE1, 0, 'B'}, {0xF6, 0, '/'}, {0x7F, 0, '^'},
        {0x00, 0, ' '}, {0xFF, 0, ' '}, {0x20, 0, ' '}, {'"', 0, '"'}, {'\\', 0, '\\'}, {'~', 0, '~'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.code));
        const NarrowGlyph g = narrow_glyph(c.code);
        EXPECT_EQ(g.line_drawing, c.line_drawing);
        EXPECT_EQ(g.ascii, c.ascii);
    }
    // The table above samples the code page; the loop below holds all 256 codes to this list of
    // letters.
    const std::string_view vt100_letters = "`afghjklmnopqrstuvwxyz{|}~,+.-0";
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        const NarrowGlyph g = narrow_glyph(uint8_t(code));
        // Control codes and bytes from 0x80 up must not reach a terminal outside UTF-8, so 0x00
        // and 0xFF become spaces and 0x7F becomes '^'.
        EXPECT_TRUE(g.ascii >= 0x20 && g.ascii < 0x7F);
        if (code >= 0x20 && code < 0x7F) {   // ASCII is itself
            EXPECT_EQ(g.ascii, char(code));
            // Text has to stay text: '-' is also the letter of an arrow in the line-drawing set,
            // but code 0x2D must not be drawn as one.
            EXPECT_EQ(g.line_drawing, 0);
        }
        if (g.line_drawing != 0) {
            EXPECT_NE(vt100_letters.find(g.line_drawing), std::string_view::npos);
        }
        // Every box-drawing glyph of the code page has a line.
        if (code >= 0xB3 && code <= 0xDA) {
            EXPECT_NE(g.line_drawing, 0);
        }
    }
}

// Ordinary keys give one byte; keys without a character give 0 and then their scan code, so Up is
// 0, 72 and F5 is 0, 63. Esc followed by x becomes Alt-X (0, 45), Esc with another letter gives
// nothing, and Esc before a function key stays a key of its own: Esc then Up is 27, 0, 72.
TEST(TerminalKeys, TableOfKeys)
{
    using V = std::vector<uint8_t>;
    const struct {
        const char* name;
        // Filled by `decode` while the table is being built; the loop below only compares.
        std::vector<uint8_t> got;
        std::vector<uint8_t> want;
    } cases[] = {
        {"Enter", decode({in(ch(13))}), V{13}},
        {"keypad Enter", decode({in(key(HostKey::ENTER))}), V{13}},
        {"Up", decode({in(key(HostKey::UP))}), V{0, 72}},
        {"Down", decode({in(key(HostKey::DOWN))}), V{0, 80}},
        {"Left", decode({in(key(HostKey::LEFT))}), V{0, 75}},
        {"Right", decode({in(key(HostKey::RIGHT))}), V{0, 77}},
        {"Esc x", decode({in(ch(27)), in(ch('x'))}), V{0, 45}},
        {"Esc X", decode({in(ch(27)), in(ch('X'))}), V{0, 45}},
        {"Backspace 127", decode({in(ch(127))}), V{8}},
        {"Backspace 8", decode({in(ch(8))}), V{8}},
        {"Backspace key", decode({in(key(HostKey::BACKSPACE))}), V{8}},
        {"F1", decode({in(key(HostKey::F1))}), V{0, 59}},
        {"F5", decode({in(key(HostKey::F5))}), V{0, 63}},
        {"F10", decode({in(key(HostKey::F10))}), V{0, 68}},
        {"Home", decode({in(key(HostKey::HOME))}), V{0, 71}},
        {"End", decode({in(key(HostKey::END))}), V{0, 79}},
        {"PgUp", decode({in(key(HostKey::PAGE_UP))}), V{0, 73}},
        {"PgDn", decode({in(key(HostKey::PAGE_DOWN))}), V{0, 81}},
        {"Ins", decode({in(key(HostKey::INSERT))}), V{0, 82}},
        {"Del", decode({in(key(HostKey::DELETE))}), V{0, 83}},
        {"Esc alone", decode({in(ch(27)), TIMEOUT}), V{27}},
        {"Esc Esc", decode({in(ch(27)), in(ch(27)), TIMEOUT}), V{27, 27}},
        {"Esc, delay, x", decode({in(ch(27)), TIMEOUT, in(ch('x'))}), V{27, 'x'}},
        {"Esc then Up", decode({in(ch(27)), in(key(HostKey::UP))}), V{27, 0, 72}},
        {"meta a", decode({in(ch(27)), in(ch('a'))}), V{}},
        {"Ctrl-A", decode({in(ch(1))}), V{1}},
        {"Ctrl-C", decode({in(ch(3))}), V{3}},
        {"Ctrl-Z", decode({in(ch(26))}), V{26}},
        {"printable", decode({in(ch(' ')), in(ch('a')), in(ch('Z')), in(ch('\\')), in(ch('~'))}),
         V{' ', 'a', 'Z', '\\', '~'}},
        {"e acute", decode({in(ch(U'\u00E9'))}), V{0x82}},
        {"box drawing", decode({in(ch(U'\u2502'))}), V{0xB3}},
        {"sharp s", decode({in(ch(U'\u00DF'))}), V{0xE1}},
        {"not in the code page", decode({in(ch(U'\u20AC')), in(ch(U'\u4E2D'))}), V{}},
        {"control codes without a key", decode({in(ch(0)), in(ch(28)), in(ch(31))}), V{}},
        {"unknown key", decode({in(key(HostKey::OTHER))}), V{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(TerminalKeys, EveryCodePageCharacterTypesItsCode)
{
    // Typing a glyph of the code page gives its code, so what is shown can be typed back.
    for (int code = 0x80; code < 0xFF; ++code) {
        // Codes and decoder are new for each character, so the comparison proves that it gives
        // exactly one byte, with no 0 in front that would make it an extended key. No timeout
        // follows, so the code has to come at once.
        std::vector<uint8_t> codes;
        KeyDecoder decoder;
        decode_input(decoder, ch(CP437_UNICODE[size_t(code)]), codes);
        EXPECT_EQ(codes, std::vector<uint8_t>{uint8_t(code)}) << hex(unsigned(code));
    }
}
