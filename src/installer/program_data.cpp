// The installer's static data and program-wide values.
#include "installer/program_data.h"

#include <array>

// Keeps the three launcher lines as one packed block and finds each by its offset in the loaded
// copy. installer_startup must fill program.image before launcher_line is called, since the
// pointers it gives are based there.
ProgramData program;

namespace {
// Initialised static data of the program: the three launcher lines, back to back.
constexpr char LAUNCHER_ADLIB[] = "vlexe.exe a\r\n";
constexpr char LAUNCHER_ROLAND[] = "vlexe.exe r\r\n";
constexpr char LAUNCHER_NONE[] = "vlexe.exe\r\n";
constexpr uint32_t ADLIB_BYTES = sizeof LAUNCHER_ADLIB - 1;
constexpr uint32_t ROLAND_BYTES = sizeof LAUNCHER_ROLAND - 1;
constexpr uint32_t NONE_BYTES = sizeof LAUNCHER_NONE - 1;

// The packing order here must match the offsets in launcher_line. No terminators are stored, so a
// line's end is known only from its length.
constexpr std::array<uint8_t, ADLIB_BYTES + ROLAND_BYTES + NONE_BYTES> INITIALISED_DATA = [] {
    std::array<uint8_t, ADLIB_BYTES + ROLAND_BYTES + NONE_BYTES> data{};
    size_t at = 0;
    for (const char* line : {LAUNCHER_ADLIB, LAUNCHER_ROLAND, LAUNCHER_NONE})
        for (const char* c = line; *c; ++c) data[at++] = uint8_t(*c);
    return data;
}();
}  // namespace

std::span<const uint8_t> program_initialised_data() { return INITIALISED_DATA; }

// The 37 data bytes round up to 48, a whole number of 16-byte paragraphs, before the zeroed block
// is added: 13552.
uint32_t installer_image_bytes()
{
    return ((uint32_t(INITIALISED_DATA.size()) + 15) & ~15u) + LZW_STATIC_BLOCK_BYTES;
}

FarPtr launcher_line(int sound_row, uint32_t* length)
{
    const FarPtr data = program.image.data;
    switch (sound_row) {
    case 12: *length = ADLIB_BYTES; return data;
    case 13: *length = ROLAND_BYTES; return far_advance(data, ADLIB_BYTES);
    default: *length = NONE_BYTES; return far_advance(data, ADLIB_BYTES + ROLAND_BYTES);
    }
}
