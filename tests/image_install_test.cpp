// Installations into writable FAT disk images (FAT12, FAT16, FAT32, bare and partitioned):
// what a finished installation puts into the image is read back by mtools and by a DOS
// emulator and passes fsck.fat, the files that were there stay as they were, and every run
// that does not finish leaves the image file byte for byte as it was.
#include "frontend/emulator_config.h"
#include "frontend/headless.h"
#include "host/sanitizer.h"
#include "frontend/install_report.h"
#include "frontend/run_outcome.h"
#include "dos/dos.h"
#include "dos/drives/drive.h"
#include "installer/program_data.h"
#include "support/dos_emulator.h"
#include "support/drive_images.h"
#include "support/fat_check.h"
#include "support/sample_install.h"
#include "support/test_support.h"
#include "support/velminst_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint8_t DRIVE_D = 3;
const std::string LAUNCHER_ROLAND = "vlexe.exe r\r\n";

std::string shell_arg(const fs::path& p) { return "'" + p.string() + "'"; }

// The virtual PC lets its drive D: go: a writable image's drive holds the image's lock
// until then.
void let_go_of_d(Install& r)
{
    MachineConfig config = r.machine->config;
    config.drive_images[DRIVE_D] = nullptr;
    config.drive_roots[DRIVE_D].clear();
    r.restart(config);
}

void write_text(const fs::path& p, const std::string& text) { write_bytes(p, std::vector<uint8_t>(text.begin(), text.end())); }

std::string text_of(const fs::path& p)
{
    const std::vector<uint8_t> bytes = read_bytes(p);
    return std::string(bytes.begin(), bytes.end());
}

// A FAT image made by mkfs.fat and mcopy, holding the files of `before` (names as given,
// long ones with their long-name entries).
struct FatImage {
    ImageKind kind;
    fs::path path;
    uint64_t volume_offset = 0;   // where the file system starts in the file
    std::string skip, error;
    // Read back by 7z instead of mtools, which lists no FAT32 volume of fewer than 65,525
    // clusters (it takes it for FAT16 with no root directory).
    bool by_7z = false;

    // `mkfs`: for a FLOPPY, the mkfs.fat options and size that make it instead.
    FatImage(ImageKind k, const fs::path& dir, const std::map<std::string, std::vector<uint8_t>>& before,
             const std::string& mkfs = "")
        : kind(k)
    {
        const fs::path src = dir / "image-src";
        fs::create_directories(src);
        for (const auto& [name, bytes] : before) write_bytes(src / name, bytes);
        path = dir / "hdd.img";
        const MadeImage made = make_image(kind, src, path);
        skip = made.skip;
        error = made.error;
        if (!mkfs.empty() && skip.empty() && error.empty()) {
            fs::remove(path);
            const std::string size = mkfs.substr(mkfs.rfind(' ') + 1), options = mkfs.substr(0, mkfs.rfind(' '));
            if (std::system(("mkfs.fat -C " + options + " " + shell_arg(path) + " " + size + " >/dev/null 2>&1").c_str()) != 0)
                error = "mkfs.fat " + mkfs + " failed";
            for (const auto& [name, bytes] : before)
                if (std::system(("MTOOLS_SKIP_CHECK=1 mcopy -i " + shell_arg(path) + " " + shell_arg(src / name) + " '::/" +
                                 name + "'")
                                    .c_str()) != 0)
                    error = "mcopy " + name + " failed";
        }
        if (kind == ImageKind::HARD_DISK || kind == ImageKind::FAT12_HARD_DISK || kind == ImageKind::FAT32_HARD_DISK)
            volume_offset = 16384;
    }
    // The image as mtools names it.
    std::string mtools_image() const { return shell_arg(path.string() + (volume_offset ? "@@" + std::to_string(volume_offset) : "")); }
    // fsck.fat's verdict on the file system, read-only, and our own reader's: "" when
    // neither finds anything.
    // `passed_over`: what our reader may find (another writer's own habits), passed over
    // when it is all it finds.
    std::string fsck(const fs::path& scratch, const std::string& passed_over = "") const
    {
        if (const std::string ours = fat_volume_problems(path, volume_offset); !ours.empty() && ours != passed_over)
            return "our reader: " + ours;
        fs::path volume = path;
        if (volume_offset) {
            // fsck.fat reads a bare volume: the partition, copied out.
            std::vector<uint8_t> bytes = read_bytes(path);
            bytes.erase(bytes.begin(), bytes.begin() + long(volume_offset));
            volume = scratch / "volume.img";
            write_bytes(volume, bytes);
        }
        const fs::path out = scratch / "fsck.txt";
        const int status = std::system(("fsck.fat -n " + shell_arg(volume) + " >" + shell_arg(out) + " 2>&1").c_str());
        if (status == 0) return "";
        const std::vector<uint8_t> said = read_bytes(out);
        return "fsck.fat: " + std::string(said.begin(), said.end());
    }
    // The tree below `dir` of the image, copied out by mcopy into `to` (by 7z: the whole tree).
    bool copy_out(const std::string& dir, const fs::path& to) const
    {
        fs::create_directories(to);
        if (by_7z)
            return std::system(("7z x -y -o" + shell_arg(to) + " " + shell_arg(path) + " >/dev/null 2>&1").c_str()) == 0;
        return std::system(("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + mtools_image() + " ::" + dir + " " + shell_arg(to) +
                            " >/dev/null 2>&1")
                               .c_str()) == 0;
    }
    std::string mdir(const std::string& dir, const fs::path& scratch) const
    {
        const fs::path out = scratch / "mdir.txt";
        if (by_7z) std::system(("7z l " + shell_arg(path) + " >" + shell_arg(out) + " 2>&1").c_str());
        else std::system(("MTOOLS_SKIP_CHECK=1 mdir -i " + mtools_image() + " ::" + dir + " >" + shell_arg(out) + " 2>&1").c_str());
        const std::vector<uint8_t> said = read_bytes(out);
        return std::string(said.begin(), said.end());
    }
};

// The kinds installed into: the game does not fit on a floppy, so FAT12 is a larger volume.
const struct {
    const char* name;
    ImageKind kind;
    std::string mkfs = "";
    bool small_fat32 = false;   // mtools writes no file of others on it first, and lists none
} INSTALL_KINDS[] = {
    {"FAT12 volume of 8 MB", ImageKind::FLOPPY, "-F 12 8192"},
    {"FAT12 hard disk", ImageKind::FAT12_HARD_DISK},
    {"FAT16 volume", ImageKind::FLOPPY, "-F 16 20480"},
    {"FAT16 hard disk", ImageKind::HARD_DISK},
    {"FAT32 volume", ImageKind::FAT32},
    {"FAT32 hard disk", ImageKind::FAT32_HARD_DISK},
    {"FAT32 volume of fewer clusters than FAT16 numbers", ImageKind::FLOPPY, "-F 32 16384", true},
};

// Files on the image before the installation: a short name, and a long one with its
// long-name entries.
const std::map<std::string, std::vector<uint8_t>> BEFORE = {
    {"OLD.TXT", std::vector<uint8_t>(3000, 'o')},
    {"Saved Game Notes.txt", {'n', 'o', 't', 'e', 's'}},
};

// 2024-05-06 07:08:10 in the host's time zone.
int64_t fixed_time()
{
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 4;
    t.tm_mday = 6;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 10;
    t.tm_isdst = -1;
    return int64_t(std::mktime(&t));
}

// An installation (two save slots, ROLAND) into D:\VELM93 on the image, in the test's own
// virtual PC, ended as the front end ends it: committed when it finished.
// `opened`: called once the drive is made.
int install_into(Install& r, const FatImage& image, const std::vector<DosFault>& faults = {}, DriveLimits limits = {},
                 const std::function<void()>& opened_drive = [] {})
{
    let_go_of_d(r);
    DriveOpen opened = open_drive_file(image.path.string(), limits, true);
    opened_drive();
    EXPECT_TRUE(opened.drive) << opened.error;
    if (!opened.drive) return -1;
    EXPECT_EQ(opened.drive->write_access(), DosError::NONE);
    MachineConfig config = r.machine->config;
    config.drive_roots[DRIVE_D] = image.path.string();
    config.drive_images[DRIVE_D] = std::move(opened.drive);
    r.restart(config);
    r.machine->hooks.wall_clock = fixed_time;
    dos_faults(*r.machine).faults = faults;
    r.press(answers("d:\\velm93", "2", 13)).press(keys::ENTER);
    const int result = r.run();
    for (const std::string& line : commit_lines(*r.machine)) ADD_FAILURE() << line;
    return result;
}

TEST(ImageInstall, IntoEveryFatKindReadBackByMtoolsAndCleanForFsck)
{
    for (const auto& k : INSTALL_KINDS) {
        SCOPED_TRACE(k.name);
        Install r;
        const std::map<std::string, std::vector<uint8_t>> others = k.small_fat32 ? decltype(BEFORE){} : BEFORE;
        FatImage image(k.kind, r.dir.path, others, k.mkfs);
        image.by_7z = k.small_fat32;
        if (!image.skip.empty()) GTEST_SKIP() << image.skip;
        ASSERT_EQ(image.error, "");
        fs::permissions(image.path, fs::perms(0640));

        // Twice: the second installation replaces every file of the first (emptied, their
        // clusters freed and taken again).
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("installation " + std::to_string(round));
            EXPECT_EQ(install_into(r, image), 0);
            EXPECT_EQ(image.fsck(r.dir.path), "");
            const fs::path out = r.dir.path / ("out" + std::to_string(round));
            ASSERT_TRUE(image.copy_out("/", out));
            expect_installed(out / "VELM93", 2, LAUNCHER_ROLAND);
            for (const auto& [name, bytes] : others) EXPECT_TRUE(read_bytes(out / name) == bytes) << name;
            EXPECT_EQ(fs::status(image.path).permissions(), fs::perms(0640));
        }
        // The entries carry the host's time of the run.
        EXPECT_NE(image.mdir("/VELM93", r.dir.path).find(k.small_fat32 ? "2024-05-06 07:08" : "2024-05-06   7:08"),
                  std::string::npos)
            << image.mdir("/VELM93", r.dir.path);
    }
}

// A real DOS emulator as the third reader: from the configuration velminst writes, it
// mounts the image (a partitioned FAT16 hard disk with its geometry, a FAT12 floppy as a
// floppy), copies out every installed file as a directory installation wrote it, and runs
// the game with the sound card's argument; the file the game writes into the image stays
// through a reinstallation, and the volume stays clean. For the hard disk the closing
// words' command line does the same.
TEST(ImageInstall, TheEmulatorReadsAndPlaysWhatTheWriterMade)
{
    if (const std::string missing = emulator_missing(); !missing.empty()) GTEST_SKIP() << missing;
    const struct {
        const char* name;
        ImageKind kind;
        const char* sound;
        const char* tail;
    } cases[] = {
        {"FAT16 hard disk", ImageKind::HARD_DISK, "adlib", " a"},
        {"FAT12 floppy", ImageKind::FLOPPY, "none", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        ASSERT_EQ(make_small_game(t.path), "");
        const FatImage image(c.kind, t.path, BEFORE);
        if (!image.skip.empty()) GTEST_SKIP() << image.skip;
        ASSERT_EQ(image.error, "");
        std::string err;
        const fs::path reference = t.path / "reference";
        fs::create_directories(reference);
        ASSERT_EQ(install_playable(t.path, 'C', "C=" + reference.string(), c.sound, t.path / "ref.conf", err), 0) << err;
        const fs::path config = t.path / "velm.conf";
        // A dry run names the file the real run then writes.
        std::string account;
        ASSERT_EQ(install_playable(t.path, 'D', "D=" + image.path.string(), c.sound, config, err, "--dry-run", &account), 0);
        ASSERT_EQ(install_playable(t.path, 'D', "D=" + image.path.string(), c.sound, config, err), 0) << err;
        const std::vector<uint8_t> written = read_bytes(config);
        const std::string text(written.begin(), written.end());
        EXPECT_NE(account.find("create\t-\t" + std::to_string(text.size()) + "\t" + config.string() + "\n"),
                  std::string::npos);
        EXPECT_NE(text.find("imgmount D \"" + image.path.string() + "\" -t " +
                            (c.kind == ImageKind::FLOPPY ? "floppy\n" : "hdd -fs fat -size 512,")),
                  std::string::npos)
            << text;

        // The emulator's copy of every file equals the directory installation's.
        const fs::path copied = t.path / "copied", copy_config = t.path / "copy.conf";
        fs::create_directories(copied);
        const std::string copy = copy_out_config(text, copied);
        write_bytes(copy_config, std::vector<uint8_t>(copy.begin(), copy.end()));
        std::string log;
        EXPECT_EQ(run_emulator(t.path, {copy_config}, log), 0) << log;
        EXPECT_EQ(tree_changes(tree_snapshot(reference / "VELM93"), tree_snapshot(copied)), "") << log;

        // The game runs inside the image and writes into it.
        EXPECT_EQ(run_emulator(t.path, {config}, log), 0) << log;
        const fs::path out = t.path / "out";
        ASSERT_TRUE(image.copy_out("/VELM93/RAN.TXT", out));
        EXPECT_EQ(text_of(out / "RAN.TXT"), ran_marker_text(c.tail)) << log;
        // The emulator gives the files it makes no date and time; the volume is clean besides.
        const std::string emulators_own = "VELM93/RAN.TXT: written 0x0 0x0, no date and time\n";
        EXPECT_EQ(image.fsck(t.path, emulators_own), "");

        // A reinstallation keeps what the game wrote.
        ASSERT_EQ(install_playable(t.path, 'D', "D=" + image.path.string(), c.sound, config, err), 0) << err;
        EXPECT_EQ(image.fsck(t.path, emulators_own), "");
        const fs::path again = t.path / "again";
        ASSERT_TRUE(image.copy_out("/VELM93", again));
        EXPECT_EQ(text_of(again / "VELM93" / "RAN.TXT"), ran_marker_text(c.tail));
        EXPECT_EQ(tree_changes(tree_snapshot(reference / "VELM93"),
                               tree_snapshot(again / "VELM93", again / "VELM93" / "RAN.TXT")),
                  "");
    }
}

// After an installation into an image, the closing words give the emulator's command line:
// in a POSIX shell it hands the emulator the lines of the emulator configuration, the
// image mounted with its geometry; with a configuration written, they name it instead.
TEST(ImageInstall, TheClosingWordsGiveTheEmulatorsCommandLine)
{
    for (const ImageKind kind : {ImageKind::HARD_DISK, ImageKind::FLOPPY}) {
        SCOPED_TRACE(int(kind));
        Install r;
        const FatImage image(kind, r.dir.path, {}, kind == ImageKind::FLOPPY ? "-F 12 2880" : "");
        if (!image.skip.empty()) GTEST_SKIP() << image.skip;
        ASSERT_EQ(image.error, "");
        ASSERT_EQ(install_into(r, image), 0);
        const std::vector<std::string> lines = installation_report(*r.machine, program.finished_destination);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], "velminst: to play it, start a DOS emulator with that image as drive D: and run VL.BAT in "
                            "D:\\VELM93; for example:");
        const fs::path script = r.dir.path / "example.sh", got = r.dir.path / "got";
        const std::string prefix = "velminst:   ";
        ASSERT_EQ(lines[2].rfind(prefix, 0), 0u) << lines[2];
        write_text(script, "dosbox() { for a; do printf '%s\\n' \"$a\"; done; }\n" + lines[2].substr(prefix.size()) + "\n");
        ASSERT_EQ(std::system(("/bin/sh " + shell_arg(script) + " >" + shell_arg(got)).c_str()), 0);
        // The configuration's lines from its mount on, each after a -c.
        const std::string config = emulator_config_text(*r.machine, DRIVE_D, "\\VELM93");
        std::string want;
        for (size_t at = config.find("imgmount"); at < config.size();) {
            const size_t end = config.find('\n', at);
            want += "-c\n" + config.substr(at, end + 1 - at);
            at = end + 1;
        }
        EXPECT_EQ(text_of(got), want);
        EXPECT_NE(want.find(kind == ImageKind::FLOPPY ? " -t floppy\n" : " -t hdd -fs fat -size 512,"), std::string::npos);

        EXPECT_EQ(installation_report(*r.machine, program.finished_destination, "/to play/velm.conf")[1],
                  "velminst: to play it: dosbox -conf \"/to play/velm.conf\"");
    }
}

// The DOS services on a writable image, with what fsck.fat and mtools then see.
struct ImageMachine {
    Install r;
    FatImage image;
    std::shared_ptr<Drive> drive;

    // `shape`: changes the image file's bytes before the drive is made.
    ImageMachine(ImageKind kind, const std::map<std::string, std::vector<uint8_t>>& before, const std::string& mkfs = "",
                 bool dry_run = false, const std::function<void(std::vector<uint8_t>&)>& shape = {})
        : image(kind, r.dir.path, before, mkfs)
    {
        if (!image.skip.empty() || !image.error.empty()) return;
        if (shape) {
            std::vector<uint8_t> bytes = read_bytes(image.path);
            shape(bytes);
            write_bytes(image.path, bytes);
        }
        DriveOpen opened = open_drive_file(image.path.string(), {}, true);
        drive = opened.drive;
        MachineConfig config = r.machine->config;
        config.drive_roots[DRIVE_D] = image.path.string();
        config.drive_images[DRIVE_D] = drive;
        config.dry_run = dry_run;
        r.restart(config);
    }
    std::string commit() { return drive->commit(); }
    void let_go()
    {
        drive = nullptr;
        let_go_of_d(r);
    }
};

// Writes `bytes` as the file `path` through the DOS services; the bytes written.
uint32_t dos_put(const std::string& path, const std::vector<uint8_t>& bytes)
{
    const DosResult<uint16_t> h = dos_create(path.c_str(), 0);
    if (!h.ok()) return 0;
    constexpr FarPtr BUF{0x2000, 0};
    uint32_t done = 0;
    while (done < bytes.size()) {
        const uint16_t n = uint16_t(std::min<size_t>(bytes.size() - done, 30000));
        std::memcpy(mem_host(linear(BUF), n), bytes.data() + done, n);
        const DosResult<uint16_t> w = dos_write(h.value, BUF, n);
        done += w.value;
        if (!w.ok() || w.value < n) break;
    }
    EXPECT_EQ(dos_close(h.value), DosError::NONE);
    return done;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13 + i / 509);
    return v;
}

// Makes drive D: of `r`'s machine the image `path`, writable, its clock fixed; the drive,
// or null (with the failure added) when it cannot be made.
std::shared_ptr<Drive> boot_image_d(Install& r, const fs::path& path, DriveLimits limits = {})
{
    let_go_of_d(r);   // the image's lock goes with the drive that held it
    DriveOpen opened = open_drive_file(path.string(), limits, true);
    EXPECT_TRUE(opened.drive) << opened.error;
    MachineConfig config = r.machine->config;
    config.drive_roots[DRIVE_D] = path.string();
    config.drive_images[DRIVE_D] = opened.drive;
    r.restart(config);
    r.machine->hooks.wall_clock = fixed_time;
    return opened.drive;
}

// The whole file `path` read through the DOS services; nullopt when it cannot be.
std::optional<std::vector<uint8_t>> dos_get(const std::string& path)
{
    const DosResult<uint16_t> h = dos_open(path.c_str(), 0);
    if (!h.ok()) return std::nullopt;
    constexpr FarPtr BUF{0x2000, 0};
    std::vector<uint8_t> out;
    for (;;) {
        const DosResult<uint16_t> r = dos_read(h.value, BUF, 30000);
        if (!r.ok()) return std::nullopt;
        if (r.value == 0) break;
        const uint8_t* got = mem_host(linear(BUF), r.value);
        out.insert(out.end(), got, got + r.value);
    }
    EXPECT_EQ(dos_close(h.value), DosError::NONE);
    return out;
}

// The address space this process has mapped, in bytes.
rlim_t mapped_bytes()
{
    std::ifstream in("/proc/self/status");
    const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = status.find("VmSize:");
    return at == std::string::npos ? 0 : rlim_t(std::strtoull(status.c_str() + at + 7, nullptr, 10)) * 1024;
}

// A FAT32 volume with the most clusters FAT32 numbers (one sector each, so 128 GiB of them
// and two FATs of 1 GiB), nothing on it but its root and a bad cluster: a sparse file of a
// few KiB. Its data area starts at HUGE_DATA_BYTES.
constexpr uint32_t HUGE_BAD_CLUSTER = 0x08000000;
constexpr uint64_t HUGE_DATA_BYTES = (32 + 2 * ((uint64_t(0x0FFFFFF5) + 2) * 4 / 512 + 1)) * 512;
void write_huge_sparse_fat32(const fs::path& path)
{
    constexpr uint32_t CLUSTERS = 0x0FFFFFF5, RESERVED = 32, FAT_SECTORS = (uint64_t(CLUSTERS) + 2) * 4 / 512 + 1;
    constexpr uint64_t TOTAL = RESERVED + 2 * uint64_t(FAT_SECTORS) + CLUSTERS;
    std::vector<uint8_t> head(RESERVED * 512, 0);
    const auto put = [&](std::vector<uint8_t>& b, size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    head[0] = 0xEB, head[1] = 0x58, head[2] = 0x90;
    put(head, 11, 512, 2), head[13] = 1, put(head, 14, RESERVED, 2), head[16] = 2, head[21] = 0xF8;
    put(head, 32, uint32_t(TOTAL), 4), put(head, 36, FAT_SECTORS, 4), put(head, 44, 2, 4), put(head, 48, 1, 2);
    head[510] = 0x55, head[511] = 0xAA;
    put(head, 512, 0x41615252, 4), put(head, 512 + 484, 0x61417272, 4), put(head, 512 + 508, 0xAA550000, 4);
    std::vector<uint8_t> fat(512, 0);
    put(fat, 0, 0x0FFFFFF8, 4), put(fat, 4, 0x0FFFFFFF, 4), put(fat, 8, 0x0FFFFFFF, 4);   // the root: cluster 2
    // One bad cluster far out, its entry the first of a block of the file: data between holes.
    const std::vector<uint8_t> bad = {0xF7, 0xFF, 0xFF, 0x0F};
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    for (const uint64_t copy : {0, 1}) {
        out.seekp(std::streamoff((RESERVED + copy * FAT_SECTORS) * 512));
        out.write(reinterpret_cast<const char*>(fat.data()), std::streamsize(fat.size()));
        out.seekp(std::streamoff((RESERVED + copy * FAT_SECTORS) * 512 + uint64_t(HUGE_BAD_CLUSTER) * 4));
        out.write(reinterpret_cast<const char*>(bad.data()), std::streamsize(bad.size()));
    }
    out.close();
    fs::resize_file(path, TOTAL * 512);
}

// The memory a volume takes at start follows what it uses, not its size: the huge sparse
// FAT32 volume is made a drive, written and read within a few MiB of address space (under
// the sanitizer, whose shadow memory needs more, without the limit).
TEST(ImageWrite, AHugeSparseVolumeTakesAFewMiB)
{
#if defined(VELM_ADDRESS_SANITIZER)
    constexpr bool sanitized = true;
#else
    constexpr bool sanitized = false;
#endif
    TempDir dir;
    const fs::path image = dir.path / "huge.img";
    write_huge_sparse_fat32(image);
    ASSERT_LT(fs::file_size(image) >> 30, 140u);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr rlim_t ROOM = 16u << 20;
        const rlimit limit{mapped_bytes() + ROOM, mapped_bytes() + ROOM};
        if (!sanitized && setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
        try {
            const DriveOpen opened = open_drive_file(image.string(), {}, true);
            if (!opened.drive || opened.drive->write_access() != DosError::NONE) _exit(11);
            if (opened.drive->free_space()->free_bytes != uint64_t(0x0FFFFFF4 - 1) * 512) _exit(12);
            const std::vector<uint8_t> bytes = pattern(100000, 5);
            const DriveResult<std::shared_ptr<DriveFile>> file = opened.drive->create("NEW.DAT", 0, DriveTime{});
            if (!file.ok() || file.value->write_at(0, bytes.data(), uint32_t(bytes.size()), DriveTime{}).value != bytes.size())
                _exit(13);
            std::vector<uint8_t> back(bytes.size());
            if (opened.drive->open("NEW.DAT").value->read_at(0, back.data(), uint32_t(back.size())).value != back.size() ||
                back != bytes)
                _exit(14);
        } catch (...) {
            _exit(15);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Cut short after 1000 clusters: the room is what lies in the file, the root's cluster taken.
    fs::resize_file(image, HUGE_DATA_BYTES + 1000 * 512 + 100);
    const DriveOpen cut = open_drive_file(image.string(), {}, true);
    ASSERT_TRUE(cut.drive) << cut.error;
    EXPECT_EQ(cut.drive->free_space()->free_bytes, 999u * 512);
}

// A volume is read and written only within its partition and the image file. One that says
// it is larger than its partition (a second partition after it), or whose clusters in use
// lie past the file's end, is damaged: what lies inside reads, nothing is written, and a
// write says why. Free clusters past the file's end are no room.
TEST(ImageWrite, AVolumeIsKeptWithinItsPartitionAndTheImageFile)
{
    constexpr size_t SECOND = 32 + 1024;   // the second partition's first sector
    const auto second_partition = [](std::vector<uint8_t>& b) {
        const auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
        };
        put32(446 + 12, 1024);   // the first partition: 512 KiB
        b[462 + 4] = 0x06;
        put32(462 + 8, SECOND);
        put32(462 + 12, uint32_t(b.size() / 512 - SECOND));
        for (size_t at = SECOND * 512; at < b.size(); ++at) b[at] = uint8_t(0xA5 ^ at);
    };
    const auto cut_to_half = [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); };
    const std::map<std::string, std::vector<uint8_t>> small_then_big = {{"A.TXT", pattern(3000, 1)},
                                                                        {"ZBIG", pattern(900 << 10, 2)}};
    const std::map<std::string, std::vector<uint8_t>> short_names = {{"OLD.TXT", BEFORE.at("OLD.TXT")}};
    const struct {
        const char* name;
        ImageKind kind;
        std::string mkfs;
        std::map<std::string, std::vector<uint8_t>> before;
        std::function<void(std::vector<uint8_t>&)> shape;
        std::string damage;   // empty: the volume is written
        std::set<std::string> unreadable;
    } cases[] = {
        {"a volume larger than its partition", ImageKind::HARD_DISK, "", short_names, second_partition,
         "its FAT volume is larger than its partition (40928 sectors in a partition of 1024)", {}},
        {"clusters in use past the image file's end", ImageKind::FLOPPY, "-F 12 1440", small_then_big, cut_to_half,
         "clusters in use lie past the end of the image file", {"ZBIG"}},
        {"free clusters past the image file's end", ImageKind::FLOPPY, "-F 12 1440", short_names, cut_to_half, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install r;
        const FatImage image(c.kind, r.dir.path, c.before, c.mkfs);
        if (!image.skip.empty()) GTEST_SKIP() << image.skip;
        ASSERT_EQ(image.error, "");
        std::vector<uint8_t> bytes = read_bytes(image.path);
        c.shape(bytes);
        write_bytes(image.path, bytes);
        DriveOpen opened = open_drive_file(image.path.string(), {}, true);
        ASSERT_TRUE(opened.drive) << opened.error;
        MachineConfig config = r.machine->config;
        config.drive_roots[DRIVE_D] = image.path.string();
        config.drive_images[DRIVE_D] = opened.drive;
        r.restart(config);
        for (const auto& [name, want] : c.before)
            EXPECT_EQ(dos_get("D:\\" + name), c.unreadable.contains(name) ? std::nullopt : std::optional(want)) << name;

        const uint64_t room = opened.drive->free_space()->free_bytes;
        const std::vector<uint8_t> big = pattern(1 << 20, 9);
        const uint32_t written = dos_put("D:\\NEW.DAT", big);
        const std::string reason = dos_last_failure(*r.machine).reason;
        ASSERT_EQ(opened.drive->commit(), "");
        if (!c.damage.empty()) {
            EXPECT_EQ(opened.drive->write_access(), DosError::ACCESS_DENIED);
            EXPECT_EQ(written, 0u);
            EXPECT_EQ(reason, "the disk image is damaged, so it is not written: " + c.damage);
            EXPECT_TRUE(read_bytes(image.path) == bytes);
            continue;
        }
        // As much as the room within the file, and the file no longer than it was.
        EXPECT_LT(room, bytes.size());
        EXPECT_EQ(written, room);
        EXPECT_EQ(reason, std::strerror(ENOSPC));
        EXPECT_EQ(fs::file_size(image.path), bytes.size());
        r.machine.reset();
        opened.drive.reset();   // the image's lock goes with its last drive
        config.drive_images[DRIVE_D] = nullptr;
        config.drive_images[DRIVE_D] = open_drive_file(image.path.string(), {}, true).drive;
        ASSERT_TRUE(config.drive_images[DRIVE_D]);
        r.restart(config);
        EXPECT_EQ(dos_get("D:\\NEW.DAT"), std::vector<uint8_t>(big.begin(), big.begin() + written));
    }
}

// The FAT is read a page at a time and pages not changed are let go past a bound: with a
// bound of one page (the changed ones kept) the committed image is the same, byte for byte,
// as with every page kept, over a FAT32 volume whose chains span several pages.
TEST(ImageWrite, TheFatReadAPageAtATimeCommitsTheSame)
{
    Install r;
    const FatImage image(ImageKind::FAT32, r.dir.path, {{"FILLER", pattern(3 << 20, 3)}, {"OLD.TXT", pattern(3000, 4)}});
    if (!image.skip.empty()) GTEST_SKIP() << image.skip;
    ASSERT_EQ(image.error, "");
    const std::vector<uint8_t> pristine = read_bytes(image.path);
    const std::vector<uint8_t> big = pattern(3 << 20, 5), small = pattern(5000, 6);
    std::optional<std::vector<uint8_t>> first;
    for (const uint64_t cache_bytes : {DRIVE_IMAGE_FAT_CACHE_BYTES, uint64_t(1)}) {
        SCOPED_TRACE("FAT pages kept: " + std::to_string(cache_bytes) + " bytes");
        write_bytes(image.path, pristine);
        DriveLimits limits;
        limits.image_fat_cache_bytes = cache_bytes;
        const std::shared_ptr<Drive> drive = boot_image_d(r, image.path, limits);
        ASSERT_TRUE(drive);
        ASSERT_EQ(dos_mkdir("D:\\SUB"), DosError::NONE);
        ASSERT_EQ(dos_put("D:\\SUB\\BIG.DAT", big), big.size());
        ASSERT_EQ(dos_delete("D:\\OLD.TXT"), DosError::NONE);
        ASSERT_EQ(dos_put("D:\\SMALL.DAT", small), small.size());
        EXPECT_EQ(dos_get("D:\\FILLER"), pattern(3 << 20, 3));
        ASSERT_EQ(drive->commit(), "");
        const std::vector<uint8_t> committed = read_bytes(image.path);
        if (!first) first = committed;
        EXPECT_TRUE(committed == *first);
        EXPECT_EQ(image.fsck(r.dir.path), "");
        const fs::path out = r.dir.path / "out";
        fs::remove_all(out);
        ASSERT_TRUE(image.copy_out("/", out));
        EXPECT_TRUE(read_bytes(out / "SUB" / "BIG.DAT") == big);
        EXPECT_TRUE(read_bytes(out / "SMALL.DAT") == small);
    }
}

TEST(ImageWrite, DirectoriesGrowFilesGoAndTheDiskFills)
{
    const struct {
        const char* name;
        ImageKind kind;
        std::string mkfs = "";   // a floppy made with these options instead
    } kinds[] = {
        {"FAT12, clusters of one sector", ImageKind::FLOPPY, "-s 1 1440"},
        {"FAT16 hard disk", ImageKind::HARD_DISK},
        {"FAT32", ImageKind::FAT32},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        ImageMachine m(k.kind, BEFORE, k.mkfs);
        if (!m.image.skip.empty()) GTEST_SKIP() << m.image.skip;
        ASSERT_EQ(m.image.error, "");
        ASSERT_TRUE(m.drive);
        std::map<std::string, std::vector<uint8_t>> want;   // path below the root -> bytes
        // A subdirectory (and the FAT32 root) grown past one cluster; files of many clusters.
        ASSERT_EQ(dos_mkdir("D:\\SUB"), DosError::NONE);
        ASSERT_EQ(dos_mkdir("D:\\SUB\\DEEP"), DosError::NONE);
        for (int i = 0; i < 40; ++i) {
            const std::string name = "F" + std::to_string(i) + ".DAT";
            want["SUB/" + name] = pattern(size_t(700 * i), uint8_t(i));
            EXPECT_EQ(dos_put("D:\\SUB\\" + name, want["SUB/" + name]), want["SUB/" + name].size()) << name;
        }
        want["SUB/DEEP/X.BIN"] = pattern(9000, 7);
        EXPECT_EQ(dos_put("D:\\SUB\\DEEP\\X.BIN", want["SUB/DEEP/X.BIN"]), 9000u);
        for (int i = 0; i < (k.kind == ImageKind::FAT32 ? 30 : 3); ++i) {
            const std::string name = "R" + std::to_string(i);
            want[name] = pattern(100, uint8_t(i));
            EXPECT_EQ(dos_put("D:\\" + name, want[name]), 100u) << name;
        }
        // Replaced, deleted (the long name's entries with it), refused.
        want["SUB/F3.DAT"] = pattern(10, 99);
        EXPECT_EQ(dos_put("D:\\SUB\\F3.DAT", want["SUB/F3.DAT"]), 10u);
        EXPECT_EQ(dos_delete("D:\\SUB\\F5.DAT"), DosError::NONE);
        want.erase("SUB/F5.DAT");
        EXPECT_EQ(dos_delete("D:\\SAVEDG~1.TXT"), DosError::NONE);
        EXPECT_EQ(dos_delete("D:\\SUB"), DosError::ACCESS_DENIED);
        EXPECT_EQ(dos_mkdir("D:\\SUB"), DosError::ACCESS_DENIED);
        EXPECT_EQ(dos_delete("D:\\NOPE"), DosError::FILE_NOT_FOUND);
        EXPECT_EQ(dos_create("D:\\NODIR\\A", 0).error, DosError::PATH_NOT_FOUND);
        want["OLD.TXT"] = BEFORE.at("OLD.TXT");
        // A write past the end: zeros up to it.
        {
            const DosResult<uint16_t> h = dos_create("D:\\GAP", 0);
            ASSERT_TRUE(h.ok());
            ASSERT_EQ(dos_seek(h.value, 0, 5000).value, 5000u);
            constexpr FarPtr BUF{0x2000, 0};
            std::memcpy(mem_host(linear(BUF), 4), "tail", 4);
            EXPECT_EQ(dos_write(h.value, BUF, 4).value, 4u);
            EXPECT_EQ(dos_close(h.value), DosError::NONE);
            want["GAP"] = std::vector<uint8_t>(5000, 0);
            want["GAP"].insert(want["GAP"].end(), {'t', 'a', 'i', 'l'});
        }

        ASSERT_EQ(m.commit(), "");
        EXPECT_EQ(m.image.fsck(m.r.dir.path), "");
        const fs::path out = m.r.dir.path / "out";
        ASSERT_TRUE(m.image.copy_out("/", out));
        std::map<std::string, std::vector<uint8_t>> got;
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file()) got[fs::relative(e.path(), out).string()] = read_bytes(e.path());
        EXPECT_EQ(got.size(), want.size());
        for (const auto& [path, bytes] : want) EXPECT_TRUE(got.count(path) && got[path] == bytes) << path;
        // ".." of a subdirectory names its parent.
        const std::string up = m.image.mdir("/SUB/DEEP/..", m.r.dir.path);
        EXPECT_TRUE(up.find("F1") != std::string::npos && up.find("DEEP") != std::string::npos) << up;
    }
}

// Entries past the end of a directory are no entries: a create at its end keeps them out.
// A volume found damaged is not written at all.
TEST(ImageWrite, WhatIsNoEntryStaysSoAndADamagedVolumeIsNotWritten)
{
    ImageMachine m(ImageKind::FLOPPY, BEFORE);
    if (!m.image.skip.empty()) GTEST_SKIP() << m.image.skip;
    ASSERT_EQ(m.image.error, "");
    std::vector<uint8_t> bytes = read_bytes(m.image.path);
    const auto le16 = [&](size_t at) { return size_t(bytes[at] | (bytes[at + 1] << 8)); };
    const size_t root = le16(11) * (le16(14) + bytes[16] * le16(22));
    size_t end = root;
    while (bytes[end] != 0) end += 32;
    const std::string ghost = "GHOST   TXT";
    std::copy(ghost.begin(), ghost.end(), bytes.begin() + long(end + 32));   // after the end mark
    bytes[end + 32 + 11] = 0x20;
    write_bytes(m.image.path, bytes);
    m.let_go();
    {
        const DriveOpen opened = open_drive_file(m.image.path.string(), {}, true);
        ASSERT_TRUE(opened.drive);
        ASSERT_EQ(opened.drive->write_access(), DosError::NONE);
        ASSERT_TRUE(opened.drive->create("NEW.TXT", 0, DriveTime{}).ok());
        ASSERT_EQ(opened.drive->commit(), "");
    }
    EXPECT_EQ(m.image.fsck(m.r.dir.path), "");
    const std::string listed = m.image.mdir("/", m.r.dir.path);
    EXPECT_NE(listed.find("NEW"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("GHOST"), std::string::npos) << listed;

    // Damage a write could spread: a file's entry that claims more than its chain holds; a
    // directory or an empty file whose chain starts at a cluster the FAT calls free, a whole
    // file whose last cluster it calls free (a create could be handed the same cluster again).
    const std::vector<uint8_t> sound = read_bytes(m.image.path);
    const auto claims_more = [&](std::vector<uint8_t>& b) {
        for (size_t at = root; b[at] != 0; at += 32)
            if (std::equal(b.begin() + long(at), b.begin() + long(at) + 11, "OLD     TXT")) b[at + 30] = 0x10;
    };
    const auto entry_on_a_free_cluster = [&](std::vector<uint8_t>& b, uint8_t attributes) {
        size_t at = root;
        while (b[at] != 0) at += 32;
        const std::string name = "LOST       ";
        std::copy(name.begin(), name.end(), b.begin() + long(at));
        b[at + 11] = attributes;
        b[at + 26] = 40;   // cluster 40: free on this floppy
        b[at + 32] = 0;
    };
    const auto directory_on_a_free_cluster = [&](std::vector<uint8_t>& b) { entry_on_a_free_cluster(b, 0x10); };
    const auto empty_file_on_a_free_cluster = [&](std::vector<uint8_t>& b) { entry_on_a_free_cluster(b, 0x20); };
    const auto file_ends_on_a_free_cluster = [&](std::vector<uint8_t>& b) {
        // FAT12: entry c is 12 bits at byte c * 3 / 2 of each copy of the table.
        const size_t fat = le16(14) * le16(11), fat_bytes = le16(22) * le16(11);
        const auto entry = [&](size_t c) {
            const size_t v = b[fat + c * 3 / 2] | (b[fat + c * 3 / 2 + 1] << 8);
            return c & 1 ? v >> 4 : v & 0xFFF;
        };
        size_t at = root;
        while (!std::equal(b.begin() + long(at), b.begin() + long(at) + 11, "OLD     TXT")) at += 32;
        size_t last = b[at + 26] | (b[at + 27] << 8);
        while (entry(last) < 0xFF8) last = entry(last);
        for (size_t copy = 0; copy < b[16]; ++copy) {
            uint8_t* pair = b.data() + fat + copy * fat_bytes + last * 3 / 2;
            if (last & 1) {
                pair[0] &= 0x0F;
                pair[1] = 0;
            } else {
                pair[0] = 0;
                pair[1] &= 0xF0;
            }
        }
    };
    for (const auto& damage : {std::function<void(std::vector<uint8_t>&)>(claims_more), {directory_on_a_free_cluster},
                               {file_ends_on_a_free_cluster}, {empty_file_on_a_free_cluster}}) {
        bytes = sound;
        damage(bytes);
        write_bytes(m.image.path, bytes);
        const DriveOpen damaged = open_drive_file(m.image.path.string(), {}, true);
        ASSERT_TRUE(damaged.drive);
        EXPECT_EQ(damaged.drive->write_access(), DosError::ACCESS_DENIED);
        EXPECT_EQ(damaged.drive->create("NEW2.TXT", 0, DriveTime{}).error, DosError::ACCESS_DENIED);
    }
}

TEST(ImageWrite, AFullRootAndAFullDiskFailAsDosDoes)
{
    // A floppy whose root holds 16 entries, 15 of them taken, and whose data area is
    // nearly full.
    std::map<std::string, std::vector<uint8_t>> before;
    for (int i = 0; i < 14; ++i) before["N" + std::to_string(i)] = {uint8_t(i)};
    before["BIG"] = std::vector<uint8_t>(1400 * 1024, 'b');
    // 1441 KiB in one track of one sector: the image file ends in a short block, which the
    // last clusters lie in.
    ImageMachine m(ImageKind::FLOPPY, before, "-g 1/1 -s 1 -r 16 1441");
    if (!m.image.skip.empty()) GTEST_SKIP() << m.image.skip;
    ASSERT_EQ(m.image.error, "");
    ASSERT_TRUE(m.drive);
    const std::vector<uint8_t> pristine = read_bytes(m.image.path);
    ASSERT_EQ(dos_mkdir("D:\\DIR"), DosError::NONE);   // the 16th entry
    EXPECT_EQ(dos_create("D:\\ONEMORE", 0).error, DosError::ACCESS_DENIED);
    EXPECT_EQ(dos_last_failure(*m.r.machine).reason, "the root directory is full");
    // A deleted entry is taken again, in the full root as in any directory.
    ASSERT_EQ(dos_delete("D:\\N0"), DosError::NONE);
    EXPECT_EQ(dos_put("D:\\ONEMORE", {'x'}), 1u);
    EXPECT_EQ(dos_create("D:\\TWOMORE", 0).error, DosError::ACCESS_DENIED);
    // The disk takes what it has room for: a short write, with its reason.
    const std::vector<uint8_t> big = pattern(200 * 1024, 3);
    const uint32_t written = dos_put("D:\\DIR\\FILL", big);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_EQ(dos_last_failure(*m.r.machine).reason, std::strerror(ENOSPC));
    EXPECT_EQ(dos_mkdir("D:\\DIR\\MORE"), DosError::ACCESS_DENIED);
    // Freed clusters are found wherever they lie: one past where the last search for a free
    // cluster stopped, then one before it (the search goes round to the volume's first).
    const FatCheck pristine_check = check_fat_volume(pristine);
    std::string low = "N1", high = "N1";
    for (int i = 1; i < 14; ++i) {
        const std::string name = "N" + std::to_string(i);
        ASSERT_TRUE(pristine_check.find(name));
        const uint32_t first = pristine_check.find(name)->first_cluster;
        if (first < pristine_check.find(low)->first_cluster) low = name;
        if (first > pristine_check.find(high)->first_cluster) high = name;
    }
    ASSERT_EQ(dos_delete(("D:\\" + high).c_str()), DosError::NONE);
    EXPECT_EQ(dos_put("D:\\DIR\\AFTER", {'a'}), 1u);
    ASSERT_EQ(dos_delete(("D:\\" + low).c_str()), DosError::NONE);
    EXPECT_EQ(dos_put("D:\\DIR\\ROUND", {'r'}), 1u);
    EXPECT_EQ(dos_put("D:\\DIR\\NONE", {'n'}), 0u);
    // Nothing of this is in the file until it is committed.
    EXPECT_TRUE(read_bytes(m.image.path) == pristine);
    ASSERT_EQ(m.commit(), "");
    EXPECT_EQ(m.image.fsck(m.r.dir.path), "");
    const fs::path out = m.r.dir.path / "out";
    ASSERT_TRUE(m.image.copy_out("/DIR", out));
    EXPECT_TRUE(read_bytes(out / "DIR" / "FILL") == std::vector<uint8_t>(big.begin(), big.begin() + written));
    const FatCheck check = check_fat_volume(read_bytes(m.image.path));
    EXPECT_TRUE(check.find("ONEMORE") && !check.find("N0") && !check.find(low) && !check.find(high));
    ASSERT_TRUE(check.find("DIR/AFTER") && check.find("DIR/ROUND"));
    EXPECT_EQ(check.find("DIR/AFTER")->first_cluster, pristine_check.find(high)->first_cluster);
    EXPECT_EQ(check.find("DIR/ROUND")->first_cluster, pristine_check.find(low)->first_cluster);
}

// The changes past the memory bound go to a file beside the image that has no name; reads
// see them wherever they are kept, and the image committed is the same, byte for byte,
// however many of them were kept in memory.
TEST(ImageWrite, ChangesPastTheMemoryBoundAreKeptInAnUnnamedFileBesideTheImage)
{
    Install r;
    const fs::path dir = r.dir.path / "disks";
    fs::create_directories(dir);
    const FatImage image(ImageKind::HARD_DISK, dir, BEFORE);
    if (!image.skip.empty()) GTEST_SKIP() << image.skip;
    ASSERT_EQ(image.error, "");
    const std::vector<uint8_t> pristine = read_bytes(image.path);
    const std::set<std::string> entries = Install::listing(dir);
    const struct {
        const char* name;
        std::optional<uint64_t> memory_bytes;   // none: the default
        bool spills;
    } bounds[] = {
        {"all in memory, by default", std::nullopt, false},
        {"all in the file", 0, true},
        {"six blocks and a byte in memory, the rest in the file", 6 * 4096 + 1, true},
    };
    std::optional<std::vector<uint8_t>> first;
    for (const auto& bound : bounds) {
        SCOPED_TRACE(bound.name);
        write_bytes(image.path, pristine);
        DriveLimits limits;
        if (bound.memory_bytes) limits.image_memory_bytes = *bound.memory_bytes;
        DriveOpen opened;
        opened.drive = boot_image_d(r, image.path, limits);
        ASSERT_TRUE(opened.drive);

        // Files of many blocks, and one changed again across blocks kept in each place.
        std::map<std::string, std::vector<uint8_t>> want = {{"D:\\SUB\\BIG.DAT", pattern(70000, 1)},
                                                            {"D:\\A.TXT", pattern(3000, 2)}};
        ASSERT_EQ(dos_mkdir("D:\\SUB"), DosError::NONE);
        for (const auto& [path, bytes] : want) ASSERT_EQ(dos_put(path, bytes), bytes.size()) << path;
        {
            const DosResult<uint16_t> h = dos_open("D:\\SUB\\BIG.DAT", 2);
            ASSERT_TRUE(h.ok());
            ASSERT_EQ(dos_seek(h.value, 0, 5000).value, 5000u);
            const std::vector<uint8_t> again = pattern(9000, 3);
            constexpr FarPtr BUF{0x2000, 0};
            std::memcpy(mem_host(linear(BUF), uint32_t(again.size())), again.data(), again.size());
            EXPECT_EQ(dos_write(h.value, BUF, uint16_t(again.size())).value, again.size());
            EXPECT_EQ(dos_close(h.value), DosError::NONE);
            std::copy(again.begin(), again.end(), want["D:\\SUB\\BIG.DAT"].begin() + 5000);
        }
        want["D:\\OLD.TXT"] = BEFORE.at("OLD.TXT");
        for (const auto& [path, bytes] : want) EXPECT_EQ(dos_get(path), bytes) << path;
        // The spill file, and the commit's new copy made with the drive.
        EXPECT_EQ(unnamed_files_in(getpid(), dir).size(), bound.spills ? 2u : 1u);
        EXPECT_EQ(Install::listing(dir), entries);
        EXPECT_TRUE(read_bytes(image.path) == pristine);

        ASSERT_EQ(opened.drive->commit(), "");
        EXPECT_TRUE(unnamed_files_in(getpid(), dir).empty()) << testing::PrintToString(unnamed_files_in(getpid(), dir));
        EXPECT_EQ(dos_get("D:\\SUB\\BIG.DAT"), want["D:\\SUB\\BIG.DAT"]);   // now from the new file
        EXPECT_EQ(Install::listing(dir), entries);
        const std::vector<uint8_t> committed = read_bytes(image.path);
        if (!first) first = committed;
        EXPECT_TRUE(committed == *first);
        EXPECT_EQ(image.fsck(r.dir.path), "");
        const fs::path typed = r.dir.path / "typed";
        ASSERT_EQ(std::system(("MTOOLS_SKIP_CHECK=1 mtype -i " + image.mtools_image() + " ::/SUB/BIG.DAT >" + shell_arg(typed))
                                  .c_str()),
                  0);
        EXPECT_TRUE(read_bytes(typed) == want["D:\\SUB\\BIG.DAT"]);

        // The drive goes on from the committed image, and commits again.
        const std::vector<uint8_t> more = pattern(20000, 4);
        ASSERT_EQ(dos_put("D:\\SUB\\MORE.DAT", more), more.size());
        ASSERT_EQ(opened.drive->commit(), "");
        EXPECT_EQ(image.fsck(r.dir.path), "");
        const fs::path out = r.dir.path / "out";
        fs::remove_all(out);
        ASSERT_TRUE(image.copy_out("/SUB", out));
        EXPECT_TRUE(read_bytes(out / "SUB" / "MORE.DAT") == more);
        EXPECT_TRUE(read_bytes(out / "SUB" / "BIG.DAT") == want["D:\\SUB\\BIG.DAT"]);
    }
    {
        // A bound of one block: the entry of an empty file fits in memory; its first byte of
        // data, in another block, is the first change that needs the file.
        SCOPED_TRACE("a bound of one block");
        write_bytes(image.path, pristine);
        DriveLimits limits;
        limits.image_memory_bytes = 4096;
        let_go_of_d(r);
        DriveOpen opened = open_drive_file(image.path.string(), limits, true);
        ASSERT_TRUE(opened.drive) << opened.error;
        DriveResult<std::shared_ptr<DriveFile>> file = opened.drive->create("ONE.TXT", 0, DriveTime{});
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(unnamed_files_in(getpid(), dir).size(), 1u);   // the commit's new copy
        const uint8_t byte = 'x';
        ASSERT_EQ(file.value->write_at(0, &byte, 1, DriveTime{}).value, 1u);
        EXPECT_EQ(unnamed_files_in(getpid(), dir).size(), 2u);
    }
}

// An installation whose changes cannot be kept beside the image (the temporary file cannot
// be made, or the host takes no more of it) ends in the write-error box with the host's
// reason; the image is as it was and nothing is left beside it.
TEST(ImageInstall, ChangesThatCannotBeKeptEndInTheWriteErrorBoxAndLeaveTheImageAsItWas)
{
    const struct {
        const char* name;
        std::function<void(const fs::path& dir)> prepare;   // in the child, once the drive is made
        std::string reason;
        fs::path moved = "";   // where the image directory is then
    } cases[] = {
        {"the temporary file cannot be made",
         [](const fs::path& dir) {
             fs::rename(dir, dir.string() + ".moved");
             write_bytes(dir, {});
         },
         "cannot make a temporary file in DIR: " + std::string(std::strerror(ENOTDIR)), "disks.moved"},
        {"the temporary file cannot be written",
         [](const fs::path&) {
             std::signal(SIGXFSZ, SIG_IGN);
             const rlimit limit{64u << 10, 64u << 10};
             if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
         },
         "cannot write a temporary file in DIR: " + std::string(std::strerror(EFBIG))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install r;
        const fs::path dir = r.dir.path / "disks";
        fs::create_directories(dir);
        const FatImage image(ImageKind::FLOPPY, dir, BEFORE, "-F 12 8192");
        if (!image.skip.empty()) GTEST_SKIP() << image.skip;
        ASSERT_EQ(image.error, "");
        const std::vector<uint8_t> pristine = read_bytes(image.path);
        const std::set<std::string> entries = Install::listing(dir);
        std::string reason = c.reason;
        reason.replace(reason.find("DIR"), 3, dir.string());
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DriveLimits limits;
            limits.image_memory_bytes = 0;
            install_into(r, image, {}, limits, [&] { c.prepare(dir); });
            const std::string line = failure_line(*r.machine);
            std::fprintf(stderr, "%s\n", line.c_str());
            _exit(outcome_status() == EXIT_NOT_INSTALLED &&
                          line.find(": the changes to the image cannot be kept: " + reason) != std::string::npos
                      ? 0
                      : 11);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const fs::path where = c.moved.empty() ? dir : r.dir.path / c.moved;
        EXPECT_TRUE(read_bytes(where / "hdd.img") == pristine);
        EXPECT_EQ(Install::listing(where), entries);
    }
}

// Each create and write gives its file the host's time as it is then: times follow the
// clock through the run.
TEST(ImageWrite, FilesTakeTheTimeOfTheClockAsItGoes)
{
    ImageMachine m(ImageKind::FLOPPY, BEFORE);
    if (!m.image.skip.empty()) GTEST_SKIP() << m.image.skip;
    ASSERT_EQ(m.image.error, "");
    ASSERT_TRUE(m.drive);
    int64_t now = fixed_time();
    m.r.machine->hooks.wall_clock = [&now] { return now; };
    EXPECT_EQ(dos_put("D:\\FIRST.TXT", pattern(10, 1)), 10u);
    const DosResult<uint16_t> made = dos_create("D:\\THIRD.TXT", 0);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(dos_close(made.value), DosError::NONE);
    now += 24 * 3600 + 63;   // a day, a minute and three seconds later
    EXPECT_EQ(dos_put("D:\\SECOND.TXT", pattern(10, 2)), 10u);
    // Written later than it was made: its entry keeps when it was made.
    const DosResult<uint16_t> h = dos_open("D:\\THIRD.TXT", 2);
    ASSERT_TRUE(h.ok());
    constexpr FarPtr BUF{0x2000, 0};
    std::memcpy(mem_host(linear(BUF), 3), "abc", 3);
    EXPECT_EQ(dos_write(h.value, BUF, 3).value, 3u);
    EXPECT_EQ(dos_close(h.value), DosError::NONE);
    ASSERT_EQ(m.commit(), "");
    EXPECT_EQ(m.image.fsck(m.r.dir.path), "");
    // The entries to the second: the time field counts two seconds (10 s is 5, 13 s is 6).
    const FatCheck check = check_fat_volume(read_bytes(m.image.path));
    // Made at 14 (time) and 16 (date), last used at 18 (date), written at 22 and 24.
    constexpr uint16_t DAY1 = (44 << 9) | (5 << 5) | 6, DAY2 = (44 << 9) | (5 << 5) | 7;
    constexpr uint16_t AT1 = (7 << 11) | (8 << 5) | 5, AT2 = (7 << 11) | (9 << 5) | 6;
    const struct {
        const char* name;
        std::map<size_t, uint16_t> fields;   // offset -> value
    } stamps[] = {
        {"FIRST.TXT", {{14, AT1}, {16, DAY1}, {18, DAY1}, {22, AT1}, {24, DAY1}}},
        {"SECOND.TXT", {{14, AT2}, {16, DAY2}, {18, DAY2}, {22, AT2}, {24, DAY2}}},
        {"THIRD.TXT", {{14, AT1}, {16, DAY1}, {18, DAY2}, {22, AT2}, {24, DAY2}}},
    };
    for (const auto& s : stamps) {
        SCOPED_TRACE(s.name);
        const FatCheckEntry* e = check.find(s.name);
        ASSERT_TRUE(e);
        for (const auto& [at, want] : s.fields) EXPECT_EQ(e->raw[at] | (e->raw[at + 1] << 8), want) << "at " << at;
    }
    const std::string listed = m.image.mdir("/", m.r.dir.path);
    const auto line_of = [&](const std::string& name) {
        const size_t at = listed.find("\n" + name);
        return at == std::string::npos ? std::string() : listed.substr(at + 1, listed.find('\n', at + 1) - at - 1);
    };
    EXPECT_NE(line_of("FIRST").find("2024-05-06   7:08"), std::string::npos) << listed;
    EXPECT_NE(line_of("SECOND").find("2024-05-07   7:09"), std::string::npos) << listed;
}

// A name whose first byte is E5 (the mark of a deleted entry) is stored with 05 there, and
// read back under its own name.
TEST(ImageWrite, ANameBeginningWithE5IsStoredWith05)
{
    ImageMachine m(ImageKind::FLOPPY, BEFORE);
    if (!m.image.skip.empty()) GTEST_SKIP() << m.image.skip;
    ASSERT_EQ(m.image.error, "");
    ASSERT_TRUE(m.drive);
    const std::vector<uint8_t> bytes = pattern(700, 5);
    ASSERT_EQ(dos_mkdir("D:\\\xE5" "DIR"), DosError::NONE);
    for (const char* path : {"D:\\\xE5" "TA.TXT", "D:\\\xE5" "DIR\\\xE5" "IN"}) EXPECT_EQ(dos_put(path, bytes), bytes.size()) << path;
    ASSERT_EQ(m.commit(), "");
    EXPECT_EQ(m.image.fsck(m.r.dir.path), "");
    const FatCheck check = check_fat_volume(read_bytes(m.image.path));
    for (const char* path : {"\xE5" "TA.TXT", "\xE5" "DIR", "\xE5" "DIR/\xE5" "IN"}) {
        SCOPED_TRACE(path);
        const FatCheckEntry* e = check.find(path);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->raw[0], 0x05);
    }
    // A new drive over the committed image finds them.
    m.let_go();
    DriveOpen again = open_drive_file(m.image.path.string(), {}, true);
    ASSERT_TRUE(again.drive) << again.error;
    MachineConfig config = m.r.machine->config;
    config.drive_roots[DRIVE_D] = m.image.path.string();
    config.drive_images[DRIVE_D] = again.drive;
    m.r.restart(config);
    for (const char* path : {"D:\\\xE5" "TA.TXT", "D:\\\xE5" "DIR\\\xE5" "IN"}) EXPECT_EQ(dos_get(path), bytes) << path;
}

// A FAT12 entry that straddles two sectors of the FAT (cluster 341: bytes 511 and 512) is
// written into both, in every copy, and nothing else of the FAT changes.
TEST(ImageWrite, AFat12EntryAcrossTwoSectorsOfTheFatChangesOnlyItsBytes)
{
    // Clusters of one sector: FILL takes clusters 2 to 340, the next file 341.
    ImageMachine m(ImageKind::FLOPPY, {{"FILL", std::vector<uint8_t>(339 * 512, 'f')}}, "-s 1 1440");
    if (!m.image.skip.empty()) GTEST_SKIP() << m.image.skip;
    ASSERT_EQ(m.image.error, "");
    ASSERT_TRUE(m.drive);
    const std::vector<uint8_t> before = read_bytes(m.image.path);
    const FatCheck was = check_fat_volume(before);
    ASSERT_EQ(was.fat_bits, 12u);
    ASSERT_TRUE(was.find("FILL"));
    ASSERT_EQ(was.find("FILL")->clusters.back(), 340u);
    EXPECT_EQ(dos_put("D:\\ONE", {'1'}), 1u);
    ASSERT_EQ(m.commit(), "");
    EXPECT_EQ(m.image.fsck(m.r.dir.path), "");
    const std::vector<uint8_t> after = read_bytes(m.image.path);
    const FatCheck check = check_fat_volume(after);
    ASSERT_TRUE(check.find("ONE"));
    EXPECT_EQ(check.find("ONE")->clusters, std::vector<uint32_t>{341});
    for (uint32_t copy = 0; copy < check.fats; ++copy) {
        SCOPED_TRACE("FAT copy " + std::to_string(copy));
        const size_t fat = size_t(check.first_fat_offset + copy * check.fat_copy_bytes);
        std::vector<size_t> changed;
        for (size_t at = 0; at < check.fat_copy_bytes; ++at)
            if (before[fat + at] != after[fat + at]) changed.push_back(at);
        EXPECT_EQ(changed, (std::vector<size_t>{511, 512}));
        // Cluster 341 is odd: the high nibble of byte 511 and all of byte 512.
        EXPECT_EQ(after[fat + 511], uint8_t((before[fat + 511] & 0x0F) | 0xF0));
        EXPECT_EQ(after[fat + 512], 0xFF);
    }
}

// Opens `image` as a writable drive, makes the directories `dirs`, writes `data` as each
// of `files` and commits; "" when all of it is done, else what failed.
std::string write_on_drive(const fs::path& image, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& files, const std::vector<uint8_t>& data)
{
    DriveOpen opened = open_drive_file(image.string(), {}, true);
    if (!opened.drive) return "no drive: " + opened.error;
    if (opened.drive->write_access() != DosError::NONE) return "read-only";
    std::string why;
    for (const std::string& dir : dirs)
        if (opened.drive->make_directory(dir, DriveTime{}, why) != DosError::NONE) return dir + ": " + why;
    for (const std::string& name : files) {
        DriveResult<std::shared_ptr<DriveFile>> file = opened.drive->create(name, 0, DriveTime{});
        if (!file.ok()) return name + ": " + file.reason;
        if (file.value->write_at(0, data.data(), uint32_t(data.size()), DriveTime{}).value != data.size()) return name + ": short write";
    }
    const std::string committed = opened.drive->commit();
    return committed.empty() ? "" : "commit: " + committed;
}

// Zeros written where a sparse image has a hole stay a hole in its new copy: a block written
// back as it was takes no room, the file reads the same.
TEST(ImageWrite, ZerosWrittenIntoAHoleLeaveItAHole)
{
    Install r;
    const FatImage image(ImageKind::FLOPPY, r.dir.path, {}, "-F 12 2880");
    if (!image.skip.empty()) GTEST_SKIP() << image.skip;
    ASSERT_EQ(image.error, "");
    struct stat before{};
    ASSERT_EQ(::stat(image.path.c_str(), &before), 0);
    if (uint64_t(before.st_blocks) * 512 > uint64_t(before.st_size) / 2) GTEST_SKIP() << "this file system keeps no holes";
    const std::vector<uint8_t> zeros(1 << 20, 0);
    ASSERT_EQ(write_on_drive(image.path, {}, {"ZEROS.DAT"}, zeros), "");
    struct stat after{};
    ASSERT_EQ(::stat(image.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    // The FAT and the root's entry take a few blocks; the megabyte of zeros none.
    EXPECT_LT(uint64_t(after.st_blocks) * 512, uint64_t(before.st_blocks) * 512 + (64u << 10));
    const std::vector<uint8_t> bytes = read_bytes(image.path);
    const FatCheck check = check_fat_volume(bytes);
    EXPECT_TRUE(check.problems.empty()) << testing::PrintToString(check.problems);
    const FatCheckEntry* e = check.find("ZEROS.DAT");
    ASSERT_TRUE(e);
    EXPECT_TRUE(fat_file_bytes(check, bytes, *e) == zeros);
}

// FAT32 with mirroring off keeps only the active copy of the FAT up to date: it is the one
// read and written, and the other copies stay as they were, byte for byte.
TEST(ImageWrite, Fat32WithMirroringOffWritesOnlyTheActiveFat)
{
    for (const uint8_t active : {1, 0}) {
        SCOPED_TRACE("active FAT " + std::to_string(active));
        Install r;
        const FatImage image(ImageKind::FAT32, r.dir.path, BEFORE);
        if (!image.skip.empty()) GTEST_SKIP() << image.skip;
        ASSERT_EQ(image.error, "");
        std::vector<uint8_t> bytes = read_bytes(image.path);
        const FatCheck made = check_fat_volume(bytes);
        ASSERT_EQ(made.fats, 2u);
        // Flags at 40: bit 7 mirroring off, bits 0-3 the active copy. The other copy is
        // stale: all zeros, so that reading it instead would lose every chain.
        bytes[40] = uint8_t(0x80 | active);
        const size_t other = size_t(made.first_fat_offset + (1 - active) * made.fat_copy_bytes);
        std::fill(bytes.begin() + long(other), bytes.begin() + long(other + made.fat_copy_bytes), 0);
        write_bytes(image.path, bytes);
        const std::vector<uint8_t> data = pattern(5000, 9);
        ASSERT_EQ(write_on_drive(image.path, {"SUB"}, {"SUB/NEW.DAT"}, data), "");
        const std::vector<uint8_t> after = read_bytes(image.path);
        EXPECT_TRUE(std::equal(after.begin() + long(other), after.begin() + long(other + made.fat_copy_bytes),
                               bytes.begin() + long(other)));
        const FatCheck check = check_fat_volume(after);
        EXPECT_EQ(check.active_fat, active);
        EXPECT_FALSE(check.mirrored);
        EXPECT_TRUE(check.problems.empty()) << testing::PrintToString(check.problems);
        const FatCheckEntry* e = check.find("SUB/NEW.DAT");
        ASSERT_TRUE(e);
        EXPECT_TRUE(fat_file_bytes(check, after, *e) == data);
        ASSERT_TRUE(check.find("OLD.TXT"));
        EXPECT_TRUE(fat_file_bytes(check, after, *check.find("OLD.TXT")) == BEFORE.at("OLD.TXT"));
    }
}

// On FAT32 a first cluster past 65,535 keeps its high half (bytes 20-21 of the entry), in a
// file's entry, a directory's, and its "." and "..".
TEST(ImageWrite, Fat32ClustersPast65535KeepTheirHighHalf)
{
    Install r;
    const FatImage image(ImageKind::FAT32, r.dir.path, BEFORE);
    if (!image.skip.empty()) GTEST_SKIP() << image.skip;
    ASSERT_EQ(image.error, "");
    // Every free cluster below 65,538 is marked bad, in both copies: what is made next lies above.
    std::vector<uint8_t> bytes = read_bytes(image.path);
    const FatCheck made = check_fat_volume(bytes);
    ASSERT_GT(made.clusters, 66000u);
    for (uint32_t c = 2; c < 65538; ++c)
        for (uint32_t copy = 0; copy < made.fats; ++copy) {
            uint8_t* entry = bytes.data() + made.first_fat_offset + copy * made.fat_copy_bytes + c * 4;
            if ((entry[0] | entry[1] | entry[2] | (entry[3] & 0x0F)) != 0) continue;
            entry[0] = 0xF7;
            entry[1] = entry[2] = 0xFF;
            entry[3] = 0x0F;
        }
    write_bytes(image.path, bytes);
    const std::vector<uint8_t> data = pattern(3000, 4);
    ASSERT_EQ(write_on_drive(image.path, {"HIGH"}, {"HIGH/IN.DAT", "TOP.DAT"}, data), "");
    EXPECT_EQ(image.fsck(r.dir.path), "");
    const FatCheck check = check_fat_volume(read_bytes(image.path));
    for (const char* name : {"HIGH", "HIGH/IN.DAT", "TOP.DAT"}) {
        SCOPED_TRACE(name);
        const FatCheckEntry* e = check.find(name);
        ASSERT_TRUE(e);
        EXPECT_GE(e->first_cluster, 65538u);
        EXPECT_EQ(e->raw[20] | (e->raw[21] << 8), e->first_cluster >> 16);
    }
    const fs::path out = r.dir.path / "out";
    ASSERT_TRUE(image.copy_out("/", out));
    for (const char* name : {"HIGH/IN.DAT", "TOP.DAT"}) EXPECT_TRUE(read_bytes(out / name) == data) << name;
}

// The second reader finds what breaks a volume: each damage to a sound volume is named.
TEST(ImageCheck, OurReaderNamesWhatBreaksAVolume)
{
    using Bytes = std::vector<uint8_t>;
    // FAT entry `c` of copy `copy` set to `v`, as the volume's width has it.
    const auto set_fat = [](Bytes& b, const FatCheck& k, uint32_t copy, uint32_t c, uint32_t v) {
        uint8_t* fat = b.data() + k.first_fat_offset + copy * k.fat_copy_bytes;
        if (k.fat_bits == 12) {
            uint8_t* p = fat + c * 3 / 2;
            const uint32_t pair = uint32_t(p[0] | (p[1] << 8));
            const uint32_t now = c & 1 ? (pair & 0x000F) | (v << 4) : (pair & 0xF000) | (v & 0xFFF);
            p[0] = uint8_t(now);
            p[1] = uint8_t(now >> 8);
        } else {
            for (uint32_t i = 0; i < 4; ++i) fat[c * 4 + i] = uint8_t(v >> (8 * i));
        }
    };
    const struct {
        const char* name;
        std::function<void(Bytes&, const FatCheck&)> damage;
        std::string named;
        bool fat32_only = false;
    } damages[] = {
        {"the copies of the FAT differ", [&](Bytes& b, const FatCheck& k) { b[k.first_fat_offset + k.fat_copy_bytes + 7] ^= 1; },
         "FAT copy 1 differs from copy 0"},
        {"a size past the chain", [](Bytes& b, const FatCheck& k) { b[k.find("OLD.TXT")->offset + 29] += 0x10; },
         "bytes in a chain of"},
        {"month 13",
         [](Bytes& b, const FatCheck& k) {
             // The date at 24: bits 5-8 the month.
             uint8_t* date = b.data() + k.find("OLD.TXT")->offset + 24;
             const uint32_t d = uint32_t((date[0] | (date[1] << 8)) & ~0x1E0) | (13 << 5);
             date[0] = uint8_t(d);
             date[1] = uint8_t(d >> 8);
         },
         "no date and time"},
        {"a lower-case name", [](Bytes& b, const FatCheck& k) { b[k.find("OLD.TXT")->offset + 1] = 'l'; }, "name byte 1"},
        {"\"..\" naming the wrong directory", [](Bytes& b, const FatCheck& k) { b[k.find("SUB/A.DAT")->offset - 32 + 26] ^= 3; },
         "is not \"..\""},
        {"a cluster no entry reaches",
         [&](Bytes& b, const FatCheck& k) {
             for (uint32_t copy = 0; copy < k.fats; ++copy) set_fat(b, k, copy, k.clusters, 0x0FFFFFFF);
         },
         "no entry reaches"},
        {"two chains cross",
         [](Bytes& b, const FatCheck& k) {
             const FatCheckEntry& a = *k.find("SUB/A.DAT");
             b[a.offset + 26] = uint8_t(k.find("OLD.TXT")->first_cluster);
             b[a.offset + 27] = uint8_t(k.find("OLD.TXT")->first_cluster >> 8);
         },
         "crosses another"},
        {"a high half on FAT12", [](Bytes& b, const FatCheck& k) { b[k.find("OLD.TXT")->offset + 20] = 1; }, "high half"},
        {"FSInfo's free count", [](Bytes& b, const FatCheck&) { b[size_t(b[48] | (b[49] << 8)) * 512 + 488] ^= 1; },
         "FSInfo counts", true},
    };
    for (const ImageKind kind : {ImageKind::FLOPPY, ImageKind::FAT32}) {
        ImageMachine m(kind, BEFORE);
        if (!m.image.skip.empty()) GTEST_SKIP() << m.image.skip;
        ASSERT_EQ(m.image.error, "");
        ASSERT_EQ(dos_mkdir("D:\\SUB"), DosError::NONE);
        ASSERT_EQ(dos_put("D:\\SUB\\A.DAT", pattern(100, 1)), 100u);
        ASSERT_EQ(m.commit(), "");
        const Bytes sound = read_bytes(m.image.path);
        const FatCheck check = check_fat_volume(sound);
        ASSERT_TRUE(check.problems.empty()) << testing::PrintToString(check.problems);
        ASSERT_TRUE(check.find("OLD.TXT") && check.find("SUB/A.DAT"));
        for (const auto& d : damages) {
            if (d.fat32_only && kind != ImageKind::FAT32) continue;
            if (d.named == "high half" && kind == ImageKind::FAT32) continue;
            SCOPED_TRACE(std::string(kind == ImageKind::FAT32 ? "FAT32: " : "FAT12: ") + d.name);
            Bytes bytes = sound;
            d.damage(bytes, check);
            const std::vector<std::string> found = check_fat_volume(bytes).problems;
            EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& p) { return p.find(d.named) != std::string::npos; }))
                << testing::PrintToString(found);
        }
    }
}

// A file a create makes inside an image has no host path: an ending removes no host file
// for it, whatever the process's own directory holds under the names of the image's files.
TEST(ImageWrite, AnEndingRemovesNoHostFileForAFileInsideTheImage)
{
    ImageMachine m(ImageKind::FLOPPY, BEFORE);
    if (!m.image.skip.empty()) GTEST_SKIP() << m.image.skip;
    ASSERT_EQ(m.image.error, "");
    ASSERT_TRUE(m.drive);
    const fs::path here = m.r.dir.path / "here";
    fs::create_directories(here / "SUB");
    for (const char* name : {"NEW.TXT", "OLD.TXT", "SUB/IN.TXT"}) write_bytes(here / name, {'h'});
    ASSERT_EQ(dos_mkdir("D:\\SUB"), DosError::NONE);
    for (const char* path : {"D:\\NEW.TXT", "D:\\OLD.TXT", "D:\\SUB\\IN.TXT"}) ASSERT_TRUE(dos_create(path, 0).ok()) << path;
    const fs::path was = fs::current_path();
    fs::current_path(here);
    dos_remove_created_files(dos_created_files(*m.r.machine));
    dos_drop_created_files(*m.r.machine);
    fs::current_path(was);
    for (const char* name : {"NEW.TXT", "OLD.TXT", "SUB/IN.TXT"}) EXPECT_TRUE(fs::exists(here / name)) << name;
}

// A dry run on a nearly full image gives room as the image does: each file whole
// clusters, a directory one; a write past it is short, and a directory finds no room.
TEST(ImageWrite, ADryRunFillsTheDiskAsTheImageDoes)
{
    std::map<std::string, std::vector<uint8_t>> before{{"BIG", std::vector<uint8_t>(1300 * 1024, 'b')},
                                                       {"OLD", std::vector<uint8_t>(5000, 'o')}};
    std::vector<std::string> answers_of[2];
    for (const bool dry_run : {false, true}) {
        SCOPED_TRACE(dry_run ? "dry run" : "real");
        ImageMachine m(ImageKind::FLOPPY, before, "-F 12 1440", dry_run);
        if (!m.image.skip.empty()) GTEST_SKIP() << m.image.skip;
        ASSERT_EQ(m.image.error, "");
        ASSERT_TRUE(m.drive);
        const std::vector<uint8_t> pristine = read_bytes(m.image.path);
        std::vector<std::string>& said = answers_of[dry_run];
        // Each answer, then the reason of the last failure.
        const auto with_reason = [&](const std::string& answer) { return answer + " " + dos_last_failure(*m.r.machine).reason; };
        said.push_back(std::to_string(int(dos_mkdir("D:\\DIR"))));
        // A replaced file gives its clusters back first.
        said.push_back(std::to_string(dos_put("D:\\OLD", pattern(700, 1))));
        said.push_back(with_reason(std::to_string(dos_put("D:\\DIR\\FILL", pattern(200 * 1024, 3)))));
        said.push_back(with_reason(std::to_string(int(dos_mkdir("D:\\DIR\\MORE")))));
        // A deleted file's clusters are free again.
        said.push_back(std::to_string(int(dos_delete("D:\\OLD"))));
        said.push_back(with_reason(std::to_string(dos_put("D:\\DIR\\MORE", pattern(9000, 4)))));
        EXPECT_TRUE(!dry_run || read_bytes(m.image.path) == pristine);
    }
    EXPECT_EQ(answers_of[1], answers_of[0]);
    ASSERT_EQ(answers_of[0].size(), 6u);
    // The disk was full: the write was short, for want of room.
    EXPECT_LT(std::stoul(answers_of[0][2]), 200u * 1024);
    EXPECT_TRUE(answers_of[0][2].ends_with(std::strerror(ENOSPC))) << answers_of[0][2];
}

// What the dry run foresees of an image beside what the image itself does, call by call:
// a directory that grows by a cluster on a full disk, a fixed root that is full, an image
// file cut short whose free clusters past its end are no room. The room the dry run
// counts is the room the calls took.
TEST(ImageWrite, ADryRunForeseesWhatTheImageMeets)
{
    using Steps = std::vector<std::function<std::string()>>;
    const auto with_reason = [](const std::string& answer) { return answer + " " + dos_last_failure(pc()).reason; };
    // A create, then a write: what each answered.
    const auto put = [&](const std::string& path, size_t bytes) -> std::function<std::string()> {
        return [=] {
            const DosResult<uint16_t> h = dos_create(path.c_str(), 0);
            if (!h.ok()) return with_reason("create " + std::to_string(int(h.error)));
            dos_close(h.value);
            return with_reason("wrote " + std::to_string(dos_put(path, pattern(bytes, 7))));
        };
    };
    const auto mkdir = [&](const std::string& path) -> std::function<std::string()> {
        return [=] { return with_reason(std::to_string(int(dos_mkdir(path.c_str())))); };
    };
    const auto remove = [&](const std::string& path) -> std::function<std::string()> {
        return [=] { return with_reason(std::to_string(int(dos_delete(path.c_str())))); };
    };
    Steps fourteen_entries;
    for (int i = 0; i < 14; ++i) fourteen_entries.push_back(put("D:\\DIR\\E" + std::to_string(i), 0));
    const auto then = [](Steps a, const Steps& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* name;
        std::string mkfs;
        std::function<void(std::vector<uint8_t>&)> shape;
        Steps steps;
    } shapes[] = {
        // Clusters of one sector: "." and ".." and 14 entries fill a directory's first.
        {"a directory that grows past its first cluster on a full disk", "-F 12 -s 1 1440", {},
         then(then(Steps{mkdir("D:\\DIR")}, fourteen_entries),
              {put("D:\\FILL", 1500 << 10), put("D:\\DIR\\ONEMORE", 10), mkdir("D:\\DIR\\SUB"), remove("D:\\DIR\\E3"),
               put("D:\\DIR\\ONEMORE", 10), put("D:\\DIR\\TWO", 0), remove("D:\\FILL"), put("D:\\DIR\\TWO", 10),
               mkdir("D:\\DIR\\SUB")})},
        // 16 entries, 4 taken: OLD.TXT, and the long name's 2 pieces and short entry.
        {"a fixed root that is full", "-F 12 -r 16 1440", {},
         {put("D:\\A1", 0), put("D:\\A2", 0), put("D:\\A3", 0), put("D:\\A4", 0), put("D:\\A5", 0), put("D:\\A6", 0),
          put("D:\\A7", 0), put("D:\\A8", 0), put("D:\\A9", 0), put("D:\\B1", 0), put("D:\\B2", 0), put("D:\\B3", 0),
          mkdir("D:\\FULL"), remove("D:\\SAVEDG~1.TXT"), put("D:\\B4", 0), put("D:\\B5", 0), put("D:\\B6", 0),
          mkdir("D:\\MORE"), remove("D:\\A1"), mkdir("D:\\MORE")}},
        {"an image file cut short", "-F 12 1440", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); },
         {mkdir("D:\\DIR"), put("D:\\DIR\\BIG", 1 << 20), mkdir("D:\\MORE"), remove("D:\\DIR\\BIG"),
          put("D:\\BIG", 1 << 20)}},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::vector<std::string> answers_of[2];
        uint64_t room_taken[2] = {};
        for (const bool dry_run : {false, true}) {
            SCOPED_TRACE(dry_run ? "dry run" : "real");
            ImageMachine m(ImageKind::FLOPPY, BEFORE, shape.mkfs, dry_run, shape.shape);
            if (!m.image.skip.empty()) GTEST_SKIP() << m.image.skip;
            ASSERT_EQ(m.image.error, "");
            ASSERT_TRUE(m.drive);
            const uint64_t free_before = m.drive->free_space()->free_bytes;
            for (const auto& step : shape.steps) answers_of[dry_run].push_back(step());
            const std::vector<DosHeldDrive> held = dos_held_changes(*m.r.machine);
            room_taken[dry_run] = dry_run ? (held.empty() ? 0 : held[0].needed_bytes) : free_before - m.drive->free_space()->free_bytes;
        }
        EXPECT_EQ(answers_of[1], answers_of[0]);
        EXPECT_EQ(room_taken[1], room_taken[0]);
    }
}

// velminst over an image as drive D:: only a finished installation writes it.
TEST(ImageInstall, OnlyAFinishedInstallationWritesTheImage)
{
    Install r;
    const FatImage image(ImageKind::FLOPPY, r.dir.path, BEFORE, "-F 12 8192");
    if (!image.skip.empty()) GTEST_SKIP() << image.skip;
    ASSERT_EQ(image.error, "");
    const std::vector<uint8_t> pristine = read_bytes(image.path);
    const fs::path copy = r.dir.path / "second.img";
    fs::copy_file(image.path, copy);
    const std::string d = "VELM_DRIVE_D=" + image.path.string();
    // A floppy the game does not fit on: the write-error box once it is full.
    fs::create_directories(r.dir.path / "small");
    const FatImage small(ImageKind::FLOPPY, r.dir.path / "small", BEFORE);
    ASSERT_EQ(small.error, "");
    const struct {
        const char* name;
        std::vector<std::string> env;
        std::vector<uint8_t> keys;
        int status;
        std::function<void()> prepare = [] {};
        fs::path file = {};   // the image (empty: the first)
    } runs[] = {
        {"left with Alt-X", {d}, keys::ALT_X, 4},
        {"read-only with :ro", {d + ":ro"}, answers("d:\\velm93", "2", 13) + keys::ENTER, 5},
        {"an image file that is read-only", {d}, answers("d:\\velm93", "2", 13) + keys::ENTER, 5,
         [&] { fs::permissions(image.path, fs::perms(0444)); }},
        {"a full image", {"VELM_DRIVE_D=" + small.path.string()}, answers("d:\\velm93", "2", 13) + keys::ENTER, 5,
         [] {}, small.path},
        {"finished", {d}, answers("d:\\velm93", "2", 13) + keys::ENTER, 0,
         [&] { fs::permissions(image.path, fs::perms(0644)); }},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        run.prepare();
        const fs::path file = run.file.empty() ? image.path : run.file;
        const std::vector<uint8_t> before = read_bytes(file);
        // The dry run first: it leaves the image as it was, and ends as the real run does.
        const fs::path account_file = r.dir.path / "dry.out";
        const int dry_out = ::open(account_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<std::string> dry_env = run.env;
        dry_env.push_back("VELM_DRY_RUN=1");
        VelminstProcess dry(r, key_file(r, run.keys), dry_out, {}, dry_env);
        const int dry_status = dry.wait();
        ::close(dry_out);
        const std::string dry_err = dry.error_text();
        EXPECT_TRUE(read_bytes(file) == before);
        const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        VelminstProcess p(r, key_file(r, run.keys), out, {}, run.env);
        const int status = p.wait();
        ::close(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == run.status) << status << " " << p.error_text();
        EXPECT_EQ(dry_status, status) << dry_err;
        EXPECT_EQ(dry_err, p.error_text());
        const std::vector<uint8_t> account_bytes = read_bytes(account_file);
        const std::string account(account_bytes.begin(), account_bytes.end());
        EXPECT_NE(account.find("\nstatus\t" + std::to_string(run.status) + "\n"), std::string::npos) << account;
        if (run.status != 0) {
            EXPECT_TRUE(read_bytes(file) == before);
            continue;
        }
        EXPECT_FALSE(read_bytes(file) == pristine);
        EXPECT_EQ(image.fsck(r.dir.path), "");
        ASSERT_TRUE(image.copy_out("/VELM93", r.dir.path / "out"));
        expect_installed(r.dir.path / "out" / "VELM93", 2, LAUNCHER_ROLAND);
        // The dry run listed each installed file, in the image, with its size; nothing else.
        std::string listed;
        for (const std::string& name : Install::listing(r.dir.path / "out" / "VELM93"))
            listed += "create\tD:\\VELM93\\" + name + "\t" +
                      std::to_string(fs::file_size(r.dir.path / "out" / "VELM93" / name)) + "\tVELM93/" + name + " in " +
                      image.path.string() + "\n";
        std::string got;
        for (size_t at = account.find("\ncreate\t"); at != std::string::npos; at = account.find("\ncreate\t", at + 1))
            got += account.substr(at + 1, account.find('\n', at + 1) - at);
        std::vector<std::string> got_lines, listed_lines;
        for (std::istringstream in(got); std::getline(in, got_lines.emplace_back());) {}
        for (std::istringstream in(listed); std::getline(in, listed_lines.emplace_back());) {}
        std::sort(got_lines.begin(), got_lines.end());
        std::sort(listed_lines.begin(), listed_lines.end());
        EXPECT_EQ(got_lines, listed_lines);
        EXPECT_NE(account.find("mkdir\tD:\\VELM93\t-\tVELM93 in " + image.path.string() + "\n"), std::string::npos);
        EXPECT_NE(account.find("space\tD:\t"), std::string::npos);
    }
    {
        // A reinstallation over high scores the player changed on the image: the old bytes
        // are kept outside it, as on a host directory, and the image gets the game's again.
        SCOPED_TRACE("a reinstallation over changed high scores");
        const fs::path mine = r.dir.path / "hiscores.mine";
        write_bytes(mine, {'m', 'i', 'n', 'e'});
        ASSERT_EQ(std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + image.mtools_image() + " " + shell_arg(mine) +
                               " ::/VELM93/HISCORES").c_str()),
                  0);
        const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        VelminstProcess p(r, key_file(r, answers("d:\\velm93", "2", 13) + keys::ENTER), out, {}, {d});
        const int status = p.wait();
        ::close(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << p.error_text();
        EXPECT_NE(p.error_text().find("1 file that this run replaced is kept as it was in"), std::string::npos)
            << p.error_text();
        std::vector<fs::path> kept;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(r.dir.path / ".local" / "state" / "velminst", ec))
            if (e.is_regular_file()) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].filename(), "HISCORES");
        EXPECT_EQ(kept[0].parent_path().filename(), "VELM93");
        EXPECT_EQ(kept[0].parent_path().parent_path().filename(), "D");   // by the drive it was on
        EXPECT_EQ(read_bytes(kept[0]), read_bytes(mine));
        fs::remove_all(r.dir.path / "again", ec);
        ASSERT_TRUE(image.copy_out("/VELM93", r.dir.path / "again"));
        expect_installed(r.dir.path / "again" / "VELM93", 2, LAUNCHER_ROLAND);
    }
    // One image as A: and C:, also by another name: refused unless both are read-only (the
    // distribution set on D:).
    const fs::path link = r.dir.path / "link.img";
    fs::create_symlink(copy, link);
    for (const auto& [env, status] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{"VELM_DRIVE_A=" + copy.string(), "VELM_DRIVE_C=" + copy.string()}, 2},
             {{"VELM_DRIVE_A=" + copy.string() + ":ro", "VELM_DRIVE_C=" + copy.string()}, 2},
             {{"VELM_DRIVE_A=" + link.string(), "VELM_DRIVE_C=" + copy.string() + ":ro"}, 2},
             {{"VELM_DRIVE_A=" + copy.string() + ":ro", "VELM_DRIVE_C=" + link.string() + ":ro"}, 4}}) {
        SCOPED_TRACE(env[0] + " " + env[1]);
        const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::vector<std::string> with_d = env;
        with_d.push_back("VELM_DRIVE_D=" + r.c_root().string());
        VelminstProcess p(r, key_file(r, keys::ALT_X), out, {}, with_d);
        const int got = p.wait();
        ::close(out);
        EXPECT_TRUE(WIFEXITED(got) && WEXITSTATUS(got) == status) << got << " " << p.error_text();
        if (status == 2) {
            EXPECT_NE(p.error_text().find("is the image file of drive A: already"), std::string::npos) << p.error_text();
        }
    }
}

// The distribution set is never installed over itself, on any drive kind and through any
// letter that reaches its directory: the write-error box for the destination, with the
// reason, and nothing written. Another directory of the same image takes the installation.
TEST(ImageInstall, TheSetIsNeverInstalledOverItself)
{
    Install r;
    const fs::path set_dir = r.dir.path / "set";
    fs::create_directories(set_dir);
    const FatImage floppy(ImageKind::FLOPPY, set_dir, game().dist, "-F 12 8192");
    if (!floppy.skip.empty()) GTEST_SKIP() << floppy.skip;
    ASSERT_EQ(floppy.error, "");
    ASSERT_EQ(std::system(("MTOOLS_SKIP_CHECK=1 mmd -i " + floppy.mtools_image() + " ::/SAVES").c_str()), 0);
    const std::vector<uint8_t> pristine = read_bytes(floppy.path);
    const std::string image = floppy.path.string();
    const auto image_drive = [&](bool writable) { return open_drive_file(image, {}, writable).drive; };
    const fs::path copy = r.dir.path / "copy.img";
    const struct {
        const char* name;
        std::function<void(MachineConfig&)> drives;
        const char* start;
        const char* destination;
        bool refused;
    } cases[] = {
        {"the root of a writable floppy image",
         [&](MachineConfig& c) { c.drive_roots[0] = image, c.drive_images[0] = image_drive(true); }, "A:\\", "a:\\", true},
        {"one read-only image as A: and B:",
         [&](MachineConfig& c) {
             for (const int d : {0, 1}) c.drive_roots[d] = image, c.drive_images[d] = image_drive(false);
         },
         "A:\\", "b:\\", true},
        {"one host directory as C: and D:", [&](MachineConfig& c) { c.drive_roots[DRIVE_D] = r.c_root().string(); },
         "C:\\DIST", "d:\\dist", true},
        {"another directory of the writable image",
         [&](MachineConfig& c) { c.drive_roots[0] = image, c.drive_images[0] = image_drive(true); }, "A:\\", "a:\\game",
         false},
        {"a directory of the writable image that is there",
         [&](MachineConfig& c) { c.drive_roots[0] = image, c.drive_images[0] = image_drive(true); }, "A:\\", "a:\\saves",
         false},
        {"the root of a copy of the image",
         [&](MachineConfig& c) {
             c.drive_roots[0] = image, c.drive_images[0] = image_drive(false);
             fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
             c.drive_roots[1] = copy.string(), c.drive_images[1] = open_drive_file(copy.string(), {}, true).drive;
         },
         "A:\\", "b:\\", false},
    };
    const MachineConfig base = r.machine->config;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r.restart(base);   // the last case's drives let go of the image and its lock
        write_bytes(floppy.path, pristine);
        MachineConfig config = base;
        c.drives(config);
        config.start_directory = c.start;
        r.restart(config);
        r.press(answers(c.destination, "1", 14)).press(keys::ENTER);
        EXPECT_EQ(r.run(), 0);
        const std::vector<std::string> not_written = commit_lines(*r.machine);
        EXPECT_EQ(not_written, std::vector<std::string>{});
        const DisplaySnapshot& box = r.waits.back();
        if (!c.refused) {
            EXPECT_EQ(outcome_status(), EXIT_INSTALLED) << display_text(box);
            continue;
        }
        EXPECT_EQ(cells_text(box, 12, 28, 18), "Unable to write to") << display_text(box);
        EXPECT_EQ(outcome_status(), EXIT_NOT_INSTALLED);
        const std::string line = failure_line(*r.machine);
        EXPECT_TRUE(line.ends_with(": it is the directory the installation reads its files from")) << line;
        EXPECT_TRUE(dos_drives_written(*r.machine).empty());
        EXPECT_TRUE(read_bytes(floppy.path) == pristine);
    }
}

// A FAT12 image for a sweep over the installation's DOS calls: as it was made (kept in
// `copy` too), and the number of calls of a run that finishes.
struct Swept {
    Install r;
    FatImage image{ImageKind::FLOPPY, r.dir.path, BEFORE, "-F 12 8192"};
    fs::path copy = r.dir.path / "pristine.img";
    std::vector<uint8_t> pristine;
    uint32_t calls = 0;

    Swept()
    {
        if (!image.skip.empty() || !image.error.empty()) return;
        pristine = read_bytes(image.path);
        fs::copy_file(image.path, copy);
        EXPECT_EQ(install_into(r, image), 0);
        calls = dos_faults(*r.machine).total_calls;
        EXPECT_GT(calls, 100u);
        let_go_of_d(r);
        fs::copy_file(copy, image.path, fs::copy_options::overwrite_existing);
    }
};

// The installation into a FAT12 image with one DOS call after another failing,
// for every call of the run: a run that finishes leaves a whole installation that fsck.fat
// passes; every other run leaves the image byte for byte as it was.
TEST(ImageInstall, AFailedCallAtAnyPointLeavesTheImageAsItWas)
{
    Swept s;
    if (!s.image.skip.empty()) GTEST_SKIP() << s.image.skip;
    ASSERT_EQ(s.image.error, "");
    Install& r = s.r;
    const FatImage& image = s.image;
    const fs::path& copy = s.copy;
    const std::vector<uint8_t>& pristine = s.pristine;
    const uint32_t calls = s.calls;
    int finished = 0;
    for (uint32_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE("call " + std::to_string(k) + " of " + std::to_string(calls) + " fails");
        install_into(r, image, {DosFault{DosCall::ANY, k, DosError::ACCESS_DENIED, std::nullopt}});
        if (outcome_status() != EXIT_INSTALLED) {
            ASSERT_TRUE(read_bytes(image.path) == pristine);
            continue;
        }
        ++finished;
        ASSERT_EQ(image.fsck(r.dir.path), "");
        const fs::path out = r.dir.path / "out";
        fs::remove_all(out);
        ASSERT_TRUE(image.copy_out("/VELM93", out));
        ASSERT_EQ(full_installation_problems(out / "VELM93"), "");
        fs::copy_file(copy, image.path, fs::copy_options::overwrite_existing);
    }
    std::printf("%d of %u runs finished\n", finished, calls);
}

// The same installation ended by a signal at one DOS call after another, in a child with
// the headless front end, most of its changes kept in the temporary file: the image is as
// it was after every one, and nothing is left beside it.
TEST(ImageInstall, ASignalAtAnyPointLeavesTheImageAsItWas)
{
    Swept s;
    if (!s.image.skip.empty()) GTEST_SKIP() << s.image.skip;
    ASSERT_EQ(s.image.error, "");
    Install& r = s.r;
    const FatImage& image = s.image;
    const std::vector<uint8_t>& pristine = s.pristine;
    const uint32_t calls = s.calls;
    const int signals[] = {SIGTERM, SIGHUP, SIGINT};
    const std::set<std::string> beside = Install::listing(image.path.parent_path());
    for (uint32_t k = 1; k <= calls; ++k) {
        const int sig = signals[k % std::size(signals)];
        SCOPED_TRACE("signal " + std::to_string(sig) + " at call " + std::to_string(k) + " of " + std::to_string(calls));
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DriveLimits limits;
            limits.image_memory_bytes = 16u << 10;
            DriveOpen opened = open_drive_file(image.path.string(), limits, true);
            MachineConfig config = r.machine->config;
            config.drive_images[DRIVE_D] = opened.drive;
            r.restart(config);
            Machine& m = *r.machine;
            HeadlessFrontEnd front;
            front.input_fd = ::open("/dev/null", O_RDONLY);
            front.output_fd = ::open("/dev/null", O_WRONLY);
            headless_begin(m, front);
            uint32_t n = 0;
            const std::function<void()> front_end = m.hooks.dos_activity;
            m.hooks.dos_activity = [&, front_end] {
                if (++n == k) raise(sig);
                front_end();
            };
            r.press(answers("d:\\velm93", "2", 13)).press(keys::ENTER);
            try {
                r.run();
            } catch (...) {
                _exit(99);
            }
            const bool written = headless_end(m, front);
            _exit(report_outcome(m) == 0 && written ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        ASSERT_TRUE(read_bytes(image.path) == pristine);
        ASSERT_EQ(Install::listing(image.path.parent_path()), beside);
    }
}

// A host disk that takes no more while the changed image is written: the image stays as
// it was, and no copy is left beside it.
TEST(ImageInstall, AFullHostDiskAtTheEndLeavesTheImageAsItWas)
{
    Install r;
    const FatImage image(ImageKind::FLOPPY, r.dir.path, BEFORE, "-F 12 8192");
    if (!image.skip.empty()) GTEST_SKIP() << image.skip;
    ASSERT_EQ(image.error, "");
    const std::vector<uint8_t> pristine = read_bytes(image.path);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new copy may not grow past 1 MiB.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1u << 20, 1u << 20};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        DriveOpen opened = open_drive_file(image.path.string(), {}, true);
        MachineConfig config = r.machine->config;
        config.drive_roots[DRIVE_D] = image.path.string();
        config.drive_images[DRIVE_D] = opened.drive;
        r.restart(config);
        r.press(answers("d:\\velm93", "2", 13)).press(keys::ENTER);
        r.run();
        // The commit comes when the launcher is closed, and fails there.
        const std::string line = failure_line(*r.machine);
        _exit(outcome_status() == EXIT_NOT_INSTALLED && line.find("cannot write D:\\VELM93\\VL.BAT") != std::string::npos &&
                      line.find("cannot be written, and is as it was: cannot write its new copy: File too large") !=
                          std::string::npos
                  ? 0
                  : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(read_bytes(image.path) == pristine);
    for (const auto& e : fs::directory_iterator(r.dir.path))
        EXPECT_EQ(e.path().filename().string().find(".velminst-"), std::string::npos) << e.path();
}

}  // namespace

// A dry run that fills the disk says what the whole installation needs, not what it took up
// to the failure: the same as on an image of the same clusters with room for it. With no
// transcript, standard output is the account alone.
TEST(ImageInstall, ADryRunOnAFullImageTellsTheWholeNeed)
{
    Install r;
    fs::create_directories(r.dir.path / "full");
    fs::create_directories(r.dir.path / "roomy");
    // 1 KiB clusters both: a 720 KB floppy the game does not fit on, and one it fits on.
    const FatImage full(ImageKind::FLOPPY, r.dir.path / "full", {}, "-F 12 -s 2 720");
    const FatImage roomy(ImageKind::FLOPPY, r.dir.path / "roomy", {}, "-F 12 -s 2 2880");
    if (!full.skip.empty()) GTEST_SKIP() << full.skip;
    ASSERT_EQ(full.error + roomy.error, "");
    struct Room {
        int status = -1;
        std::string out;
        uint64_t need = 0, free = 0;
    };
    const auto dry_run = [&](const FatImage& image, const std::string& transcript) {
        const fs::path out_file = r.dir.path / "dry.out";
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        VelminstProcess p(r, key_file(r, answers("d:\\velm93", "8", 13) + keys::ENTER), out, {},
                          {"VELM_DRIVE_D=" + image.path.string(), "VELM_DRY_RUN=1", "VELM_TRANSCRIPT=" + transcript});
        const int status = p.wait();
        ::close(out);
        Room room;
        room.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const std::vector<uint8_t> bytes = read_bytes(out_file);
        room.out.assign(bytes.begin(), bytes.end());
        const std::string space = "\nspace\tD:\t";
        const size_t at = room.out.find(space);
        if (at != std::string::npos) {
            std::istringstream fields(room.out.substr(at + space.size()));
            fields >> room.need >> room.free;
        }
        return room;
    };
    const Room whole = dry_run(roomy, "text");
    const Room cut = dry_run(full, "none");
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(cut.status, 5);
    EXPECT_GT(whole.need, 0u);
    EXPECT_EQ(cut.need, whole.need) << cut.out;
    EXPECT_GT(cut.need, cut.free) << cut.out;
    EXPECT_LE(whole.need, whole.free);
    // No transcript: the account is all there is; with one, it follows the transcript.
    EXPECT_TRUE(cut.out.starts_with("=== dry run: nothing was written\n")) << cut.out.substr(0, 200);
    EXPECT_TRUE(whole.out.starts_with("=== 1 key ")) << whole.out.substr(0, 200);
    EXPECT_TRUE(cut.out.ends_with("\nstatus\t5\n")) << cut.out;
}
