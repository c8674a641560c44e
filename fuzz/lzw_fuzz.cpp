// libFuzzer target for the packed-file decoder: any input is taken as a PackedFile and run
// through the host unpacker (streamed output, with its usual buffer and with the smallest
// one, which is handed on and shifted after a few KB), through a plain reference decoder,
// and through the decoding core with a fixed output region, as the installer runs it. All
// must agree, stay inside their buffers and end; a file that unpacks must pack and unpack
// again to the same bytes.
#include "support/lzw_reference.h"
#include "transfer/lzw_core.h"
#include "transfer/lzw_host.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Reads the stream from memory in the window reads the core asks for.
struct MemoryIo {
    const uint8_t* data;
    size_t size;
    uint8_t* window;
    size_t pos = 0;

    int32_t read(uint32_t offset, uint32_t count)
    {
        const size_t n = std::min<size_t>(count, size - pos);
        std::memcpy(window + offset, data + pos, n);
        pos += n;
        return int32_t(n);
    }
    LzwRoom make_room(uint8_t*) { return {}; }
};

// The output region of the fixed-region run: exactly this large, so any write past it is
// caught by the address sanitizer.
constexpr size_t REGION_BYTES = 70000;

void check(bool ok)
{
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> streamed;
    const HostUnpackResult host = unpack_bytes({data, size}, streamed);
    if (host.status == LzwStatus::OK) check(streamed.size() == host.header_size);
    else check(streamed.size() <= host.header_size);

    std::vector<uint8_t> shifted;
    const HostUnpackResult small = unpack_bytes({data, size}, shifted, HostUnpackBuffer{0, 0});
    check(small.status == host.status);
    if (host.status == LzwStatus::OK) check(shifted == streamed);

    // The reference says what the bytes are; on a failure the host hands on no more than
    // a beginning of them (how much depends on the buffer).
    const ReferenceUnpack ref = reference_unpack({data, size});
    check((ref.status == LzwStatus::OK) == (host.status == LzwStatus::OK));
    for (const std::vector<uint8_t>* got : {&streamed, &shifted}) {
        check(got->size() <= ref.bytes.size());
        check(std::equal(got->begin(), got->end(), ref.bytes.begin()));
    }

    if (size >= PACKED_HEADER_BYTES) {
        std::vector<uint8_t> work_area(LZW_WORK_AREA_BYTES);
        std::vector<uint8_t> region(REGION_BYTES);
        MemoryIo io{data + PACKED_HEADER_BYTES, size - PACKED_HEADER_BYTES,
                    work_area.data() + LZW_DICTIONARY_BYTES};
        LzwState state;
        const LzwCoreResult fixed =
            lzw_decode_core(state, work_area.data(), io, region.data(), region.data() + region.size());
        const size_t written = size_t(fixed.pos - region.data());
        check(written <= region.size());
        // The dictionary is all zero again after every stream.
        check(std::all_of(work_area.begin(), work_area.begin() + LZW_DICTIONARY_BYTES,
                          [](uint8_t b) { return b == 0; }));
        if (host.status == LzwStatus::OK && host.header_size <= REGION_BYTES) {
            check(fixed.status == LzwStatus::OK);
            check(written == streamed.size());
            check(std::equal(region.begin(), region.begin() + ptrdiff_t(written), streamed.begin()));
        } else if (host.status == LzwStatus::OK) {
            // Longer than the region: it is filled with the file's beginning, then refused.
            check(fixed.status == LzwStatus::TOO_LARGE);
            check(written == REGION_BYTES);
            check(std::equal(region.begin(), region.end(), streamed.begin()));
        }
        if (fixed.status == LzwStatus::OK && host.status == LzwStatus::OK) check(written == streamed.size());
    }

    if (host.status == LzwStatus::OK) {
        std::vector<uint8_t> again;
        const HostUnpackResult round = unpack_bytes(pack_bytes(streamed), again);
        check(round.status == LzwStatus::OK);
        check(again == streamed);
    }
    return 0;
}
