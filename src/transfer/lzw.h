// The packed distribution file and its LZW decoder: a 4-byte little-endian unpacked size,
// then 9 to 12 bit codes packed least significant bit first, clear code 256, end code 257.
#pragma once

#include "platform/memory.h"

#include <array>
#include <cstdint>

constexpr int16_t LZW_CLEAR_CODE = 256;
constexpr int16_t LZW_END_CODE = 257;
constexpr int16_t LZW_FIRST_FREE_CODE = 258;
constexpr int LZW_DICTIONARY_ENTRIES = 4096;
constexpr int LZW_MAX_WIDTH = 12;
constexpr int LZW_MIN_WIDTH = 9;
constexpr std::array<uint16_t, 4> LZW_MASKS = {0x01FF, 0x03FF, 0x07FF, 0x0FFF};  // by width - 9

constexpr uint32_t PACKED_HEADER_BYTES = 4;
// The unpacked size a packed file's header gives (least significant byte first).
constexpr uint32_t packed_header_size(const uint8_t* header)
{
    return uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
}

// What a file's opening bytes tell of it as a packed file, without decoding it: its header;
// a first code (9 bits, least significant first) that is the clear code, followed by a
// literal or the end code, or the end code alone of an empty file; and a length that fits
// the header's size: codes of at most LZW_MAX_STRING bytes each can give that size, and
// codes of at least one byte each (a clear code whenever the dictionary is full) take no
// more room than the file has.
enum class PackedOpening : uint8_t {
    PACKED,
    SHORT_HEADER,     // fewer than the header's 4 bytes
    NO_CODE,          // the header and no whole first code (or no second after a clear code)
    NOT_PACKED,       // the codes open otherwise
    SIZE_PAST_FILE,   // the header gives more bytes than the file's codes can
    FILE_PAST_SIZE,   // the file is longer than any code stream of the header's size
};
constexpr uint32_t PACKED_OPENING_BYTES = PACKED_HEADER_BYTES + 3;   // two 9-bit codes
// `opening`: the first min(file_bytes, PACKED_OPENING_BYTES) bytes of a file of `file_bytes`.
PackedOpening packed_opening(const uint8_t* opening, uint64_t file_bytes);

// LzwWorkArea: 13,312 bytes from a paragraph boundary. Entry n of the dictionary lies at
// byte 3n: prefix code (16-bit little-endian), then suffix byte. The input window follows.
constexpr uint32_t LZW_DICTIONARY_BYTES = 3 * LZW_DICTIONARY_ENTRIES;  // 0x3000
constexpr uint32_t LZW_WINDOW_BYTES = 1024;
constexpr uint32_t LZW_WORK_AREA_BYTES = LZW_DICTIONARY_BYTES + LZW_WINDOW_BYTES;  // 0x3400
constexpr uint16_t LZW_WINDOW_PARAGRAPHS = LZW_DICTIONARY_BYTES / 16;  // 0x300
// A code starting at or behind this window byte moves the window's 2 or 3 last bytes to
// its start and refills it behind them.
constexpr uint32_t LZW_REFILL_INDEX = 1021;
// Longest string a 4,096-entry dictionary can describe (entry 4,095 after one long run).
constexpr uint32_t LZW_MAX_STRING = 3839;

// The decoder's state between calls. Fields hold 16-bit values as the decoder keeps them.
struct LzwState {
    uint16_t handle = 0;            // the packed file being read
    uint16_t dictionary = 0;        // paragraph of the dictionary (= work_area)
    uint16_t output_offset = 0;     // 0..15, within output_paragraph
    uint16_t bit_position = 0;      // bit index in the window where the next code starts
    int16_t code = 0;               // the code being expanded
    int16_t old_code = 0;           // previous code: prefix of the next entry
    int16_t in_code = 0;            // the code just read
    int16_t next_code = 0;          // number of the next entry to be made
    uint16_t stack_count = 0;       // characters waiting on the string stack
    int16_t max_code = 0;           // next_code at which the width grows
    uint16_t width = 0;             // 9..12 bits
    uint8_t first_char = 0;         // first character of the string last written
    uint8_t k_char = 0;             // the same, suffix of the next entry
    uint16_t work_area = 0;         // paragraph of the LzwWorkArea
    std::array<uint8_t, 4> header{};  // as read from the file
    uint32_t unpacked_size = 0;     // size from the last header read without error
    uint16_t output_paragraph = 0;  // output position, normalised
    uint16_t start_paragraph = 0;   // start of the output region, normalised
    uint16_t start_offset = 0;
    uint16_t window = 0;            // paragraph of the input window: work_area + 0x300
};

// How a decode ended. Every value but OK means the output is not the file.
enum class LzwStatus : uint8_t {
    OK,
    READ_FAILED,    // the header read reported an error
    SEEK_FAILED,    // the file position could not be moved to the header
    TRUNCATED,      // the data ended (or a read failed) before the end code
    CORRUPT,        // a code that names no entry, or a stream not opened by a clear code
    TOO_LARGE,      // the output would pass the end of its region
    LENGTH_MISMATCH,  // the stream decodes to a length other than its header's
    WRITE_FAILED,   // host side: the unpacked bytes could not be written out
};

const char* lzw_status_text(LzwStatus status);

struct LzwResult {
    LzwStatus status = LzwStatus::OK;
    uint32_t written_bytes = 0;     // bytes really placed in the output region
};

struct UnpackResult {
    LzwStatus status = LzwStatus::OK;
    FarPtr start;                   // normalised start of the output; null if no header was read
    uint32_t written_bytes = 0;
};

// --- The installer's decoder: work area and output in the virtual PC's memory, DOS reads. ---

extern LzwState lzw_state;

// Unpacks the PackedFile at `offset` in the open file `handle` into `output`, which has room
// for `output_bytes` bytes, using the LzwWorkArea at paragraph `work_area`. The header's size
// is left in lzw_state.unpacked_size (unchanged when no complete header could be read).
[[nodiscard]] UnpackResult unpack_file(uint16_t handle, uint32_t offset, FarPtr output,
                                       uint16_t work_area, uint32_t output_bytes);
// Reads the header at the current file position and decodes the stream behind it into the
// output position held in lzw_state.
[[nodiscard]] UnpackResult unpack_stream(uint16_t handle, uint32_t output_bytes);
// Decodes the code stream from the current file position to the output position held in
// lzw_state, writing at most `output_bytes` bytes.
[[nodiscard]] LzwResult lzw_decode(uint32_t output_bytes);

// Puts lzw_state back to its program-start value.
void lzw_reset();
