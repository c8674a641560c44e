// Random key sequences through the whole installer: seeded and reproducible, each with a
// tail of keys that ends any state. Every run ends by itself on the cleared start-up
// mode; what it installed is the game; nothing lands outside drive C:'s root; leaving
// the questions leaves the host untouched. Then the real program with random input
// that simply ends.
#include "platform/dos.h"
#include "support/sample_install.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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

// Subdirectories of a directory: the entries an installation there did not make.
std::set<std::string> subdirectories(const fs::path& dir)
{
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_directory(ec)) out.insert(e.path().filename().string());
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
    const std::set<std::string> outside_before = tree_except(r.dir.path, r.c_root());
    const std::set<std::string> root_before = tree_except(r.c_root(), {});
    int failing = 0;
    int endings[3] = {};
    for (uint64_t i = 0; i < runs && failing < 5; ++i) {
        const uint64_t seed = base_seed + i;
        Random rng{seed};
        std::vector<uint8_t> sequence = random_keys(rng, 48);
        add(sequence, ending_tail(rng));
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
        EXPECT_EQ(tree_except(r.dir.path, r.c_root()), outside_before);
        for (const auto& [name, bytes] : game().dist)
            EXPECT_EQ(fs::file_size(r.cwd_host() / name, ec), bytes.size()) << name;
        ASSERT_FALSE(r.waits.empty());
        const Ending ending = ending_of(r.waits.back());
        ++endings[int(ending)];
        const auto files = files_by_directory(r.c_root(), r.cwd_host());
        switch (ending) {
        case Ending::LEFT:
            EXPECT_EQ(tree_except(r.c_root(), {}), root_before);
            EXPECT_TRUE(dos_drives_written(*r.machine).empty());
            break;
        case Ending::INSTALLED: {
            ASSERT_EQ(files.size(), 1u) << "installed in more than one directory";
            const fs::path& dir = files.begin()->first;
            EXPECT_EQ(full_installation_problems(dir, subdirectories(dir)), "") << dir;
            break;
        }
        case Ending::ERROR_BOX:
            for (const auto& [dir, names] : files) {
                EXPECT_EQ(names.count("VL.BAT"), 0u) << dir;
                EXPECT_EQ(foreign_files(dir, subdirectories(dir)), std::vector<std::string>{}) << dir;
            }
            break;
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
    // end: it ends on the installer's own ending (0) or on the end of input (3, one line).
    TempDir d, io;
    const fs::path c = d.path / "c", dist = c / "DIST";
    fs::create_directories(dist);
    fs::create_directories(d.path / "home");
    write_bytes(d.path / "home" / "keep.txt", keys::text("keep"));
    for (const auto& [name, bytes] : game().dist) write_bytes(dist / name, bytes);
    const std::set<std::string> outside_before = tree_except(d.path, c);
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
            EXPECT_EQ(status, 0);
            EXPECT_EQ(err, "");
            EXPECT_EQ(headers.back(), "=== " + std::to_string(headers.size()) +
                                          " exit mode=03 rows=25 cursor=0,0 shape=0607");
        }
        EXPECT_EQ(tree_except(d.path, c), outside_before);
        for (const auto& [name, bytes] : game().dist) EXPECT_TRUE(read_bytes(dist / name) == bytes) << name;
    }
    // Both endings come up.
    EXPECT_GT(statuses[0], 0);
    EXPECT_GT(statuses[3], 0);
}

}  // namespace
