// velmshot: PNG pictures of chosen snapshots of a headless velminst transcript (cells form),
// drawn with a console font's code page 437 glyphs in the text-mode colours.
#include "tools/velmshot_render.h"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef VELM_VERSION
// Stands in when the build does not define VELM_VERSION; --version prints it.
#define VELM_VERSION "0"
#endif

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr const char* DEFAULT_FONT = "/usr/share/consolefonts/default8x16.psf.gz";
// The limit counts bytes after decompression, so a small gzip file cannot grow into an unbounded
// buffer.
constexpr size_t FONT_MAX_BYTES = size_t(8) << 20;

// One SNAPSHOT=FILE argument. Once parse_choice has accepted it, either `last` is set and `number`
// stays 0, or `number` is at least 1.
struct Choice {
    bool last = false;
    unsigned number = 0;
    std::string path;
};

void print_usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: velmshot [--font FILE] [--no-cursor] SNAPSHOT=FILE.png... < TRANSCRIPT\n"
                 "  Reads a velminst transcript made with VELM_TRANSCRIPT=cells and writes the\n"
                 "  chosen snapshots as PNG pictures. SNAPSHOT is a snapshot number (from 1) or\n"
                 "  'last'.\n"
                 "  --font FILE   PSF console font with a Unicode table (default %s)\n"
                 "  --no-cursor   do not draw the hardware cursor\n"
                 "Exit status: 0 success, 1 bad input or a file that failed, 2 wrong usage.\n",
                 DEFAULT_FONT);
}

// Hands back the exit status so that main can report and return in one statement.
int usage_error(const std::string& what)
{
    std::fprintf(stderr, "velmshot: %s (see velmshot --help)\n", what.c_str());
    return EXIT_USAGE;
}

// Splits at the first '=', so the path may hold more of them: "3=a=b.png" gives number 3 and path
// "a=b.png". The path's ending is not checked. On false, `c` may be partly filled.
bool parse_choice(const std::string& arg, Choice& c)
{
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) return false;
    const std::string which = arg.substr(0, eq);
    c.path = arg.substr(eq + 1);
    if (which == "last") {
        c.last = true;
        return true;
    }
    // Nine digits stay below 1000000000, which fits a 32-bit unsigned, and with the digits-only
    // test this leaves std::stoul nothing to throw on.
    if (which.size() > 9 || which.find_first_not_of("0123456789") != std::string::npos) return false;
    c.number = unsigned(std::stoul(which));
    return c.number > 0;
}

// Why reading `f` failed, without the file name that zlib puts in front.
std::string gz_reason(gzFile f)
{
    // Must run while `f` is still open: gzerror needs the handle, and a later gzclose could change
    // the errno that the Z_ERRNO case reads.
    int err = Z_OK;
    (void)gzerror(f, &err);
    if (err == Z_ERRNO) return std::strerror(errno);
    if (err == Z_BUF_ERROR) return "gzip data cut short";
    if (err == Z_DATA_ERROR) return "damaged gzip data";
    return "cannot be read";
}

// Reads a font file, compressed with gzip or not.
bool read_font_file(const std::string& path, std::vector<uint8_t>& out, std::string& reason)
{
    // gzread passes a file without a gzip header through unchanged, so plain .psf files need no
    // path of their own.
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) {
        reason = std::strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    for (;;) {
        const int n = gzread(f, chunk, sizeof chunk);
        if (n < 0) {
            reason = gz_reason(f);
            gzclose(f);
            return false;
        }
        if (n == 0) {
            // The end of the data: a gzip stream cut short says so here.
            int err = Z_OK;
            (void)gzerror(f, &err);
            if (err != Z_OK) {
                reason = gz_reason(f);
                gzclose(f);
                return false;
            }
            break;
        }
        out.insert(out.end(), chunk, chunk + n);
        // Checked after each append, so `out` passes the limit by at most one chunk before reading
        // stops. On failure `out` keeps what was read so far.
        if (out.size() > FONT_MAX_BYTES) {
            reason = "too large for a console font";
            gzclose(f);
            return false;
        }
    }
    gzclose(f);
    return true;
}

bool read_all(std::FILE* in, std::string& out)
{
    char chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) out.append(chunk, n);
    // fread gives 0 both at the end of input and on an error; ferror tells the two apart.
    return !std::ferror(in);
}

bool write_png(const std::string& path, const Picture& p, std::string& reason)
{
    png_image image;
    // libpng's simplified API wants the struct zeroed, with its opaque pointer null, before the
    // version and the picture's size are filled in.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(p.width);
    image.height = png_uint_32(p.height);
    image.format = PNG_FORMAT_RGB;
    // The row stride is width * 3 components, matching the unpadded rows that put_dot fills. The 0
    // asks for no conversion to 8 bits, and RGB needs no colour map.
    if (!png_image_write_to_file(&image, path.c_str(), 0, p.rgb.data(), png_int_32(p.width * 3), nullptr)) {
        reason = image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace

// Works in a fixed order: arguments, font, transcript, pictures. Wrong usage or a bad font ends
// the run before standard input is read, and no picture is written until the whole transcript has
// parsed.
int main(int argc, char** argv)
{
    std::string font_path = DEFAULT_FONT;
    ShotOptions options;
    std::vector<Choice> choices;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--") {
            // From here on, arguments that begin with '-' are taken as choices too.
            options_done = true;
        } else if (!options_done && arg == "--help") {
            print_usage(stdout);
            return EXIT_OK;
        } else if (!options_done && arg == "--version") {
            std::printf("velmshot %s\n", VELM_VERSION);
            return EXIT_OK;
        } else if (!options_done && arg == "--no-cursor") {
            options.draw_cursor = false;
        } else if (!options_done && arg == "--font") {
            if (i + 1 >= argc) return usage_error("--font needs a file");
            // Steps over the value so that the loop does not take it for a choice. When --font is
            // repeated, the last one counts.
            font_path = argv[++i];
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not come here; it goes on to parse_choice, which refuses it for want
            // of a '='.
            return usage_error("unknown option '" + arg + "'");
        } else {
            Choice c;
            if (!parse_choice(arg, c)) return usage_error("'" + arg + "' is not SNAPSHOT=FILE.png");
            choices.push_back(c);
        }
    }
    if (choices.empty()) return usage_error("no snapshot chosen");

    std::vector<uint8_t> font_bytes;
    std::string reason;
    if (!read_font_file(font_path, font_bytes, reason)) {
        const bool default_font = font_path == DEFAULT_FONT;
        std::fprintf(stderr, "velmshot: %s: %s%s\n", font_path.c_str(), reason.c_str(),
                     default_font ? " (it comes with Debian's console-data; or give --font)" : "");
        return EXIT_FAILED;
    }
    const FontResult font = parse_psf_font(font_bytes);
    if (!font.ok) {
        std::fprintf(stderr, "velmshot: %s: %s\n", font_path.c_str(), font.error.c_str());
        return EXIT_FAILED;
    }
    // Codes 0 and 0xFF are left out of the count because they show as blanks anyway. Missing
    // glyphs bring a warning, not a failure, since glyph_dot draws a negative glyph as unlit dots.
    int missing = 0;
    for (int code = 1; code < 0xFF; ++code)
        if (glyph_for_cp437(font.font, uint8_t(code)) < 0) ++missing;
    if (missing > 0)
        std::fprintf(stderr, "velmshot: %s: warning: no glyph for %d code page 437 characters; they are drawn blank\n",
                     font_path.c_str(), missing);

    std::string text;
    if (!read_all(stdin, text)) {
        std::fprintf(stderr, "velmshot: standard input: %s\n", std::strerror(errno));
        return EXIT_FAILED;
    }
    const TranscriptResult transcript = parse_cells_transcript(text);
    if (!transcript.ok) {
        std::fprintf(stderr, "velmshot: standard input: %s\n", transcript.error.c_str());
        return EXIT_FAILED;
    }

    // A choice that fails sets the status but does not stop the loop, so the other pictures are
    // still written.
    int status = EXIT_OK;
    for (const Choice& c : choices) {
        const ShotSnapshot* found = nullptr;
        if (c.last) {
            // A transcript that parsed ok holds at least one snapshot, so back() has an element to
            // give.
            found = &transcript.snapshots.back();
        } else {
            // There is no early exit: if a number occurs twice in the transcript, the later
            // snapshot is drawn.
            for (const ShotSnapshot& s : transcript.snapshots)
                if (s.number == c.number) found = &s;
        }
        if (!found) {
            std::fprintf(stderr, "velmshot: %s: no snapshot %u in the transcript (it has %zu)\n", c.path.c_str(),
                         c.number, transcript.snapshots.size());
            status = EXIT_FAILED;
            continue;
        }
        if (!write_png(c.path, render_snapshot(*found, font.font, options), reason)) {
            std::fprintf(stderr, "velmshot: %s: %s\n", c.path.c_str(), reason.c_str());
            status = EXIT_FAILED;
        }
    }
    return status;
}
