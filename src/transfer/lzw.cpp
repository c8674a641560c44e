// The installer's packed-file reader: the decoding core with its work area and output in the
// virtual PC's memory and the stream read through DOS.
#include "transfer/lzw.h"

#include "dos/dos.h"
#include "transfer/lzw_core.h"

#include <algorithm>

LzwState lzw_state;

void lzw_reset() { lzw_state = LzwState{}; }

PackedOpening packed_opening(const uint8_t* opening, uint64_t file_bytes)
{
    if (file_bytes < PACKED_HEADER_BYTES) return PackedOpening::SHORT_HEADER;
    if (file_bytes < PACKED_HEADER_BYTES + 2) return PackedOpening::NO_CODE;
    const uint64_t size = packed_header_size(opening);
    const uint16_t first = uint16_t((opening[4] | opening[5] << 8) & LZW_MASKS[0]);
    const uint64_t code_bytes = file_bytes - PACKED_HEADER_BYTES;
    if (first == LZW_END_CODE) {
        if (size != 0) return PackedOpening::SIZE_PAST_FILE;
    } else if (first != LZW_CLEAR_CODE) {
        return PackedOpening::NOT_PACKED;
    } else {
        if (file_bytes < PACKED_OPENING_BYTES) return PackedOpening::NO_CODE;
        const uint16_t second = uint16_t((opening[5] >> 1 | opening[6] << 7) & LZW_MASKS[0]);
        if (second > 0xFF && second != LZW_END_CODE) return PackedOpening::NOT_PACKED;
        // Each code after the clear code gives at most the longest string.
        if (size > code_bytes * 8 / LZW_MIN_WIDTH * LZW_MAX_STRING) return PackedOpening::SIZE_PAST_FILE;
    }
    // At most one code per byte, a clear code each time the dictionary fills, the end code,
    // each of at most 12 bits; two bytes to spare for a packer that pads its last code.
    const uint64_t most_codes = size + size / (LZW_DICTIONARY_ENTRIES - LZW_FIRST_FREE_CODE) + 2;
    if (code_bytes > (most_codes * LZW_MAX_WIDTH + 7) / 8 + 2) return PackedOpening::FILE_PAST_SIZE;
    return PackedOpening::PACKED;
}

namespace {

// Window reads are DOS reads into the window at paragraph `window`; the output region is
// fixed, so there is never more room than it has.
struct DosLzwIo {
    uint16_t handle;
    uint16_t window;

    int32_t read(uint32_t window_offset, uint32_t count)
    {
        const DosResult<uint16_t> r =
            dos_read(handle, FarPtr{window, uint16_t(window_offset)}, uint16_t(count));
        return r.ok() ? int32_t(r.value) : -1;
    }
    LzwRoom make_room(uint8_t*) { return {}; }
};

}  // namespace

LzwResult lzw_decode(uint32_t output_bytes)
{
    LzwState& st = lzw_state;
    st.dictionary = st.work_area;
    // The window lies right behind the dictionary: work_area + 0x300 paragraphs.
    st.window = uint16_t(st.work_area + LZW_WINDOW_PARAGRAPHS);
    uint8_t* work_area = mem_host(linear(FarPtr{st.work_area, 0}), LZW_WORK_AREA_BYTES);
    const FarPtr out_far{st.output_paragraph, st.output_offset};
    const uint32_t out_lin = linear(out_far);
    // The output is one run of linear memory; it cannot go on past the end of memory.
    output_bytes = std::min(output_bytes, MEM_SIZE - out_lin);
    uint8_t* out = mem_host(out_lin, output_bytes);
    if (!work_area || !out) return {LzwStatus::TOO_LARGE, 0};

    DosLzwIo io{st.handle, st.window};
    const LzwCoreResult r = lzw_decode_core(st, work_area, io, out, out + output_bytes);
    const uint32_t written = uint32_t(r.pos - out);
    const FarPtr now = far_advance(out_far, written);
    st.output_paragraph = now.seg;
    st.output_offset = now.off;
    return {r.status, written};
}

UnpackResult unpack_stream(uint16_t handle, uint32_t output_bytes)
{
    LzwState& st = lzw_state;
    st.handle = handle;
    const FarPtr header_far{st.window, 0};
    // The header is read into the window, then kept in the state record.
    const DosResult<uint16_t> r = dos_read(handle, header_far, PACKED_HEADER_BYTES);
    if (!r.ok()) return {LzwStatus::READ_FAILED, FarPtr{}, 0};
    if (r.value < PACKED_HEADER_BYTES) return {LzwStatus::TRUNCATED, FarPtr{}, 0};
    const uint8_t* bytes = mem_host(linear(header_far), PACKED_HEADER_BYTES);
    if (!bytes) return {LzwStatus::READ_FAILED, FarPtr{}, 0};
    std::copy(bytes, bytes + PACKED_HEADER_BYTES, st.header.begin());
    st.unpacked_size = packed_header_size(st.header.data());
    const LzwResult d = lzw_decode(output_bytes);
    return {d.status, FarPtr{st.start_paragraph, st.start_offset}, d.written_bytes};
}

UnpackResult unpack_file(uint16_t handle, uint32_t offset, FarPtr output, uint16_t work_area,
                         uint32_t output_bytes)
{
    LzwState& st = lzw_state;
    const FarPtr start = normalise(output);
    st.output_paragraph = st.start_paragraph = start.seg;
    st.output_offset = st.start_offset = start.off;
    st.work_area = work_area;
    st.window = uint16_t(work_area + LZW_WINDOW_PARAGRAPHS);

    const DosResult<uint32_t> moved = dos_seek(handle, 0, int32_t(offset));
    if (!moved.ok()) return {LzwStatus::SEEK_FAILED, FarPtr{}, 0};
    return unpack_stream(handle, output_bytes);
}
