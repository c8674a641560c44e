// The DOS emulator configuration written after a finished installation: the drives mounted
// as the run mapped them, then the game started from where it was installed. Written in
// the configuration format of DOSBox 0.74 and its successors.
#pragma once

#include "platform/machine.h"

#include <cstdint>
#include <string>
#include <string_view>

// The emulator reads a host path in a mount line only in double quotes, cuts it at the next
// double quote, and overflows past EMULATOR_PATH_MAX_BYTES bytes.
constexpr size_t EMULATOR_PATH_MAX_BYTES = 238;
// The drive letter the emulator keeps for its own programs.
constexpr uint8_t EMULATOR_OWN_DRIVE = 'Z' - 'A';

// Why the emulator cannot take `host_path` in a mount line; "" when it can.
std::string emulator_path_problem(std::string_view host_path);

// Why a configuration cannot mount the drives of `config` as it maps them (a drive root the
// emulator cannot read, a drive on the emulator's own letter), naming the drive; "" when
// it can.
std::string emulator_drives_problem(const MachineConfig& config);

// The line of the configuration's [autoexec] that mounts drive `drive` (0 = A:) as `m`
// maps it: a host directory with `mount` (read-only as a CD-ROM drive), a FAT image
// with `imgmount` (a hard disk with its geometry, a floppy as a floppy), and a `rem` line
// saying why for a drive the emulator cannot mount. "" for a drive that is unmapped or whose
// root is not there. In the form a batch line takes (a '%' doubled).
std::string emulator_mount_line(const Machine& m, uint8_t drive);
// Whether emulator_mount_line gives the drive a real mount.
bool emulator_mounts(const Machine& m, uint8_t drive);

// The whole configuration for a game installed into the DOS directory `dos_dir` ("\VELM93")
// of drive `drive`.
std::string emulator_config_text(const Machine& m, uint8_t drive, const std::string& dos_dir);

// The configuration for an installation into the DOS path `destination` (as the copy run
// used it), resolved on `m` now; or why none can play it (the destination is on no mapped
// drive, or on one the emulator cannot mount).
struct EmulatorConfigPlan {
    std::string text;
    std::string why_not;
};
EmulatorConfigPlan plan_emulator_config(const Machine& m, const std::string& destination);

// Writes `text` to `path` all or nothing: through a temporary file beside it, renamed into
// place when complete (a link's target written, the link kept). "" when done, else why not;
// what was at `path` is then as it was.
std::string write_emulator_config(const std::string& path, const std::string& text);
