// Terminal front end, colours: how many the terminal has, the colour pairs, and how a BIOS
// attribute is drawn with them (or with video attributes alone).
#include "frontend/terminal_internal.h"

#include <array>
#include <cstdlib>

ColourDepth colour_depth(bool no_color, bool has_colours, int colours, int colour_pairs)
{
    if (no_color || !has_colours) return ColourDepth::NONE;
    if (colours >= 16 && colour_pairs >= 1 + 16 * 8) return ColourDepth::SIXTEEN;
    if (colours >= 8 && colour_pairs >= 8 * 8) return ColourDepth::EIGHT;
    return ColourDepth::NONE;
}

int colour_pair(int curses_foreground, int curses_background, ColourDepth depth)
{
    switch (depth) {
    case ColourDepth::SIXTEEN: return 1 + (curses_background & 7) * 16 + (curses_foreground & 15);
    case ColourDepth::EIGHT: return (curses_background & 7) * 8 + (7 - (curses_foreground & 7));
    case ColourDepth::NONE: break;
    }
    return 0;
}

PairColours pair_colours(int pair, ColourDepth depth)
{
    switch (depth) {
    case ColourDepth::SIXTEEN: return {(pair - 1) % 16, (pair - 1) / 16};
    case ColourDepth::EIGHT: return {7 - pair % 8, pair / 8};
    case ColourDepth::NONE: break;
    }
    return {};
}

int colour_pair_count(ColourDepth depth)
{
    switch (depth) {
    case ColourDepth::SIXTEEN: return 16 * 8;
    case ColourDepth::EIGHT: return 8 * 8;
    case ColourDepth::NONE: break;
    }
    return 0;
}

int first_colour_pair(ColourDepth depth) { return depth == ColourDepth::SIXTEEN ? 1 : 0; }

namespace {

// Brightness of a BIOS colour (the standard RGBI palette, dark yellow as brown), weighted
// as the eye sees it: decides which of two colours is the lighter when there is no colour.
int colour_luma(int bios_colour)
{
    static constexpr std::array<uint8_t, 16 * 3> RGB = {
        0x00, 0x00, 0x00,  0x00, 0x00, 0xAA,  0x00, 0xAA, 0x00,  0x00, 0xAA, 0xAA,
        0xAA, 0x00, 0x00,  0xAA, 0x00, 0xAA,  0xAA, 0x55, 0x00,  0xAA, 0xAA, 0xAA,
        0x55, 0x55, 0x55,  0x55, 0x55, 0xFF,  0x55, 0xFF, 0x55,  0x55, 0xFF, 0xFF,
        0xFF, 0x55, 0x55,  0xFF, 0x55, 0xFF,  0xFF, 0xFF, 0x55,  0xFF, 0xFF, 0xFF,
    };
    const size_t i = size_t(bios_colour & 15) * 3;
    return 299 * RGB[i] + 587 * RGB[i + 1] + 114 * RGB[i + 2];
}

CellStyle mono_style(uint8_t attribute)
{
    CellStyle style;
    if ((attribute & 0x77) == 0x00) {
        style.flags = STYLE_INVISIBLE;
        return style;
    }
    if (attribute & 0x80) style.flags |= STYLE_BLINK;
    if ((attribute & 0x77) == 0x70) {
        style.flags |= STYLE_REVERSE;
        return style;
    }
    if (attribute & 0x08) style.flags |= STYLE_BOLD;
    if ((attribute & 0x07) == 0x01) style.flags |= STYLE_UNDERLINE;
    return style;
}

}  // namespace

CellStyle cell_style(uint8_t attribute, bool mono, ColourDepth depth)
{
    if (mono) return mono_style(attribute);
    const int foreground = attribute & 0x0F;
    const int background = (attribute >> 4) & 0x07;
    CellStyle style;
    if (attribute & 0x80) style.flags |= STYLE_BLINK;
    switch (depth) {
    case ColourDepth::SIXTEEN:
        style.pair = colour_pair(curses_colour(foreground), curses_colour(background), depth);
        break;
    case ColourDepth::EIGHT:
        style.pair = colour_pair(curses_colour(foreground & 7), curses_colour(background), depth);
        if (foreground & 8) style.flags |= STYLE_BOLD;
        break;
    case ColourDepth::NONE:
        if (foreground == background) return CellStyle{0, STYLE_INVISIBLE};
        if (foreground & 8) style.flags |= STYLE_BOLD;
        if (colour_luma(background) > colour_luma(foreground)) style.flags |= STYLE_REVERSE;
        break;
    }
    return style;
}

void init_colours(TerminalState& t)
{
    const char* no_color = std::getenv("NO_COLOR");
    const bool without_colour = no_color != nullptr && no_color[0] != '\0';
    if (!without_colour && has_colors()) start_color();
    t.depth = colour_depth(without_colour, has_colors(), COLORS, COLOR_PAIRS);
    // Pair 0 is what curses clears with: the terminal's own colours, except with eight
    // colours, where every one of the 64 pairs is needed and pair 0 is white on black.
    if (t.depth == ColourDepth::EIGHT)
        assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    else if (t.depth == ColourDepth::SIXTEEN)
        use_default_colors();
    const int first = first_colour_pair(t.depth);
    for (int pair = first; pair < first + colour_pair_count(t.depth); ++pair) {
        if (pair == 0) continue;   // pair 0 is set by assume_default_colors
        const PairColours c = pair_colours(pair, t.depth);
        init_pair(short(pair), short(c.foreground), short(c.background));
    }
}
