// The installer's static data: the initialised bytes DOS loads with the program (the three
// launcher lines), the zero-filled block after them, and the program-wide values set up at
// start.
#pragma once

#include "dos/dos.h"
#include "platform/memory.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

constexpr uint32_t LZW_STATIC_BLOCK_BYTES = 13504;   // zero-filled static block holding the LzwWorkArea

enum class LoadStatus : uint8_t;   // transfer/transfer.h

// An error box: its first line ("Unable to write to") and the path below it ("" for none).
struct ShownError {
    std::string line;
    std::string detail;
};

// Program-wide values, set up at start and kept to the end of the process.
struct ProgramData {
    FarPtr transfer_buffer;          // TRANSFER_BUFFER_SIZE bytes of far memory, or null
    uint16_t work_area = 0;          // paragraph where the LzwWorkArea begins
    uint8_t saved_video_mode = 0;
    uint8_t echo_attribute = 0;      // attribute of the line-input echo
    ProgramImage image;              // where DOS placed the static data
    // The destination of an installation that ran to its closing box (as the copy run
    // used it: its files are DESTINATION\NAME), for the host's closing words.
    std::optional<std::string> finished_destination;
    // The copy run as it began (the destination as it used it, the save slots, the sound
    // row), for a dry run's account of what the whole installation needs.
    struct BegunCopy {
        std::string destination;
        int save_slots = 1;
        int sound_row = 14;
    };
    std::optional<BegunCopy> begun_copy;
    // The error box shown, and the status of a load that failed, for the host's account of
    // why the installation could not be done.
    std::optional<ShownError> error_box;
    LoadStatus failed_load{};
};
extern ProgramData program;

// The program's initialised static data, as DOS loads it.
std::span<const uint8_t> program_initialised_data();
// Bytes of static data the program occupies once loaded (initialised data and the
// zero-filled block), for the memory left above it.
uint32_t installer_image_bytes();
// Far pointer to the launcher line for a sound choice, in the program's static data.
FarPtr launcher_line(int sound_row, uint32_t* length);
