// Runs the whole installer in a fresh virtual PC with scripted keys, keeping a snapshot of
// the display at every key wait, as the headless transcript would show it.
#pragma once

#include "platform/machine.h"
#include "platform/video_bios.h"
#include "support/test_support.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Key codes as DOS console input returns them.
namespace keys {
inline const std::vector<uint8_t> ENTER{13};
inline const std::vector<uint8_t> UP{0, 0x48};
inline const std::vector<uint8_t> DOWN{0, 0x50};
inline const std::vector<uint8_t> LEFT{0, 0x4B};
inline const std::vector<uint8_t> ALT_X{0, 0x2D};
inline const std::vector<uint8_t> BACKSPACE{8};
std::vector<uint8_t> text(const std::string& s);
}  // namespace keys

struct InstallerRun {
    // Drive C: is <temp>/c (not created); the current directory is `cwd_dos` on C:
    // (created on the host, e.g. "DIST"), or the C: root when empty.
    explicit InstallerRun(MachineConfig config = {}, const std::string& cwd_dos = "DIST");
    ~InstallerRun();

    // Appends keys to the machine's type-ahead.
    InstallerRun& press(const std::vector<uint8_t>& codes);
    // Runs program start-up and the installer's main to their end; returns main's result.
    int run();
    // A fresh virtual PC over the same host directories and settings, as after a reboot:
    // nothing of the last run is kept but what it left on the host. Snapshots are cleared.
    void restart();
    // The same with other settings (start from machine->config to keep drive C:).
    void restart(const MachineConfig& config);

    std::filesystem::path c_root() const { return dir.path / "c"; }
    std::filesystem::path cwd_host() const;

    TempDir dir;
    std::string cwd;                     // DOS directory below C:\ that is current
    std::unique_ptr<Machine> machine;
    std::vector<DisplaySnapshot> waits;  // the display at each key wait, in order
    DisplaySnapshot exit_screen;         // the display after the installer ended

private:
    void boot(const MachineConfig& config);
};

// Row `row` of a snapshot as text (code page 437 glyphs as UTF-8).
std::string row_text(const DisplaySnapshot& s, int row);
// `count` characters of a row from `column`, as code page 437 bytes.
std::string cells_text(const DisplaySnapshot& s, int row, int column, int count);
