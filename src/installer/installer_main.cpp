// The installer's entry: program start-up, the main screen, the installation, shut-down.
#include "installer/installer.h"

#include "installer/dialog.h"
#include "installer/run.h"
#include "platform/video_bios.h"
#include "screen/screen.h"
#include "transfer/transfer.h"

namespace {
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

void installer_startup()
{
    program.image = dos_load_program(program_initialised_data(), LZW_STATIC_BLOCK_BYTES);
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
