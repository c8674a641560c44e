// The one LZW decoding core, shared by the installer (work area and output in the virtual
// PC's memory, DOS reads) and the host tools (host memory, host reads, streamed output).
//
// The I/O policy `Io` provides:
//   int32_t read(uint32_t window_offset, uint32_t count);
//       reads up to `count` bytes of the stream into the window at `window_offset`;
//       returns the count read (fewer only at the end of the data), or -1 on an error.
//   LzwRoom make_room(uint8_t* pos);
//       asked when the output would pass `end`: may hand the bytes before `pos` on and move
//       the last ones to the front of its buffer (by `shift` bytes), giving a new `end`.
//
// The dictionary is the work area's 4,096 three-byte entries (prefix, suffix), made and
// zeroed as the format says. Besides it the core keeps, per entry, the string's length and
// where that string last stood in the output, so a code's string is copied in one move; the
// prefix chain is walked only where that copy is no longer in the output buffer.
#pragma once

#include "transfer/lzw.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct LzwRoom {
    bool ok = false;                         // room was made
    LzwStatus error = LzwStatus::TOO_LARGE;  // why not, when !ok
    size_t shift = 0;                        // the buffer's contents moved down by this much
    uint8_t* end = nullptr;                  // new end of the writable output
};

// Where the decode stopped: status, and the output position reached.
struct LzwCoreResult {
    LzwStatus status = LzwStatus::OK;
    uint8_t* pos = nullptr;
};

namespace lzw_detail {

// Codes are taken from the window by one little-endian 4-byte load.
static_assert(std::endian::native == std::endian::little);

// Literal strings: the byte c at index c, padded so a 16-byte load from any of them stays inside.
struct LiteralTable {
    std::array<uint8_t, 256 + 16> bytes{};
    constexpr LiteralTable()
    {
        for (int i = 0; i < 256; ++i) bytes[size_t(i)] = uint8_t(i);
    }
};
inline constexpr LiteralTable LITERALS{};

// Copies an L-byte string that lies wholly before `dst` (or in another array) to `dst`, in
// 16-byte moves. Up to 15 bytes behind dst + L are overwritten with junk: the caller keeps
// them inside the output buffer, where later output replaces them.
inline void copy_string(uint8_t* dst, const uint8_t* src, uint32_t len)
{
    uint8_t tmp[16];
    std::memcpy(tmp, src, 16);
    std::memcpy(dst, tmp, 16);
    for (uint32_t i = 16; i < len; i += 16) {
        std::memcpy(tmp, src + i, 16);
        std::memcpy(dst + i, tmp, 16);
    }
}

constexpr uint32_t FAST_SLACK = 16;
constexpr uint32_t WINDOW_REFILL_BITS = LZW_REFILL_INDEX * 8;  // 8,168

}  // namespace lzw_detail

// Decodes one code stream. `dict` is the work area's dictionary (12,288 bytes), `window` its
// 1,024-byte input window; output goes to [out, end). Reads the stream from the current
// position of the Io's source; fills st's fields as the decoder leaves them.
template <class Io>
LzwCoreResult lzw_decode_core(LzwState& st, uint8_t* dict, uint8_t* window, Io& io, uint8_t* out,
                              uint8_t* end)
{
    using namespace lzw_detail;

    // Per entry: where its string last stood (a literal's in LITERALS) and its length;
    // length 0 marks the clear and end codes, entries not made since the last clear, and
    // entries whose copy has left the output buffer.
    std::array<const uint8_t*, LZW_DICTIONARY_ENTRIES> string_at;
    std::array<uint16_t, LZW_DICTIONARY_ENTRIES> string_len;
    for (int c = 0; c < 256; ++c) {
        string_at[size_t(c)] = &LITERALS.bytes[size_t(c)];
        string_len[size_t(c)] = 1;
    }
    std::fill(string_len.begin() + 256, string_len.end(), uint16_t(0));
    std::array<uint8_t, LZW_DICTIONARY_ENTRIES> stack;  // the string stack of the slow path

    uint32_t width = LZW_MIN_WIDTH;
    uint32_t mask = LZW_MASKS[0];
    uint32_t bit_position = 0;
    uint32_t next_code = LZW_FIRST_FREE_CODE;
    uint32_t max_code = 512;
    uint32_t old_code = uint32_t(uint16_t(st.old_code));
    uint32_t in_code = uint32_t(uint16_t(st.in_code));
    uint32_t code = uint32_t(uint16_t(st.code));
    uint8_t first_char = st.first_char;
    const uint8_t* old_at = nullptr;   // where old_code's string was written
    uint32_t old_len = 0;

    uint8_t* pos = out;
    uint8_t* fast_end = end - std::min<ptrdiff_t>(end - out, FAST_SLACK);

    // Window bookkeeping: bytes [0, valid) of the window hold stream data; `ended` once a
    // read came back short or failed. Codes starting below bit_limit need no test at all.
    uint32_t valid = 0;
    bool ended = false;
    uint32_t bit_limit = 0;
    auto set_bit_limit = [&] {
        if (!ended) {
            bit_limit = WINDOW_REFILL_BITS;
        } else {
            const uint32_t bits = valid * 8;
            bit_limit = bits >= 12 ? std::min(WINDOW_REFILL_BITS, bits - 12) : 0;
        }
    };

    {
        const int32_t got = io.read(0, LZW_WINDOW_BYTES);
        valid = got > 0 ? uint32_t(got) : 0;
        ended = valid < LZW_WINDOW_BYTES;
        set_bit_limit();
    }

    // Refills the window when the next code starts at byte 1,021 or later, then checks that
    // the code lies wholly in stream data. False: the data ended first.
    auto refill = [&]() -> bool {
        const uint32_t index = bit_position >> 3;
        if (index >= LZW_REFILL_INDEX) {
            const uint32_t tail = LZW_WINDOW_BYTES - index;  // 3 or 2 bytes
            std::memmove(window, window + index, tail);
            const uint32_t tail_valid = valid > index ? valid - index : 0;
            const bool contiguous = !ended && tail_valid == tail;
            const int32_t got = io.read(tail, index);
            const uint32_t count = got > 0 ? uint32_t(got) : 0;
            if (got < int32_t(index)) ended = true;
            // Bytes read after the data has once ended do not continue it.
            valid = contiguous ? tail + count : tail_valid;
            bit_position &= 7;
        }
        set_bit_limit();
        return bit_position + width <= valid * 8;
    };

    auto read_code = [&]() -> int32_t {
        if (bit_position >= bit_limit) [[unlikely]] {
            if (!refill()) return -1;
        }
        uint32_t bits;
        std::memcpy(&bits, window + (bit_position >> 3), 4);
        const uint32_t c = (bits >> (bit_position & 7)) & mask;
        bit_position += width;
        return int32_t(c);
    };

    // Makes room for n more output bytes. OK, or why there is none.
    auto reserve = [&](uint32_t n) -> LzwStatus {
        if (end - pos >= ptrdiff_t(n)) return LzwStatus::OK;
        const LzwRoom room = io.make_room(pos);
        if (!room.ok) return room.error;
        const uint8_t* keep_from = out + room.shift;
        for (uint32_t e = LZW_FIRST_FREE_CODE; e < next_code; ++e) {
            if (string_len[e] == 0) continue;
            if (string_at[e] < keep_from) string_len[e] = 0;
            else string_at[e] -= room.shift;
        }
        assert(old_at == nullptr || old_at >= keep_from);
        if (old_at) old_at -= room.shift;
        pos -= room.shift;
        end = room.end;
        fast_end = end - std::min<ptrdiff_t>(end - out, FAST_SLACK);
        return end - pos >= ptrdiff_t(n) ? LzwStatus::OK : LzwStatus::TOO_LARGE;
    };

    // Writes the string of `c` onto the stack back to front, from the dictionary. Returns its
    // length, or 0 when the chain does not end in a literal.
    auto expand = [&](uint32_t c, uint32_t len) -> uint32_t {
        if (len == 0 || len > stack.size()) return 0;
        for (uint32_t i = len - 1; i > 0; --i) {
            if (c < LZW_FIRST_FREE_CODE) return 0;
            const uint8_t* e = dict + 3 * c;
            stack[i] = e[2];
            c = uint32_t(e[0]) | uint32_t(e[1]) << 8;
        }
        if (c > 255) return 0;
        stack[0] = uint8_t(c);
        return len;
    };
    // Length of an entry's string by its prefix chain (for entries whose copy has gone).
    auto chain_length = [&](uint32_t c) -> uint32_t {
        uint32_t len = 1;
        while (c >= LZW_FIRST_FREE_CODE && len <= LZW_MAX_STRING) {
            const uint8_t* e = dict + 3 * c;
            c = uint32_t(e[0]) | uint32_t(e[1]) << 8;
            ++len;
        }
        return c <= 255 ? len : 0;
    };

    LzwStatus status = LzwStatus::OK;
    auto finish = [&](LzwStatus s) -> LzwCoreResult {
        std::memset(dict, 0, LZW_DICTIONARY_BYTES);
        st.bit_position = uint16_t(bit_position);
        st.width = uint16_t(width);
        st.max_code = int16_t(max_code);
        st.next_code = int16_t(next_code);
        st.old_code = int16_t(old_code);
        st.in_code = int16_t(in_code);
        st.code = int16_t(code);
        st.first_char = first_char;
        st.k_char = first_char;
        st.stack_count = 0;
        return {s, pos};
    };

    // A stream opens with the clear code; the end code alone is an empty stream.
    int32_t c = read_code();
    if (c < 0) return finish(LzwStatus::TRUNCATED);
    if (c == LZW_END_CODE) return finish(LzwStatus::OK);
    if (c != LZW_CLEAR_CODE) return finish(LzwStatus::CORRUPT);

    for (;;) {
        // At a clear code: back to 9 bits and entry 258; the code after it is a literal
        // (a second clear is the same clear; the end code ends the stream).
        for (uint32_t e = LZW_FIRST_FREE_CODE; e < next_code; ++e) string_len[e] = 0;
        width = LZW_MIN_WIDTH;
        mask = LZW_MASKS[0];
        max_code = 512;
        next_code = LZW_FIRST_FREE_CODE;
        do {
            c = read_code();
        } while (c == LZW_CLEAR_CODE);
        if (c < 0) return finish(LzwStatus::TRUNCATED);
        if (c == LZW_END_CODE) return finish(LzwStatus::OK);
        if (c >= LZW_FIRST_FREE_CODE) return finish(LzwStatus::CORRUPT);
        if ((status = reserve(1)) != LzwStatus::OK) return finish(status);
        in_code = code = old_code = uint32_t(c);
        first_char = uint8_t(c);
        *pos = first_char;
        old_at = pos;
        old_len = 1;
        ++pos;

        for (;;) {
            c = read_code();
            if (c < 0) return finish(LzwStatus::TRUNCATED);
            in_code = uint32_t(c);
            uint32_t len = string_len[in_code];
            uint8_t fc;
            if (len != 0 && fast_end - pos >= ptrdiff_t(len)) [[likely]] {
                const uint8_t* src = string_at[in_code];
                fc = *src;
                copy_string(pos, src, len);
            } else if (in_code == uint32_t(LZW_END_CODE)) {
                return finish(LzwStatus::OK);
            } else if (in_code == uint32_t(LZW_CLEAR_CODE)) {
                break;
            } else if (in_code > next_code || (in_code == next_code && next_code >= 4096)) {
                return finish(LzwStatus::CORRUPT);
            } else if (in_code == next_code && fast_end - pos > ptrdiff_t(old_len)) {
                // The entry about to be made: the old string, which ends right here, and its
                // first character once more.
                fc = *old_at;
                copy_string(pos, old_at, old_len);
                pos[old_len] = fc;
                len = old_len + 1;
            } else {
                // Slow path: near the end of the output, an entry whose copy has left the
                // buffer, or the code of the entry about to be made (old string + its first
                // character). The string comes from the dictionary by way of the stack.
                if (in_code == next_code) {
                    len = expand(old_code, old_len);
                    if (len == 0) return finish(LzwStatus::CORRUPT);
                    stack[len] = stack[0];
                    ++len;
                } else {
                    if (len == 0) len = chain_length(in_code);
                    if (expand(in_code, len) == 0) return finish(LzwStatus::CORRUPT);
                }
                status = reserve(len);
                if (status == LzwStatus::TOO_LARGE) {
                    // Stop at the end of the output region: what fits is written.
                    const uint32_t room = uint32_t(end - pos);
                    std::memcpy(pos, stack.data(), std::min(room, len));
                    pos += std::min(room, len);
                    return finish(status);
                }
                if (status != LzwStatus::OK) return finish(status);
                std::memcpy(pos, stack.data(), len);
                fc = stack[0];
                if (in_code < next_code && in_code >= uint32_t(LZW_FIRST_FREE_CODE)) {
                    string_at[in_code] = pos;
                    string_len[in_code] = uint16_t(len);
                }
            }
            code = fc;
            // The new entry: old string followed by this string's first character, which
            // stands in the output right where the old string was written.
            if (next_code < LZW_DICTIONARY_ENTRIES) {
                uint8_t* e = dict + 3 * next_code;
                e[0] = uint8_t(old_code);
                e[1] = uint8_t(old_code >> 8);
                e[2] = fc;
                string_at[next_code] = old_at;
                string_len[next_code] = uint16_t(old_len + 1);
                ++next_code;
                if (next_code >= max_code && width < LZW_MAX_WIDTH) {
                    ++width;
                    mask = LZW_MASKS[width - LZW_MIN_WIDTH];
                    max_code <<= 1;
                }
            }
            first_char = fc;
            old_code = in_code;
            old_at = pos;
            old_len = len;
            pos += len;
        }
    }
}
