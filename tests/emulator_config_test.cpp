// The emulator configuration velminst writes after a finished installation: what it holds,
// when it is written and when refused, and a real DOS emulator (dosbox) that plays the game
// from it. The disk image cases are in image_install_test.cpp.
#include "frontend/emulator_config.h"
#include "frontend/machine_config.h"
#include "support/dos_emulator.h"
#include "support/drive_images.h"
#include "support/sample_install.h"
#include "support/test_support.h"
#include "support/velminst_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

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
    // Paths of exactly the most bytes the emulator reads, and one more.
    std::string fits = (t.path / "d").string();
    while (fits.size() + 41 < EMULATOR_PATH_MAX_BYTES) fits += "/" + std::string(40, 'x');
    fits += "/" + std::string(EMULATOR_PATH_MAX_BYTES - fits.size() - 1, 'y');
    const std::string deep = fits + "z";
    fs::create_directories(fits);
    fs::create_directories(deep);
    const std::string ok = (t.path / "ok").string();
    const fs::path image = t.path / "floppy.img";
    const MadeImage made = make_image(ImageKind::FLOPPY, t.path / "ok", image);
    if (!made.skip.empty()) GTEST_SKIP() << made.skip;
    ASSERT_EQ(made.error, "");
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
        {"a drive's image",
         {{"VELM_EMULATOR_CONFIG", image.string(), "--emulator-config"}, {"VELM_DRIVE_D", image.string(), "--drive D"}},
         "is the file of drive D:"},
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

// Each kind of drive gets the mount the emulator can make of it, as the run mapped it, or a
// rem line saying why it gets none.
TEST(EmulatorConfig, EachDriveKindIsMountedAsTheEmulatorCanMountIt)
{
    TempDir t;
    const fs::path src = t.path / "src";
    fs::create_directories(src);
    write_bytes(src / "A.TXT", {'a'});
    const auto made = [&](ImageKind kind, const std::string& name) {
        const MadeImage m = make_image(kind, src, t.path / name);
        return m.skip + m.error;
    };
    const std::string problems = made(ImageKind::FLOPPY, "floppy.img") + made(ImageKind::HARD_DISK, "hd.img") +
                                 made(ImageKind::FAT32, "fat32.img") + made(ImageKind::ZIP, "set.zip");
    if (!problems.empty()) GTEST_SKIP() << problems;
    ASSERT_EQ(std::system(("mkfs.fat -C -F 16 " + shell_quoted((t.path / "bare16.img").string()) +
                           " 20480 >/dev/null 2>&1").c_str()),
              0);
    // The hard disk's sectors per track and heads, from its boot sector at sector 32.
    const std::vector<uint8_t> hd = read_bytes(t.path / "hd.img");
    const uint32_t sectors = hd[16384 + 24] | hd[16384 + 25] << 8, heads = hd[16384 + 26] | hd[16384 + 27] << 8;
    const std::string geometry = "512," + std::to_string(sectors) + "," + std::to_string(heads) + "," +
                                 std::to_string(hd.size() / (512 * sectors * heads));
    const std::string p = t.path.string();
    const struct {
        const char* setting;   // the drive setting, below the directory
        std::string line;
    } cases[] = {
        {"src", "mount C \"" + p + "/src\""},
        {"src:ro", "mount C \"" + p + "/src\" -t cdrom"},
        {"floppy.img", "imgmount C \"" + p + "/floppy.img\" -t floppy"},
        {"hd.img", "imgmount C \"" + p + "/hd.img\" -t hdd -fs fat -size " + geometry},
        {"floppy.img:ro", "rem C: not mounted: the emulator mounts a disk image only for writing, and this run had it read-only"},
        {"fat32.img", "rem C: not mounted: the emulator reads no FAT32 volume"},
        {"bare16.img", "rem C: not mounted: the emulator mounts a volume without a partition table only in a floppy's size"},
        {"set.zip", "rem C: not mounted: the emulator reads no archives"},
        {"none", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const SettingsResult r = read_host_settings(nullptr, p, 0, {{"VELM_DRIVE_C", p + "/" + c.setting, "--drive C"}});
        if (std::string(c.setting) == "none") {
            // The default C: that was never made.
            const SettingsResult d = read_host_settings([&](const char* n) { return std::string(n) == "HOME" ? p.c_str() : nullptr; }, p);
            ASSERT_EQ(d.error, "");
            const Machine m(d.settings.machine);
            EXPECT_EQ(emulator_mount_line(m, 2), "");
            continue;
        }
        ASSERT_EQ(r.error, "");
        const Machine m(r.settings.machine);
        EXPECT_EQ(emulator_mount_line(m, 2), c.line);
        EXPECT_EQ(emulator_mounts(m, 2), c.line.starts_with("mount") || c.line.starts_with("imgmount"));
    }
}

// The file is written all or nothing, and only over a regular file: a FIFO that took its
// place is not written into (nor waited on).
TEST(EmulatorConfig, WrittenWholeOverARegularFileOnly)
{
    TempDir t;
    const fs::path file = t.path / "velm.conf", fifo = t.path / "fifo.conf";
    write_bytes(file, {'o', 'l', 'd'});
    EXPECT_EQ(write_emulator_config(file.string(), "[autoexec]\nexit\n"), "");
    EXPECT_EQ(text_of(file), "[autoexec]\nexit\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(write_emulator_config(fifo.string(), "[autoexec]\n"), "it is not a regular file");
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// An installation onto a drive the emulator cannot mount is complete, but its configuration
// is not written: one line says why, and the status says an output is missing.
TEST(EmulatorConfig, NotWrittenForADriveTheEmulatorCannotMount)
{
    TempDir t;
    ASSERT_EQ(make_small_game(t.path), "");
    const fs::path src = t.path / "src", image = t.path / "fat32.img", config = t.path / "velm.conf";
    fs::create_directories(src);
    const MadeImage made = make_image(ImageKind::FAT32, src, image);
    if (!made.skip.empty()) GTEST_SKIP() << made.skip;
    ASSERT_EQ(made.error, "");
    std::string err;
    EXPECT_EQ(install_playable(t.path, 'D', "D=" + image.string(), "adlib", config, err), 1);
    EXPECT_EQ(err, "velminst: the emulator configuration " + config.string() +
                       " is not written: drive D: cannot be mounted in the emulator: the emulator reads no FAT32 volume\n");
    EXPECT_FALSE(fs::exists(config));

    // Nor after an installation whose image could not be written (here its new copy goes
    // past a file-size limit): the run did not finish.
    const fs::path floppy = t.path / "floppy.img";
    const MadeImage made_floppy = make_image(ImageKind::FLOPPY, src, floppy);
    ASSERT_EQ(made_floppy.skip + made_floppy.error, "");
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const rlimit limit{1u << 20, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int status = install_playable(t.path, 'D', "D=" + floppy.string(), "adlib", config, err);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(status, 5) << err;
    EXPECT_FALSE(fs::exists(config));
}
