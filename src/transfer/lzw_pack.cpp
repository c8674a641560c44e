// The packer: LZW with 9 to 12 bit codes, least significant bit first, the code width kept
// in step with the decoder's, and a clear code as soon as the decoder's dictionary is full.
#include "transfer/lzw_host.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <memory>

// Packs bytes greedily into LZW codes: lzw_pack_stream lengthens a prefix while the hash table
// knows it, and emits its code when the next byte breaks the match. Packer holds the table, the
// bit accumulator and the output block, and mirrors the decoder's entry count so that both change
// code width at the same code. A failed write is only remembered while packing goes on, and
// becomes a status between input blocks or after finish, which must come last to store the
// remaining bits.
const char* pack_status_text(PackStatus status)
{
    switch (status) {
    case PackStatus::OK: return "ok";
    case PackStatus::READ_FAILED: return "read failed";
    case PackStatus::WRITE_FAILED: return "write failed";
    case PackStatus::TOO_LARGE: return "too large for the packed format";
    }
    return "unknown";
}

namespace {

constexpr size_t PACK_IN_BLOCK = size_t(64) << 10;
constexpr size_t PACK_OUT_BLOCK = size_t(64) << 10;

// (prefix code, byte) -> entry, open addressing. A slot holds key << 12 | code; the code of
// a made entry is at least 258, so 0 is a free slot.
constexpr uint32_t HASH_BITS = 14;
constexpr uint32_t HASH_SLOTS = 1u << HASH_BITS;

inline uint32_t hash_slot(uint32_t key) { return (key * 2654435761u) >> (32 - HASH_BITS); }

struct Packer {
    ByteSink& out;
    std::unique_ptr<uint32_t[]> table = std::make_unique<uint32_t[]>(HASH_SLOTS);
    std::unique_ptr<uint8_t[]> block = std::make_unique<uint8_t[]>(PACK_OUT_BLOCK + 8);
    size_t block_used = 0;
    uint64_t acc = 0;        // bits not yet stored, lowest first
    uint32_t acc_bits = 0;
    uint64_t written = 0;
    bool failed = false;

    // The decoder's view: its width, next entry and whether the next code follows a clear.
    uint32_t width = LZW_MIN_WIDTH;
    uint32_t max_code = 512;
    uint32_t decoder_next = LZW_FIRST_FREE_CODE;
    bool after_clear = true;
    uint32_t next_entry = LZW_FIRST_FREE_CODE;   // the packer's own next entry

    // After a failed write later blocks are dropped, yet block_used still returns to 0, so
    // put_bits cannot run past the block.
    void flush_block()
    {
        if (block_used && !failed) {
            if (out.write(block.get(), block_used)) written += block_used;
            else failed = true;
        }
        block_used = 0;
    }

    // Expects fewer than 32 bits waiting and leaves fewer than 32: with 27 waiting, a 9-bit code
    // makes 36, four bytes are stored and 4 bits stay in acc.
    void put_bits(uint32_t code)
    {
        acc |= uint64_t(code) << acc_bits;
        acc_bits += width;
        if (acc_bits >= 32) {
            uint8_t* b = block.get() + block_used;
            b[0] = uint8_t(acc);
            b[1] = uint8_t(acc >> 8);
            b[2] = uint8_t(acc >> 16);
            b[3] = uint8_t(acc >> 24);
            block_used += 4;
            acc >>= 32;
            acc_bits -= 32;
            if (block_used >= PACK_OUT_BLOCK) flush_block();
        }
    }

    void emit(uint32_t code)
    {
        // Stored before any width change, so a clear code still goes out at the old width.
        put_bits(code);
        if (code == uint32_t(LZW_CLEAR_CODE)) {
            width = LZW_MIN_WIDTH;
            max_code = 512;
            decoder_next = LZW_FIRST_FREE_CODE;
            after_clear = true;
            next_entry = LZW_FIRST_FREE_CODE;
            std::memset(table.get(), 0, HASH_SLOTS * sizeof(uint32_t));
            return;
        }
        // The decoder makes an entry from a code and the one before it, so the first code after a
        // clear adds none. When decoder_next reaches 512, the following code takes 10 bits and
        // max_code becomes 1024.
        if (after_clear) {
            after_clear = false;
        } else if (decoder_next < uint32_t(LZW_DICTIONARY_ENTRIES)) {
            ++decoder_next;
            if (decoder_next >= max_code && width < uint32_t(LZW_MAX_WIDTH)) {
                ++width;
                max_code <<= 1;
            }
        }
    }

    void finish()
    {
        // At most 31 bits are left, so up to four bytes; unused high bits of the last are zero.
        // The 9-bit end code of an empty input becomes two bytes.
        while (acc_bits > 0) {
            block[block_used++] = uint8_t(acc);
            acc >>= 8;
            acc_bits = acc_bits > 8 ? acc_bits - 8 : 0;
        }
        flush_block();
    }
};

}  // namespace

PackResult lzw_pack_stream(ByteSource& in, ByteSink& out)
{
    PackResult result;
    Packer p{out};
    auto input = std::make_unique<uint8_t[]>(PACK_IN_BLOCK);

    int64_t got = in.read(input.get(), PACK_IN_BLOCK);
    if (got < 0) {
        result.status = PackStatus::READ_FAILED;
        return result;
    }
    if (got == 0) {
        p.emit(uint32_t(LZW_END_CODE));
        p.finish();
        result.out_bytes = p.written;
        result.status = p.failed ? PackStatus::WRITE_FAILED : PackStatus::OK;
        return result;
    }

    p.emit(uint32_t(LZW_CLEAR_CODE));
    // The first byte is already the prefix, hence index 1 here and 0 for later blocks. The prefix
    // outlives each read, so a string may span two blocks.
    uint32_t prefix = input[0];
    size_t i = 1;
    uint64_t total = 0;
    uint32_t* table = p.table.get();
    for (;;) {
        const uint8_t* data = input.get();
        const size_t n = size_t(got);
        total += n;
        if (total > PACKED_MAX_SIZE) {
            result.status = PackStatus::TOO_LARGE;
            return result;
        }
        for (; i < n; ++i) {
            // A prefix has at most 12 bits, so the key has 20 and, shifted up by 12 to make room
            // for the code, just fills a 32-bit slot.
            const uint32_t key = prefix << 8 | data[i];
            uint32_t slot = hash_slot(key);
            // Stops at the matching slot or at the free one where the pair belongs. A free slot
            // turns up because 12-bit codes allow fewer than 4096 entries in 16384 slots.
            for (;;) {
                const uint32_t s = table[slot];
                if (s == 0) break;
                if ((s >> 12) == key) break;
                slot = (slot + 1) & (HASH_SLOTS - 1);
            }
            const uint32_t s = table[slot];
            if (s != 0) {
                prefix = s & 0xFFF;
                continue;
            }
            p.emit(prefix);
            if (p.next_entry < uint32_t(LZW_DICTIONARY_ENTRIES)) {
                table[slot] = key << 12 | p.next_entry;
                ++p.next_entry;
            } else {
                // The packer's count runs one entry ahead of the decoder's, so the prefix just
                // emitted is the code that fills the decoder's dictionary. The new pair is not
                // stored, as the clear empties the table.
                p.emit(uint32_t(LZW_CLEAR_CODE));
            }
            prefix = data[i];
        }
        if (p.failed) {
            result.status = PackStatus::WRITE_FAILED;
            return result;
        }
        got = in.read(input.get(), PACK_IN_BLOCK);
        if (got < 0) {
            result.status = PackStatus::READ_FAILED;
            return result;
        }
        if (got == 0) break;
        i = 0;
    }
    p.emit(prefix);
    p.emit(uint32_t(LZW_END_CODE));
    p.finish();
    result.in_bytes = total;
    result.out_bytes = p.written;
    result.status = p.failed ? PackStatus::WRITE_FAILED : PackStatus::OK;
    return result;
}

std::vector<uint8_t> pack_bytes(std::span<const uint8_t> data)
{
    VectorSink sink;
    const uint32_t size = uint32_t(data.size());
    const uint8_t header[4] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16),
                               uint8_t(size >> 24)};
    sink.write(header, 4);
    MemorySource in(data);
    assert(data.size() <= PACKED_MAX_SIZE);
    [[maybe_unused]] const PackResult r = lzw_pack_stream(in, sink);
    assert(r.status == PackStatus::OK);   // memory to memory cannot fail
    // A member is not moved implicitly on return; without std::move the whole vector would be
    // copied.
    return std::move(sink.bytes);
}
