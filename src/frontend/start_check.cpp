// The start-up check of the distribution set: the current directory is listed through the
// DOS services (so every drive kind is looked at the same way, host directory, disk image
// or archive), and when it holds none of the set, the directories below it are too.
#include "frontend/start_check.h"

#include "frontend/install_report.h"
#include "frontend/machine_config.h"
#include "installer/manifest.h"
#include "platform/dos.h"
#include "platform/dos_path.h"

#include <deque>
#include <set>
#include <vector>

namespace {

// The DOS names of the files the copy run reads, and the first of them it reads.
struct SetNames {
    std::set<std::string> all;
    std::string first;
};

SetNames set_names()
{
    SetNames names;
    for (const ManifestEntry entry : INSTALL_MANIFEST)
        if (const char* name = manifest_source_name(entry))
            if (const std::optional<std::string> dos = dos_name_of(name)) {
                if (names.all.empty()) names.first = *dos;
                names.all.insert(*dos);
            }
    return names;
}

// A directory as DOS lists it: whether a file of the set is in it, and its subdirectories.
struct Looked {
    bool holds_set = false;
    std::vector<std::string> directories;   // full DOS paths
};

Looked look_in(const std::string& dir, const std::set<std::string>& names)
{
    Looked looked;
    const std::string prefix = dir.back() == '\\' ? dir : dir + "\\";
    DosFindData found;
    const uint8_t attributes = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY;
    for (DosError e = dos_find_first((prefix + "*.*").c_str(), attributes, &found); e == DosError::NONE;
         e = dos_find_next(&found)) {
        if (found.name == "." || found.name == "..") continue;
        if (found.attributes & DOS_ATTR_DIRECTORY)
            looked.directories.push_back(prefix + found.name);
        else if (names.count(found.name) != 0)
            looked.holds_set = true;
    }
    return looked;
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

std::string distribution_set_problem(Machine& m, const std::string& start_setting)
{
    const uint8_t drive = dos_current_drive(m);
    const std::string start = std::string(1, char('A' + drive)) + ":" + dos_current_directory(m, drive);
    const SetNames names = set_names();
    const Looked here = look_in(start, names.all);
    if (here.holds_set) return "";

    // Breadth first, so that the nearest holders are found first.
    std::vector<std::string> holders;
    std::deque<std::pair<std::string, int>> queue;
    for (const std::string& d : here.directories) queue.emplace_back(d, 1);
    int looked_at = 0;
    bool complete = true;
    while (!queue.empty() && holders.size() < 2) {
        if (looked_at == SET_SEARCH_DIRECTORIES) {
            complete = false;
            break;
        }
        ++looked_at;
        const auto [dir, level] = queue.front();
        queue.pop_front();
        const Looked below = look_in(dir, names.all);
        if (below.holds_set) holders.push_back(dir);
        if (level < SET_SEARCH_LEVELS)
            for (const std::string& d : below.directories) queue.emplace_back(d, level + 1);
    }

    std::string line = "velminst: " + (start_setting.empty() ? std::string("the start directory") : start_setting + ":") +
                       " " + dos_text(start) + host_place(m, start) + " holds none of the distribution files (" +
                       names.first + ", ...)";
    if (holders.size() == 1 && complete)
        line += "; --cwd " + shell_word(dos_text(holders[0])) + " finds them";
    else if (holders.size() > 1)
        line += "; more than one directory below holds them (" + dos_text(holders[0]) + ", " +
                dos_text(holders[1]) + "): give --cwd";
    else
        line += ": start velminst in their directory, or give --cwd";
    return line;
}
