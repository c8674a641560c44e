// DOS path names over the drives: the one place where a DOS path becomes a location on a
// drive. Drive letters, both separators, the current directory, 8.3 names, `.` and `..`
// on the DOS side; case-insensitive lookup of each component on the drive's side.
#pragma once

#include "platform/dos_state.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A component in its DOS form: upper case, base cut to 8 and extension to 3 characters,
// trailing blanks of either dropped. nullopt when DOS would reject it: an empty base, a
// second dot, a code below 0x20 or one of `" * + , . / : ; < = > ? [ \ ] |` in a part.
// "." and ".." are no names (the resolver handles them).
std::optional<std::string> dos_name_of(std::string_view component);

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
    std::string host_dir;            // its location (names not found: their DOS form)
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
// it took one (a host directory's entry spelt exactly as its DOS name is found so).
struct DosEntry {
    std::string name;
    std::optional<DriveStat> stat;
};

// The entry of directory `dir` on `drive` whose DOS form is `dos_name` (itself a DOS form,
// as dos_name_of gives it): the entry spelt exactly so if there is one, else the first such
// name in byte order (DriveListing::find). `dir_stat` is the stat of `dir` that the same
// DOS call took just before.
std::optional<DosEntry> dos_find_entry(const Drive& drive, const std::string& dir, const DriveStat& dir_stat,
                                       const std::string& dos_name);
