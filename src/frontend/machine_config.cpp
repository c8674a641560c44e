// The settings table of the virtual PC: each setting's option, variable, accepted values
// and default, read by one loop; the command line and the help text come from it too.
#include "frontend/machine_config.h"

#include "dos/dos.h"
#include "dos/drives/drive.h"
#include "frontend/emulator_config.h"
#include "frontend/install_report.h"
#include "platform/video_bios.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <getopt.h>
#include <optional>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

std::string shown_value(std::string_view value)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char ch : value) {
        const auto c = uint8_t(ch);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

namespace {

std::string shown(std::string_view value) { return shown_value(value); }

std::string problem(std::string_view source, std::string_view value, std::string_view why)
{
    return "velminst: " + std::string(source) + ": '" + shown(value) + "' " + std::string(why);
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Digits only, no sign, no blanks. A value too large for any setting saturates.
std::optional<uint64_t> decimal(std::string_view s)
{
    constexpr uint64_t SATURATED = uint64_t(1) << 40;
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = std::min(SATURATED, v * 10 + uint64_t(c - '0'));
    }
    return v;
}

struct AdapterName {
    std::string_view name;
    Adapter adapter;
    std::string_view modes;   // for the message
};
constexpr std::array<AdapterName, 5> ADAPTERS{{
    {"vga", Adapter::VGA, "0-7, 13-19"},
    {"ega", Adapter::EGA, "0-7, 13-16"},
    {"cga", Adapter::CGA, "0-6"},
    {"mda", Adapter::MDA, "7"},
    {"hercules", Adapter::HERCULES, "7"},
}};

const AdapterName& adapter_name(Adapter a)
{
    for (const AdapterName& n : ADAPTERS)
        if (n.adapter == a) return n;
    return ADAPTERS[0];
}

// ---- The table ----

// What a setting's parser works on: the settings read so far (a row may depend on the
// rows above it) and how the value at hand was given.
struct SettingInput {
    HostSettings& settings;
    const EnvLookup& env;
    const std::string& host_cwd;
    uint32_t program_bytes;
    char letter;        // per-drive rows: the drive letter
    bool from_option;   // given on the command line, not in the environment
    bool from_default = false;   // neither given: the row's fallback
};

// Another setting as the one at hand was given: "VELM_ADAPTER=ega" or "--adapter=ega".
std::string twin(const SettingInput& in, std::string_view variable, std::string_view option, std::string_view value)
{
    return (in.from_option ? "--" + std::string(option) : std::string(variable)) + "=" + std::string(value);
}

// A parser takes a valid value into the settings and returns ""; otherwise it returns why
// the value is not valid, the end of the one line that names the setting.
using SettingParser = std::string (*)(SettingInput& in, std::string_view value);
// A value used when neither the option nor the variable is given (nullopt: none).
using SettingFallback = std::optional<std::string> (*)(const EnvLookup& env, char letter);

struct SettingRow {
    const char* variable;       // per-drive rows: the prefix the drive letter follows
    const char* option;         // long option, without its dashes
    const char* argument;       // the option's value in the help
    const char* meaning;        // for the help
    const char* default_text;   // for the help
    SettingParser parse;
    SettingFallback fallback = nullptr;
    bool per_drive = false;     // VELM_DRIVE_<X>, option `--drive X=PATH` (repeatable)
    const char* bare_value = nullptr;   // the option alone means this value; nullptr: it needs one
};

constexpr char FIRST_DRIVE_SETTING = 'A';   // unset, A: stands for the host's current directory

// The bounds of reading an archive drive, read before the drives that they bound.
std::string parse_archive_index(SettingInput& in, std::string_view value)
{
    const std::optional<uint64_t> bytes = decimal(value);
    if (!bytes || *bytes == 0) return "is not a positive decimal number of bytes";
    in.settings.drive_limits.archive_index_bytes = *bytes;
    return "";
}

std::string parse_archive_memory(SettingInput& in, std::string_view value)
{
    const std::optional<uint64_t> bytes = decimal(value);
    if (!bytes) return "is not a decimal number of bytes";
    in.settings.drive_limits.archive_memory_bytes = *bytes;
    return "";
}

std::string parse_archive_seconds(SettingInput& in, std::string_view value)
{
    constexpr uint64_t MOST_SECONDS = 1000000;
    const std::optional<uint64_t> seconds = decimal(value);
    if (!seconds || *seconds == 0 || *seconds > MOST_SECONDS) return "is not a whole number of seconds from 1 to 1000000";
    in.settings.drive_limits.archive_seconds = uint32_t(*seconds);
    return "";
}

std::string parse_archive_reader(SettingInput& in, std::string_view value)
{
    const std::optional<uint64_t> bytes = decimal(value);
    if (!bytes || *bytes == 0) return "is not a positive decimal number of bytes";
    in.settings.drive_limits.archive_reader_bytes = *bytes;
    return "";
}

// The setting of a bound that refused a drive, for the end of its message.
std::string bound_setting(DriveBound bound)
{
    switch (bound) {
    case DriveBound::ARCHIVE_INDEX: return " (--archive-index-bytes, VELM_ARCHIVE_INDEX_BYTES)";
    case DriveBound::ARCHIVE_SECONDS: return " (--archive-seconds, VELM_ARCHIVE_SECONDS)";
    case DriveBound::ARCHIVE_READER: return " (--archive-reader-bytes, VELM_ARCHIVE_READER_BYTES)";
    case DriveBound::NONE: break;
    }
    return "";
}

// A drive root: absolute (taken from the host cwd when relative), without a trailing
// separator; it must be a directory, or a regular file holding a disk image or an
// archive, which is opened and read now. `:ro` after the path makes the drive read-only. A
// FAT image is writable unless so; one image file given for two letters is refused unless
// both are read-only (two drives over one file would each keep changes the other does not
// see). Only the default C: may be missing: it is made when something is first created on it.
std::string parse_drive(SettingInput& in, std::string_view value)
{
    constexpr std::string_view READ_ONLY = ":ro";
    const bool read_only = value.size() > READ_ONLY.size() && value.ends_with(READ_ONLY);
    if (read_only) value.remove_suffix(READ_ONLY.size());
    if (value.empty()) return "is not a path";
    fs::path p(value);
    if (p.is_relative()) p = fs::path(in.host_cwd) / p;
    std::string root = p.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::error_code ec;
    const fs::file_status st = fs::status(root, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return "cannot be used: " + ec.message();
    const size_t drive = size_t(in.letter - 'A');
    MachineConfig& machine = in.settings.machine;
    const auto given_already = [&](size_t other) {
        return std::string("is the image file of drive ") + char('A' + other) +
               ": already (one image is given for one letter, or read-only with :ro for each)";
    };
    if (fs::is_regular_file(st)) {
        // A writable image given before holds the file's lock: that letter is named first.
        for (size_t other = 0; other < drive; ++other) {
            const std::shared_ptr<Drive>& kind = machine.drive_images[other];
            if (kind && kind->host_path(kind->root()).empty() && kind->write_access() == DosError::NONE &&
                fs::equivalent(machine.drive_roots[other], root, ec))
                return given_already(other);
        }
        DriveOpen opened = open_drive_file(root, in.settings.drive_limits, !read_only);
        if (!opened.drive) return opened.error + bound_setting(opened.bound);
        const bool writable = opened.drive->write_access() == DosError::NONE;
        for (size_t other = 0; other < drive; ++other) {
            const std::shared_ptr<Drive>& kind = machine.drive_images[other];
            if (!kind || !kind->host_path(kind->root()).empty() || !fs::equivalent(machine.drive_roots[other], root, ec))
                continue;
            if (writable) return given_already(other);
        }
        machine.drive_images[drive] = std::move(opened.drive);
    } else if (!fs::exists(st)) {
        if (!in.from_default) return "does not exist (only the default C:, $HOME/dos/c, is made when first written)";
    } else if (!fs::is_directory(st)) {
        return "is neither a directory nor a regular file";
    }
    if (read_only && !machine.drive_images[drive]) machine.drive_images[drive] = make_host_drive(root, true);
    machine.drive_roots[drive] = root;
    return "";
}

// C: is $HOME/dos/c unless set; without a home it stays unmapped.
std::optional<std::string> default_drive(const EnvLookup& env, char letter)
{
    const char* home = env ? env("HOME") : nullptr;
    if (letter != 'C' || home == nullptr || *home == 0) return std::nullopt;
    return (fs::path(home) / "dos" / "c").string();
}

// The current drive and directory at start, which must exist on the drives set above: a
// drive and a DOS path on it, as DOS takes them ("X:" alone is that drive's current
// directory, the root unless the host's current directory lies in it).
std::string parse_cwd(SettingInput& in, std::string_view value)
{
    const bool form = value.size() >= 2 && std::isalpha(uint8_t(value[0])) && value[1] == ':';
    if (!form) return "is not X:\\PATH or X: (a drive and a directory on it)";
    const std::unique_ptr<DosState, DosStateDeleter> dos = make_dos_state(in.settings.machine);
    if (!dos_start_in(*dos, std::string(value))) return "is not an existing directory of a mapped drive";
    in.settings.machine.start_directory = value;
    in.settings.start_setting = in.from_option ? "--cwd" : "VELM_CWD";
    return "";
}

// The emulator configuration's file: a new name in an existing directory, or a regular file
// to replace (links followed) that is no drive's image or archive; the drives mapped above
// must be ones the emulator can mount.
std::string parse_emulator_config(SettingInput& in, std::string_view value)
{
    fs::path p(value);
    if (p.is_relative()) p = fs::path(in.host_cwd) / p;
    p = p.lexically_normal();
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return "cannot be used: " + ec.message();
    if (fs::is_directory(st) || !p.has_filename()) return "is a directory, not a file to write";
    if (fs::exists(st) && !fs::is_regular_file(st)) return "is not a regular file to write";
    if (!fs::is_directory(p.parent_path(), ec)) return "cannot be written: its directory does not exist";
    // Written over a drive's image or archive, it would take the drive's place.
    for (size_t d = 0; d < in.settings.machine.drive_roots.size(); ++d) {
        const std::string& root = in.settings.machine.drive_roots[d];
        if (!root.empty() && fs::is_regular_file(root, ec) && fs::equivalent(p, root, ec))
            return std::string("is the file of drive ") + char('A' + d) + ":";
    }
    const std::string why = emulator_drives_problem(in.settings.machine);
    if (!why.empty()) return "cannot mount the drives in the emulator: " + why;
    in.settings.machine.emulator_config = p.string();
    return "";
}

std::string parse_adapter(SettingInput& in, std::string_view value)
{
    const std::string name = lower(value);
    for (const AdapterName& a : ADAPTERS)
        if (a.name == name) {
            in.settings.machine.adapter = a.adapter;
            return "";
        }
    return "is not one of vga, ega, cga, mda, hercules";
}

std::string parse_video_mode(SettingInput& in, std::string_view value)
{
    MachineConfig& m = in.settings.machine;
    const std::optional<uint64_t> mode = decimal(value);
    if (!mode || *mode > 0xFF || !mode_supported(m.adapter, uint8_t(*mode))) {
        const AdapterName& adapter = adapter_name(m.adapter);
        return "is not a video mode of " + std::string(adapter.name) + " (" + std::string(adapter.modes) + ")";
    }
    m.video_mode = uint8_t(*mode);
    return "";
}

std::string parse_rows(SettingInput& in, std::string_view value)
{
    MachineConfig& m = in.settings.machine;
    const std::optional<uint64_t> rows = decimal(value);
    if (!rows || (*rows != 25 && *rows != 43 && *rows != 50)) return "is not one of 25, 43 (ega) or 50 (vga)";
    if (*rows == 43 && m.adapter != Adapter::EGA) return "needs " + twin(in, "VELM_ADAPTER", "adapter", "ega");
    if (*rows == 50 && m.adapter != Adapter::VGA) return "needs " + twin(in, "VELM_ADAPTER", "adapter", "vga");
    const bool mono = m.adapter == Adapter::MDA || m.adapter == Adapter::HERCULES;
    const uint8_t mode = m.video_mode.value_or(mono ? 7 : 3);
    if (*rows != 25 && !mode_is_text(mode))
        return "needs a text mode (the video mode is " + std::to_string(mode) + ")";
    m.rows = uint16_t(*rows);
    return "";
}

std::string parse_multitasker(SettingInput& in, std::string_view value)
{
    if (value != "1" && value != "0") return "is not 1 or 0";
    in.settings.machine.multitasker = value == "1";
    return "";
}

std::string parse_free_memory(SettingInput& in, std::string_view value)
{
    const uint32_t limit = conventional_bytes_above(in.program_bytes);
    const std::optional<uint64_t> bytes = decimal(value);
    if (!bytes) return "is not a decimal number of bytes";
    if (*bytes > limit)
        return "is more than the " + std::to_string(limit) + " bytes of conventional memory above the program";
    in.settings.machine.free_memory_bytes = uint32_t(*bytes);
    return "";
}

std::string parse_transcript(SettingInput& in, std::string_view value)
{
    const std::string form = lower(value);
    if (form == "text") {
        in.settings.transcript = TranscriptForm::TEXT;
    } else if (form == "cells") {
        in.settings.transcript = TranscriptForm::CELLS;
    } else if (form == "none") {
        in.settings.transcript = TranscriptForm::NONE;
    } else {
        return "is not one of text, cells, none";
    }
    return "";
}

std::string parse_destination(SettingInput& in, std::string_view value)
{
    DestinationAnswer answer = destination_answer(value);
    if (!answer.error.empty()) return answer.error;
    in.settings.answers.destination = std::move(answer.codes);
    return "";
}

std::string parse_saves(SettingInput& in, std::string_view value)
{
    if (value.size() != 1 || value[0] < '1' || value[0] > '8') return "is not a number of save slots from 1 to 8";
    in.settings.answers.saves = uint8_t(value[0] - '0');
    return "";
}

std::string parse_sound(SettingInput& in, std::string_view value)
{
    const std::string card = lower(value);
    if (card == "adlib") {
        in.settings.answers.sound = SoundCard::ADLIB;
    } else if (card == "roland") {
        in.settings.answers.sound = SoundCard::ROLAND;
    } else if (card == "none") {
        in.settings.answers.sound = SoundCard::NONE;
    } else {
        return "is not one of adlib, roland, none";
    }
    return "";
}

// 1: the bytes of a file that a create replaces are kept first, under
// $XDG_STATE_HOME/velminst/replaced (an absolute path), else $HOME/.local/state/velminst/
// replaced; with neither there is no place, and such a create fails with a reason that
// names this setting. 0: files are replaced as DOS replaces them.
std::string parse_keep_replaced(SettingInput& in, std::string_view value)
{
    if (value != "1" && value != "0") return "is not 1 or 0";
    std::optional<KeepReplaced>& keep = in.settings.machine.keep_replaced;
    keep.reset();
    if (value == "0") return "";
    const char* state = in.env ? in.env("XDG_STATE_HOME") : nullptr;
    const char* home = in.env ? in.env("HOME") : nullptr;
    keep.emplace();
    if (state != nullptr && fs::path(state).is_absolute()) {
        keep->root = (fs::path(state) / "velminst" / "replaced").lexically_normal().string();
    } else if (home != nullptr && *home != 0) {
        keep->root = (fs::path(in.host_cwd) / home / ".local" / "state" / "velminst" / "replaced").lexically_normal().string();
    } else {
        keep->no_place = "HOME and XDG_STATE_HOME are unset, so there is no place for it (VELM_KEEP_REPLACED=0 or "
                         "--keep-replaced=0 replaces files without keeping them)";
    }
    return "";
}

std::string parse_yes(SettingInput& in, std::string_view value)
{
    if (value != "1" && value != "0") return "is not 1 or 0";
    in.settings.answers.yes = value == "1";
    return "";
}

std::string parse_dry_run(SettingInput& in, std::string_view value)
{
    if (value != "1" && value != "0") return "is not 1 or 0";
    in.settings.machine.dry_run = value == "1";
    return "";
}

std::optional<std::string> keep_by_default(const EnvLookup&, char) { return "1"; }

// Read from top to bottom: a row may look at what the rows above it set. When several
// settings are invalid, the first of them in this order is the one named.
const SettingRow SETTINGS[] = {
    {"VELM_ARCHIVE_INDEX_BYTES", "archive-index-bytes", "BYTES",
     "the memory the index of an archive drive (its directories and names) may take; an archive past it is refused",
     "67108864 (64 MiB)", parse_archive_index},
    {"VELM_ARCHIVE_MEMORY_BYTES", "archive-memory-bytes", "BYTES",
     "the data of an archive drive's members kept in memory; the rest is kept in a temporary file without a name, "
     "in $TMPDIR or else /tmp",
     "67108864 (64 MiB)", parse_archive_memory},
    {"VELM_ARCHIVE_SECONDS", "archive-seconds", "SECONDS",
     "the time, real and processor, that reading an archive drive may take; an archive that takes longer is refused",
     "5 and 1 more for every 2 MiB of the archive", parse_archive_seconds},
    {"VELM_ARCHIVE_READER_BYTES", "archive-reader-bytes", "BYTES",
     "the memory that reading an archive drive may take; an archive that needs more is refused",
     "469762048 (448 MiB), or a quarter of physical memory where less; no bound in a build with AddressSanitizer",
     parse_archive_reader},
    {"VELM_DRIVE_", "drive", "X=PATH",
     "the root of DOS drive X: (A to Z): a host directory, a FAT12, FAT16 or FAT32 disk image (written only when "
     "an installation finishes), or an archive file (read-only); PATH:ro makes it read-only; repeatable",
     "C: is $HOME/dos/c, the other letters are unmapped", parse_drive, default_drive, true},
    {"VELM_CWD", "cwd", "X:\\PATH", "the current drive and directory at start, which must exist",
     "the host's current directory inside a drive root, else A:\\ (the host's current directory unless A: is set)", parse_cwd},
    {"VELM_EMULATOR_CONFIG", "emulator-config", "FILE",
     "after a finished installation, writes FILE: a DOS emulator configuration (dosbox -conf FILE) that mounts "
     "the drives as this run mapped them and starts the game",
     "none", parse_emulator_config},
    {"VELM_ADAPTER", "adapter", "NAME", "the display adapter: vga, ega, cga, mda or hercules", "vga",
     parse_adapter},
    {"VELM_VIDEO_MODE", "video-mode", "MODE", "the BIOS video mode found at start, decimal",
     "3, or 7 on mda and hercules", parse_video_mode},
    {"VELM_ROWS", "rows", "ROWS", "the text rows found at start: 25, or 43 on ega, or 50 on vga", "25", parse_rows},
    {"VELM_MULTITASKER", "multitasker", "1|0",
     "1: a multitasking environment answers the shadow-buffer service with a buffer of its own, and that "
     "buffer is what is shown",
     "0", parse_multitasker, nullptr, false, "1"},
    {"VELM_FREE_MEMORY", "free-memory", "BYTES", "the bytes of conventional memory the far allocation can hand out",
     "enough for the transfer buffer", parse_free_memory},
    {"VELM_TRANSCRIPT", "transcript", "FORM",
     "the headless transcript form: text or cells; none runs headless with no transcript (only the dry run's "
     "account, the reason lines and the exit status)",
     "text",
     parse_transcript},
    {"VELM_KEEP_REPLACED", "keep-replaced", "1|0",
     "1: before a create replaces a non-empty file, its bytes are kept under $XDG_STATE_HOME/velminst/replaced/ "
     "(else ~/.local/state/velminst/replaced/), a folder per run, by DOS path; those equal to what the run wrote "
     "go at its end. 0: files are replaced as DOS replaces them",
     "1", parse_keep_replaced, keep_by_default, false, "1"},
    {"VELM_DESTINATION", "destination", "PATH",
     "answers the destination question: the DOS path to install to, typed at the path input (OK when it is "
     "C:\\VELM93); at most 19 characters",
     "asked", parse_destination},
    {"VELM_SAVES", "saves", "N", "answers the save-slot question: 1 to 8", "asked", parse_saves},
    {"VELM_SOUND", "sound", "CARD", "answers the sound question: adlib, roland or none", "asked", parse_sound},
    {"VELM_YES", "yes", "1|0",
     "1: answers the confirmation with YES. With all four answers the installation needs no key at all",
     "asked", parse_yes, nullptr, false, "1"},
    {"VELM_DRY_RUN", "dry-run", "1|0",
     "1: the whole run with every write held in memory, so that nothing is written anywhere (no drive, disk "
     "image or kept copy); at its end standard output (headless: after the transcript) lists what it would "
     "write, the room it needs and the exit status, which is the real run's",
     "0", parse_dry_run, nullptr, false, "1"},
};

// How an option of a row is shown: "--drive X=PATH", "--multitasker[=1|0]", "--rows=ROWS".
std::string option_usage(const SettingRow& row)
{
    const std::string name = std::string("--") + row.option;
    if (row.bare_value != nullptr) return name + "[=" + row.argument + "]";
    return name + " " + row.argument;
}

std::string variable_usage(const SettingRow& row)
{
    if (!row.per_drive) return row.variable;
    return std::string(row.variable) + FIRST_DRIVE_SETTING + " ... " + row.variable + "Z";
}

// Words of `text` in lines of at most `width` characters, each after `indent`.
std::string wrapped(std::string_view text, size_t indent, size_t width)
{
    std::string out, line;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string_view word = text.substr(at, end - at);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
        at = end + 1;
    }
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    return out;
}

// Options that are no setting.
enum OtherOption : int { OPTION_HEADLESS = 1000, OPTION_HELP, OPTION_VERSION };
constexpr int FIRST_SETTING_OPTION = 256;   // getopt values of the rows: above every short option

struct OtherOptionName {
    const char* name;
    int value;
    const char* meaning;
    char short_name = 0;   // its one-letter form, 0 for none
};
constexpr OtherOptionName OTHER_OPTIONS[] = {
    {"headless", OPTION_HEADLESS,
     "the headless front end also when standard input is a terminal: keys from standard input, the transcript "
     "on standard output"},
    {"help", OPTION_HELP, "show this help and exit", 'h'},
    {"version", OPTION_VERSION, "show the version and exit"},
};

// Names of the long options that begin with `prefix`.
std::vector<std::string> options_beginning(std::string_view prefix)
{
    std::vector<std::string> names;
    for (const SettingRow& row : SETTINGS)
        if (std::string_view(row.option).starts_with(prefix)) names.push_back(std::string("--") + row.option);
    for (const OtherOptionName& o : OTHER_OPTIONS)
        if (std::string_view(o.name).starts_with(prefix)) names.push_back(std::string("--") + o.name);
    return names;
}

// The option named by the getopt value `value` ("--adapter"), or "" when it is none.
std::string option_named(int value)
{
    if (value >= FIRST_SETTING_OPTION && size_t(value - FIRST_SETTING_OPTION) < std::size(SETTINGS))
        return std::string("--") + SETTINGS[value - FIRST_SETTING_OPTION].option;
    for (const OtherOptionName& o : OTHER_OPTIONS)
        if (o.value == value) return std::string("--") + o.name;
    return "";
}

// The getopt_long message for a command-line element it did not take.
std::string refused_option(const std::string& element, int option_value, bool missing_value)
{
    const std::string known = option_named(option_value);
    if (!known.empty())
        return "velminst: option " + known + (missing_value ? " needs a value" : " takes no value");
    if (option_value != 0) return "velminst: unknown option '-" + shown(std::string(1, char(option_value))) + "'";
    if (element.starts_with("--")) {
        const std::string_view name = std::string_view(element).substr(2, element.find('=') - 2);
        const std::vector<std::string> matches = options_beginning(name);
        if (matches.size() > 1) {
            std::string list;
            for (const std::string& m : matches) list += (list.empty() ? "" : ", ") + m;
            return "velminst: option '" + shown(element) + "' is ambiguous (" + list + ")";
        }
    }
    return "velminst: unknown option '" + shown(element) + "'";
}

}  // namespace

uint32_t conventional_bytes_above(uint32_t program_bytes)
{
    const uint32_t total = uint32_t(CONVENTIONAL_END_SEGMENT - PROGRAM_DATA_SEGMENT) * 16;
    const uint64_t used = (uint64_t(program_bytes) + 15) / 16 * 16;
    return used >= total ? 0 : uint32_t(total - used);
}

SettingsResult read_host_settings(const EnvLookup& env, const std::string& host_cwd, uint32_t program_bytes,
                                  const std::vector<OptionSetting>& options)
{
    SettingsResult r;
    r.settings.machine.host_cwd = host_cwd;
    for (const SettingRow& row : SETTINGS) {
        const char first = row.per_drive ? FIRST_DRIVE_SETTING : 'Z';
        for (char letter = first; letter <= 'Z'; ++letter) {
            const std::string variable = row.per_drive ? row.variable + std::string(1, letter) : row.variable;
            SettingInput in{r.settings, env, host_cwd, program_bytes, letter, false};
            std::string source = variable;
            std::optional<std::string> value;
            const auto given = std::find_if(options.rbegin(), options.rend(),
                                            [&](const OptionSetting& o) { return o.variable == variable; });
            const char* set = env ? env(variable.c_str()) : nullptr;
            if (given != options.rend()) {
                value = given->value;
                source = given->option;
                in.from_option = true;
            } else if (set != nullptr && *set != 0) {
                value = set;
            } else if (row.fallback != nullptr) {
                value = row.fallback(env, letter);
                in.from_default = true;
            }
            if (!value) continue;
            const std::string why = row.parse(in, *value);
            if (!why.empty()) {
                r.error = problem(source, *value, why);
                return r;
            }
            if (row.per_drive && !in.from_default) r.settings.given_drives.push_back(uint8_t(letter - 'A'));
        }
    }
    return r;
}

CommandLine parse_command_line(const std::vector<std::string>& args)
{
    std::vector<option> long_options;
    for (size_t i = 0; i < std::size(SETTINGS); ++i)
        long_options.push_back({SETTINGS[i].option, SETTINGS[i].bare_value ? optional_argument : required_argument,
                                nullptr, FIRST_SETTING_OPTION + int(i)});
    for (const OtherOptionName& o : OTHER_OPTIONS) long_options.push_back({o.name, no_argument, nullptr, o.value});
    long_options.push_back({nullptr, 0, nullptr, 0});

    // getopt_long reorders the elements it is given: hand it copies.
    std::vector<std::string> copies = args.empty() ? std::vector<std::string>{"velminst"} : args;
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = int(copies.size());

    CommandLine cl;
    optind = 0;   // a fresh scan
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv.data(), ":h", long_options.data(), nullptr);
        if (c == -1) break;
        if (c == '?' || c == ':') {
            cl.error = refused_option(optind > 0 && optind <= argc ? argv[size_t(optind - 1)] : "", optopt, c == ':');
            return cl;
        }
        if (c == OPTION_HEADLESS) {
            cl.headless = true;
        } else if (c == OPTION_HELP || c == 'h') {
            cl.action = CommandLine::Action::HELP;
        } else if (c == OPTION_VERSION) {
            if (cl.action == CommandLine::Action::RUN) cl.action = CommandLine::Action::VERSION;
        } else {
            const SettingRow& row = SETTINGS[c - FIRST_SETTING_OPTION];
            // An option whose value may be left out takes it in either form, `--name=VALUE` or
            // `--name VALUE`, as one that needs it does: velminst takes no argument that is
            // not an option, so the element after it can only be its value.
            if (optarg == nullptr && row.bare_value != nullptr && optind < argc && argv[size_t(optind)][0] != '-')
                optarg = argv[size_t(optind++)];
            const std::string value = optarg != nullptr ? optarg : row.bare_value;
            if (!row.per_drive) {
                cl.settings.push_back({row.variable, value, std::string("--") + row.option});
                continue;
            }
            // X=PATH, or X:=PATH as DOS spells a drive.
            const size_t equals = value.size() >= 3 && value[1] == ':' ? 2 : 1;
            const char letter =
                value.size() > equals && value[equals] == '=' ? char(std::toupper(uint8_t(value[0]))) : 0;
            if (letter < FIRST_DRIVE_SETTING || letter > 'Z') {
                cl.error = problem(std::string("--") + row.option, value,
                                   std::string("is not X=PATH with a drive letter X from ") + FIRST_DRIVE_SETTING +
                                       " to Z");
                return cl;
            }
            cl.settings.push_back({row.variable + std::string(1, letter), value.substr(equals + 1),
                                   std::string("--") + row.option + " " + letter});
        }
    }
    if (optind < argc) {
        const std::string argument = argv[size_t(optind)];
        cl.error = "velminst: unexpected argument '" + shown(argument) + "': velminst takes options only";
        // A file or directory alone is most likely the distribution set's place.
        std::error_code ec;
        if (optind + 1 == argc && fs::exists(argument, ec))
            cl.error += "; --drive A=" + shown(shell_word(argument)) + " reads the distribution set from it as drive A:";
    }
    return cl;
}

std::string help_text()
{
    std::string out =
        "Usage: velminst [OPTION]...\n"
        "Runs the installer of VELMARSH `93 in a small virtual PC: drawn in this terminal\n"
        "when standard input is a terminal, headless otherwise (keys from standard\n"
        "input, a transcript of the screens on standard output). Start it in the\n"
        "directory of the distribution files.\n"
        "\n"
        "Settings of the virtual PC. Each option overrides the environment variable\n"
        "beside it; an empty variable counts as unset.\n";
    for (const SettingRow& row : SETTINGS) {
        out += "  " + option_usage(row) + "  (" + variable_usage(row) + ")\n";
        out += wrapped(std::string(row.meaning) + "; default: " + row.default_text, 6, 74);
    }
    out += "\nOther options:\n";
    for (const OtherOptionName& o : OTHER_OPTIONS) {
        out += std::string("  ") + (o.short_name ? std::string("-") + o.short_name + ", " : "") + "--" + o.name + "\n";
        out += wrapped(o.meaning, 6, 74);
    }
    out +=
        "\n"
        "Keys in the terminal and the DOS codes they give:\n"
        "  Enter                         13\n"
        "  Up, Down, Left, Right         0 72, 0 80, 0 75, 0 77\n"
        "  Alt-X                         0 45: leaves the installer at any menu\n"
        "    (Esc then x at once, or Meta-x)\n"
        "  Backspace (127 or 8)          8\n"
        "  F1 ... F10                    0 59 ... 0 68\n"
        "  Home, End, PgUp, PgDn         0 71, 0 79, 0 73, 0 81\n"
        "  Ins, Del                      0 82, 0 83\n"
        "  Esc alone                     27\n"
        "  Ctrl-A ... Ctrl-Z             1 ... 26 (Ctrl-C is the key 3)\n"
        "  printable ASCII               itself\n"
        "  other code page 437 glyphs    their code page 437 codes\n"
        "Headless, each byte of standard input is one code: Up is \\0\\x48, Alt-X \\0\\x2d,\n"
        "Enter \\r.\n"
        "\n"
        "Exit status: 0 a finished installation; 4 left without installing (Alt-X, NO);\n"
        "5 the installation could not be done (an error box; a line on stderr says why),\n"
        "or memory ran out; 1 when the transcript could not be written; 2 for unusable\n"
        "options, settings or terminal; 3 when redirected input ended or could not be\n"
        "read during a key wait.\n";
    return out;
}
