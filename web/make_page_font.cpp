// The page's font from a console font (PSF): the 8x16 glyphs of the 256 code page 437
// characters in code order, 16 bytes each (one a dot row, most significant bit leftmost).
// usage: make_page_font FONT.psf OUT
#include "tools/velmshot_render.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_page_font FONT.psf OUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const FontResult font = parse_psf_font(bytes);
    if (!font.ok) {
        std::fprintf(stderr, "make_page_font: %s: %s\n", argv[1], font.error.c_str());
        return 1;
    }
    const ShotFont& f = font.font;
    if (f.width_dots != 8 || f.height_dots != 16) {
        std::fprintf(stderr, "make_page_font: %s: the font is %dx%d, not 8x16\n", argv[1], f.width_dots, f.height_dots);
        return 1;
    }
    std::vector<uint8_t> out;
    for (int code = 0; code < 256; ++code) {
        const int glyph = glyph_for_cp437(f, uint8_t(code));
        for (int row = 0; row < 16; ++row)
            out.push_back(glyph < 0 ? 0 : f.bitmaps[size_t(glyph) * 16 + size_t(row)]);
    }
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    file.close();
    if (!file) {
        std::fprintf(stderr, "make_page_font: %s cannot be written\n", argv[2]);
        return 1;
    }
    return 0;
}
