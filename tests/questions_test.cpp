// The install questions in the dialog box: menus, their wrap-around, the line inputs and
// the answers they give.
#include "installer/dialog.h"
#include "installer/installer.h"
#include "installer/questions.h"
#include "platform/video_bios.h"
#include "screen/screen.h"
#include "support/installer_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lets a key sequence be written as a sum of parts. The left operand is taken by value, so the
// named sequences below stay unchanged when they are added to.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The questions alone, on the main screen's start-up state, with the keys given.
MachineConfig on(Adapter adapter)
{
    MachineConfig config;
    config.adapter = adapter;
    return config;
}

class QuestionsOn : public testing::TestWithParam<Adapter> {};

// Construction plays the whole dialog: ask_install_options has returned before a test makes its
// first check, so the tests look back at the snapshots in run.waits and at the final answers. The
// key list must therefore hold a key that ends the questions, such as Alt-X or Enter on NO.
struct Questions {
    Questions(const std::vector<uint8_t>& codes, MachineConfig config) : run(config)
    {
        run.press(codes);
        installer_startup();
        scr_init();
        scr_cursor_off();
        // The two fills differ in attribute, and the second one stops at column 55, inside the
        // dialog's columns 24-65. Closing the dialog therefore has to bring back two backgrounds,
        // not one uniform colour.
        scr_fill(0x1F20, 0, 0, 24, 79);
        scr_fill(0x6F20, 10, 24, 15, 55);
        result = ask_install_options(options);
    }
    // Snapshot i shows the display after i keys were taken, so 0 is the first menu untouched. A
    // two-byte key such as Down counts once. at() throws if the dialog waited fewer times than a
    // test expects.
    const DisplaySnapshot& wait(size_t i) const { return run.waits.at(i); }
    InstallerRun run;
    InstallOptions options;
    QuestionsResult result;
};

// The highlighted row among rows first..last of a menu, or -1 when none or several are.
int highlighted(const DisplaySnapshot& s, int first, int last)
{
    int found = -1;
    for (int row = first; row <= last; ++row) {
        bool on = true;
        // All 30 columns must carry the bar's attribute 0x24, so a partly painted bar counts as no
        // bar.
        for (int col = 25; col <= 54; ++col) on = on && (s.cell(row, col) >> 8) == 0x24;
        if (on) {
            if (found != -1) return -1;
            found = row;
        }
    }
    return found;
}

// Rows first..last of a menu, other than `lit`, that do not have the plain bar (0x0F in
// columns 25-54) with the characters of `shown`; "" when all do.
std::string unlit_rows_wrong(const DisplaySnapshot& s, const DisplaySnapshot& shown, int first, int last, int lit)
{
    std::string wrong;
    for (int row = first; row <= last; ++row) {
        bool plain = true;
        // The test against lit stands in the loop condition, so no cell of the lit row is looked
        // at and plain stays true for it. With lit at -1 the whole range of rows is checked.
        for (int col = 25; row != lit && col <= 54; ++col)
            plain = plain && s.cell(row, col) >> 8 == 0x0F && (s.cell(row, col) & 0xFF) == (shown.cell(row, col) & 0xFF);
        if (!plain) wrong += "row " + std::to_string(row) + " ";
    }
    return wrong;
}

// The destination menu starts on OK (row 13), so one Down reaches CHANGE (row 14).
const std::vector<uint8_t> CHANGE = keys::DOWN + keys::ENTER;
// The confirmation starts on NO (row 13), so one Up reaches YES (row 12).
const std::vector<uint8_t> YES = keys::UP + keys::ENTER;
const std::vector<uint8_t> TO_CONFIRM_DEFAULT = keys::ENTER;

TEST_P(QuestionsOn, DestinationMenuAsShown)
{
    Questions q(keys::ALT_X, on(GetParam()));
    const DisplaySnapshot& s = q.wait(0);
    EXPECT_EQ(cells_text(s, 10, 26, 11), "Install to ") << display_text(s);
    EXPECT_EQ(cells_text(s, 15, 26, 27), "\x18\x19 to move, Enter to select");
    EXPECT_EQ(cells_text(s, 11, 32, 9), "C:\\VELM93");
    EXPECT_EQ(cells_text(s, 13, 37, 2), "OK");
    EXPECT_EQ(cells_text(s, 14, 35, 6), "CHANGE");
    EXPECT_EQ(highlighted(s, 11, 14), 13);
    EXPECT_EQ(s.cell(13, 24), 0x0FB3);   // the frame keeps its colour
    EXPECT_EQ(s.cell(13, 55) >> 8, 0x0F);
    // 0xDA and 0xD9 are the top left and bottom right corner characters, so these two cells pin
    // the frame to rows 10-15 and columns 24-65.
    EXPECT_EQ(s.cell(10, 24), 0x0FDA);
    EXPECT_EQ(s.cell(15, 65), 0x0FD9);
    // Bit 5 of the cursor's start byte (0x20) hides the cursor while a menu waits.
    EXPECT_EQ(s.cursor_shape, 0x2000);
    EXPECT_FALSE(q.result.go_ahead);
    EXPECT_EQ(q.result.key, KEY_ALT_X);
}

TEST_P(QuestionsOn, MenusWrapAroundAndIgnoreOtherKeys)
{
    const struct {
        const char* name;
        std::vector<uint8_t> lead;   // keys that reach the menu
        int first, last, start;
    } menus[] = {
        {"destination", {}, 13, 14, 13},
        {"confirm", TO_CONFIRM_DEFAULT, 12, 13, 13},
        {"sound", TO_CONFIRM_DEFAULT + YES + keys::text("2") + keys::ENTER, 12, 14, 14},
    };
    // The letters H and P have the codes 0x48 and 0x50, which are also the second bytes of Up and
    // Down. A menu that looked at that byte without the leading 0 would move its bar here.
    const std::vector<uint8_t> ignored = keys::text("H") + keys::LEFT + std::vector<uint8_t>{0, 0x3B} +
                                         std::vector<uint8_t>{27} + keys::text("P");
    for (const auto& m : menus) {
        SCOPED_TRACE(m.name);
        // Up from the start, Up again, Down, Down, Down, then keys that do nothing.
        Questions q(m.lead + keys::UP + keys::UP + keys::DOWN + keys::DOWN + keys::DOWN + ignored + keys::ALT_X, on(GetParam()));
        // Eleven waits belong to the tail of the key list: five arrows, five ignored keys and
        // Alt-X. Counting from the end gives the right place however many keys the lead has.
        const size_t at = q.run.waits.size() - 11;   // the wait before the first Up
        std::vector<int> seen;
        for (size_t i = at; i < q.run.waits.size(); ++i) {
            seen.push_back(highlighted(q.wait(i), 11, 14));
            // A row the bar has left takes the plain attribute back and keeps its text.
            EXPECT_EQ(unlit_rows_wrong(q.wait(i), q.wait(at), m.first, m.last, seen.back()), "") << "wait " << i;
        }
        auto up = [&](int r) { return r == m.first ? m.last : r - 1; };
        auto down = [&](int r) { return r == m.last ? m.first : r + 1; };
        // The expected rows follow the keys one by one. For the sound menu (rows 12-14, start 14)
        // they are 14, 13, 12, 13, 14, 12, the last Down wrapping to the top, and then 12 five
        // times more for the ignored keys.
        std::vector<int> want{m.start};
        want.push_back(up(want.back()));
        want.push_back(up(want.back()));
        want.push_back(down(want.back()));
        want.push_back(down(want.back()));
        want.push_back(down(want.back()));
        for (int i = 0; i < 5; ++i) want.push_back(want.back());
        EXPECT_EQ(seen, want);
        EXPECT_EQ(q.result.key, KEY_ALT_X);
        EXPECT_FALSE(q.result.go_ahead);
    }
}

TEST_P(QuestionsOn, OkGivesSmallDriveLetterAndEnterAtConfirmIsNo)
{
    Questions q(keys::ENTER + keys::ENTER, on(GetParam()));
    const DisplaySnapshot& s = q.wait(1);
    EXPECT_EQ(cells_text(s, 10, 26, 18), "Copy to c:\\VELM93?") << display_text(s);
    EXPECT_EQ(cells_text(s, 12, 37, 3), "YES");
    EXPECT_EQ(cells_text(s, 13, 37, 2), "NO");
    EXPECT_EQ(highlighted(s, 11, 14), 13);
    EXPECT_STREQ(q.options.destination, "c:\\VELM93");
    EXPECT_EQ(q.options.confirm_row, 13);
    EXPECT_FALSE(q.result.go_ahead);
    // Leaving by NO and leaving by Alt-X both give go_ahead false; the key is what tells them
    // apart.
    EXPECT_EQ(q.result.key, KEY_ENTER);
}

TEST_P(QuestionsOn, EmptyPathReplacesTheDefault)
{
    // Down and Enter open the path input, the next Enter ends it with nothing typed, and the last
    // one takes NO. So wait 2 shows the input and wait 3 the confirmation.
    Questions q(CHANGE + keys::ENTER + keys::ENTER, on(GetParam()));
    const DisplaySnapshot& input = q.wait(2);
    EXPECT_EQ(cells_text(input, 10, 26, 14), "Input pathname") << display_text(input);
    EXPECT_EQ(input.cursor_row, 12);
    EXPECT_EQ(input.cursor_column, 29);
    EXPECT_EQ(input.cursor_shape, 0x0607);   // shown only while a line is read
    EXPECT_EQ(cells_text(q.wait(3), 10, 26, 9), "Copy to ?");
    EXPECT_EQ(q.wait(3).cursor_shape, 0x2000);
    EXPECT_STREQ(q.options.destination, "");
}

TEST_P(QuestionsOn, PathInputTakesNineteenCharactersWithEchoAndEdits)
{
    // 22 characters typed: the last three are dropped; Backspace and Left each free one.
    const std::string typed = "d:\\games\\velmarsh\\abcxyz";
    Questions q(CHANGE + keys::text(typed.substr(0, 22)) + keys::BACKSPACE + keys::LEFT + keys::text("%s!") +
                keys::ENTER + keys::ALT_X, on(GetParam()));
    const size_t after19 = 2 + 19;   // waits: two menu keys, then one per typed key
    const DisplaySnapshot& full = q.wait(after19);
    EXPECT_EQ(cells_text(full, 12, 29, 19), typed.substr(0, 19)) << display_text(full);
    EXPECT_EQ(full.cell(12, 29) >> 8, 0x07);   // echo in the attribute found at start
    EXPECT_EQ(full.cursor_column, 29 + 19);
    // Three more keys were taken, yet neither a cell nor the cursor may differ from the full line.
    const DisplaySnapshot& dropped = q.wait(after19 + 3);
    EXPECT_EQ(dropped.cells, full.cells);
    EXPECT_EQ(dropped.cursor_column, 29 + 19);
    // Five keys past the full line: three dropped, then the two edits. The cursor has gone from
    // column 48 to 46, and the cell there is a blank in the echo's attribute.
    const DisplaySnapshot& rubbed = q.wait(after19 + 5);
    EXPECT_EQ(rubbed.cursor_column, 29 + 17);
    EXPECT_EQ(rubbed.cell(12, 29 + 17), 0x0720);
    // Seventeen characters remain, so % and s fill the line to nineteen and the ! is dropped. The
    // %s has to stay plain text, here and in the confirmation's title, and not act as a format
    // directive.
    EXPECT_STREQ(q.options.destination, (typed.substr(0, 17) + "%s").c_str());
    const DisplaySnapshot& confirm = q.run.waits.back();
    EXPECT_EQ(cells_text(confirm, 10, 26, 8 + 19 + 1), "Copy to " + typed.substr(0, 17) + "%s?");
}

TEST_P(QuestionsOn, EditsWithNothingTypedDoNothing)
{
    Questions q(CHANGE + keys::BACKSPACE + keys::LEFT + keys::ALT_X + keys::UP + std::vector<uint8_t>{0, 0x44} +
                keys::text("a") + keys::ENTER + keys::ALT_X, on(GetParam()));
    EXPECT_STREQ(q.options.destination, "a");
    // Two menu keys and five keys without effect have been taken, Alt-X among them, which does not
    // end a line input. The first cell still has the box's attribute 0x0F; a blank written by an
    // edit would show 0x07.
    const DisplaySnapshot& s = q.wait(2 + 5);
    EXPECT_EQ(s.cursor_column, 29);
    EXPECT_EQ(s.cell(12, 29), 0x0F20);
}

TEST_P(QuestionsOn, SavesAnswers)
{
    // The digits 1 to 8 count as they are, and the other answers here, the empty one included,
    // give 1. For "27" the first character decides.
    const struct { std::string typed; int slots; } cases[] = {
        {"5", 5}, {"8", 8}, {"1", 1}, {"0", 1}, {"9", 1}, {"-", 1}, {"a", 1}, {" ", 1}, {"", 1}, {"27", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("typed '" + c.typed + "'");
        // The last Enter takes the sound menu's starting row, NONE, which is why sound_row is 14
        // in each case.
        Questions q(keys::ENTER + YES + keys::text(c.typed) + keys::ENTER + keys::ENTER, on(GetParam()));
        EXPECT_TRUE(q.result.go_ahead);
        EXPECT_EQ(q.options.save_slots, c.slots);
        EXPECT_EQ(q.options.sound_row, 14);
        EXPECT_EQ(q.options.confirm_row, 12);
    }
}

TEST_P(QuestionsOn, SoundMenuAndRestoredArea)
{
    Questions q(keys::ENTER + YES + keys::text("3") + keys::ENTER + keys::UP + keys::UP + keys::ENTER, on(GetParam()));
    const DisplaySnapshot& menu = q.run.waits.back();
    EXPECT_EQ(cells_text(menu, 10, 26, 14), "Sound required");
    EXPECT_EQ(cells_text(menu, 12, 37, 5), "ADLIB");
    EXPECT_EQ(cells_text(menu, 13, 37, 6), "ROLAND");
    EXPECT_EQ(cells_text(menu, 14, 37, 4), "NONE");
    EXPECT_TRUE(q.result.go_ahead);
    EXPECT_EQ(q.options.sound_row, 12);
    EXPECT_EQ(q.options.save_slots, 3);
    // The area under the dialog is back as it was before the first question.
    const DisplaySnapshot after = display_snapshot(*q.run.machine);
    // The box is wider than the 0x6F area, so columns 24-55 must show that fill again and columns
    // 56-65 the one around it.
    for (int row = 10; row <= 15; ++row)
        for (int col = 24; col <= 65; ++col)
            ASSERT_EQ(after.cell(row, col), col <= 55 ? 0x6F20 : 0x1F20) << row << ',' << col << '\n'
                                                                        << display_text(after);
}

TEST_P(QuestionsOn, AltXAtSoundMenuEndsWithoutGoAhead)
{
    // YES has already been chosen at this point, but go_ahead must still be false when the last
    // menu is left.
    Questions q(keys::ENTER + YES + keys::text("4") + keys::ENTER + keys::ALT_X, on(GetParam()));
    EXPECT_FALSE(q.result.go_ahead);
    EXPECT_EQ(q.result.key, KEY_ALT_X);
}

TEST(Questions, KeysTypedAheadAreTakenInOrderOnCga)
{
    MachineConfig config;
    config.adapter = Adapter::CGA;
    // The single Down at the sound menu wraps from NONE (row 14) to ADLIB (row 12).
    Questions q(CHANGE + keys::text("c:\\X") + keys::ENTER + YES + keys::text("2") + keys::ENTER + keys::DOWN +
                    keys::ENTER,
                config);
    EXPECT_TRUE(q.result.go_ahead);
    EXPECT_STREQ(q.options.destination, "c:\\X");
    EXPECT_EQ(q.options.save_slots, 2);
    EXPECT_EQ(q.options.sound_row, 12);
    // A CGA shows snow when text memory is accessed while the beam is drawing, so the whole dialog
    // has to keep its accesses out of that time. Interrupts must also be on again at the end.
    EXPECT_EQ(q.run.machine->crt.snow, 0u);
    EXPECT_TRUE(q.run.machine->cpu.interrupts_enabled);
}

// The lambda gives each adapter its test name suffix. Another adapter added to the values would
// also be called "cga", and test names within a suite must be unique.
INSTANTIATE_TEST_SUITE_P(Adapters, QuestionsOn, testing::Values(Adapter::VGA, Adapter::CGA),
                         [](const auto& tc) { return tc.param == Adapter::VGA ? "vga" : "cga"; });

}  // namespace
