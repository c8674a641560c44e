// A DOS emulator configuration that plays the installed game: its [autoexec] mounts the
// drives as this run mapped them, changes to the game's directory and starts its launcher.
#include "frontend/emulator_config.h"

#include "dos/dos.h"
#include "dos/drives/drive.h"
#include "velmpack/host_files.h"
#include "velmpack/temp_files.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace {

// The image sizes the emulator mounts as floppies (it tells the geometry by the size).
constexpr std::array<uint64_t, 8> FLOPPY_KIB = {160, 180, 320, 360, 720, 1200, 1440, 2880};

// A batch line: the emulator's shell expands %NAME% in every line it runs, "%%" is a '%'.
std::string batch_text(std::string_view text)
{
    std::string out;
    for (const char c : text) out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
}

std::string quoted_path(const std::string& host_path)
{
    std::string out = "\"";
    out += batch_text(host_path);
    out += '"';
    return out;
}

std::string letter_of(uint8_t drive) { return std::string(1, char('A' + drive)); }

// What the emulator can do with a FAT image's disk: the options after its path, or why it
// cannot mount it (after "rem X: not mounted: ").
struct ImageMount {
    std::string options;
    std::string why_not;
};

ImageMount image_mount(const Drive& drive, const DiskShape& disk)
{
    if (drive.write_access() != DosError::NONE)
        return {"", "the emulator mounts a disk image only for writing, and this run had it read-only"};
    if (disk.fat_bits == 32) return {"", "the emulator reads no FAT32 volume"};
    if (!disk.partitioned) {
        for (const uint64_t kib : FLOPPY_KIB)
            if (disk.file_bytes == kib * 1024) return {"-t floppy", ""};
        return {"", "the emulator mounts a volume without a partition table only in a floppy's size"};
    }
    if (disk.sectors_per_track == 0 || disk.heads == 0)
        return {"", "its boot sector gives no sectors per track or heads"};
    const uint64_t cylinder_bytes = uint64_t(disk.bytes_per_sector) * disk.sectors_per_track * disk.heads;
    const uint64_t cylinders = std::max<uint64_t>(1, disk.file_bytes / cylinder_bytes);
    return {"-t hdd -fs fat -size " + std::to_string(disk.bytes_per_sector) + "," +
                std::to_string(disk.sectors_per_track) + "," + std::to_string(disk.heads) + "," +
                std::to_string(cylinders),
            ""};
}

// A drive's mount line and whether it mounts anything.
struct MountLine {
    std::string line;
    bool mounts = false;
    std::string why_not;   // of a drive the emulator cannot mount
};

MountLine not_mounted(uint8_t drive, const std::string& why)
{
    return {"rem " + letter_of(drive) + ": not mounted: " + why, false, why};
}

// Drive `drive` with root `root` ("" unmapped), of kind `kind` (null: a writable host directory).
MountLine mount_line(uint8_t drive, const std::string& root, const Drive* kind)
{
    if (root.empty()) return {};
    const std::string letter = letter_of(drive);
    if (kind != nullptr && kind->host_path(kind->root()).empty()) {
        if (const std::optional<DiskShape> disk = kind->disk_shape()) {
            const ImageMount how = image_mount(*kind, *disk);
            if (!how.why_not.empty()) return not_mounted(drive, how.why_not);
            return {"imgmount " + letter + " " + quoted_path(root) + " " + how.options, true, ""};
        }
        return not_mounted(drive, "the emulator reads no archives");
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return {};
    // A read-only directory is a CD-ROM drive to the emulator: it refuses every write.
    const bool read_only = kind != nullptr && kind->write_access() != DosError::NONE;
    return {"mount " + letter + " " + quoted_path(root) + (read_only ? " -t cdrom" : ""), true, ""};
}

}  // namespace

std::string emulator_path_problem(std::string_view host_path)
{
    for (const char c : host_path) {
        if (c == '"') return "holds a double quote, which the emulator cannot read in a path";
        if (uint8_t(c) < 0x20 || c == 0x7F) return "holds a control code, which the emulator cannot read in a path";
    }
    if (host_path.size() > EMULATOR_PATH_MAX_BYTES)
        return "is longer than the " + std::to_string(EMULATOR_PATH_MAX_BYTES) + " bytes the emulator reads in a path";
    return "";
}

std::string emulator_drives_problem(const MachineConfig& config)
{
    for (uint8_t d = 0; d < config.drive_roots.size(); ++d) {
        // Unset, A: may be the host's current directory.
        const std::string& root = d == 0 && config.drive_roots[d].empty() ? config.host_cwd : config.drive_roots[d];
        if (root.empty()) continue;
        if (d == EMULATOR_OWN_DRIVE) return "drive Z: is the emulator's own and cannot be mounted in it";
        const std::string why = emulator_path_problem(root);
        if (!why.empty()) return "the root of drive " + letter_of(d) + ": " + why;
    }
    return "";
}

std::string emulator_mount_line(const Machine& m, uint8_t drive)
{
    return mount_line(drive, dos_drive_root(m, drive), m.config.drive_images[drive].get()).line;
}

bool emulator_mounts(const Machine& m, uint8_t drive)
{
    return mount_line(drive, dos_drive_root(m, drive), m.config.drive_images[drive].get()).mounts;
}

std::string emulator_config_text(const Machine& m, uint8_t drive, const std::string& dos_dir)
{
    std::string text = "# VELMARSH `93 as velminst installed it into " + letter_of(drive) + ":" + dos_dir +
                       ". Play it with: dosbox -conf followed by this file's name.\n"
                       "[autoexec]\n";
    for (uint8_t d = 0; d < m.config.drive_roots.size(); ++d) {
        const std::string line = emulator_mount_line(m, d);
        if (!line.empty()) text += line + "\n";
    }
    text += letter_of(drive) + ":\n";
    text += "cd " + batch_text(dos_dir) + "\n";
    // CALL comes back to the next line, which ends the emulator when the game has ended.
    text += "call VL.BAT\n";
    text += "exit\n";
    return text;
}

EmulatorConfigPlan plan_emulator_config(const Machine& m, const std::string& destination)
{
    const std::optional<DosLocation> where = dos_locate(m, (destination + "\\").c_str());
    if (!where) return {"", "the destination " + destination + " is on no mapped drive"};
    const MountLine mount = mount_line(where->drive, dos_drive_root(m, where->drive), m.config.drive_images[where->drive].get());
    if (!mount.mounts)
        return {"", "drive " + letter_of(where->drive) + ": cannot be mounted in the emulator: " +
                        (mount.why_not.empty() ? "its root is not there" : mount.why_not)};
    return {emulator_config_text(m, where->drive, where->dos_path), ""};
}

std::string write_emulator_config(const std::string& path, const std::string& text)
{
    // Only a regular file is replaced: a FIFO or device put there since the start is not
    // written into.
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return "it is not a regular file";
    // An ending signal waits until the file is in place or its temporary gone.
    const EndingSignalsHeld held;
    OutputFile out;
    std::string reason;
    if (!output_open(path, out, reason)) return reason;
    FdSink sink(out.fd);
    if (!sink.write(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
        output_discard(out);
        return std::string("write failed: ") + std::strerror(sink.error());
    }
    if (!output_commit(out, reason)) return reason;
    return "";
}
