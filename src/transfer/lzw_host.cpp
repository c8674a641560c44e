// Host-side unpacking: the decoding core over a byte source, with the output streamed out of
// a fixed buffer.
#include "transfer/lzw_host.h"

#include "transfer/lzw_core.h"

#include <algorithm>
#include <cstring>
#include <memory>

const char* lzw_status_text(LzwStatus status)
{
    switch (status) {
    case LzwStatus::OK: return "ok";
    case LzwStatus::READ_FAILED: return "read failed";
    case LzwStatus::SEEK_FAILED: return "seek failed";
    case LzwStatus::TRUNCATED: return "truncated";
    case LzwStatus::CORRUPT: return "corrupt";
    case LzwStatus::TOO_LARGE: return "too large";
    case LzwStatus::LENGTH_MISMATCH: return "length mismatch";
    case LzwStatus::WRITE_FAILED: return "write failed";
    }
    return "unknown";
}

int64_t MemorySource::read(uint8_t* dst, size_t count)
{
    const size_t n = std::min(count, data_.size() - pos_);
    if (n) std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return int64_t(n);
}

bool VectorSink::write(const uint8_t* data, size_t count)
{
    bytes.insert(bytes.end(), data, data + count);
    return true;
}

namespace {

// Reads exactly `count` bytes unless the data ends or fails first.
int64_t read_full(ByteSource& in, uint8_t* dst, size_t count)
{
    size_t total = 0;
    while (total < count) {
        const int64_t got = in.read(dst + total, count - total);
        if (got < 0) return -1;
        if (got == 0) break;
        total += size_t(got);
    }
    return int64_t(total);
}

// The stream is read ahead in large blocks, so each window refill is a copy, not a read of
// the source. A failed read of the source fails the refill that needed it.
constexpr size_t HOST_READ_AHEAD = size_t(64) << 10;

struct HostIo {
    ByteSource& in;
    ByteSink& out;
    uint8_t* window;
    uint8_t* buffer;
    size_t buffer_bytes;
    size_t keep_bytes;
    uint64_t flushed = 0;     // bytes handed to the sink
    uint64_t limit = 0;       // no more output than this
    std::unique_ptr<uint8_t[]> ahead{new uint8_t[HOST_READ_AHEAD]};
    size_t ahead_at = 0;      // next unread byte of `ahead`
    size_t ahead_end = 0;     // end of the bytes read into `ahead`
    bool source_ended = false;

    uint8_t* end_for_limit() const
    {
        return buffer + size_t(std::min<uint64_t>(buffer_bytes, limit - flushed));
    }

    int32_t read(uint32_t window_offset, uint32_t count)
    {
        uint8_t* dst = window + window_offset;
        size_t total = 0;
        while (total < count) {
            if (ahead_at == ahead_end) {
                if (source_ended) break;
                const int64_t got = in.read(ahead.get(), HOST_READ_AHEAD);
                if (got < 0) return -1;
                if (got == 0) {
                    source_ended = true;
                    break;
                }
                ahead_at = 0;
                ahead_end = size_t(got);
            }
            const size_t n = std::min<size_t>(count - total, ahead_end - ahead_at);
            std::memcpy(dst + total, ahead.get() + ahead_at, n);
            ahead_at += n;
            total += n;
        }
        return int32_t(total);
    }

    LzwRoom make_room(uint8_t* pos)
    {
        const size_t used = size_t(pos - buffer);
        if (flushed + used >= limit) return {false, LzwStatus::TOO_LARGE, 0, nullptr};
        const size_t keep = std::min(used, keep_bytes);
        const size_t handed = used - keep;
        if (handed) {
            if (!out.write(buffer, handed)) return {false, LzwStatus::WRITE_FAILED, 0, nullptr};
            std::memmove(buffer, buffer + handed, keep);
            flushed += handed;
        }
        return {true, LzwStatus::OK, handed, end_for_limit()};
    }
};

}  // namespace

HostUnpackResult unpack_host(ByteSource& in, ByteSink& out, HostUnpackBuffer shape)
{
    HostUnpackResult result;
    std::array<uint8_t, PACKED_HEADER_BYTES> header{};
    const int64_t got = read_full(in, header.data(), header.size());
    if (got < 0) {
        result.status = LzwStatus::READ_FAILED;
        return result;
    }
    result.header_bytes = uint32_t(got);
    if (got < int64_t(header.size())) {
        result.status = LzwStatus::TRUNCATED;
        return result;
    }
    result.header_read = true;
    result.header_size = packed_header_size(header.data());

    // The limit is one byte past the header's size, so a longer stream shows as such. A
    // file that fits is decoded in one piece; the buffer's bytes are written before read.
    const uint64_t limit = shape.past_header ? UINT64_MAX / 2 : uint64_t(result.header_size) + 1;
    // Every string of a code stays whole in the buffer: the old one is kept at each hand-on
    // and the new one finds room behind it.
    const size_t keep = std::max<size_t>(shape.keep, LZW_MAX_STRING + 1);
    const size_t least = keep + LZW_MAX_STRING + 1 + lzw_detail::FAST_SLACK;
    const size_t buffer_bytes = size_t(std::min<uint64_t>(std::max(shape.bytes, least), limit));
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[buffer_bytes + 64]);
    std::array<uint8_t, LZW_WORK_AREA_BYTES> work_area{};
    LzwState state;
    HostIo io{in, out, work_area.data() + LZW_DICTIONARY_BYTES, buffer.get(), buffer_bytes, keep, 0, limit};
    const LzwCoreResult r =
        lzw_decode_core(state, work_area.data(), io, buffer.get(), io.end_for_limit());
    const size_t held = size_t(r.pos - buffer.get());
    result.written_bytes = io.flushed;
    result.decoded_bytes = io.flushed + held;
    result.status = r.status;
    result.not_packed = r.unopened;
    result.bad_code = uint16_t(state.in_code);
    if (r.status == LzwStatus::OK) {
        if (io.flushed + held != result.header_size) {
            result.status = LzwStatus::LENGTH_MISMATCH;
        } else if (held && !out.write(buffer.get(), held)) {
            result.status = LzwStatus::WRITE_FAILED;
        } else {
            result.written_bytes += held;
        }
    } else if (r.status == LzwStatus::TOO_LARGE) {
        result.status = LzwStatus::LENGTH_MISMATCH;
    }
    return result;
}

HostUnpackResult unpack_bytes(std::span<const uint8_t> packed, std::vector<uint8_t>& unpacked,
                              HostUnpackBuffer buffer)
{
    MemorySource in(packed);
    VectorSink out;
    const HostUnpackResult r = unpack_host(in, out, buffer);
    unpacked = std::move(out.bytes);
    return r;
}
