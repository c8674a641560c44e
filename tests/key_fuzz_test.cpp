// Random key sequences through the whole installer: seeded and reproducible, each with a
// tail of keys that ends any state. Every run ends by itself on the cleared start-up
// mode and ends as its keys asked: leaving the questions leaves the host untouched, an
// installation is the game where the typed destination puts it, with the slots and the
// launcher line answered, and a refused destination shows the write-error box before
// anything is written; nothing outside drive C:'s root changes. Then the real program
// with random input that simply ends.
#include "platform/cp437.h"
#include "dos/dos.h"
#include "support/sample_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// splitmix64: the same numbers from a seed on every host.
struct Random {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

void add(std::vector<uint8_t>& k, const std::vector<uint8_t>& codes) { k.insert(k.end(), codes.begin(), codes.end()); }

// Up to `max_keys` keys: the ones the questions act on, words of characters that make
// paths, characters of numbers, and any other code or extended key.
std::vector<uint8_t> random_keys(Random& rng, uint32_t max_keys)
{
    static const std::string PATH_CHARS = "cCdqz:\\\\\\/...ab09VELMNU~ %*?|<\"";
    static const std::string NUMBER_CHARS = "0123456789-+ ";
    std::vector<uint8_t> k;
    const uint32_t count = rng.below(rng.below(max_keys) + 2);   // short sequences more often
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t pick = rng.below(100);
        if (pick < 8) add(k, keys::ENTER);
        else if (pick < 26) add(k, keys::UP);
        else if (pick < 38) add(k, keys::DOWN);
        else if (pick < 43) add(k, keys::LEFT);
        else if (pick < 44) add(k, keys::ALT_X);
        else if (pick < 50) add(k, keys::BACKSPACE);
        else if (pick < 75) {
            // A word of path characters, as typed into the destination.
            for (uint32_t n = 1 + rng.below(8); n > 0; --n)
                k.push_back(uint8_t(PATH_CHARS[rng.below(uint32_t(PATH_CHARS.size()))]));
        }
        else if (pick < 88) k.push_back(uint8_t(NUMBER_CHARS[rng.below(uint32_t(NUMBER_CHARS.size()))]));
        else if (pick < 95) k.push_back(uint8_t(1 + rng.below(255)));
        else add(k, {0, uint8_t(rng.below(256))});
    }
    return k;
}

// Keys that end every state: Enter leaves a line input (which passes over every other
// key here) and a bar menu, Alt-X leaves a bar menu, and any key closes a box. A third of
// the runs leave the questions with Alt-X; the others answer every further question with
// Enter, or with Up then Enter, which says YES where the bar starts on NO, and so install
// with what was typed.
std::vector<uint8_t> ending_tail(Random& rng)
{
    std::vector<uint8_t> k;
    const uint32_t way = rng.below(3);
    for (int i = 0; i < 8; ++i) {
        if (way == 0) add(k, keys::ALT_X);
        if (way == 1) add(k, keys::UP);
        add(k, keys::ENTER);
    }
    add(k, keys::ALT_X);
    return k;
}

std::string hex(const std::vector<uint8_t>& codes)
{
    std::string out;
    char b[4];
    for (uint8_t c : codes) {
        std::snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}

uint64_t env_number(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

// The machines the runs take turns on, with the mode each starts in.
struct FuzzMachine {
    Adapter adapter;
    uint16_t rows;
    bool multitasker;
    uint8_t mode;
};
constexpr FuzzMachine MACHINES[] = {
    {Adapter::VGA, 25, false, 3}, {Adapter::VGA, 50, false, 3}, {Adapter::EGA, 43, false, 3},
    {Adapter::CGA, 25, false, 3}, {Adapter::MDA, 25, false, 7}, {Adapter::HERCULES, 25, false, 7},
    {Adapter::VGA, 25, true, 3},
};

// What a key sequence asks for, read the way the questions read keys: a bar menu acts on
// Enter, and on Alt-X, Up and Down by their scan codes, and passes over every other key;
// a line input keeps up to its number of characters, rubs one out on Backspace or Left
// and passes over other extended keys. Worked out from the keys alone.
struct Asked {
    bool go_ahead = false;                    // YES, then a sound chosen
    std::string destination = "c:\\VELM93";   // as the copy run uses it (one final '\' dropped)
    int slots = 1;
    std::string launcher;
};

struct KeyReader {
    const std::vector<uint8_t>& codes;
    size_t at = 0;
    bool ran_out = false;
    uint8_t next()
    {
        if (at < codes.size()) return codes[at++];
        ran_out = true;
        return 13;   // ends every menu and line
    }

    static constexpr int ALT_X = -1;
    int menu(int first, int last, int row)
    {
        for (;;) {
            if (const uint8_t code = next(); code != 0) {
                if (code == 13) return row;
                continue;
            }
            switch (next()) {
            case 0x2D: return ALT_X;
            case 0x48: row = row == first ? last : row - 1; break;
            case 0x50: row = row == last ? first : row + 1; break;
            default: break;
            }
        }
    }

    std::string line(size_t keep)
    {
        std::string text;
        for (;;) {
            uint8_t code = next();
            if (code == 0 && next() != 0x4B) continue;
            if (code == 0) code = 8;
            if (code == 13) return text;
            if (code == 8) {
                if (!text.empty()) text.pop_back();
            } else if (text.size() < keep) {
                text += char(code);
            }
        }
    }
};

Asked asked_by(KeyReader& in)
{
    Asked a;
    const int where = in.menu(13, 14, 13);   // OK, CHANGE
    if (where == KeyReader::ALT_X) return a;
    if (where == 14) a.destination = in.line(19);
    if (in.menu(12, 13, 13) != 12) return a;   // YES, NO
    const std::string saves = in.line(1);
    if (saves.size() == 1 && saves[0] >= '1' && saves[0] <= '8') a.slots = saves[0] - '0';
    const int sound = in.menu(12, 14, 14);   // ADLIB, ROLAND, NONE
    if (sound == KeyReader::ALT_X) return a;
    a.launcher = sound == 12 ? "vlexe.exe a\r\n" : sound == 13 ? "vlexe.exe r\r\n" : "vlexe.exe\r\n";
    a.go_ahead = true;
    if (!a.destination.empty() && a.destination.back() == '\\') a.destination.pop_back();
    return a;
}

Asked asked_by(const std::vector<uint8_t>& codes)
{
    KeyReader in{codes};
    const Asked a = asked_by(in);
    EXPECT_FALSE(in.ran_out) << "the keys end before the questions do";
    return a;
}

// A name as DOS makes it from one path component: upper-cased, the base cut to 8 and the
// extension to 3 (trailing blanks dropped); nullopt when DOS refuses it.
std::optional<std::string> dos_name(const std::string& piece)
{
    const size_t dot = piece.find('.');
    const std::string base = piece.substr(0, dot), ext = dot == std::string::npos ? "" : piece.substr(dot + 1);
    if (ext.find('.') != std::string::npos) return std::nullopt;
    for (const char c : piece)
        if (uint8_t(c) < 0x20 || std::string("\"*+,:;<=>?[]|").find(c) != std::string::npos) return std::nullopt;
    const auto cut = [](std::string part, size_t width) {
        part = part.substr(0, width);
        while (!part.empty() && part.back() == ' ') part.pop_back();
        for (char& c : part) c = char(std::toupper(uint8_t(c)));
        return part;
    };
    const std::string b = cut(base, 8), e = cut(ext, 3);
    if (b.empty()) return std::nullopt;
    return e.empty() ? b : b + "." + e;
}

// Where the files of an installation to `destination` land, below drive C:'s root, as
// DOS places "destination\NAME" there: only C: is mapped, the current directory is
// C:\DIST, and the root holds DIST alone. nullopt when the write-error box must come
// instead: an invalid path, another drive, a device, a directory that cannot be made (its
// parent is missing, or a file is in the way) or the distribution's own directory.
std::optional<fs::path> landing(const std::string& destination)
{
    std::string rest = destination + "\\X";
    if (rest.size() >= 2 && rest[1] == ':') {
        if (std::tolower(uint8_t(rest[0])) != 'c') return std::nullopt;
        rest.erase(0, 2);
    }
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    std::vector<std::string> dirs;
    if (!separator(rest[0])) dirs.push_back("DIST");
    std::vector<std::string> pieces;
    for (size_t i = 0; i < rest.size();) {
        size_t end = i;
        while (end < rest.size() && !separator(rest[end])) ++end;
        if (end > i) pieces.push_back(rest.substr(i, end - i));
        i = end + 1;
    }
    pieces.pop_back();   // the X
    for (const std::string& piece : pieces) {
        if (piece == ".") continue;
        if (piece == "..") {
            if (dirs.empty()) return std::nullopt;
            dirs.pop_back();
            continue;
        }
        const std::optional<std::string> name = dos_name(piece);
        if (!name) return std::nullopt;
        static const std::set<std::string> DEVICES{"CON",  "NUL",  "PRN",  "AUX",  "COM1", "COM2",
                                                   "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
        if (DEVICES.count(name->substr(0, name->find('.')))) return std::nullopt;
        dirs.push_back(*name);
    }
    if (dirs == std::vector<std::string>{"DIST"}) return std::nullopt;
    if (dirs.size() == 2 && dirs[0] == "DIST") {
        for (const auto& [name, bytes] : game().dist)
            if (upper(name) == dirs[1]) return std::nullopt;
    } else if (dirs.size() > 1) {
        return std::nullopt;
    }
    // On the host a name is UTF-8: the glyph of each code from 0x80, 0xFF a no-break space.
    fs::path where;
    for (const std::string& d : dirs) {
        std::string host;
        for (const char c : d) {
            if (uint8_t(c) == 0xFF) host += "\xC2\xA0";
            else if (uint8_t(c) >= 0x80) append_cp437_utf8(host, uint8_t(c));
            else host += c;
        }
        where /= host;
    }
    return where;
}

enum class Ending { LEFT, INSTALLED, ERROR_BOX };

Ending ending_of(const DisplaySnapshot& last)
{
    if (cells_text(last, 10, 26, 11) == "Information" && cells_text(last, 11, 28, 7) == "To play") return Ending::INSTALLED;
    if (cells_text(last, 10, 26, 13) == "ERROR MESSAGE") return Ending::ERROR_BOX;
    return Ending::LEFT;
}

// Regular files below `root` outside the distribution directory, by directory.
std::map<fs::path, std::set<std::string>> files_by_directory(const fs::path& root, const fs::path& dist)
{
    std::map<fs::path, std::set<std::string>> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink(ec) || it->is_directory(ec)) continue;
        if (it->path().parent_path() == dist && game().dist.count(it->path().filename().string())) continue;
        out[it->path().parent_path()].insert(it->path().filename().string());
    }
    return out;
}

// The seeds come in two halves that run side by side; VELM_KEY_FUZZ_SEED and
// VELM_KEY_FUZZ_RUNS set the first seed and the number of runs of both together.
class KeyFuzz : public testing::TestWithParam<int> {};
constexpr int FUZZ_PARTS = 2;

TEST_P(KeyFuzz, RandomKeysEndCleanlyAndInstallOnlyTheGame)
{
    const uint64_t all_runs = env_number("VELM_KEY_FUZZ_RUNS", 2000);
    const uint64_t first = all_runs * uint64_t(GetParam()) / FUZZ_PARTS;
    const uint64_t runs = all_runs * uint64_t(GetParam() + 1) / FUZZ_PARTS - first;
    const uint64_t base_seed = env_number("VELM_KEY_FUZZ_SEED", 0x5EED0001) + first;
    Install r;
    fs::create_directories(r.dir.path / "outside");
    write_bytes(r.dir.path / "outside" / "keep.txt", keys::text("keep"));
    const TreeSnapshot outside_before = tree_snapshot(r.dir.path, r.c_root());
    const std::set<std::string> root_before = tree_except(r.c_root(), {});
    int failing = 0;
    int endings[3] = {};
    for (uint64_t i = 0; i < runs && failing < 5; ++i) {
        const uint64_t seed = base_seed + i;
        Random rng{seed};
        std::vector<uint8_t> sequence = random_keys(rng, 48);
        add(sequence, ending_tail(rng));
        const Asked asked = asked_by(sequence);
        SCOPED_TRACE("seed " + std::to_string(seed) + " (VELM_KEY_FUZZ_SEED=" + std::to_string(seed) +
                     " VELM_KEY_FUZZ_RUNS=1 runs it alone), machine " + std::to_string(seed % std::size(MACHINES)) +
                     ", keys: " + hex(sequence));
        const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();

        // Back to the distribution alone, on a fresh machine.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(r.c_root(), ec))
            if (e.path() != r.cwd_host()) fs::remove_all(e.path(), ec);
        for (const auto& e : fs::directory_iterator(r.cwd_host(), ec))
            if (!game().dist.count(e.path().filename().string())) fs::remove_all(e.path(), ec);
        const FuzzMachine& machine_kind = MACHINES[seed % std::size(MACHINES)];
        MachineConfig config = r.machine->config;
        config.adapter = machine_kind.adapter;
        config.rows = machine_kind.rows;
        config.multitasker = machine_kind.multitasker;
        r.restart(config);
        r.press(sequence);
        EXPECT_EQ(r.run(), 0);

        EXPECT_EQ(cleared_start_up_mode(r.exit_screen, machine_kind.mode), "");
        EXPECT_EQ(tree_changes(outside_before, tree_snapshot(r.dir.path, r.c_root())), "");
        for (const auto& [name, bytes] : game().dist)
            EXPECT_EQ(fs::file_size(r.cwd_host() / name, ec), bytes.size()) << name;
        ASSERT_FALSE(r.waits.empty());
        const DisplaySnapshot& last = r.waits.back();
        const Ending ending = ending_of(last);
        ++endings[int(ending)];
        const std::optional<fs::path> lands = asked.go_ahead ? landing(asked.destination) : std::nullopt;
        const Ending want = !asked.go_ahead ? Ending::LEFT : lands ? Ending::INSTALLED : Ending::ERROR_BOX;
        EXPECT_EQ(int(ending), int(want)) << "destination '" << asked.destination << "'\n" << display_text(last);
        // The boxes show the destination as printed: code 127 is passed over; other control
        // codes move the text, so a destination holding one is not compared.
        std::string shown = asked.destination;
        shown.erase(std::remove(shown.begin(), shown.end(), '\x7F'), shown.end());
        const bool shown_as_typed = std::none_of(shown.begin(), shown.end(), [](char c) { return uint8_t(c) < 0x20; });
        if (ending == want && ending == Ending::INSTALLED) {
            const fs::path dir = lands->empty() ? r.c_root() : r.c_root() / *lands;
            const auto files = files_by_directory(r.c_root(), r.cwd_host());
            ASSERT_EQ(files.size(), 1u) << "installed in more than one directory";
            EXPECT_EQ(files.begin()->first, dir);
            expect_installed(dir, asked.slots, asked.launcher,
                             dir == r.c_root() ? std::set<std::string>{"DIST"} : std::set<std::string>{});
            EXPECT_EQ(cells_text(last, 12, 28, 7 + int(shown.size())), "enter " + shown + " ");
        } else if (ending == want) {
            // Leaving the questions, or a destination refused before anything is written.
            EXPECT_EQ(tree_except(r.c_root(), {}), root_before);
            EXPECT_TRUE(dos_drives_written(*r.machine).empty());
            if (ending == Ending::ERROR_BOX) {
                EXPECT_EQ(cells_text(last, 12, 28, 19), "Unable to write to ");
                if (shown_as_typed) {
                    EXPECT_EQ(cells_text(last, 13, 28, 1 + int(shown.size())), shown + " ");
                }
            }
        }
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failures_before)
            ++failing;
    }
    for (const auto& [name, bytes] : game().dist) EXPECT_TRUE(read_bytes(r.cwd_host() / name) == bytes) << name;
    std::printf("%llu runs from seed %llu: %d left the questions, %d installed, %d ended on an error box\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(base_seed), endings[0],
                endings[1], endings[2]);
    if (runs >= 500) {
        // The sequences reach every ending often.
        EXPECT_GT(endings[int(Ending::INSTALLED)], int(runs / 20));
        EXPECT_GT(endings[int(Ending::ERROR_BOX)], int(runs / 50));
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, KeyFuzz, testing::Range(0, FUZZ_PARTS));

std::string file_text(const fs::path& p)
{
    const std::vector<uint8_t> b = read_bytes(p);
    return std::string(b.begin(), b.end());
}

// The snapshot header lines of a transcript.
std::vector<std::string> snapshot_headers(const std::string& transcript)
{
    std::vector<std::string> out;
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("=== ", 0) == 0) out.push_back(line);
    return out;
}

TEST(KeyFuzzProgram, RandomInputThatRunsOut)
{
    // velminst headless over the distribution set, its input random keys that simply
    // end: it ends on the installer's own ending (0, 4 or 5) or on the end of input (3, one line).
    TempDir d, io;
    const fs::path c = d.path / "c", dist = c / "DIST";
    fs::create_directories(dist);
    fs::create_directories(d.path / "home");
    write_bytes(d.path / "home" / "keep.txt", keys::text("keep"));
    for (const auto& [name, bytes] : game().dist) write_bytes(dist / name, bytes);
    const TreeSnapshot outside_before = tree_snapshot(d.path, c);
    int statuses[4] = {};
    for (uint64_t seed = 0x5EED9000; seed < 0x5EED9000 + 24; ++seed) {
        Random rng{seed};
        const std::vector<uint8_t> input = random_keys(rng, 48);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", input: " + hex(input));
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(c, ec))
            if (e.path() != dist) fs::remove_all(e.path(), ec);
        write_bytes(io.path / "in.bin", input);
        const std::string cmd = "cd '" + dist.string() + "' && env -i HOME='" + (d.path / "home").string() +
                                "' VELM_DRIVE_C='" + c.string() + "' '" VELMINST_EXE "' < '" +
                                (io.path / "in.bin").string() + "' > '" + (io.path / "out.txt").string() + "' 2> '" +
                                (io.path / "err.txt").string() + "'";
        const int raw = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
        const int status = WEXITSTATUS(raw);
        const std::string err = file_text(io.path / "err.txt");
        const std::vector<std::string> headers = snapshot_headers(file_text(io.path / "out.txt"));
        ASSERT_FALSE(headers.empty());
        EXPECT_EQ(headers.front().substr(0, 10), "=== 1 key ");
        if (status == 3) {
            ++statuses[3];
            EXPECT_EQ(err, "velminst: input ended while waiting for a key\n");
        } else {
            ++statuses[0];
            // A finished installation, left without one, or an error box with its one line.
            EXPECT_TRUE(status == 0 || status == 4 || status == 5) << status;
            if (status == 5) {
                EXPECT_EQ(err.rfind("velminst: ", 0), 0u) << err;
                EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            } else {
                EXPECT_EQ(err, "");
            }
            EXPECT_EQ(headers.back(), "=== " + std::to_string(headers.size()) +
                                          " exit mode=03 rows=25 cursor=0,0 shape=0607");
        }
        EXPECT_EQ(tree_changes(outside_before, tree_snapshot(d.path, c)), "");
        for (const auto& [name, bytes] : game().dist) EXPECT_TRUE(read_bytes(dist / name) == bytes) << name;
    }
    // Both endings come up.
    EXPECT_GT(statuses[0], 0);
    EXPECT_GT(statuses[3], 0);
}

}  // namespace
