// Settings of the virtual PC and of the headless transcript, read from the environment.
#pragma once

#include "platform/machine.h"

#include <cstdint>
#include <functional>
#include <string>

enum class TranscriptForm : uint8_t { TEXT, CELLS };

struct HostSettings {
    MachineConfig machine;
    TranscriptForm transcript = TranscriptForm::TEXT;
};

// getenv-like: the value of a variable, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

struct SettingsResult {
    HostSettings settings;
    // Empty when every setting is valid; otherwise one line (no newline) naming the first
    // variable that is not, e.g. "velminst: VELM_ROWS: '43' needs VELM_ADAPTER=ega".
    std::string error;
    bool ok() const { return error.empty(); }
};

// Reads VELM_DRIVE_B..Z (and HOME for the default C:), VELM_ADAPTER, VELM_VIDEO_MODE,
// VELM_ROWS, VELM_MULTITASKER, VELM_FREE_MEMORY and VELM_TRANSCRIPT. A variable set to
// the empty string counts as unset. `host_cwd` is the host's absolute current directory;
// relative drive paths are taken from it. `program_bytes` is the conventional memory
// that the program takes from PROGRAM_DATA_SEGMENT:0 on (its data and zero-filled
// block), which VELM_FREE_MEMORY cannot have.
SettingsResult read_host_settings(const EnvLookup& env, const std::string& host_cwd, uint32_t program_bytes = 0);

// Bytes of conventional memory above a program of `program_bytes` (rounded to paragraphs).
uint32_t conventional_bytes_above(uint32_t program_bytes);
