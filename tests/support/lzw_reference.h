// A plain decoder of the packed format, for checking the real one against: the whole code
// stream read bit by bit, each string expanded by its prefix chain onto a stack, no tables of
// output positions and no output buffer to shift.
#pragma once

#include "transfer/lzw.h"

#include <cstdint>
#include <span>
#include <vector>

struct ReferenceUnpack {
    LzwStatus status = LzwStatus::OK;
    std::vector<uint8_t> bytes;   // what the codes say, up to the first fault
};

// Decodes one PackedFile held whole in memory. Verdicts: TRUNCATED for a header or code
// stream that ends early, CORRUPT for a code that names no entry (or a stream not opened by
// a clear code), LENGTH_MISMATCH when the codes say more or fewer bytes than the header. At
// a full dictionary entries stop being made until the next clear code.
ReferenceUnpack reference_unpack(std::span<const uint8_t> packed);
