// Settings of the virtual PC and of the headless transcript: one table of settings, each
// read from its option on velminst's command line or else from its environment variable.
#pragma once

#include "frontend/answers.h"
#include "dos/drives/drive.h"
#include "platform/machine.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// NONE: no transcript at all (the run is headless: the account, reason lines and status only).
enum class TranscriptForm : uint8_t { TEXT, CELLS, NONE };

struct HostSettings {
    MachineConfig machine;
    TranscriptForm transcript = TranscriptForm::TEXT;
    InstallAnswers answers;
    // How the start directory was given: "--cwd", "VELM_CWD", or "" when it comes from
    // the host's current directory.
    std::string start_setting;
    DriveLimits drive_limits;   // the bounds of the drives made from image and archive files
    // The drives given by an option or a variable (not the default C:), 0 = A:, in letter order.
    std::vector<uint8_t> given_drives;
};

// `value` as it may be shown in one line of a message: control codes written as \xNN.
std::string shown_value(std::string_view value);

// getenv-like: the value of a variable, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// A setting given on the command line: the variable it stands for (VELM_DRIVE_C for
// `--drive C=PATH`), its value, and how the option is named in a message ("--drive C").
struct OptionSetting {
    std::string variable;
    std::string value;
    std::string option;
};

// What velminst's command line asks for. Options only: the DOS program gets no arguments.
struct CommandLine {
    enum class Action : uint8_t { RUN, HELP, VERSION };
    Action action = Action::RUN;
    bool headless = false;                 // --headless: the headless front end even on a terminal
    std::vector<OptionSetting> settings;   // in the order given; a later one of a variable wins
    // Empty when the command line is usable; otherwise one line (no newline) naming the
    // option or argument that is not, e.g. "velminst: unknown option '--colour'".
    std::string error;
    bool ok() const { return error.empty(); }
};

// Reads `args` (args[0] is the program name): the setting options of the table,
// --headless, --help and --version, each long option also as `--name=VALUE` or an
// unambiguous abbreviation. Values are checked later, by read_host_settings.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The text of --help: usage, every setting of the table with its option, variable and
// default, the other options, the keys and the exit statuses.
std::string help_text();

struct SettingsResult {
    HostSettings settings;
    // Empty when every setting is valid; otherwise one line (no newline) naming the first
    // setting of the table that is not, by its option when it came from the command line
    // and by its variable otherwise, e.g. "velminst: VELM_ROWS: '43' needs VELM_ADAPTER=ega".
    std::string error;
    bool ok() const { return error.empty(); }
};

// Reads every setting of the table: its option in `options` if given there, otherwise its
// variable (VELM_ARCHIVE_INDEX_BYTES, VELM_ARCHIVE_MEMORY_BYTES, VELM_ARCHIVE_SECONDS,
// VELM_ARCHIVE_READER_BYTES, VELM_DRIVE_A..Z, HOME for the default C:, VELM_ADAPTER,
// VELM_EMULATOR_CONFIG, VELM_VIDEO_MODE, VELM_ROWS, VELM_MULTITASKER, VELM_FREE_MEMORY, VELM_TRANSCRIPT,
// VELM_KEEP_REPLACED with XDG_STATE_HOME and HOME for the place of kept files, and the
// answers VELM_DESTINATION, VELM_SAVES, VELM_SOUND, VELM_YES, and VELM_DRY_RUN). A variable set to the
// empty string counts as unset. `host_cwd` is the host's absolute current directory;
// relative drive paths are taken from it. `program_bytes` is the conventional memory
// that the program takes from PROGRAM_DATA_SEGMENT:0 on (its data and zero-filled
// block), which the free memory setting cannot have.
SettingsResult read_host_settings(const EnvLookup& env, const std::string& host_cwd, uint32_t program_bytes = 0,
                                  const std::vector<OptionSetting>& options = {});

// Bytes of conventional memory above a program of `program_bytes` (rounded to paragraphs).
uint32_t conventional_bytes_above(uint32_t program_bytes);
