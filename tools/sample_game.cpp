// The sample game: files of the sizes and kinds a real installation holds (pictures,
// drivers, music, data tables, save files, the executable), made from a fixed seed so that
// every build makes the same bytes.
#include "sample_game.h"

#include <cerrno>
#include <cstdio>

namespace {

// Small deterministic generator (xorshift), so the files do not depend on the library.
struct Random {
    uint64_t state;
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return uint32_t(state >> 11);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

// A picture: a short header, then rows of runs and patterns.
std::vector<uint8_t> picture(uint32_t size, uint64_t seed)
{
    Random r{seed};
    const char head[] = "FORM\0\0\0\0ILBMBMHD";
    std::vector<uint8_t> b(head, head + sizeof head - 1);
    while (b.size() < size) {
        const uint8_t colour = uint8_t(r.below(32));
        const uint32_t run = 1 + r.below(r.below(4) == 0 ? 120 : 12);
        for (uint32_t i = 0; i < run && b.size() < size; ++i) b.push_back(r.below(9) == 0 ? uint8_t(r.next()) : colour);
    }
    return b;
}

// Text-like data: words from a small vocabulary in lines.
std::vector<uint8_t> text(uint32_t size, uint64_t seed)
{
    static const char* const WORDS[] = {"Velmarsh", "Rovers", "United", "City", "Athletic", "goal", "draw",
                                        "league", "cup", "season", "keeper", "striker", "points", "1993",
                                        "home", "away", "transfer", "manager", "north", "south"};
    Random r{seed};
    std::vector<uint8_t> b;
    while (b.size() < size) {
        for (const char* w = WORDS[r.below(20)]; *w; ++w) b.push_back(uint8_t(*w));
        b.push_back(r.below(8) == 0 ? '\n' : ' ');
    }
    b.resize(size);
    return b;
}

// Binary records: fixed-layout entries with small counters and some noise.
std::vector<uint8_t> records(uint32_t size, uint64_t seed, uint32_t record_bytes)
{
    Random r{seed};
    std::vector<uint8_t> b(size);
    for (uint32_t i = 0; i < size; ++i) {
        const uint32_t field = i % record_bytes;
        b[i] = field < 4 ? uint8_t((i / record_bytes) >> (8 * field)) : field < record_bytes / 2 ? uint8_t(r.below(4)) : uint8_t(r.next());
    }
    return b;
}

// Code-like bytes: an executable header, then mixed short patterns and noise.
std::vector<uint8_t> executable(uint32_t size, uint64_t seed)
{
    Random r{seed};
    std::vector<uint8_t> b{'M', 'Z'};
    static const uint8_t OPS[][3] = {{0x8B, 0x46, 0xFE}, {0x89, 0x46, 0xFC}, {0xE8, 0x00, 0x00}, {0x50, 0x53, 0x51},
                                     {0x5D, 0xC3, 0x90}, {0xB8, 0x00, 0x4C}, {0xCD, 0x21, 0x72}};
    while (b.size() < size) {
        if (r.below(5) == 0)
            b.push_back(uint8_t(r.next()));
        else
            for (uint8_t op : OPS[r.below(7)]) b.push_back(op);
    }
    b.resize(size);
    return b;
}

}  // namespace

std::vector<SampleFile> sample_game_files()
{
    std::vector<SampleFile> f;
    f.push_back({"hiscores", text(1210, 1)});
    f.push_back({"title.lbm", picture(64000, 2)});      // exactly one transfer chunk
    f.push_back({"kelmor.lbm", picture(65536, 3)});     // exactly 64 KiB
    for (int i = 1; i <= 8; ++i) f.push_back({"picture" + std::to_string(i) + ".lbm", picture(30000 + 7919u * uint32_t(i), 10u + uint64_t(i))});
    f.push_back({"adlib.drv", executable(9345, 20)});
    f.push_back({"mt32.drv", executable(11873, 21)});
    f.push_back({"music93.alb", records(449997, 22, 18)});   // near the transfer buffer's size
    f.push_back({"music93.rld", records(128001, 23, 24)});
    f.push_back({"team.dat", text(73500, 24)});
    f.push_back({"league.dat", records(20400, 25, 34)});
    f.push_back({"foreign.dat", text(8800, 26)});
    f.push_back({"clrecs", records(3960, 30, 40)});
    f.push_back({"plhist", records(12000, 31, 60)});
    f.push_back({"mchfax", records(2048, 32, 16)});
    f.push_back({"mhstp0", records(640, 33, 32)});
    f.push_back({"mhstp1", records(640, 34, 32)});
    f.push_back({"mhstp2", records(640, 35, 32)});
    f.push_back({"mhstp3", records(640, 36, 32)});
    f.push_back({"svgame", {}});                         // an empty save file
    f.push_back({"vlexe.exe", executable(412345, 40)});  // two parts of different lengths
    return f;
}

bool write_sample_game(const std::filesystem::path& dir, std::error_code& ec)
{
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    for (const SampleFile& file : sample_game_files()) {
        std::FILE* out = std::fopen((dir / file.name).c_str(), "wb");
        if (!out) {
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
        const bool written =
            file.bytes.empty() || std::fwrite(file.bytes.data(), 1, file.bytes.size(), out) == file.bytes.size();
        if (std::fclose(out) != 0 || !written) {
            ec = std::make_error_code(std::errc::io_error);
            return false;
        }
    }
    return true;
}
