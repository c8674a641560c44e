// The packed format on the host: streamed packing and unpacking of files of any size in
// constant memory, over block-wise byte sources and sinks.
#pragma once

#include "transfer/lzw.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// A source of bytes read in blocks.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `count` bytes into `dst`: the count read, fewer only at the end of the
    // data (0 there), or -1 on an error.
    virtual int64_t read(uint8_t* dst, size_t count) = 0;
};

// A destination for bytes written in blocks.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all `count` bytes; false when they could not be written.
    virtual bool write(const uint8_t* data, size_t count) = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
    int64_t read(uint8_t* dst, size_t count) override;
    size_t consumed() const { return pos_; }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

class VectorSink final : public ByteSink {
public:
    bool write(const uint8_t* data, size_t count) override;
    std::vector<uint8_t> bytes;
};

// Counts and forgets what it is given.
class CountingSink final : public ByteSink {
public:
    bool write(const uint8_t*, size_t count) override
    {
        bytes += count;
        return true;
    }
    uint64_t bytes = 0;
};

// Output buffer of the host unpacker: the unpacked bytes are handed on in blocks of about
// this size, and the last HOST_UNPACK_KEEP bytes stay behind, where later strings copy from.
constexpr size_t HOST_UNPACK_BUFFER = size_t(4) << 20;
constexpr size_t HOST_UNPACK_KEEP = size_t(256) << 10;

struct HostUnpackBuffer {
    size_t bytes = HOST_UNPACK_BUFFER;
    // Bytes kept at each hand-on, raised to the longest string if smaller; the buffer is
    // raised to hold them and one more longest string.
    size_t keep = HOST_UNPACK_KEEP;
    // Decodes on past the header's size, so a longer stream's own length is known: for a
    // sink that only counts (more bytes than the header announces are then written).
    bool past_header = false;
};

struct HostUnpackResult {
    LzwStatus status = LzwStatus::OK;
    bool header_read = false;
    uint32_t header_bytes = 0;       // bytes of the header there were: 4 once read
    uint32_t header_size = 0;        // the header's unpacked size, once read
    uint64_t written_bytes = 0;      // bytes handed to the sink
    // Bytes the stream decoded to before it ended or failed; a stream longer than its header
    // stops at header_size + 1 unless decoded past_header.
    uint64_t decoded_bytes = 0;
    bool not_packed = false;         // CORRUPT: the stream opens with neither clear nor end code
    uint16_t bad_code = 0;           // CORRUPT: the code that names no entry
};

// Reads one PackedFile from `in` and writes its unpacked bytes to `out`. More bytes than the
// header announces are never written (LENGTH_MISMATCH); on any failure the bytes still held
// back are not handed on.
[[nodiscard]] HostUnpackResult unpack_host(ByteSource& in, ByteSink& out,
                                           HostUnpackBuffer buffer = HostUnpackBuffer{});

enum class PackStatus : uint8_t {
    OK,
    READ_FAILED,
    WRITE_FAILED,
    TOO_LARGE,   // more bytes than the 32-bit size of the header can say
};
const char* pack_status_text(PackStatus status);

struct PackResult {
    PackStatus status = PackStatus::OK;
    uint64_t in_bytes = 0;     // bytes packed
    uint64_t out_bytes = 0;    // bytes of code stream written
};

constexpr uint64_t PACKED_MAX_SIZE = 0xFFFFFFFFu;

// Writes the LZW code stream (the part behind the 4-byte header) of everything `in` delivers:
// a clear code first and again whenever the dictionary is full, the end code last; an empty
// input is the end code alone.
[[nodiscard]] PackResult lzw_pack_stream(ByteSource& in, ByteSink& out);

// The whole PackedFile of `data`, header included.
std::vector<uint8_t> pack_bytes(std::span<const uint8_t> data);
// The unpacked bytes of a whole PackedFile held in memory (the result says how it went).
HostUnpackResult unpack_bytes(std::span<const uint8_t> packed, std::vector<uint8_t>& unpacked,
                              HostUnpackBuffer buffer = HostUnpackBuffer{});
