// The emulator configuration velminst writes after a finished installation: what it holds,
// when it is written and when refused, and a real DOS emulator (dosbox) that plays the game
// from it. The disk image cases are in image_install_test.cpp.
#include "frontend/emulator_config.h"
#include "frontend/machine_config.h"
#include "support/dos_emulator.h"
#include "support/sample_install.h"
#include "support/test_support.h"
#include "support/velminst_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p)
{
    const std::vector<uint8_t> bytes = read_bytes(p);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Into a host directory whose path has a space, a quote, a '%' and a non-ASCII letter: the
// configuration mounts the distribution's A: and the destination's C: as the run mapped
// them, and the emulator runs the game with the sound card's argument from VL.BAT.
TEST(EmulatorConfig, TheEmulatorPlaysAnInstallationIntoAHostDirectory)
{
    TempDir t;
    ASSERT_EQ(make_small_game(t.path), "");
    const fs::path c = t.path / "it's 50% of c \xc3\xa9";
    fs::create_directories(c);
    const fs::path config = t.path / "play velm.conf";
    std::string err;
    ASSERT_EQ(install_playable(t.path, 'C', "C=" + c.string(), "roland", config, err), 0) << err;
    EXPECT_EQ(err, "");
    const std::string c_line = (t.path / "it's 50%% of c \xc3\xa9").string();
    EXPECT_EQ(text_of(config), "# VELMARSH `93 as velminst installed it into C:\\VELM93. Play it with: dosbox -conf "
                               "followed by this file's name.\n"
                               "[autoexec]\n"
                               "mount A \"" + (t.path / "dist").string() + "\"\n"
                               "mount C \"" + c_line + "\"\n"
                               "C:\n"
                               "cd \\VELM93\n"
                               "call VL.BAT\n"
                               "exit\n");

    if (const std::string missing = emulator_missing(); !missing.empty()) GTEST_SKIP() << missing;
    std::string log;
    EXPECT_EQ(run_emulator(t.path, {config}, log), 0) << log;
    EXPECT_EQ(text_of(c / "VELM93" / "RAN.TXT"), ran_marker_text(" r")) << log;
}

// A run that does not finish writes no configuration and leaves one that was there as it
// was; a dry run names the file it would create, with the size a real run writes.
TEST(EmulatorConfig, WrittenOnlyAfterAFinishedInstallationAndNamedByADryRun)
{
    TempDir t;
    ASSERT_EQ(make_small_game(t.path), "");
    const fs::path c = t.path / "c", config = t.path / "velm.conf";
    fs::create_directories(c);
    const auto run = [&](const std::string& keys, const std::string& more) {
        const std::string command = "cd " + shell_quoted((t.path / "dist").string()) + " && printf '" + keys +
                                    "' | HOME=" + shell_quoted(t.path.string()) + " " + VELMINST_EXE +
                                    " --headless --drive C=" + shell_quoted(c.string()) +
                                    " --saves 2 --sound none --destination 'C:\\VELM93' --emulator-config " +
                                    shell_quoted(config.string()) + " " + more + " >" +
                                    shell_quoted((t.path / "out").string()) + " 2>/dev/null";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // NO at the confirmation, then Alt-X at the first menu.
    EXPECT_EQ(run("\\r", ""), 4);
    EXPECT_FALSE(fs::exists(config));
    EXPECT_EQ(run("\\0\\055", ""), 4);
    EXPECT_FALSE(fs::exists(config));

    EXPECT_EQ(run("", "--yes --dry-run"), 0);
    EXPECT_FALSE(fs::exists(config));
    const std::string account = text_of(t.path / "out");
    const size_t at = account.find("create\t-\t");
    ASSERT_NE(at, std::string::npos) << account;
    const std::string size = account.substr(at + 9, account.find('\t', at + 9) - at - 9);
    EXPECT_EQ(account.substr(at + 9 + size.size(), config.string().size() + 2), "\t" + config.string() + "\n");

    EXPECT_EQ(run("", "--yes"), 0);
    EXPECT_EQ(std::to_string(fs::file_size(config)), size);
    EXPECT_NE(text_of(config).find("cd \\VELM93\ncall VL.BAT\nexit\n"), std::string::npos);

    // Over a file that is there: a run that is left writes nothing, a dry run says replace.
    write_bytes(config, {'o', 'l', 'd'});
    EXPECT_EQ(run("\\r", ""), 4);
    EXPECT_EQ(text_of(config), "old");
    EXPECT_EQ(run("", "--yes --dry-run"), 0);
    EXPECT_NE(text_of(t.path / "out").find("replace\t-\t" + size + "\t" + config.string() + "\n"), std::string::npos);
    EXPECT_EQ(text_of(config), "old");
}

// What the emulator cannot read, and a file that cannot be written, are refused at start.
TEST(EmulatorConfig, WhatTheEmulatorCannotReadIsRefusedAtStart)
{
    TempDir t;
    fs::create_directories(t.path / "ok");
    fs::create_directories(t.path / "say \"hi\"");
    fs::create_directories(t.path / "tab\there");
    std::string deep = (t.path / "d").string();
    while (deep.size() <= EMULATOR_PATH_MAX_BYTES) deep += "/" + std::string(40, 'x');
    fs::create_directories(deep);
    const std::string fits = deep.substr(0, deep.rfind('/'));
    const std::string ok = (t.path / "ok").string();
    const struct {
        const char* name;
        std::vector<OptionSetting> settings;
        std::string why;   // "" when accepted
    } cases[] = {
        {"plain", {{"VELM_DRIVE_C", ok, "--drive C"}}, ""},
        {"a path as long as the emulator reads", {{"VELM_DRIVE_C", fits, "--drive C"}}, ""},
        {"a double quote", {{"VELM_DRIVE_D", (t.path / "say \"hi\"").string(), "--drive D"}},
         "the root of drive D: holds a double quote"},
        {"a control code", {{"VELM_DRIVE_E", (t.path / "tab\there").string(), "--drive E"}},
         "the root of drive E: holds a control code"},
        {"too long", {{"VELM_DRIVE_C", deep, "--drive C"}}, "the root of drive C: is longer than the 238 bytes"},
        {"the emulator's own letter", {{"VELM_DRIVE_Z", ok, "--drive Z"}}, "drive Z: is the emulator's own"},
        {"the start directory (A:)", {}, "the root of drive A: holds a double quote"},
        {"a file in no directory", {{"VELM_EMULATOR_CONFIG", (t.path / "none" / "x.conf").string(), "--emulator-config"}},
         "its directory does not exist"},
        {"a directory", {{"VELM_EMULATOR_CONFIG", ok, "--emulator-config"}}, "is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OptionSetting> settings = c.settings;
        if (settings.empty() || settings[0].variable != "VELM_EMULATOR_CONFIG")
            settings.push_back({"VELM_EMULATOR_CONFIG", (t.path / "velm.conf").string(), "--emulator-config"});
        const std::string cwd = c.settings.empty() ? (t.path / "say \"hi\"").string() : t.path.string();
        const SettingsResult r = read_host_settings(nullptr, cwd, 0, settings);
        if (c.why.empty()) {
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.settings.machine.emulator_config, (t.path / "velm.conf").string());
        } else {
            EXPECT_NE(r.error.find("velminst: --emulator-config: '"), std::string::npos) << r.error;
            EXPECT_NE(r.error.find(c.why), std::string::npos) << r.error;
        }
    }
}
