// The start-up check of the distribution set: its files are looked up in the current
// directory through the DOS services (so every drive kind is looked at the same way, host
// directory, disk image or archive), and when none is there, on the drives given and in
// the directories below.
#include "frontend/start_check.h"

#include "frontend/install_report.h"
#include "frontend/machine_config.h"
#include "installer/manifest.h"
#include "transfer/lzw.h"
#include "dos/dos.h"
#include "dos/dos_path.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

namespace {

// The DOS names of the files the copy run reads, in its order.
std::vector<std::string> set_names()
{
    std::vector<std::string> names;
    for (const ManifestEntry entry : INSTALL_MANIFEST)
        if (const char* name = manifest_source_name(entry))
            if (const std::optional<std::string> dos = dos_name_of(name)) names.push_back(*dos);
    return names;
}

std::string below(const std::string& dir, const std::string& name)
{
    return dir.back() == '\\' ? dir + name : dir + "\\" + name;
}

// What a directory holds of the set: the files of its names that DOS finds there (as the
// installer would open them), told apart by their opening as packed files or not.
struct SetLook {
    int packed = 0;       // open as packed files
    int not_packed = 0;   // are there, and open otherwise: an installed game's unpacked files
    int unreadable = 0;   // are there, and cannot be read now: the installer tells of them
    bool is_set() const { return packed > 0 && not_packed == 0; }
    bool is_installed_game() const { return packed == 0 && not_packed > 0; }
};

// Looks at the files of the set in `dir`, each name on its own, so that a start beside the
// set looks up no more than its first file; `enough_at_first` stops at the first packed one.
SetLook look_at(const Machine& m, const std::string& dir, const std::vector<std::string>& names, bool enough_at_first)
{
    SetLook look;
    DosFindData found;
    for (const std::string& name : names) {
        const std::string path = below(dir, name);
        if (dos_find_first(path.c_str(), DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM, &found) != DosError::NONE) continue;
        const std::optional<DosFileStart> opening = dos_file_start(m, path.c_str(), PACKED_OPENING_BYTES);
        // A file that gave fewer bytes than it has (it shrank meanwhile) is not judged.
        if (!opening || opening->bytes.size() < std::min<uint32_t>(opening->size_bytes, PACKED_OPENING_BYTES))
            ++look.unreadable;
        else if (packed_opening(opening->bytes.data(), opening->size_bytes) == PackedOpening::PACKED)
            ++look.packed;
        else
            ++look.not_packed;
        if (enough_at_first && look.packed > 0) break;
    }
    return look;
}

// The subdirectories of `dir` as DOS lists them (full DOS paths).
std::vector<std::string> directories_in(const std::string& dir)
{
    std::vector<std::string> out;
    DosFindData found;
    const uint8_t attributes = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY;
    for (DosError e = dos_find_first(below(dir, "*.*").c_str(), attributes, &found); e == DosError::NONE;
         e = dos_find_next(&found))
        if ((found.attributes & DOS_ATTR_DIRECTORY) && found.name != "." && found.name != "..")
            out.push_back(below(dir, found.name));
    return out;
}

// Where a DOS directory lies on the host, for a message.
std::string host_place(const Machine& m, const std::string& dir)
{
    const std::optional<DosLocation> where = dos_locate(m, dir.c_str());
    if (!where) return "";
    if (!where->host.empty()) return " (the host directory " + shown_value(where->host) + ")";
    return " (in the image or archive " + shown_value(dos_drive_root(m, where->drive)) + ")";
}

// A directory as a search names it and as it lies on the host (for telling two DOS paths
// of one host directory apart).
std::string identity(const Machine& m, const std::string& dir)
{
    const std::optional<DosLocation> where = dos_locate(m, dir.c_str());
    if (!where || where->host.empty()) return dir;
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(where->host, ec);
    return ec ? where->host : canonical.string();
}

// What a search of the directories below some starting places found.
struct SetSearch {
    std::vector<std::string> sets;   // the first two directories holding the set, in search order
    std::string installed_game;      // the first directory holding an installed game
    bool complete = true;            // no bound cut the search short
};

// A place the search starts from: a directory, itself looked at or only what lies below it.
struct SearchStart {
    std::string dir;
    bool itself = false;
};

// Breadth first from each of `starts` in turn, so that the places given first, and the
// nearest directories, are named first; each host directory once (`seen`).
SetSearch search_sets(const Machine& m, const std::vector<SearchStart>& starts, const std::vector<std::string>& names,
                      std::set<std::string>& seen)
{
    SetSearch found;
    int looked_at = 0;
    for (const SearchStart& from : starts) {
        std::deque<std::pair<std::string, int>> queue{{from.dir, 0}};
        while (!queue.empty() && found.sets.size() < 2) {
            const auto [dir, level] = queue.front();
            queue.pop_front();
            const bool look = level > 0 || from.itself;
            if (look) {
                if (!seen.insert(identity(m, dir)).second) continue;
                if (looked_at == SET_SEARCH_DIRECTORIES) {
                    found.complete = false;
                    return found;
                }
                ++looked_at;
                const SetLook held = look_at(m, dir, names, false);
                if (held.is_set()) found.sets.push_back(dir);
                if (held.is_installed_game() && found.installed_game.empty()) found.installed_game = dir;
            }
            if (level < SET_SEARCH_LEVELS)
                for (const std::string& d : directories_in(dir)) queue.emplace_back(d, level + 1);
        }
    }
    return found;
}

}  // namespace

std::string distribution_set_problem(Machine& m, const std::string& start_setting,
                                     const std::vector<uint8_t>& given_drives)
{
    const uint8_t drive = dos_current_drive(m);
    const std::string start = std::string(1, char('A' + drive)) + ":" + dos_current_directory(m, drive);
    const std::vector<std::string> names = set_names();
    const SetLook here = look_at(m, start, names, true);
    // A set with a damaged or unreadable file still starts: the installer's box tells of it.
    if (here.packed > 0 || here.unreadable > 0) return "";

    // The drives given first, from their roots, then the directories below the start.
    std::set<std::string> seen{identity(m, start)};
    std::vector<SearchStart> starts;
    for (const uint8_t given : given_drives)
        if (!dos_drive_root(m, given).empty()) starts.push_back({std::string(1, char('A' + given)) + ":\\", true});
    starts.push_back({start, false});
    const SetSearch found = search_sets(m, starts, names, seen);

    const std::string named = start_setting.empty() ? std::string("the start directory") : start_setting + ":";
    std::string line = "velminst: " + named + " " + dos_text(start) + host_place(m, start);
    if (here.is_installed_game())
        line += " holds an installed game, not a distribution set";
    else
        line += " holds none of the distribution files (" + names.front() + ", ...)";
    if (found.sets.size() == 1 && found.complete)
        line += "; --cwd " + shell_word(dos_text(found.sets[0])) + " finds them";
    else if (found.sets.size() > 1)
        line += "; more than one directory holds them (" + dos_text(found.sets[0]) + ", " + dos_text(found.sets[1]) +
                "): give --cwd";
    else if (!found.installed_game.empty() && !here.is_installed_game())
        line += "; " + dos_text(found.installed_game) + " holds an installed game, not a distribution set";
    else
        line += ": start velminst in their directory, or give --cwd";
    return line;
}
