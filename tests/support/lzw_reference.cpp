/*
 * Decodes an LZW stream bit by bit into a byte vector and stops with a status at the first fault,
 * keeping what was decoded so far. Each code after the first one following a clear outputs a
 * string and makes one entry: the previous string plus the new string's first byte. The reader
 * shares `width` with the loop that makes entries, so a width change takes effect from the very
 * next code.
 */
#include "support/lzw_reference.h"

#include <array>

ReferenceUnpack reference_unpack(std::span<const uint8_t> packed)
{
    ReferenceUnpack r;
    if (packed.size() < 4) {
        r.status = LzwStatus::TRUNCATED;
        return r;
    }
    const uint64_t size = uint64_t(packed[0]) | uint64_t(packed[1]) << 8 | uint64_t(packed[2]) << 16 |
                          uint64_t(packed[3]) << 24;
    const std::span<const uint8_t> stream = packed.subspan(4);
    const uint64_t total_bits = uint64_t(stream.size()) * 8;
    uint64_t bit = 0;
    unsigned width = 9;
    // Gives the next code, or -1 when the stream ends first.
    auto next = [&]() -> int {
        if (bit + width > total_bits) return -1;
        int code = 0;
        for (unsigned i = 0; i < width; ++i, ++bit)
            code |= int(stream[size_t(bit / 8)] >> (bit % 8) & 1) << i;
        return code;
    };
    std::array<uint16_t, 4096> prefix{};
    std::array<uint8_t, 4096> suffix{};
    std::vector<uint8_t> stack;
    auto fail = [&](LzwStatus s) {
        r.status = s;
        return r;
    };

    int code = next();
    if (code < 0) return fail(LzwStatus::TRUNCATED);
    // An end code straight away is the empty file, so `fail` can return OK here too.
    if (code == 257) return fail(size == 0 ? LzwStatus::OK : LzwStatus::LENGTH_MISMATCH);
    if (code != 256) return fail(LzwStatus::CORRUPT);
    int next_code = 258;
    int old = -1;
    uint8_t first = 0;
    for (;;) {
        code = next();
        if (code < 0) return fail(LzwStatus::TRUNCATED);
        if (code == 257) break;
        if (code == 256) {
            width = 9;
            next_code = 258;
            old = -1;
            continue;
        }
        if (old < 0) {
            // The code after a clear: a literal, no entry.
            if (code > 257) return fail(LzwStatus::CORRUPT);
            first = uint8_t(code);
            r.bytes.push_back(first);
            old = code;
        } else {
            if (code > next_code || (code == next_code && next_code == 4096))
                return fail(LzwStatus::CORRUPT);
            stack.clear();
            int c = code;
            // The code names the entry about to be made, which is the previous string plus its own
            // first byte. After 256, 97 the code 258 gives "aa".
            if (code == next_code) {
                stack.push_back(first);
                c = old;
            }
            // The walk ends because an entry's prefix is a smaller code than the entry. It meets
            // the last byte first, hence the reversed insert.
            while (c > 255) {
                stack.push_back(suffix[size_t(c)]);
                c = prefix[size_t(c)];
            }
            stack.push_back(uint8_t(c));
            first = uint8_t(c);
            r.bytes.insert(r.bytes.end(), stack.rbegin(), stack.rend());
            if (next_code < 4096) {
                prefix[size_t(next_code)] = uint16_t(old);
                suffix[size_t(next_code)] = first;
                ++next_code;
                // Making entry 511 brings next_code to 512, so the next code is read with 10 bits;
                // 12 is the limit.
                if (next_code == (1 << width) && width < 12) ++width;
            }
            old = code;
        }
        if (r.bytes.size() > size) return fail(LzwStatus::LENGTH_MISMATCH);
    }
    if (r.bytes.size() != size) return fail(LzwStatus::LENGTH_MISMATCH);
    return r;
}
