// The dialog box and the menu key reader.
#include "installer/dialog.h"

#include "installer/program_data.h"
#include "platform/machine.h"
#include "screen/screen.h"

void open_dialog_box()
{
    scr_fill(0x0F20, DIALOG_TOP, DIALOG_LEFT, DIALOG_BOTTOM, DIALOG_RIGHT);
    scr_frame(FRAME_SINGLE, 0x0F, DIALOG_TOP, DIALOG_LEFT, DIALOG_BOTTOM, DIALOG_RIGHT);
    scr_set_colour(0x0F);
    scr_goto(10, 26);
}

uint16_t show_error_box(const char* line, const char* detail)
{
    program.error_box = ShownError{line, detail ? detail : ""};
    open_dialog_box();
    scr_printf("ERROR MESSAGE");
    scr_goto(12, 28);
    scr_printf("%s", line);
    if (detail) {
        scr_goto(13, 28);
        scr_printf("%s", detail);
    }
    return read_menu_key();
}

// An extended key (code 0) is told by its scan code, so a plain 'H' (0x48) is no arrow.
uint16_t read_menu_key()
{
    const uint8_t code = dos_read_key();
    if (code != 0) return code == 13 ? KEY_ENTER : 0;
    const uint8_t scan = dos_read_key();
    if (scan == KEY_ALT_X || scan == KEY_UP || scan == KEY_DOWN) return scan;
    return 0;
}
