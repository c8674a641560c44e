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
    bool unopened = false;   // CORRUPT at the first code: neither a clear nor the end code
};

namespace lzw_detail {

// Codes are taken from the window by one little-endian 4-byte load.
static_assert(std::endian::native == std::endian::little);

// Copies an L-byte string that lies wholly before `dst` to `dst` in 16-byte moves, and gives
// its first byte. Up to 15 bytes behind dst + L are overwritten with junk: the caller keeps
// them inside the output buffer, where later output replaces them.
inline uint8_t copy_string(uint8_t* dst, const uint8_t* src, uint32_t len)
{
    // One 16-byte load and store for each piece: a single entry in the store buffer.
    using Chunk [[gnu::vector_size(16)]] = uint8_t;
    Chunk c;
    std::memcpy(&c, src, 16);
    std::memcpy(dst, &c, 16);
    const uint8_t first = *src;
    for (uint32_t i = 16; i < len; i += 16) {
        std::memcpy(&c, src + i, 16);
        std::memcpy(dst + i, &c, 16);
    }
    return first;
}

constexpr uint32_t FAST_SLACK = 16;
constexpr uint32_t WINDOW_REFILL_BITS = LZW_REFILL_INDEX * 8;  // 8,168

// The window's stream data: bytes [0, valid); `ended` once a read came back short or failed.
struct WindowFill {
    uint32_t valid = 0;
    bool ended = false;
};

// Codes starting below this bit need no test: all their bits are stream data and no refill
// is due.
inline uint32_t bit_limit_for(const WindowFill& fill)
{
    if (!fill.ended) return WINDOW_REFILL_BITS;
    const uint32_t bits = fill.valid * 8;
    return bits >= 12 ? std::min(WINDOW_REFILL_BITS, bits - 12) : 0;
}

struct Refill {
    bool ok;                  // false: the data ended before the code
    uint32_t bit_position;
    uint32_t bit_limit;
};

// Refills the window when the next code starts at byte 1,021 or later (its last 2 or 3
// bytes move to the front and the bytes behind them are read again), then checks that the
// code lies wholly in stream data.
template <class Io>
[[gnu::noinline]] Refill refill_window(Io& io, uint8_t* window, WindowFill& fill, uint32_t bit_position,
                                       uint32_t width)
{
    const uint32_t index = bit_position >> 3;
    if (index >= LZW_REFILL_INDEX) {
        const uint32_t tail = LZW_WINDOW_BYTES - index;
        std::memmove(window, window + index, tail);
        const uint32_t tail_valid = fill.valid > index ? fill.valid - index : 0;
        const bool contiguous = !fill.ended && tail_valid == tail;
        const int32_t got = io.read(tail, index);
        const uint32_t count = got > 0 ? uint32_t(got) : 0;
        if (got < int32_t(index)) fill.ended = true;
        // Bytes read after the data has once ended do not continue it.
        fill.valid = contiguous ? tail + count : tail_valid;
        bit_position &= 7;
    }
    return {bit_position + width <= fill.valid * 8, bit_position, bit_limit_for(fill)};
}

// Per entry: where its string last stood in the output, and its length. A literal's string
// is its byte in `literals`, so every code is copied the same way. Length 0 marks the clear
// and end codes, entries not made since the last clear, and entries whose copy has left the
// output buffer.
struct StringTables {
    std::array<const uint8_t*, LZW_DICTIONARY_ENTRIES> at;
    std::array<uint16_t, LZW_DICTIONARY_ENTRIES> len;
    std::array<uint8_t, LZW_DICTIONARY_ENTRIES> stack;   // the string stack of the slow path
    std::array<uint8_t, 256 + FAST_SLACK> literals;      // byte n at n; a 16-byte move may read on
};

// Asks the Io for room and moves the string positions along with the buffer's contents.
template <class Io>
[[gnu::noinline]] LzwRoom make_room(Io& io, StringTables& t, uint32_t next_code, const uint8_t* out,
                                    uint8_t* pos)
{
    const LzwRoom room = io.make_room(pos);
    if (!room.ok) return room;
    const uint8_t* keep_from = out + room.shift;
    for (uint32_t e = LZW_FIRST_FREE_CODE; e < next_code; ++e) {
        if (t.len[e] == 0) continue;
        if (t.at[e] < keep_from) t.len[e] = 0;
        else t.at[e] -= room.shift;
    }
    return room;
}

// Length of an entry's string by its prefix chain, or 0 when it ends in no literal.
inline uint32_t chain_length(const uint8_t* dict, uint32_t c)
{
    uint32_t len = 1;
    while (c >= uint32_t(LZW_FIRST_FREE_CODE) && len <= LZW_MAX_STRING) {
        const uint8_t* e = dict + 3 * c;
        c = uint32_t(e[0]) | uint32_t(e[1]) << 8;
        ++len;
    }
    return c <= 255 ? len : 0;
}

// Writes the len-byte string of `c` onto the stack back to front, from the dictionary.
inline bool expand_chain(const uint8_t* dict, uint8_t* stack, uint32_t c, uint32_t len)
{
    if (len == 0 || len > LZW_MAX_STRING + 1) return false;
    for (uint32_t i = len - 1; i > 0; --i) {
        if (c < uint32_t(LZW_FIRST_FREE_CODE)) return false;
        const uint8_t* e = dict + 3 * c;
        stack[i] = e[2];
        c = uint32_t(e[0]) | uint32_t(e[1]) << 8;
    }
    if (c > 255) return false;
    stack[0] = uint8_t(c);
    return true;
}

// The string of `code` on the stack, by way of the dictionary: its length, or 0 for a
// chain that ends in no literal. `code` == next_code is the old string and its first
// character once more.
[[gnu::noinline]] inline uint32_t stack_string(const uint8_t* dict, StringTables& t, uint32_t code,
                                               uint32_t next_code, uint32_t old_code, uint32_t old_len)
{
    if (code == next_code) {
        if (!expand_chain(dict, t.stack.data(), old_code, old_len)) return 0;
        t.stack[old_len] = t.stack[0];
        return old_len + 1;
    }
    uint32_t len = t.len[code];
    if (len == 0) len = chain_length(dict, code);
    return expand_chain(dict, t.stack.data(), code, len) ? len : 0;
}

inline LzwCoreResult finish(LzwState& st, uint8_t* dict, LzwStatus status, uint8_t* pos,
                            uint32_t bit_position, uint32_t width, uint32_t next_code,
                            uint32_t old_code, uint32_t in_code, uint8_t first_char)
{
    std::memset(dict, 0, LZW_DICTIONARY_BYTES);
    st.bit_position = uint16_t(bit_position);
    st.width = uint16_t(width);
    st.max_code = int16_t(1u << width);
    st.next_code = int16_t(next_code);
    st.old_code = int16_t(old_code);
    st.in_code = int16_t(in_code);
    st.code = first_char;   // the literal that ends the last prefix chain
    st.first_char = first_char;
    st.k_char = first_char;
    st.stack_count = 0;
    return {status, pos};
}

// Takes the next code from the window at the current width. False: the data ended first.
template <class Io>
[[gnu::always_inline]] inline bool read_code(Io& io, uint8_t* window, WindowFill& fill,
                                             uint32_t& bit_position, uint32_t& bit_limit,
                                             uint32_t width, uint32_t mask, uint32_t& code)
{
    if (bit_position >= bit_limit) [[unlikely]] {
        const Refill r = refill_window(io, window, fill, bit_position, width);
        if (!r.ok) return false;
        bit_position = r.bit_position;
        bit_limit = r.bit_limit;
    }
    uint32_t bits;
    std::memcpy(&bits, window + (bit_position >> 3), 4);
    code = (bits >> (bit_position & 7)) & mask;
    bit_position += width;
    return true;
}

// Makes entry `e`: the string of `old_code` (its copy `old_len` bytes at `old_at`), then
// `suffix`.
[[gnu::always_inline]] inline void make_entry(uint8_t* dict, StringTables& t, uint32_t e, uint32_t old_code,
                                              uint8_t suffix, const uint8_t* old_at, uint32_t old_len)
{
    uint8_t* d = dict + 3 * e;
    d[0] = uint8_t(old_code);
    d[1] = uint8_t(old_code >> 8);
    d[2] = suffix;
    t.at[e] = old_at;
    t.len[e] = uint16_t(old_len + 1);
}

// The decoder's state while codes take the fast path.
struct FastRun {
    uint32_t bit_position;
    uint8_t* pos;
    uint32_t next_code;
    uint32_t old_code;
    const uint8_t* old_at;
    uint32_t old_len;
    uint8_t first_char;
};

// Decodes codes of WIDTH bits for as long as each is a string whose copy stands in the output
// buffer and fits before `fast_end`, no window refill is due and the width stays: each code
// copies its string and makes one entry. Returns at the first code that needs more (not
// taken), or once next_code reaches the next width.
template <uint32_t WIDTH>
[[gnu::always_inline]] inline void fast_codes(FastRun& f, const uint8_t* window, uint32_t bit_limit,
                                              uint8_t* dict, StringTables& t, const uint8_t* fast_end)
{
    constexpr uint32_t MASK = (1u << WIDTH) - 1;
    constexpr uint32_t LIMIT = 1u << WIDTH;   // 4,096 for 12 bits: the dictionary is full
    uint32_t bit_position = f.bit_position;
    uint8_t* pos = f.pos;
    uint32_t next_code = f.next_code;
    uint32_t old_code = f.old_code;
    const uint8_t* old_at = f.old_at;
    uint32_t old_len = f.old_len;
    uint8_t first_char = f.first_char;
    // One code: its string copied, its entry made. False: it needs the general path.
    // `room_known`: the output has room for any string.
    auto take = [&](uint32_t code, bool room_known) {
        uint32_t len = t.len[code];
        if (len != 0) [[likely]] {
            if (!room_known && fast_end - pos < ptrdiff_t(len)) return false;
            first_char = copy_string(pos, t.at[code], len);
        } else {
            // The entry about to be made: the old string, which ends right here, and its
            // first character once more.
            if (code != next_code) return false;
            len = old_len + 1;
            if (!room_known && fast_end - pos < ptrdiff_t(len)) return false;
            first_char = copy_string(pos, old_at, old_len);
            pos[old_len] = first_char;
        }
        make_entry(dict, t, next_code, old_code, first_char, old_at, old_len);
        ++next_code;
        old_code = code;
        old_at = pos;
        old_len = len;
        pos += len;
        bit_position += WIDTH;
        return true;
    };
    // Two codes from one load of the window (7 + 2 x 12 bits fit in 32); the second code
    // may name the entry that the first one made. As many pairs as start before the window's
    // limit and stay below the next width, while two longest strings fit.
    constexpr ptrdiff_t PAIR_ROOM = 2 * ptrdiff_t(LZW_MAX_STRING + 1);
    const uint32_t pair_limit = bit_limit > WIDTH ? bit_limit - WIDTH : 0;
    const uint32_t by_bits = bit_position < pair_limit ? (pair_limit - bit_position + 2 * WIDTH - 1) / (2 * WIDTH) : 0;
    const uint32_t by_codes = next_code < LIMIT ? (LIMIT - next_code) / 2 : 0;
    for (uint32_t pairs = std::min(by_bits, by_codes); pairs != 0 && fast_end - pos >= PAIR_ROOM; --pairs) {
        uint32_t bits;
        std::memcpy(&bits, window + (bit_position >> 3), 4);
        bits >>= bit_position & 7;
        if (!take(bits & MASK, true) || !take((bits >> WIDTH) & MASK, true)) break;
    }
    if (next_code < LIMIT && bit_position < bit_limit) {
        uint32_t bits;
        std::memcpy(&bits, window + (bit_position >> 3), 4);
        take((bits >> (bit_position & 7)) & MASK, false);
    }
    f = {bit_position, pos, next_code, old_code, old_at, old_len, first_char};
}
}  // namespace lzw_detail

// Decodes one code stream with the LzwWorkArea at `work_area` (dictionary, then window);
// output goes to [out, end). Reads the stream from the current position of the Io's source;
// leaves st's fields as the decoder ends them.
template <class Io>
LzwCoreResult lzw_decode_core(LzwState& st, uint8_t* work_area, Io& io, uint8_t* out, uint8_t* end)
{
    using namespace lzw_detail;
    constexpr uint32_t ENTRIES = LZW_DICTIONARY_ENTRIES;
    uint8_t* const dict = work_area;
    uint8_t* const window = work_area + LZW_DICTIONARY_BYTES;

    StringTables t;
    for (uint32_t c = 0; c < 256; ++c) {
        t.literals[c] = uint8_t(c);
        t.at[c] = &t.literals[c];
    }
    std::fill(t.literals.begin() + 256, t.literals.end(), uint8_t(0));
    std::fill(t.len.begin(), t.len.begin() + 256, uint16_t(1));
    std::fill(t.len.begin() + 256, t.len.end(), uint16_t(0));

    WindowFill fill;
    {
        const int32_t got = io.read(0, LZW_WINDOW_BYTES);
        fill.valid = got > 0 ? uint32_t(got) : 0;
        fill.ended = fill.valid < LZW_WINDOW_BYTES;
    }
    uint32_t bit_limit = bit_limit_for(fill);
    uint32_t bit_position = 0;
    uint32_t width = LZW_MIN_WIDTH;
    uint32_t mask = LZW_MASKS[0];
    uint32_t next_code = LZW_FIRST_FREE_CODE;
    uint32_t old_code = uint32_t(uint16_t(st.old_code));
    uint32_t in_code = uint32_t(uint16_t(st.in_code));
    uint8_t first_char = st.first_char;
    const uint8_t* old_at = nullptr;   // where old_code's string stands in the output
    uint32_t old_len = 0;
    uint8_t* pos = out;
    uint8_t* fast_end = end - std::min<ptrdiff_t>(end - out, FAST_SLACK);

#define LZW_FINISH(status, at) \
    return finish(st, dict, status, at, bit_position, width, next_code, old_code, in_code, first_char)

    // A stream opens with the clear code; the end code alone is an empty stream.
    if (!read_code(io, window, fill, bit_position, bit_limit, width, mask, in_code))
        LZW_FINISH(LzwStatus::TRUNCATED, pos);
    if (in_code == uint32_t(LZW_END_CODE)) LZW_FINISH(LzwStatus::OK, pos);
    if (in_code != uint32_t(LZW_CLEAR_CODE)) {
        LzwCoreResult r = finish(st, dict, LzwStatus::CORRUPT, pos, bit_position, width, next_code, old_code,
                                 in_code, first_char);
        r.unopened = true;
        return r;
    }

    for (;;) {
        // A clear code: back to 9 bits and entry 258. The code after it is a literal and
        // makes no entry; a second clear is the same clear, the end code ends the stream.
        for (uint32_t e = LZW_FIRST_FREE_CODE; e < next_code; ++e) t.len[e] = 0;
        width = LZW_MIN_WIDTH;
        mask = LZW_MASKS[0];
        next_code = LZW_FIRST_FREE_CODE;
        do {
            if (!read_code(io, window, fill, bit_position, bit_limit, width, mask, in_code))
                LZW_FINISH(LzwStatus::TRUNCATED, pos);
        } while (in_code == uint32_t(LZW_CLEAR_CODE));
        if (in_code == uint32_t(LZW_END_CODE)) LZW_FINISH(LzwStatus::OK, pos);
        if (in_code >= uint32_t(LZW_FIRST_FREE_CODE)) LZW_FINISH(LzwStatus::CORRUPT, pos);
        if (end == pos) {
            const LzwRoom room = make_room(io, t, next_code, out, pos);
            if (!room.ok) LZW_FINISH(room.error, pos);
            pos -= room.shift;
            end = room.end;
            fast_end = end - std::min<ptrdiff_t>(end - out, FAST_SLACK);
        }
        first_char = uint8_t(in_code);
        old_code = in_code;
        *pos = first_char;
        old_at = pos;
        old_len = 1;
        ++pos;

        for (;;) {
            {
                FastRun f{bit_position, pos, next_code, old_code, old_at, old_len, first_char};
                switch (width) {
                case 9: fast_codes<9>(f, window, bit_limit, dict, t, fast_end); break;
                case 10: fast_codes<10>(f, window, bit_limit, dict, t, fast_end); break;
                case 11: fast_codes<11>(f, window, bit_limit, dict, t, fast_end); break;
                default: fast_codes<12>(f, window, bit_limit, dict, t, fast_end); break;
                }
                bit_position = f.bit_position;
                pos = f.pos;
                next_code = f.next_code;
                old_code = f.old_code;
                old_at = f.old_at;
                old_len = f.old_len;
                first_char = f.first_char;
                if (next_code > mask && width < uint32_t(LZW_MAX_WIDTH)) {
                    ++width;
                    mask = mask * 2 + 1;
                }
            }
            if (!read_code(io, window, fill, bit_position, bit_limit, width, mask, in_code))
                LZW_FINISH(LzwStatus::TRUNCATED, pos);
            uint32_t len;
            uint8_t fc;
            if ((len = t.len[in_code]) != 0 && fast_end - pos >= ptrdiff_t(len)) [[likely]] {
                fc = copy_string(pos, t.at[in_code], len);
            } else if (in_code == uint32_t(LZW_END_CODE)) {
                LZW_FINISH(LzwStatus::OK, pos);
            } else if (in_code == uint32_t(LZW_CLEAR_CODE)) {
                break;
            } else if (in_code > next_code || (in_code == next_code && next_code >= ENTRIES)) {
                LZW_FINISH(LzwStatus::CORRUPT, pos);
            } else if (in_code == next_code && fast_end - pos > ptrdiff_t(old_len)) {
                // The entry about to be made: the old string, which ends right here, and its
                // first character once more.
                fc = copy_string(pos, old_at, old_len);
                pos[old_len] = fc;
                len = old_len + 1;
            } else {
                // Near the end of the output, or an entry whose copy has left the buffer: the
                // string comes from the dictionary by way of the stack.
                len = stack_string(dict, t, in_code, next_code, old_code, old_len);
                if (len == 0) LZW_FINISH(LzwStatus::CORRUPT, pos);
                if (end - pos < ptrdiff_t(len)) {
                    const LzwRoom room = make_room(io, t, next_code, out, pos);
                    if (room.ok) {
                        pos -= room.shift;
                        old_at -= room.shift;
                        end = room.end;
                        fast_end = end - std::min<ptrdiff_t>(end - out, FAST_SLACK);
                    } else if (room.error != LzwStatus::TOO_LARGE) {
                        LZW_FINISH(room.error, pos);
                    }
                    if (end - pos < ptrdiff_t(len)) {
                        // Stop at the end of the output region: what fits is written.
                        const size_t fits = size_t(end - pos);
                        std::memcpy(pos, t.stack.data(), fits);
                        LZW_FINISH(LzwStatus::TOO_LARGE, pos + fits);
                    }
                }
                std::memcpy(pos, t.stack.data(), len);
                fc = t.stack[0];
                if (in_code < next_code && in_code >= uint32_t(LZW_FIRST_FREE_CODE)) {
                    t.at[in_code] = pos;
                    t.len[in_code] = uint16_t(len);
                }
            }
            // The new entry: the old string and this string's first character, which stands
            // in the output right behind the old string.
            if (next_code < ENTRIES) {
                make_entry(dict, t, next_code, old_code, fc, old_at, old_len);
                ++next_code;
                // The width grows once next_code passes the largest code it can carry.
                if (next_code > mask && width < uint32_t(LZW_MAX_WIDTH)) [[unlikely]] {
                    ++width;
                    mask = mask * 2 + 1;
                }
            }
            first_char = fc;
            old_code = in_code;
            old_at = pos;
            old_len = len;
            pos += len;
        }
    }
#undef LZW_FINISH
}
