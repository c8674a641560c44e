// DOS path names over the drives: the one place where a DOS path becomes a location on a
// drive. Drive letters, both separators, the current directory, 8.3 names, `.` and `..`
// on the DOS side; case-insensitive lookup of each component on the drive's side.
#pragma once

#include "dos/dos_state.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A component in its DOS form: upper case, base cut to 8 and extension to 3 characters,
// trailing blanks of either dropped. nullopt when DOS would reject it: an empty base, a
// second dot, a code below 0x20 or one of `" * + , . / : ; < = > ? [ \ ] |` in a part.
// "." and ".." are no names (the resolver handles them).
std::optional<std::string> dos_name_of(std::string_view component);

// Host names are UTF-8, DOS names code page 437: codes below 0x80 are ASCII either way,
// codes 0x80-0xFE are their glyphs and 0xFF the no-break space U+00A0. The host form of a
// DOS name (always valid UTF-8), and the code page 437 form of a host name: nullopt when it
// is not valid UTF-8 or holds a character the code page lacks (DOS does not see it).
std::string host_name_of(std::string_view dos_name);
std::optional<std::string> cp437_name_of(std::string_view host_name);

// The DOS name that a name in code page 437 is as it stands, compared case-insensitively
// (ASCII letters only): itself upper-cased when it has a base of 1-8 and an extension of
// 0-3 characters, no trailing blank in either, one dot at most and no code DOS refuses;
// otherwise nullopt (`HISCORES_MINE` is no DOS name, and never `HISCORES`).
std::optional<std::string> dos_name_as_is(std::string_view cp437_name);

// The alias under which DOS sees a name in code page 437 that is no DOS name as it stands
// (or that loses its DOS name to another spelling): the start of the alias, and number
// `n` (from 1) made into one. Leading dots are left out; the last other dot starts the
// extension; in the first six characters of the upper-cased base and the first three of
// the extension, dots, blanks and codes DOS refuses are left out. The base is shortened
// so that `~` and the number fit in 8 (`HISCOR~1`, `HISCO~10`); nullopt past ~9999999.
struct DosAliasStem {
    std::string base;   // at most 6 characters
    std::string ext;    // at most 3 characters
};
DosAliasStem dos_alias_stem(std::string_view cp437_name);
std::optional<std::string> dos_alias(const DosAliasStem& stem, uint32_t n);

// The device a DOS name stands for (its base decides: "NUL.TXT" is NUL), or NONE.
DosDevice dos_device_named(std::string_view dos_name);

// The 11-character directory-entry form ("FOO     TXT"; "." and ".." as themselves) of a
// DOS name, or of a search pattern (`*` fills its part with `?`).
std::string dos_fcb_form(std::string_view name_or_pattern);
// Whether an entry in FCB form matches a pattern in FCB form (`?` matches any code).
bool dos_fcb_match(std::string_view pattern_fcb, std::string_view entry_fcb);

enum class PathUse : uint8_t {
    FILE_NAME,   // names a file: a trailing separator leaves no name
    DIRECTORY,   // names a directory: trailing separators are ignored, the root counts
    PATTERN,     // the last component is a search pattern (`?` and `*` allowed)
};

struct DosPath {
    DosError error = DosError::NONE;
    uint8_t drive = 0;
    std::vector<std::string> dirs;   // DOS names of the directories above the final entry
    std::string name;                // final DOS name; empty when the path is the root itself
    std::string pattern_fcb;         // PATTERN: the search pattern in FCB form
    DosDevice device = DosDevice::NONE;

    // Drive side: locations as the drive's kind gives them (host paths on a host directory
    // drive). A mapped root that is missing on the host is an empty directory.
    bool root_missing = false;       // the root has to be made before anything is created
    bool dir_exists = false;         // the directory above the final entry exists
    std::string host_dir;            // its location (names not found: their host form)
    DriveStat host_dir_stat;         // the stat the lookup took of it (when it exists)
    std::string host;                // location of the final entry, existing or not
    bool exists = false;             // the final entry is listed (also a dangling link)
    std::optional<DriveStat> host_stat;   // the stat the lookup took of it, if it took one
};

// Resolves `path` on the DOS side, then finds its components on the host. `error` is
// INVALID_DRIVE for an unmapped drive, PATH_NOT_FOUND for a bad or missing directory
// part (also `..` above the root), FILE_NOT_FOUND for a bad final name; a missing final
// entry is no error here (`exists` says it).
DosPath dos_resolve(const DosState& dos, const char* path, PathUse use);

// The full DOS path of a resolved path: "C:\\" for a root, else "C:\\GAMES\\VELM93".
std::string dos_path_text(const DosPath& p);

// An entry found in a directory: its stored name, and the stat the lookup took of it, when
// it took one (an entry spelt exactly as its DOS name is found so).
struct DosEntry {
    std::string name;
    std::optional<DriveStat> stat;
};

// The entry of directory `dir` on `drive` that DOS name `dos_name` (as dos_name_of gives
// it) finds (DriveListing::find): an entry spelt exactly as the DOS name is found by one
// stat. `dir_stat` is the stat of `dir` that the same DOS call took just
// before.
std::optional<DosEntry> dos_find_entry(const Drive& drive, const std::string& dir, const DriveStat& dir_stat,
                                       const std::string& dos_name);
