// The installer's entry: program start-up, the main screen, the installation, shut-down.
#include "installer/installer.h"

#include "installer/dialog.h"
#include "installer/run.h"
#include "platform/video_bios.h"
#include "screen/screen.h"
#include "transfer/transfer.h"

#include <array>
#include <cstring>

ProgramData program;

namespace {
// Initialised static data of the program: the three launcher lines, back to back.
constexpr char LAUNCHER_ADLIB[] = "vlexe.exe a\r\n";
constexpr char LAUNCHER_ROLAND[] = "vlexe.exe r\r\n";
constexpr char LAUNCHER_NONE[] = "vlexe.exe\r\n";
constexpr uint32_t ADLIB_BYTES = sizeof LAUNCHER_ADLIB - 1;
constexpr uint32_t ROLAND_BYTES = sizeof LAUNCHER_ROLAND - 1;
constexpr uint32_t NONE_BYTES = sizeof LAUNCHER_NONE - 1;

std::array<uint8_t, ADLIB_BYTES + ROLAND_BYTES + NONE_BYTES> initialised_data()
{
    std::array<uint8_t, ADLIB_BYTES + ROLAND_BYTES + NONE_BYTES> data{};
    std::memcpy(data.data(), LAUNCHER_ADLIB, ADLIB_BYTES);
    std::memcpy(data.data() + ADLIB_BYTES, LAUNCHER_ROLAND, ROLAND_BYTES);
    std::memcpy(data.data() + ADLIB_BYTES + ROLAND_BYTES, LAUNCHER_NONE, NONE_BYTES);
    return data;
}

// Shown instead of the questions when the transfer buffer cannot be had: nothing could be
// installed, so the user learns why and the installer ends as usual after a key.
void show_no_memory() { show_error_box("Not enough memory", nullptr); }
}  // namespace

void paint_main_screen()
{
    scr_fill(0x1F20, 0, 0, 24, 79);
    scr_frame(FRAME_DOUBLE, 0x1F, 0, 0, 24, 79);
    scr_goto(1, 25);
    scr_set_colour(0x1C);
    scr_printf("VELMARSH `93 INSTALL");
    scr_goto(24, 4);
    scr_printf("ALT X to exit");
    scr_fill(0x6F20, 10, 24, 15, 55);
    scr_frame(FRAME_SINGLE, 0x6F, 10, 24, 15, 55);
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

uint32_t installer_image_bytes()
{
    return ((ADLIB_BYTES + ROLAND_BYTES + NONE_BYTES + 15) & ~15u) + LZW_STATIC_BLOCK_BYTES;
}

void installer_startup()
{
    const auto data = initialised_data();
    program.image = dos_load_program(data, LZW_STATIC_BLOCK_BYTES);
    // The echo attribute is the one under the cursor when the program starts, without blink.
    program.echo_attribute = uint8_t((bios_read_char_attr(0) >> 8) & 0x7F);
}

int installer_main(int, char**, char**)
{
    // The work area starts on the paragraph after the block's own start: block segment + 1.
    const FarPtr block = program.image.zeroed;
    program.work_area = uint16_t(block.seg + block.off / 16 + 1);
    program.transfer_buffer = runtime_far_alloc(TRANSFER_BUFFER_SIZE);

    scr_init();
    program.saved_video_mode = uint8_t(scr_get_mode());
    scr_cursor_off();
    paint_main_screen();

    if (is_null(program.transfer_buffer))
        show_no_memory();
    else
        run_installer();

    scr_cursor_on();
    scr_done();
    scr_set_mode(program.saved_video_mode);
    return 0;
}

void installer_reset()
{
    program = ProgramData{};
    screen_state = ScreenState{};
    transfer_reset();
}
