// The installer program: its start-up, main screen and shut-down.
#pragma once

#include "installer/program_data.h"

#include <cstdint>

// Program start-up before `installer_main` runs: loads the program image and records the
// attribute under the cursor.
void installer_startup();
// The installer's main: start-up steps, main screen, run_installer, shut-down. Returns 0.
int installer_main(int argc, char** argv, char** envp);
// The blue screen with its double frame, title, exit hint and brown panel.
void paint_main_screen();
// Puts every record of the program back to its load values (for a fresh run in tests).
void installer_reset();
