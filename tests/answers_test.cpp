// Answers given before the run (--destination, --saves, --sound, --yes and their
// variables): a run with them shows the same screens, writes the same transcript and
// installs the same files as a run with the keys a person types at those questions; an
// answer the question could not take is refused before anything is drawn.
#include "frontend/answers.h"
#include "support/sample_install.h"
#include "support/velminst_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::vector<uint8_t> ENTER{13}, UP{0, 0x48}, DOWN{0, 0x50}, ALT_X{0, 0x2D};

}  // namespace

// Each case: the answers given, the keys still typed in the answered run, and the keys of
// the same run typed in full.
TEST(Answers, RunIsTheRunOfTheSameKeys)
{
    const struct {
        const char* name;
        std::string env, args;
        std::vector<uint8_t> rest, typed;
    } cases[] = {
        {"all four, the default destination", "", "--destination 'C:\\VELM93' --saves 1 --sound adlib --yes", {},
         answers(nullptr, "1", 12) + ENTER},
        {"the default in other case is OK too", "", "--destination=c:\\\\velm93 --saves=8 --sound=NONE --yes", {},
         answers(nullptr, "8", 14) + ENTER},
        {"a typed destination, by the variables", "VELM_DESTINATION='c:\\GAMES9' VELM_SAVES=3 VELM_SOUND=Roland VELM_YES=1",
         "", {}, answers("c:\\GAMES9", "3", 13) + ENTER},
        {"a destination in code page 437 from UTF-8", "", "--destination 'c:\\café' --saves 2 --sound none --yes", {},
         DOWN + ENTER + std::vector<uint8_t>{'c', ':', '\\', 'c', 'a', 'f', 0x82} + ENTER + UP + ENTER +
             std::vector<uint8_t>{'2'} + ENTER + ENTER + ENTER},
        {"an option over its variable", "VELM_SOUND=adlib VELM_SAVES=5", "--sound roland --saves 4 --yes --destination C:\\\\VELM93",
         {}, answers(nullptr, "4", 13) + ENTER},
        {"some answers, the others typed", "VELM_SAVES=6", "--sound none", ENTER + UP + ENTER + ENTER,
         answers(nullptr, "6", 14) + ENTER},
        {"the destination only, then Alt-X at the confirmation", "", "--destination 'c:\\other'", ALT_X,
         DOWN + ENTER + std::vector<uint8_t>{'c', ':', '\\', 'o', 't', 'h', 'e', 'r'} + ENTER + ALT_X},
        {"no at the confirmation: --yes=0 asks", "", "--yes=0 --saves 2", ENTER + ENTER, ENTER + ENTER},
        {"all four into a destination that cannot be made: the error box needs no key", "",
         "--destination 'c:\\no\\such' --saves 1 --sound adlib --yes", {},
         answers("c:\\no\\such", "1", 12) + ENTER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const HostRun answered = run_headless(dir.path / "answered", c.rest, c.env, c.args);
        const HostRun typed = run_headless(dir.path / "typed", c.typed, "", "");
        EXPECT_EQ(answered.status, typed.status) << answered.err;
        EXPECT_EQ(answered.err, typed.err);
        EXPECT_FALSE(answered.transcript.empty());
        EXPECT_EQ(answered.transcript, typed.transcript);
        EXPECT_EQ(tree_changes(typed.drive_c, answered.drive_c), "");
    }
}

// With all four answers the run ends by itself with no key on standard input; the path
// input takes the destination's 19 characters whole.
TEST(Answers, AllFourNeedNoKey)
{
    TempDir dir;
    const HostRun r = run_headless(dir.path, {}, "", "--destination 'c:\\VELMDIST\\game.ab' --saves 2 --sound roland --yes");
    EXPECT_EQ(r.status, 0) << r.err;
    expect_installed(dir.path / "c" / "VELMDIST" / "GAME.AB", 2, "vlexe.exe r\r\n");
    // Without the confirmation's answer the closing box still waits for its key.
    const HostRun three = run_headless(dir.path / "three", UP + ENTER, "", "--destination 'c:\\x' --saves 2 --sound none");
    EXPECT_EQ(three.status, 3);
    EXPECT_EQ(three.err, "velminst: input ended while waiting for a key\n");
}

TEST(Answers, AnswersTheQuestionCannotTakeAreRefused)
{
    const struct {
        std::string env, args, message;
    } cases[] = {
        {"", "--saves 0", "velminst: --saves: '0' is not a number of save slots from 1 to 8"},
        {"VELM_SAVES=9", "", "velminst: VELM_SAVES: '9' is not a number of save slots from 1 to 8"},
        {"", "--saves 18", "velminst: --saves: '18' is not a number of save slots from 1 to 8"},
        {"", "--saves=", "velminst: --saves: '' is not a number of save slots from 1 to 8"},
        {"", "--sound sb16", "velminst: --sound: 'sb16' is not one of adlib, roland, none"},
        {"VELM_YES=yes", "", "velminst: VELM_YES: 'yes' is not 1 or 0"},
        {"", "--destination 'c:\\abcdefghijklmnopqr'",
         "velminst: --destination: 'c:\\abcdefghijklmnopqr' is longer than the 19 characters the path input takes"},
        {"", "--destination \"$(printf 'c:\\\\a\\001b')\"",
         "velminst: --destination: 'c:\\a\\x01b' has a character that cannot be typed at the path input"},
        {"", "--destination \"$(printf 'c:\\\\\\342\\202\\254')\"",
         "velminst: --destination: 'c:\\\xe2\x82\xac' has a character that cannot be typed at the path input"},
        {"", "--destination \"$(printf 'c:\\\\\\377')\"", "velminst: --destination: 'c:\\\xff' is not UTF-8"},
        {"", "--destination=", "velminst: --destination: '' is not a path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args + c.env);
        TempDir dir;
        const HostRun r = run_headless(dir.path, {}, c.env, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_EQ(r.transcript, "");
    }
}

// The 19 characters the path input takes are taken; the characters of code page 437 above
// 127 count one each.
TEST(Answers, DestinationAsThePathInputTakesIt)
{
    EXPECT_EQ(destination_answer("c:\\abcdefghijklmnop").error, "");
    EXPECT_EQ(destination_answer("c:\\ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉ").codes, "c:\\" + std::string(16, '\x90'));
    EXPECT_NE(destination_answer("c:\\ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉ").error, "");
    EXPECT_EQ(destination_answer("\xc3\xa9").codes, "\x82");
    for (const char* bad : {"\xc3", "\xc0\xa9", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"})
        EXPECT_EQ(destination_answer(bad).error, "is not UTF-8") << bad;
    // Codes below 32 and 127 are keys of their own at the path input, also when they come
    // from the glyphs code page 437 shows for them.
    for (const char* bad : {"c:\\a\tb", "c:\\a\x7f", "c:\\☺", "c:\\⌂"})
        EXPECT_EQ(destination_answer(bad).error, "has a character that cannot be typed at the path input") << bad;
}

// The answers need no hook of a front end before them.
TEST(Answers, AnsweredWithoutAFrontEnd)
{
    Install run;
    run.machine->hooks.key_wait = nullptr;
    AnswerState state{{"C:\\VELM93", 2, SoundCard::ROLAND, true}, {}};
    answers_begin(*run.machine, state);
    ASSERT_EQ(run.run(), 0);
    expect_installed(run.c_root() / "VELM93", 2, "vlexe.exe r\r\n");
}
