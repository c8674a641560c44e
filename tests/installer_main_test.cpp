// The installer's start-up, main screen and shut-down, run in a fresh virtual PC.
#include "installer/installer.h"
#include "dos/dos.h"
#include "platform/video_bios.h"
#include "screen/screen.h"
#include "support/installer_harness.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The cell a correct main screen has at (row, column).
uint16_t main_screen_cell(int row, int col)
{
    // Tests run from the most specific region to the least, since the first match returns: the
    // title and hint come before the frame they interrupt, and corners come before edges. A cell
    // holds the attribute in its high byte and the character code in its low byte.
    static const char TITLE[] = "VELMARSH `93 INSTALL";
    static const char HINT[] = "ALT X to exit";
    // The size less one leaves out the terminating NUL, so the 20 characters of the title fill
    // columns 25 to 44.
    if (row == 1 && col >= 25 && col < 25 + int(sizeof TITLE - 1)) return uint16_t(0x1C00 | uint8_t(TITLE[col - 25]));
    if (row == 24 && col >= 4 && col < 4 + int(sizeof HINT - 1)) return uint16_t(0x1C00 | uint8_t(HINT[col - 4]));
    if (row >= 10 && row <= 15 && col >= 24 && col <= 55) {
        const bool top = row == 10, bottom = row == 15, left = col == 24, right = col == 55;
        if (top && left) return 0x6FDA;
        if (top && right) return 0x6FBF;
        if (bottom && left) return 0x6FC0;
        if (bottom && right) return 0x6FD9;
        if (top || bottom) return 0x6FC4;
        if (left || right) return 0x6FB3;
        return 0x6F20;
    }
    // The outer frame spans 25 rows by 80 columns; row 24 is its bottom edge even on a taller
    // display.
    const bool top = row == 0, bottom = row == 24, left = col == 0, right = col == 79;
    if (top && left) return 0x1FC9;
    if (top && right) return 0x1FBB;
    if (bottom && left) return 0x1FC8;
    if (bottom && right) return 0x1FBC;
    if (top || bottom) return 0x1FCD;
    if (left || right) return 0x1FBA;
    return 0x1F20;
}

// The main screen; with `dialog`, the dialog box covers rows 10-15, columns 24-65.
void expect_main_screen(const DisplaySnapshot& s, bool dialog)
{
    // Taller displays are accepted, but only their first 25 rows are compared.
    ASSERT_GE(s.rows, 25);
    ASSERT_EQ(s.columns, 80);
    // Every mismatch is counted but only the first five are reported: seven wrong cells give five
    // cell messages, then the final check fails with 7 and the whole screen as text.
    int wrong = 0;
    for (int row = 0; row < 25; ++row)
        for (int col = 0; col < 80; ++col)
            if (dialog && row >= 10 && row <= 15 && col >= 24 && col <= 65) continue;
            else if (s.cell(row, col) != main_screen_cell(row, col) && ++wrong <= 5)
                ADD_FAILURE() << "cell " << row << ',' << col << " is " << std::hex << s.cell(row, col)
                              << ", want " << main_screen_cell(row, col);
    EXPECT_EQ(wrong, 0) << display_text(s);
}

// Checks the screen left behind: 25 rows of blanks in attribute 07 with the cursor at the top
// left, whatever the starting setup. Only the mode and the cursor shape depend on the adapter.
void expect_cleared_exit(const InstallerRun& r, uint8_t mode, uint16_t shape)
{
    const DisplaySnapshot& s = r.exit_screen;
    EXPECT_EQ(s.mode, mode);
    EXPECT_EQ(s.rows, 25);
    EXPECT_EQ(s.cursor_row, 0);
    EXPECT_EQ(s.cursor_column, 0);
    EXPECT_EQ(s.cursor_shape, shape);
    // A fatal check, so one bad cell stops the loop rather than dumping the screen again for each
    // one.
    for (uint16_t cell : s.cells) ASSERT_EQ(cell, 0x0720) << display_text(s);
}

struct AdapterCase {
    const char* name;
    Adapter adapter;
    bool multitasker;
    // Video mode expected at exit: 7 for the monochrome adapters, 3 for the colour ones.
    uint8_t mode;
    uint16_t shape;
};

class MainScreen : public testing::TestWithParam<AdapterCase> {};

TEST_P(MainScreen, PaintedThenClearedOnAltX)
{
    const AdapterCase& c = GetParam();
    MachineConfig config;
    config.adapter = c.adapter;
    config.multitasker = c.multitasker;
    InstallerRun r(config);
    r.press(keys::ALT_X);
    EXPECT_EQ(r.run(), 0);
    // Alt-X is the only key queued, so a single wait is expected; the fatal check also guards the
    // indexing below.
    ASSERT_EQ(r.waits.size(), 1u);
    expect_main_screen(r.waits[0], true);
    // The comparison above skips the dialog's area, so two opposite corners confirm its extent.
    EXPECT_EQ(r.waits[0].cell(10, 24), 0x0FDA);
    EXPECT_EQ(r.waits[0].cell(15, 65), 0x0FD9);
    EXPECT_FALSE(r.waits[0].cursor_visible);
    expect_cleared_exit(r, c.mode, c.shape);
    EXPECT_FALSE(std::filesystem::exists(r.cwd_host().parent_path() / "VELM93"));
}

INSTANTIATE_TEST_SUITE_P(Adapters, MainScreen,
                         testing::Values(AdapterCase{"vga", Adapter::VGA, false, 3, 0x0607},
                                         AdapterCase{"ega", Adapter::EGA, false, 3, 0x0607},
                                         AdapterCase{"cga", Adapter::CGA, false, 3, 0x0607},
                                         AdapterCase{"mda", Adapter::MDA, false, 7, 0x0B0C},
                                         AdapterCase{"hercules", Adapter::HERCULES, false, 7, 0x0B0C},
                                         AdapterCase{"multitasker", Adapter::VGA, true, 3, 0x0607}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// Calls the start-up steps directly instead of running the installer, so no dialog hides the inner
// box and its cells are compared too.
TEST(InstallerEntry, MainScreenAsPainted)
{
    for (Adapter adapter : {Adapter::VGA, Adapter::CGA, Adapter::MDA}) {
        MachineConfig config;
        config.adapter = adapter;
        InstallerRun r(config);
        installer_startup();
        scr_init();
        paint_main_screen();
        expect_main_screen(display_snapshot(*r.machine), false);
    }
}

TEST(InstallerEntry, CgaMainScreenMakesNoSnow)
{
    MachineConfig config;
    config.adapter = Adapter::CGA;
    InstallerRun r(config);
    r.press(keys::ALT_X);
    r.run();
    EXPECT_EQ(screen_state.retrace_wait, 1);
    // The screen has 80 x 25 = 2000 cells, so this shows the display was really used and the zero
    // snow count below means something.
    EXPECT_GT(r.machine->crt.display_accesses, 2000u);
    EXPECT_EQ(r.machine->crt.snow, 0u);
}

TEST(InstallerEntry, FiftyRowStartPaintsTopAndEndsInTwentyFiveRows)
{
    MachineConfig config;
    config.rows = 50;
    InstallerRun r(config);
    r.press(keys::ALT_X);
    r.run();
    ASSERT_EQ(r.waits.size(), 1u);
    // The display still has 50 rows while waiting; the exit check then requires 25.
    EXPECT_EQ(r.waits[0].rows, 50);
    expect_main_screen(r.waits[0], true);
    expect_cleared_exit(r, 3, 0x0607);
}

TEST(InstallerEntry, WorkAreaIsBlockSegmentPlusOne)
{
    InstallerRun r;
    r.press(keys::ALT_X);
    r.run();
    EXPECT_EQ(program.image.zeroed.off, 0);
    // One segment is 16 bytes, so the work area starts 16 bytes into the block, and the bound
    // below needs a block of at least 16 + 13312 = 13328 bytes.
    EXPECT_EQ(program.work_area, program.image.zeroed.seg + 1);
    EXPECT_FALSE(is_null(program.transfer_buffer));
    // The work area lies inside the static block, and the buffer above it.
    EXPECT_LE(uint32_t(program.work_area) * 16 + 13312, linear(program.image.zeroed) + LZW_STATIC_BLOCK_BYTES);
    EXPECT_GE(linear(program.transfer_buffer), linear(program.image.zeroed) + LZW_STATIC_BLOCK_BYTES);
}

TEST(InstallerEntry, EchoAttributeIsTheCellUnderTheCursorWithoutBlink)
{
    InstallerRun r;
    // The cell at the start-up cursor (row 1, column 0) in blinking yellow on red.
    r.machine->mem[0xB8000 + 160] = ' ';
    // A row takes 80 x 2 = 160 bytes, with each attribute in the odd byte. Clearing the blink bit,
    // 0x80, turns 0xCE into 0x4E.
    r.machine->mem[0xB8000 + 161] = 0xCE;
    r.press(keys::ALT_X);
    r.run();
    EXPECT_EQ(program.echo_attribute, 0x4E);
}

TEST(InstallerEntry, WithoutMemoryShowsTheBoxAndEnds)
{
    MachineConfig config;
    config.free_memory_bytes = 449999;
    InstallerRun r(config);
    // The one key answers the error box, the only wait expected; the run still returns 0 and
    // clears the screen.
    r.press(keys::text("x"));
    EXPECT_EQ(r.run(), 0);
    ASSERT_EQ(r.waits.size(), 1u);
    const DisplaySnapshot& s = r.waits[0];
    EXPECT_EQ(cells_text(s, 10, 26, 13), "ERROR MESSAGE") << display_text(s);
    EXPECT_EQ(cells_text(s, 12, 28, 17), "Not enough memory") << display_text(s);
    EXPECT_EQ(s.cell(12, 28) >> 8, 0x0F);
    EXPECT_TRUE(is_null(program.transfer_buffer));
    expect_cleared_exit(r, 3, 0x0607);
}

}  // namespace
