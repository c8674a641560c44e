/*
 * Makes the sample game and its packed distribution once, keeps both in memory, and measures what
 * an installer run leaves on disk against them. Install lays out the packed half of game() in the
 * current directory, and the checks compare installed files with the other half. Names are
 * lower-case in the game but upper-case once installed, so the checks pass expected names through
 * upper(). The tree functions work without the game: tree_changes compares a snapshot taken before
 * a run with one taken after it.
 */
#include "support/sample_install.h"

#include "velmpack/distribution.h"
#include "installer/manifest.h"
#include "sample_game.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

// A missing, unopenable or non-regular file gives an empty vector, the same as an empty file. The
// size comes from opening at the end, and the last resize cuts the vector to the bytes really
// read.
std::vector<uint8_t> read_bytes(const fs::path& p)
{
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return {};
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<uint8_t> bytes(size_t(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    bytes.resize(size_t(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string upper(std::string s)
{
    // The cast keeps bytes above 127 from reaching toupper as negative values, which it does not
    // allow.
    for (char& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
}

// The first call does the work, and a packing error is reported in whichever test made that call.
// The temporary directory goes when the lambda returns, so everything needed later is read into
// the maps.
const SampleGame& game()
{
    static const SampleGame g = [] {
        SampleGame made;
        TempDir tmp;
        std::error_code ec;
        write_sample_game(tmp.path / "game", ec);
        std::string error;
        if (!make_distribution(tmp.path / "game", tmp.path / "dist", &error)) ADD_FAILURE() << error;
        for (const SampleFile& f : sample_game_files()) made.installed[f.name] = f.bytes;
        for (const std::string& name : distribution_names()) made.dist[name] = read_bytes(tmp.path / "dist" / name);
        return made;
    }();
    return g;
}

std::vector<uint8_t> answers(const char* typed, const std::string& saves, int sound_row)
{
    std::vector<uint8_t> k;
    const auto add = [&k](const std::vector<uint8_t>& codes) { k.insert(k.end(), codes.begin(), codes.end()); };
    if (typed) {
        add(keys::DOWN);
        add(keys::ENTER);
        add(keys::text(typed));
    }
    add(keys::ENTER);
    add(keys::UP);
    add(keys::ENTER);
    add(keys::text(saves));
    add(keys::ENTER);
    // One key press is enough for each row: the keys fit a list that opens on row 14, where Down
    // wraps round to 12 and Up goes to 13.
    if (sound_row == 12) add(keys::DOWN);
    if (sound_row == 13) add(keys::UP);
    add(keys::ENTER);
    return k;
}

// The base is constructed first, so cwd_host() is usable when the packed files are written there.
Install::Install(MachineConfig config, const std::string& cwd_dos) : InstallerRun(config, cwd_dos)
{
    for (const auto& [name, bytes] : game().dist) write_bytes(cwd_host() / name, bytes);
}

std::set<std::string> Install::listing(const fs::path& dir)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

std::vector<std::string> written_order(int slots)
{
    std::vector<std::string> order;
    for (const ManifestEntry* e = INSTALL_MANIFEST; (*e)[0] != PREFIX_END; ++e) {
        // A file split into parts is written under one name, taken from its first part without the
        // prefix character; counting the last part too would list it twice.
        if ((*e)[0] == PREFIX_LAST_PART) continue;
        const std::string name = (*e)[0] == PREFIX_FIRST_PART ? *e + 1 : *e;
        order.push_back(name);
        const bool save = std::find_if(std::begin(SAVE_FILE_NAMES), std::end(SAVE_FILE_NAMES),
                                       [&](const char* s) { return name == s; }) != std::end(SAVE_FILE_NAMES);
        // The plain name is slot 1, so copies start at 2: with 3 slots a save file is followed by
        // its name plus G2 and G3.
        for (int copy = 2; save && copy <= slots; ++copy) order.push_back(name + "G" + std::to_string(copy));
    }
    order.push_back("VL.BAT");
    return order;
}

void expect_installed(const fs::path& dir, int slots, const std::string& launcher, const std::set<std::string>& others)
{
    std::set<std::string> want;
    for (const std::string& name : written_order(slots)) want.insert(upper(name));
    std::set<std::string> names = Install::listing(dir);
    for (const std::string& n : others) names.erase(n);
    // Comparing whole sets catches missing and surplus files alike. An entry in `others` must not
    // share a name with an installed file, or that file would count as missing.
    EXPECT_EQ(names, want);
    for (const auto& [name, bytes] : game().installed) {
        // EXPECT_TRUE on the comparison keeps a failure from printing both files in full.
        EXPECT_TRUE(read_bytes(dir / upper(name)) == bytes) << name;
        // Save files are told by shape here, six characters and no dot, so with more than one slot
        // any other sample file of that shape would be expected to have copies.
        for (int copy = 2; name.find('.') == std::string::npos && name.size() == 6 && copy <= slots; ++copy)
            EXPECT_TRUE(read_bytes(dir / upper(name + "G" + std::to_string(copy))) == bytes) << name << copy;
    }
    const std::vector<uint8_t> bat = read_bytes(dir / "VL.BAT");
    EXPECT_EQ(std::string(bat.begin(), bat.end()), launcher);
}

std::set<std::string> tree_except(const fs::path& base, const fs::path& skip)
{
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        // The comparison is by spelling, so `skip` must be built from the same `base`. Recursion
        // is switched off before moving on, which leaves out everything below it as well; an empty
        // `skip` matches nothing.
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        out.insert(fs::relative(it->path(), base, ec).string());
    }
    return out;
}

TreeSnapshot tree_snapshot(const fs::path& base, const fs::path& skip)
{
    TreeSnapshot out;
    std::error_code ec;
    for (const std::string& rel : tree_except(base, skip)) {
        const fs::path p = base / rel;
        const fs::file_status st = fs::symlink_status(p, ec);
        if (fs::is_symlink(st)) {
            out[rel] = "link " + fs::read_symlink(p, ec).string();
        } else if (fs::is_directory(st)) {
            out[rel] = "directory";
        } else if (fs::is_regular_file(st)) {
            const std::vector<uint8_t> bytes = read_bytes(p);
            // The "file " prefix keeps a file containing the word "directory" apart from a real
            // directory; tree_changes relies on its five characters.
            out[rel] = "file " + std::string(bytes.begin(), bytes.end());
        } else {
            out[rel] = "other";
        }
    }
    return out;
}

std::string tree_changes(const TreeSnapshot& before, const TreeSnapshot& after)
{
    const auto kind = [](const std::string& held) {
        // Held text "file hello" is 10 characters long, so it is shown as "file of 5 bytes"
        // instead of with its contents.
        return held.rfind("file ", 0) == 0 ? "file of " + std::to_string(held.size() - 5) + " bytes" : held;
    };
    std::string out;
    for (const auto& [rel, held] : after) {
        const auto was = before.find(rel);
        if (was == before.end()) out += "new " + rel + " (" + kind(held) + "); ";
        else if (was->second != held)
            out += "changed " + rel + " (" + kind(was->second) + " -> " + kind(held) +
                   (was->second.size() == held.size() ? ", other bytes" : "") + "); ";
    }
    for (const auto& [rel, held] : before)
        if (!after.count(rel)) out += "gone " + rel + " (" + kind(held) + "); ";
    return out;
}

// Numbers in the result are decimal, so a cursor shape of 0x0607 reads as 1543 and 0x0B0C as 2828.
std::string cleared_start_up_mode(const DisplaySnapshot& s, uint8_t mode)
{
    std::string problems;
    if (s.mode != mode || s.rows != 25 || s.columns != 80)
        problems += "mode " + std::to_string(s.mode) + " " + std::to_string(s.rows) + "x" + std::to_string(s.columns) + "; ";
    if (s.cursor_row != 0 || s.cursor_column != 0)
        problems += "cursor " + std::to_string(s.cursor_row) + "," + std::to_string(s.cursor_column) + "; ";
    if (s.cursor_shape != (mode == 7 ? 0x0B0C : 0x0607)) problems += "shape " + std::to_string(s.cursor_shape) + "; ";
    const size_t dirty = size_t(std::count_if(s.cells.begin(), s.cells.end(), [](uint16_t c) { return c != 0x0720; }));
    // A wrong number of cells is reported even when none is dirty, and then reads "0 cells not
    // 0x0720".
    if (dirty || s.cells.size() != 25u * 80u) problems += std::to_string(dirty) + " cells not 0x0720; ";
    return problems;
}

namespace {
const std::string LAUNCHER_LINES[] = {"vlexe.exe a\r\n", "vlexe.exe r\r\n", "vlexe.exe\r\n"};

// The bytes a file of that installed (upper-case) name must hold, or nullptr for a name
// no installation writes.
const std::vector<uint8_t>* game_bytes_of(const std::string& installed_name)
{
    // The pointer returned leads into game(), which lasts as long as the program. Copies 2 to 8
    // are accepted whatever number was installed; full_installation_problems checks the number.
    for (const auto& [name, bytes] : game().installed) {
        if (upper(name) == installed_name) return &bytes;
        const bool save = std::find_if(std::begin(SAVE_FILE_NAMES), std::end(SAVE_FILE_NAMES),
                                       [&](const char* s) { return name == s; }) != std::end(SAVE_FILE_NAMES);
        for (int copy = 2; save && copy <= 8; ++copy)
            if (upper(name + "G" + std::to_string(copy)) == installed_name) return &bytes;
    }
    return nullptr;
}
}  // namespace

std::vector<std::string> foreign_files(const fs::path& dir, const std::set<std::string>& others)
{
    std::vector<std::string> out;
    for (const std::string& name : Install::listing(dir)) {
        if (others.count(name)) continue;
        const std::vector<uint8_t> bytes = read_bytes(dir / name);
        if (name == "VL.BAT") {
            const std::string text(bytes.begin(), bytes.end());
            if (std::find(std::begin(LAUNCHER_LINES), std::end(LAUNCHER_LINES), text) == std::end(LAUNCHER_LINES))
                out.push_back(name);
            continue;
        }
        const std::vector<uint8_t>* want = game_bytes_of(name);
        std::error_code ec;
        // The null test must come first because `want` is dereferenced last. Looking at the entry
        // itself, not through a link, rejects a link even if its target holds the right bytes.
        if (!want || !fs::is_regular_file(fs::symlink_status(dir / name, ec)) || bytes != *want) out.push_back(name);
    }
    return out;
}

std::string full_installation_problems(const fs::path& dir, const std::set<std::string>& others)
{
    std::set<std::string> names = Install::listing(dir);
    for (const std::string& n : others) names.erase(n);
    // The slot count is read off the unbroken run of CLRECSG copies: with CLRECSG2 and CLRECSG4
    // present it stays at 2, and CLRECSG4 is then reported as unexpected.
    int slots = 1;
    while (slots < 8 && names.count("CLRECSG" + std::to_string(slots + 1))) ++slots;
    std::set<std::string> want;
    for (const std::string& name : written_order(slots)) want.insert(upper(name));
    std::string problems;
    for (const std::string& n : want)
        if (!names.count(n)) problems += "missing " + n + "; ";
    for (const std::string& n : names)
        if (!want.count(n)) problems += "unexpected " + n + "; ";
    for (const std::string& n : foreign_files(dir, others)) problems += "wrong contents " + n + "; ";
    return problems;
}
