// Test streams for the packed format, and deterministic data sets.
#include "support/lzw_codes.h"

#include <algorithm>

#include <array>
#include <cstring>

// Packs codes from the lowest bit up. The nth code since a clear is as wide as 256 + n needs,
// within 9 to 12 bits: the 255th gives 511 and takes 9 bits, the 256th gives 512 and takes 10.
// Codes are not masked, so each must fit its width.
std::vector<uint8_t> code_stream(std::span<const int> codes)
{
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    int bits = 0;
    int since_clear = 0;
    for (int code : codes) {
        int width = 9;
        if (code != 256) {
            ++since_clear;
            width = since_clear <= 255 ? 9 : since_clear <= 767 ? 10 : since_clear <= 1791 ? 11 : 12;
        } else if (since_clear > 0) {
            // The clear code itself is read at the width the codes before it had reached.
            const int next = since_clear + 1;
            // A clear after 255 codes is counted as the 256th and takes 10 bits; one with no codes
            // before it keeps 9. The count returns to 0 only after the clear is written.
            width = next <= 255 ? 9 : next <= 767 ? 10 : next <= 1791 ? 11 : 12;
        }
        acc |= uint64_t(code) << bits;
        bits += width;
        while (bits >= 8) {
            out.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
        if (code == 256) since_clear = 0;
    }
    // The last bits go out in a byte filled up with zeros: five 9-bit codes are 45 bits and give 6
    // bytes.
    if (bits > 0) out.push_back(uint8_t(acc));
    return out;
}

// Writes `size` as given, low byte first, without comparing it with the stream, so a test can
// state a size that does not match.
std::vector<uint8_t> with_header(uint32_t size, std::span<const uint8_t> stream)
{
    std::vector<uint8_t> out(4 + stream.size());
    for (int i = 0; i < 4; ++i) out[size_t(i)] = uint8_t(size >> (8 * i));
    std::copy(stream.begin(), stream.end(), out.begin() + 4);
    return out;
}

std::vector<uint8_t> packed_file(uint32_t size, std::span<const int> codes)
{
    return with_header(size, code_stream(codes));
}

std::vector<uint8_t> packed_file(uint32_t size, std::initializer_list<int> codes)
{
    return packed_file(size, std::span<const int>(codes.begin(), codes.size()));
}

namespace {
// A 64-bit xorshift generator, so a seed gives the same data on every host. A state of 0 would
// stay 0; the callers XOR a 32-bit seed into a constant with bits set in its upper half, which
// rules that out.
struct Rng {
    uint64_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 16);
    }
};
}  // namespace

std::vector<uint8_t> text_like_bytes(size_t n, uint32_t seed)
{
    static const char* const WORDS[] = {
        "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with",
        "be", "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which",
        "but", "have", "an", "had", "they", "you", "were", "their", "one", "all", "we",
        "marsh", "install", "directory", "sound", "card", "save", "game", "files", "copy",
        "player", "level", "monster", "treasure", "door", "north", "south", "castle"};
    constexpr size_t WORD_COUNT = sizeof WORDS / sizeof WORDS[0];
    Rng rng{0x9E3779B97F4A7C15ull ^ seed};
    std::vector<uint8_t> out;
    out.reserve(n + 16);
    size_t line = 0;
    while (out.size() < n) {
        // Zipf-like choice: low indices are much more frequent.
        const uint32_t r = rng.next();
        // Two draws from one number are multiplied and scaled back: 10 and 20 give 200 / 53 = 3,
        // "to". The highest result is 52 * 52 / 53 = 51, inside the table.
        const size_t w = (size_t(r % WORD_COUNT) * size_t((r >> 8) % WORD_COUNT)) / WORD_COUNT;
        const char* word = WORDS[w];
        out.insert(out.end(), word, word + std::strlen(word));
        line += std::strlen(word) + 1;
        if (line > 70) {
            out.push_back('.');
            out.push_back('\n');
            line = 0;
        } else {
            out.push_back(' ');
        }
    }
    // The loop can run past `n` by part of a word and its separator; the cut makes the length
    // exact.
    out.resize(n);
    return out;
}

std::vector<uint8_t> structured_bytes(size_t n, uint32_t seed)
{
    // Records of a binary file: little-endian counters, small flags, zero padding, a name.
    Rng rng{0xD1B54A32D192ED03ull ^ seed};
    std::vector<uint8_t> out;
    out.reserve(n + 64);
    uint32_t id = 0;
    while (out.size() < n) {
        std::array<uint8_t, 32> rec{};
        // Successive records differ by 37 give or take the noise of 0 to 15. The four draws per
        // record happen in a fixed order, and changing it changes the data of every seed.
        const uint32_t v = id * 37 + (rng.next() & 0xF);
        std::memcpy(rec.data(), &id, 4);
        std::memcpy(rec.data() + 4, &v, 4);
        rec[8] = uint8_t(rng.next() & 3);
        rec[9] = uint8_t(id & 0x7);
        const uint16_t hp = uint16_t(100 + (rng.next() % 50));
        std::memcpy(rec.data() + 10, &hp, 2);
        const char* names[] = {"GOBLIN", "KNIGHT", "WIZARD", "SLIME"};
        const char* name = names[rng.next() % 4];
        std::memcpy(rec.data() + 16, name, std::strlen(name));
        out.insert(out.end(), rec.begin(), rec.end());
        ++id;
    }
    out.resize(n);
    return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    Rng rng{0xA0761D6478BD642Full ^ seed};
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = uint8_t(rng.next());
    return out;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Pairs of plain text and its packed file, worked out by hand from the format's rules. "abc" is
// the codes 256, 97, 98, 99, 257, and "aaaa" is 256, 97, 258, 97, 257, where 258 stands for "aa"
// and is used while it is still being defined. The empty text has the single code 257.
const std::vector<ExampleFile>& example_files()
{
    static const std::vector<ExampleFile> files = {
        {"", {0x00, 0x00, 0x00, 0x00, 0x01, 0x01}},
        {"abc", {0x03, 0x00, 0x00, 0x00, 0x00, 0xC3, 0x88, 0x19, 0x13, 0x10}},
        {"aaaa", {0x04, 0x00, 0x00, 0x00, 0x00, 0xC3, 0x08, 0x0C, 0x13, 0x10}},
    };
    return files;
}
