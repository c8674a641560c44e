// Test fixture for the screen library: a fresh virtual PC attached for every test, the
// library's state record reset, and the screen shown as text when a comparison fails.
#pragma once

#include "platform/machine.h"
#include "platform/video_bios.h"
#include "screen/screen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// The three ways the library reaches the screen.
enum class OutputPath {
    DIRECT,          // VGA: display memory, no retrace timing
    DIRECT_RETRACE,  // CGA: display memory, every access timed to the retrace
    BIOS,            // VGA with scr_use_bios: the video BIOS character services
};

inline const char* output_path_name(OutputPath p)
{
    switch (p) {
    case OutputPath::DIRECT: return "Direct";
    case OutputPath::DIRECT_RETRACE: return "DirectRetrace";
    case OutputPath::BIOS: return "Bios";
    }
    return "?";
}

inline std::string output_path_test_name(const testing::TestParamInfo<OutputPath>& param)
{
    return output_path_name(param.param);
}

inline MachineConfig machine_config(Adapter adapter, std::optional<uint8_t> mode = {}, uint16_t rows = 25,
                                    bool multitasker = false, std::optional<uint16_t> equipment = {})
{
    MachineConfig c;
    c.adapter = adapter;
    c.video_mode = mode;
    c.rows = rows;
    c.multitasker = multitasker;
    c.equipment_word = equipment;
    return c;
}

inline std::string hex4(uint16_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << v;
    return s.str();
}

class ScreenFixture : public testing::Test {
protected:
    void SetUp() override { boot(MachineConfig{}); }
    void TearDown() override { attach_machine(nullptr); }

    void boot(const MachineConfig& config)
    {
        attach_machine(nullptr);
        machine = std::make_unique<Machine>(config);
        attach_machine(machine.get());
        screen_state = ScreenState{};
    }

    // A fresh machine with the library started on the given output path.
    void start(OutputPath path)
    {
        boot(machine_config(path == OutputPath::DIRECT_RETRACE ? Adapter::CGA : Adapter::VGA));
        scr_init();
        if (path == OutputPath::BIOS) scr_use_bios();
    }

    DisplaySnapshot snap() const { return display_snapshot(*machine); }
    std::string screen() const { return display_text(snap()); }
    uint16_t cell(int row, int column) const { return snap().cell(row, column); }
    uint32_t bios_calls(uint8_t function) const { return machine->video.bios_calls[function]; }

    // Compares the whole shown display with `want`; on a difference shows both as text.
    void expect_cells(const std::vector<uint16_t>& want) const
    {
        const DisplaySnapshot got = snap();
        ASSERT_EQ(got.cells.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            if (got.cells[i] == want[i]) continue;
            DisplaySnapshot expected = got;
            expected.cells = want;
            ADD_FAILURE() << "first difference at row " << i / got.columns << ", column " << i % got.columns
                          << ": got " << hex4(got.cells[i]) << ", want " << hex4(want[i]) << "\ngot:\n"
                          << display_text(got) << "want:\n"
                          << display_text(expected);
            return;
        }
    }

    std::unique_ptr<Machine> machine;
};
