// The virtual PC itself: video BIOS per adapter, the CRT status port, memory and the
// console keyboard.
#include "platform/machine.h"
#include "platform/video_bios.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

// Drives an emulated PC through its BIOS, port, memory and keyboard calls and compares the outcome
// with exact cell values, addresses and counts. Most of these calls take no machine argument and
// work on the attached one, so a test builds a Pc first: its constructor points drive C and the
// host directory into a temporary directory, then creates and attaches the machine. Building a
// second Pc redirects the calls to that one, and the destructor detaches whatever is attached. The
// directory is declared before the machine, so it is destroyed after it. Screen checks take a new
// display_snapshot after each change.
struct Pc {
    explicit Pc(MachineConfig config = {})
    {
        config.drive_roots[2] = (dir.path / "c").string();
        config.host_cwd = dir.path.string();
        machine = std::make_unique<Machine>(config);
        attach_machine(machine.get());
    }
    ~Pc() { attach_machine(nullptr); }
    TempDir dir;
    std::unique_ptr<Machine> machine;
};

// An empty mode leaves the choice to the adapter: the start-up cases expect 3 on VGA and 7 on MDA
// and Hercules.
MachineConfig adapter(Adapter a, std::optional<uint8_t> mode = {}, uint16_t rows = 25)
{
    MachineConfig c;
    c.adapter = a;
    c.video_mode = mode;
    c.rows = rows;
    return c;
}

TEST(VideoBios, StartUpScreenPerAdapter)
{
    // Mode 7 goes with the monochrome values even on VGA: cursor 0x0B0C, text at 0xB0000 and
    // equipment bits 0x30. Mode 18 has no text buffer to show, so its base is 0, yet it still
    // reports 30 rows of 80 cells.
    const struct {
        const char* name;
        MachineConfig config;
        uint8_t mode;
        uint16_t rows, columns, shape, equipment_bits;
        uint32_t base;
    } cases[] = {
        {"vga", adapter(Adapter::VGA), 3, 25, 80, 0x0607, 0x20, 0xB8000},
        {"vga 50 rows", adapter(Adapter::VGA, 3, 50), 3, 50, 80, 0x0607, 0x20, 0xB8000},
        {"ega 43 rows", adapter(Adapter::EGA, 3, 43), 3, 43, 80, 0x0607, 0x20, 0xB8000},
        {"cga mode 1", adapter(Adapter::CGA, 1), 1, 25, 40, 0x0607, 0x20, 0xB8000},
        {"mda", adapter(Adapter::MDA), 7, 25, 80, 0x0B0C, 0x30, 0xB0000},
        {"hercules", adapter(Adapter::HERCULES), 7, 25, 80, 0x0B0C, 0x30, 0xB0000},
        {"vga mode 7", adapter(Adapter::VGA, 7), 7, 25, 80, 0x0B0C, 0x30, 0xB0000},
        {"vga graphics", adapter(Adapter::VGA, 18), 18, 30, 80, 0x0607, 0x20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pc pc(c.config);
        const DisplaySnapshot s = display_snapshot(*pc.machine);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.rows, c.rows);
        EXPECT_EQ(s.columns, c.columns);
        EXPECT_EQ(s.cursor_shape, c.shape);
        EXPECT_EQ(s.cursor_row, 1);
        EXPECT_EQ(s.cursor_column, 0);
        // Bits 4 and 5 of the equipment word hold the initial video mode: 0x20 is 80-column
        // colour, 0x30 monochrome.
        EXPECT_EQ(bios_equipment() & 0x30, c.equipment_bits);
        EXPECT_EQ(shown_text_base(*pc.machine), c.base);
        // The prompt that started the installer, then a blank screen in attribute 0x07.
        std::string prompt;
        // A cell keeps the character in its low byte and the attribute in its high byte, so the
        // cast to char drops the attribute.
        for (int col = 0; col < 12; ++col) prompt += char(s.cell(0, col));
        EXPECT_EQ(prompt, "A:\\>VELMINST");
        EXPECT_EQ(s.cell(0, 0) >> 8, 0x07);
        EXPECT_EQ(s.cell(int(s.rows) - 1, int(s.columns) - 1), 0x0720);
        EXPECT_EQ(bios_read_char_attr(0), 0x0720);   // under the cursor
    }
}

TEST(VideoBios, PromptShowsTheCurrentDriveAndDirectory)
{
    TempDir dir;
    std::filesystem::create_directories(dir.path / "c" / "Games" / "velm");
    MachineConfig config;
    config.drive_roots[2] = (dir.path / "c").string();
    config.host_cwd = (dir.path / "c" / "Games" / "velm").string();
    Machine m(config);
    const DisplaySnapshot s = display_snapshot(m);
    std::string prompt;
    for (int col = 0; col < 22; ++col) prompt += char(s.cell(0, col));
    EXPECT_EQ(prompt, "C:\\GAMES\\VELM>VELMINST");
}

TEST(VideoBios, ModeSetClearsAndResets)
{
    Pc pc(adapter(Adapter::VGA, 3, 50));
    bios_set_cursor_pos(0, 20, 30);
    bios_set_cursor_shape(0x20, 0x00);
    // From row 20, column 30 the 300 cells run on to row 24, column 9 (1630 + 299 = 1929). They
    // stay within the first 25 rows, so any that survived the mode set would show up in the
    // snapshot.
    bios_write_char_attr('X', 0x1F, 0, 300);
    bios_set_mode(3);
    const DisplaySnapshot s = display_snapshot(*pc.machine);
    EXPECT_EQ(s.rows, 25);
    EXPECT_EQ(s.cursor_row, 0);
    EXPECT_EQ(s.cursor_column, 0);
    EXPECT_EQ(s.cursor_shape, 0x0607);
    for (uint16_t cell : s.cells) ASSERT_EQ(cell, 0x0720);
    // A mode the adapter does not have changes nothing.
    bios_set_cursor_pos(0, 5, 5);
    bios_set_mode(19 + 1);
    EXPECT_EQ(bios_get_mode().mode, 3);
    EXPECT_EQ(bios_get_cursor(0).row, 5);
}

TEST(VideoBios, FontsAndTheirRows)
{
    // The last row is the scan lines divided by the font height, rounded down, less one: 400 / 8
    // gives 49 and 400 / 14 gives 27 on VGA; 350 / 8 gives 42 and 350 / 14 gives 24 on EGA.
    const struct { Adapter adapter; uint8_t last_row_8x8, last_row_8x14, info_without; } cases[] = {
        {Adapter::VGA, 49, 27, 0}, {Adapter::EGA, 42, 24, 0},
    };
    for (const auto& c : cases) {
        Pc pc(adapter(c.adapter));
        bios_load_font_8x8(0);
        EXPECT_EQ(bios_get_font_info(0, 0), c.last_row_8x8);
        bios_load_font_8x14(0);
        EXPECT_EQ(bios_get_font_info(0, 0), c.last_row_8x14);
        // A mode set also drops the loaded font and brings back 25 rows.
        bios_set_mode(3);
        EXPECT_EQ(bios_get_font_info(0, 0), 24);
    }
    for (Adapter a : {Adapter::CGA, Adapter::MDA, Adapter::HERCULES}) {
        Pc pc(adapter(a));
        bios_load_font_8x8(0);
        EXPECT_EQ(bios_get_font_info(0, 0), 0) << "no font service: DL comes back as preset";
        // The second argument is the preset. Trying both 0 and 7 shows that the result is the
        // caller's own value and not a constant.
        EXPECT_EQ(bios_get_font_info(0, 7), 7);
        EXPECT_EQ(display_snapshot(*pc.machine).rows, 25);
    }
}

TEST(VideoBios, CharacterServicesScrollAndTeletype)
{
    Pc pc;
    int bells = 0;
    pc.machine->hooks.bell = [&] { ++bells; };
    bios_set_cursor_pos(0, 24, 78);
    // Two of the five characters fit, in columns 78 and 79.
    bios_write_char_attr('A', 0x4E, 0, 5);   // stops at the end of the screen
    EXPECT_EQ(display_snapshot(*pc.machine).cell(24, 79), 0x4E41);
    EXPECT_EQ(bios_get_cursor(0).column, 78);   // the cursor does not move
    bios_teletype(7, 0);
    EXPECT_EQ(bells, 1);
    // The bell code neither replaced the character under the cursor nor moved the cursor.
    EXPECT_EQ(bios_read_char_attr(0), 0x4E41);
    // Teletype output keeps the attribute already in the cell, here 0x4E. The scroll after 'C'
    // lifts both letters from row 24 to row 23.
    bios_teletype('B', 0);
    bios_teletype('C', 0);   // last column of the last row: the page scrolls
    DisplaySnapshot s = display_snapshot(*pc.machine);
    EXPECT_EQ(s.cell(23, 78), 0x4E42);
    EXPECT_EQ(s.cell(23, 79), 0x4E43);
    EXPECT_EQ(s.cursor_row, 24);
    EXPECT_EQ(s.cursor_column, 0);
    // Within rows 22 to 24 and columns 70 to 79, row 23 moves down to 24 and row 22 is blanked
    // with attribute 0x17.
    bios_scroll_down(1, 0x17, 22, 70, 24, 79);
    s = display_snapshot(*pc.machine);
    EXPECT_EQ(s.cell(22, 78), 0x1720);
    EXPECT_EQ(s.cell(24, 79), 0x4E43);
    bios_scroll_up(0, 0x30, 0, 0, 200, 200);   // 0 lines blanks the window, clipped to the screen
    s = display_snapshot(*pc.machine);
    for (uint16_t cell : s.cells) ASSERT_EQ(cell, 0x3020);
}

TEST(VideoBios, MultitaskerShadowBufferIsWhatIsShown)
{
    MachineConfig config;
    config.multitasker = true;
    Pc pc(config);
    const FarPtr given{0xB800, 0};
    const FarPtr shadow = bios_get_shadow_buffer(given);
    EXPECT_EQ(shadow.seg, SHADOW_BUFFER_SEGMENT);
    EXPECT_EQ(shown_text_base(*pc.machine), linear(shadow));
    mem_write16(shadow, 0x1F41);
    mem_write16(given, 0x1F42);   // the adapter's memory is not what the window shows
    EXPECT_EQ(display_snapshot(*pc.machine).cell(0, 0), 0x1F41);
    // This machine is now the attached one and has no multitasker, so the call hands back the
    // address it was given.
    Pc plain;
    EXPECT_EQ(bios_get_shadow_buffer(given), given);
}

TEST(CrtPort, RetraceTimingModel)
{
    Pc pc(adapter(Adapter::CGA));
    // Over one frame: 200 lines each with a short horizontal retrace, then the vertical one.
    int longest = 0, run = 0, horizontal = 0;
    bool last = false;
    // Reading the status port moves the clock, so this many reads cover one frame.
    for (uint32_t i = 0; i < CRT_TICKS_PER_LINE * CRT_TOTAL_LINES; ++i) {
        const bool r = port_in(CRT_STATUS_PORT) & 1;
        run = r ? run + 1 : 0;
        longest = std::max(longest, run);
        if (r && !last && run < 6) ++horizontal;
        last = r;
    }
    // The horizontal retrace of the last visible line runs straight into the vertical one, which
    // adds its ticks to the longest run.
    EXPECT_EQ(longest, int(CRT_TICKS_PER_LINE * (CRT_TOTAL_LINES - CRT_VISIBLE_LINES) + CRT_HRETRACE_TICKS));
    EXPECT_GE(horizontal, int(CRT_VISIBLE_LINES) - 1);
    EXPECT_EQ(port_in(0x3BA), 0xFF);
    // Display accesses move the clock too, and count as snow on CGA while the beam draws.
    const uint64_t clock = pc.machine->crt.clock;
    uint64_t drawing = 0;
    for (int i = 0; i < 100; ++i) {
        // The beam has to be sampled before the write, because the write itself moves the clock by
        // one tick.
        drawing += crt_in_retrace(pc.machine->crt.clock) ? 0 : 1;
        mem_write16(FarPtr{0xB800, uint16_t(2 * i)}, 0x0741);
    }
    EXPECT_EQ(pc.machine->crt.clock, clock + 100);
    EXPECT_EQ(pc.machine->crt.snow, drawing);
    mem_write16(FarPtr{0x2000, 0}, 1);   // ordinary memory is no display access
    EXPECT_EQ(pc.machine->crt.clock, clock + 100);
    Pc vga;
    mem_write16(FarPtr{0xB800, 0}, 0x0741);
    EXPECT_EQ(vga.machine->crt.snow, 0u);
}

TEST(Memory, FarPointersAndWrap)
{
    Pc pc;
    EXPECT_EQ(linear({0xB800, 0}), 0xB8000u);
    EXPECT_EQ(linear({0x1234, 0x5678}), 0x179B8u);
    EXPECT_EQ(linear({0xFFFF, 0x0010}), 0u);   // wraps at 1 MiB
    EXPECT_EQ(normalise({0x1000, 0x1234}), (FarPtr{0x1123, 0x4}));
    // 0x1000F + 0xFA00 = 0x1FA0F. The result comes back normalised, with an offset below 16.
    EXPECT_EQ(far_advance({0x1000, 0x000F}, 64000), (FarPtr{0x1FA0, 0xF}));
    // The low byte 0xEF goes to 0xFFFFF and the high byte 0xBE to address 0.
    mem_write16({0xFFFF, 0x000F}, 0xBEEF);   // a word at the last byte wraps to 0
    EXPECT_EQ(pc.machine->mem[0xFFFFF], 0xEF);
    EXPECT_EQ(pc.machine->mem[0], 0xBE);
    EXPECT_EQ(mem_host(MEM_SIZE - 4, 4), pc.machine->mem.data() + MEM_SIZE - 4);
    // A host pointer needs one contiguous range, so a range past the end yields null instead of
    // wrapping.
    EXPECT_EQ(mem_host(MEM_SIZE - 4, 5), nullptr);
}

TEST(Keyboard, CodesInOrderAndAWaitPerKey)
{
    Pc pc;
    int waits = 0;
    pc.machine->hooks.key_wait = [&] { ++waits; };
    // The extended key is split on purpose: its 0 arrives with 'a' and its scan code in the next
    // batch, so the pair must hold together across two calls of key_source.
    std::vector<std::vector<uint8_t>> fed = {{'a', 0}, {0x48}, {13}};
    pc.machine->hooks.key_source = [&](KeyQueue& q) {
        if (fed.empty()) return false;
        q.codes.insert(q.codes.end(), fed.front().begin(), fed.front().end());
        fed.erase(fed.begin());
        return true;
    };
    push_keys(*pc.machine, {3});
    EXPECT_EQ(dos_read_key(), 3);    // Ctrl-C is an ordinary code
    EXPECT_EQ(dos_read_key(), 'a');
    EXPECT_EQ(dos_read_key(), 0);    // an extended key...
    EXPECT_EQ(dos_read_key(), 0x48); // ...and its scan code, with no wait of its own
    EXPECT_EQ(dos_read_key(), 13);
    // Five codes make four keys: 3, 'a', the extended pair and 13. A wait is counted even when the
    // code is already queued, as 3 was.
    EXPECT_EQ(waits, 4);
}

TEST(KeyboardDeathTest, InputEndingDuringAWaitEndsTheProgram)
{
    // The machine is built inside the statement, so it lives in the child process that exits. No
    // key_source is set, so the first read finds the input at its end.
    EXPECT_EXIT(
        {
            Pc pc;
            dos_read_key();
        },
        testing::ExitedWithCode(3), "input ended while waiting for a key");
}

}  // namespace
