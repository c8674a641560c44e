// The start-up check of the distribution set: its files are looked up in the current
// directory through the DOS services (so every drive kind is looked at the same way, host
// directory, disk image or archive), and when none is there, in the directories below.
#include "frontend/start_check.h"

#include "frontend/install_report.h"
#include "frontend/machine_config.h"
#include "installer/manifest.h"
#include "dos/dos.h"
#include "dos/dos_path.h"

#include <deque>
#include <vector>

namespace {

std::string below(const std::string& dir, const std::string& name)
{
    return dir.back() == '\\' ? dir + name : dir + "\\" + name;
}

// Whether DOS finds a file of the set in `dir`, as the installer would open it. Each name
// on its own, so that a start beside the set looks up no more than its first file.
bool holds_set(const std::string& dir, const std::vector<std::string>& names)
{
    DosFindData found;
    for (const std::string& name : names)
        if (dos_find_first(below(dir, name).c_str(), DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM, &found) == DosError::NONE)
            return true;
    return false;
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

}  // namespace

std::vector<std::string> distribution_set_names()
{
    std::vector<std::string> names;
    for (const ManifestEntry entry : INSTALL_MANIFEST)
        if (const char* name = manifest_source_name(entry))
            if (const std::optional<std::string> dos = dos_name_of(name)) names.push_back(*dos);
    return names;
}

SetSearch find_distribution_set(Machine& m, size_t max_holders)
{
    SetSearch found;
    const uint8_t drive = dos_current_drive(m);
    found.start = std::string(1, char('A' + drive)) + ":" + dos_current_directory(m, drive);
    const std::vector<std::string> names = distribution_set_names();
    found.here = holds_set(found.start, names);
    if (found.here) return found;

    // Breadth first, so that the nearest holders are found first.
    std::deque<std::pair<std::string, int>> queue;
    for (const std::string& d : directories_in(found.start)) queue.emplace_back(d, 1);
    int looked_at = 0;
    while (!queue.empty() && found.holders.size() < max_holders) {
        if (looked_at == SET_SEARCH_DIRECTORIES) {
            found.complete = false;
            break;
        }
        ++looked_at;
        const auto [dir, level] = queue.front();
        queue.pop_front();
        if (holds_set(dir, names)) found.holders.push_back(dir);
        if (level < SET_SEARCH_LEVELS)
            for (const std::string& d : directories_in(dir)) queue.emplace_back(d, level + 1);
    }
    return found;
}

std::string distribution_set_problem(Machine& m, const std::string& start_setting)
{
    const SetSearch found = find_distribution_set(m, 2);
    if (found.here) return "";
    const std::string& start = found.start;
    const std::vector<std::string>& holders = found.holders;
    const bool complete = found.complete;
    const std::vector<std::string> names = distribution_set_names();

    const std::string named = start_setting.empty() ? std::string("the start directory") : start_setting + ":";
    std::string line = "velminst: " + named + " " + dos_text(start) + host_place(m, start) +
                       " holds none of the distribution files (" + names.front() + ", ...)";
    if (holders.size() == 1 && complete)
        line += "; --cwd " + shell_word(dos_text(holders[0])) + " finds them";
    else if (holders.size() > 1)
        line += "; more than one directory below holds them (" + dos_text(holders[0]) + ", " +
                dos_text(holders[1]) + "): give --cwd";
    else
        line += ": start velminst in their directory, or give --cwd";
    return line;
}
