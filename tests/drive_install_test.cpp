// Whole installations from read-only drives: the distribution set on a disk image or in an
// archive (in a folder, with mixed-case names), installed byte-exact onto C:; a
// destination on the image drive gives the write-error box and leaves the image as it was.
#include "frontend/run_outcome.h"
#include "dos/dos.h"
#include "dos/drives/drive.h"
#include "support/drive_images.h"
#include "support/sample_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// "vlexe2.dat" -> "VlExE2.DaT": the name as a careless copy may have spelt it.
std::string mixed_case(const std::string& name)
{
    std::string out = name;
    for (size_t i = 0; i < out.size(); ++i) out[i] = char(i % 2 ? std::tolower(out[i]) : std::toupper(out[i]));
    return out;
}

// The distribution set in the root of an archive of `kind` at `image`, made in the run's
// directory.
MadeImage make_set_archive(const InstallerRun& r, ImageKind kind, const fs::path& image)
{
    const fs::path src = r.dir.path / "src";
    fs::create_directories(src);
    for (const auto& [name, bytes] : game().dist) write_bytes(src / name, bytes);
    return make_image(kind, src, image);
}

// The run's machine with drive A: the archive `image` opened as `drive`, current at its root.
MachineConfig with_drive_a(const InstallerRun& r, const fs::path& image, std::shared_ptr<Drive> drive)
{
    MachineConfig config = r.machine->config;
    config.drive_roots[0] = image.string();
    config.drive_images[0] = std::move(drive);
    config.start_directory = "A:\\";
    return config;
}

TEST(DriveInstall, FromEveryKindOfImageByteExact)
{
    for (const ImageKindName& k : image_kinds()) {
        for (const bool in_folder : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (in_folder ? ", set in Disk1" : ", set in the root"));
            InstallerRun r({}, "");
            const fs::path src = r.dir.path / "src";
            const fs::path set = in_folder ? src / "Disk1" : src;
            fs::create_directories(set);
            for (const auto& [name, bytes] : game().dist) write_bytes(set / mixed_case(name), bytes);
            const fs::path image = r.dir.path / "disk1.img";
            const MadeImage made = make_image(k.kind, src, image);
            if (!made.skip.empty()) GTEST_SKIP() << made.skip;
            ASSERT_EQ(made.error, "");
            const std::vector<uint8_t> before = read_bytes(image);
            DriveOpen opened = open_drive_file(image.string());
            ASSERT_TRUE(opened.drive) << opened.error;

            MachineConfig config = r.machine->config;
            config.drive_roots[0] = image.string();
            config.drive_images[0] = opened.drive;
            if (in_folder) {
                config.start_directory = "a:\\disk1";
            } else {
                // The host's current directory lies in no drive: A: is current, at its root.
                config.host_cwd = r.dir.path.string();
            }
            r.restart(config);
            ASSERT_EQ(dos_current_drive(*r.machine), 0);
            r.press(answers(nullptr, "2", 13)).press(keys::ENTER);
            EXPECT_EQ(r.run(), 0);
            expect_installed(r.c_root() / "VELM93", 2, "vlexe.exe r\r\n");

            // A destination on the image drive: the write-error box, nothing written.
            r.restart(config);
            r.press(answers("a:\\velm", "2", 14)).press(keys::ENTER);
            EXPECT_EQ(r.run(), 0);
            const DisplaySnapshot& box = r.waits.back();
            EXPECT_EQ(cells_text(box, 12, 28, 18), "Unable to write to") << display_text(box);
            EXPECT_EQ(cells_text(box, 13, 28, 8), "a:\\velm ");
            // A destination there that exists: the earlier launcher's removal finds none, as
            // on a write-protected disk, and the box names the first file to be stored; the
            // set's own directory is refused before, the box naming it.
            r.restart(config);
            r.press(answers("a:\\", "2", 14)).press(keys::ENTER);
            EXPECT_EQ(r.run(), 0);
            const std::string first = in_folder ? "a:\\" + written_order(1).front() : "a:";
            EXPECT_EQ(cells_text(r.waits.back(), 13, 28, int(first.size()) + 1), first + " ") << display_text(r.waits.back());
            r.machine.reset();
            opened.drive.reset();
            config.drive_images[0].reset();
            EXPECT_TRUE(read_bytes(image) == before);
        }
    }
}

// Members kept in the temporary file (none in memory), or some there and some in memory,
// install as they do from memory.
TEST(DriveInstall, FromMembersKeptInTheTemporaryFile)
{
    for (const uint64_t memory_bytes : {uint64_t(0), uint64_t(20000)}) {
        SCOPED_TRACE(memory_bytes);
        InstallerRun r({}, "");
        const fs::path image = r.dir.path / "disk1.7z";
        const MadeImage made = make_set_archive(r, ImageKind::SEVEN_ZIP, image);
        if (!made.skip.empty()) GTEST_SKIP() << made.skip;
        ASSERT_EQ(made.error, "");
        DriveLimits limits;
        limits.archive_memory_bytes = memory_bytes;
        DriveOpen opened = open_drive_file(image.string(), limits);
        ASSERT_TRUE(opened.drive) << opened.error;
        r.restart(with_drive_a(r, image, opened.drive));
        r.press(answers(nullptr, "2", 13)).press(keys::ENTER);
        EXPECT_EQ(r.run(), 0);
        expect_installed(r.c_root() / "VELM93", 2, "vlexe.exe r\r\n");
    }
}

TEST(DriveInstall, AMemberWhoseDataIsBadGivesTheReadErrorBox)
{
    InstallerRun r({}, "");
    const fs::path image = r.dir.path / "disk1.tar";
    const MadeImage made = make_set_archive(r, ImageKind::TAR_GZ, image);
    if (!made.skip.empty()) GTEST_SKIP() << made.skip;
    ASSERT_EQ(made.error, "");
    // A member's data over the bound fails its reads, as a damaged one does.
    const uint64_t hiscores = game().dist.at("hiscores").size();
    DriveOpen opened = open_drive_file(image.string(), DriveLimits{uint32_t(hiscores - 1)});
    ASSERT_TRUE(opened.drive) << opened.error;
    r.restart(with_drive_a(r, image, opened.drive));
    r.press(answers(nullptr, "2", 14)).press(keys::ALT_X);
    EXPECT_EQ(r.run(), 0);
    const DisplaySnapshot& box = r.waits.back();
    EXPECT_EQ(cells_text(box, 12, 28, 15), "Unable to read ") << display_text(box);
    EXPECT_EQ(cells_text(box, 13, 28, 9), "hiscores ");
    EXPECT_FALSE(fs::exists(r.c_root() / "VELM93" / "VL.BAT"));
    // The line after the box names the member, its archive and why it was not read.
    EXPECT_EQ(failure_line(*r.machine), "velminst: cannot read A:\\HISCORES (hiscores in " + image.string() + "): is " +
                                            std::to_string(hiscores) + " bytes, more than the " +
                                            std::to_string(hiscores - 1) +
                                            " bytes read of a file on an image or archive drive");
}

}  // namespace
