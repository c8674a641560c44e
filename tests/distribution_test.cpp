// Distribution sets made from an installed game: names, the split executable, refusals, and
// all or nothing as the new set goes in place: a failure or a signal on the way puts the old
// set back, and a second run into the same directory is kept out.
#include "velmpack/distribution.h"
#include "sample_game.h"
#include "support/test_support.h"
#include "transfer/lzw_host.h"
#include "velmpack/temp_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> unpacked(const fs::path& p)
{
    std::vector<uint8_t> out;
    const std::vector<uint8_t> packed = read_bytes(p);
    EXPECT_EQ(unpack_bytes(packed, out).status, LzwStatus::OK) << p;
    return out;
}

TEST(Distribution, PacksEveryFileAndSplitsTheExecutable)
{
    TempDir tmp;
    std::error_code ec;
    ASSERT_TRUE(write_sample_game(tmp.path / "game", ec));
    // An installed game has upper-case names; an older set in the target is replaced.
    for (const auto& e : fs::directory_iterator(tmp.path / "game")) {
        std::string upper = e.path().filename().string();
        for (char& c : upper) c = char(std::toupper(uint8_t(c)));
        fs::rename(e.path(), tmp.path / "game" / upper);
    }
    fs::create_directories(tmp.path / "dist");
    std::ofstream(tmp.path / "dist" / "hiscores") << "old";
    std::string error;
    ASSERT_TRUE(make_distribution(tmp.path / "game", tmp.path / "dist", &error)) << error;

    const std::vector<std::string> names = distribution_names();
    EXPECT_EQ(names.size(), 28u);
    for (const SampleFile& f : sample_game_files()) {
        if (f.name == "vlexe.exe") continue;
        EXPECT_EQ(unpacked(tmp.path / "dist" / f.name), f.bytes) << f.name;
    }
    std::vector<uint8_t> joined = unpacked(tmp.path / "dist" / "vlexe.exe");
    const std::vector<uint8_t> second = unpacked(tmp.path / "dist" / "vlexe2.dat");
    EXPECT_EQ(joined.size(), second.size() + 1);   // the first half, rounded up
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(joined, read_bytes(tmp.path / "game" / "VLEXE.EXE"));
    EXPECT_FALSE(fs::exists(tmp.path / "dist" / "hiscores.partial"));
}

// The set's files are made as any new file of the caller's: 0666 less the umask, a file
// that was there before included.
TEST(Distribution, FilesTakeTheModeOfTheCallersUmask)
{
    const struct {
        mode_t umask_bits;
        fs::perms want;
    } cases[] = {{022, fs::perms(0644)}, {027, fs::perms(0640)}, {0, fs::perms(0666)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << c.umask_bits);
        TempDir tmp;
        std::error_code ec;
        ASSERT_TRUE(write_sample_game(tmp.path / "game", ec));
        fs::create_directories(tmp.path / "dist");
        std::ofstream(tmp.path / "dist" / "hiscores") << "old";
        fs::permissions(tmp.path / "dist" / "hiscores", fs::perms(0600));
        const mode_t was = ::umask(c.umask_bits);
        std::string error;
        const bool made = make_distribution(tmp.path / "game", tmp.path / "dist", &error);
        ::umask(was);
        ASSERT_TRUE(made) << error;
        for (const std::string& name : distribution_names())
            EXPECT_EQ(fs::status(tmp.path / "dist" / name).permissions(), c.want) << name;
    }
}

TEST(Distribution, RefusesMissingAndOversizedFilesBeforeWriting)
{
    const struct {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* reason;
    } cases[] = {
        {"missing", [](const fs::path& g) { fs::remove(g / "team.dat"); }, "team.dat: missing"},
        {"too large", [](const fs::path& g) { fs::resize_file(g / "music93.rld", 450001); },
         "music93.rld: 450,001 bytes do not fit the installer's 450,000-byte transfer buffer"},
        {"executable part too large", [](const fs::path& g) { fs::resize_file(g / "vlexe.exe", 900002); },
         "vlexe.exe: 900,002 bytes: its first half, 450,001 bytes for vlexe.exe, does not fit the installer's "
         "450,000-byte transfer buffer (900,000 bytes at most)"},
        {"a directory", [](const fs::path& g) { fs::remove(g / "svgame"); fs::create_directory(g / "svgame"); },
         "svgame: not a regular file"},
        {"no game directory", [](const fs::path& g) { fs::remove_all(g); }, "game: missing"},
        {"a file for the game directory", [](const fs::path& g) { fs::remove_all(g); std::ofstream(g) << "x"; },
         "game: not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::error_code ec;
        ASSERT_TRUE(write_sample_game(tmp.path / "game", ec));
        c.spoil(tmp.path / "game");
        std::string error;
        EXPECT_FALSE(make_distribution(tmp.path / "game", tmp.path / "dist", &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_FALSE(fs::exists(tmp.path / "dist"));
    }
}

// Every file of `dir` with its bytes ("(directory)" for a directory).
std::map<std::string, std::vector<uint8_t>> files_of(const fs::path& dir)
{
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : fs::directory_iterator(dir))
        files[e.path().filename().string()] =
            e.is_directory() ? std::vector<uint8_t>{'(', 'd', ')'} : read_bytes(e.path());
    return files;
}

TEST(Distribution, RefusesItsOwnGameDirectoryHoweverSpelt)
{
    TempDir tmp;
    std::error_code ec;
    ASSERT_TRUE(write_sample_game(tmp.path / "game", ec));
    fs::create_directory_symlink("game", tmp.path / "link");
    const auto before = files_of(tmp.path / "game");
    for (const fs::path& dist : {tmp.path / "game", tmp.path / "game" / ".", tmp.path / "game/", tmp.path / "link"}) {
        SCOPED_TRACE(dist.string());
        std::string error;
        EXPECT_FALSE(make_distribution(tmp.path / "game", dist, &error));
        EXPECT_EQ(error, dist.string() + ": is the game directory; the distribution set must go elsewhere");
        EXPECT_TRUE(files_of(tmp.path / "game") == before);
    }
}

TEST(Distribution, RefusalLeavesTheOlderSetAsItWas)
{
    const struct {
        const char* name;
        std::function<void(const fs::path& game, const fs::path& dist)> spoil;
        const char* reason;
    } cases[] = {
        {"a FIFO for a game file", [](const fs::path& g, const fs::path&) {
             fs::remove(g / "mt32.drv");
             mkfifo((g / "mt32.drv").c_str(), 0644);
         }, "mt32.drv: not a regular file"},
        {"a dangling link for a game file", [](const fs::path& g, const fs::path&) {
             fs::remove(g / "plhist");
             fs::create_symlink("gone", g / "plhist");
         }, "plhist: missing"},
        {"a directory in the way in the set", [](const fs::path&, const fs::path& d) {
             fs::remove(d / "league.dat");
             fs::create_directory(d / "league.dat");
         }, "dist/league.dat: Is a directory"},
        {"a game file the process may not read", [](const fs::path& g, const fs::path&) {
             // Root reads whatever the mode says: there the case shows nothing.
             fs::permissions(g / "team.dat", fs::perms::none);
         }, geteuid() == 0 ? nullptr : "team.dat: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.reason) {
            std::printf("case not run: %s: running as root\n", c.name);
            continue;
        }
        TempDir tmp;
        std::error_code ec;
        ASSERT_TRUE(write_sample_game(tmp.path / "game", ec));
        std::string error;
        ASSERT_TRUE(make_distribution(tmp.path / "game", tmp.path / "dist", &error)) << error;
        // A newer game, so that a half-made set would show.
        for (const auto& e : fs::directory_iterator(tmp.path / "game")) std::ofstream(e.path(), std::ios::app) << "new";
        c.spoil(tmp.path / "game", tmp.path / "dist");
        const auto before = files_of(tmp.path / "dist");
        EXPECT_FALSE(make_distribution(tmp.path / "game", tmp.path / "dist", &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_TRUE(files_of(tmp.path / "dist") == before);
    }
}

// ---- Putting the new set in place ----

// Every file of the game in `dir` changed in its first and last bytes, its size kept.
void change_each(const fs::path& dir, uint8_t mark)
{
    for (const auto& e : fs::directory_iterator(dir)) {
        std::vector<uint8_t> bytes = read_bytes(e.path());
        if (!bytes.empty()) {
            bytes.front() ^= mark;
            bytes.back() ^= mark;
        }
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
}

// A game and an older set made from it, then a newer game, so that a set of both shows;
// each run starts from a copy of the older set (or from no set).
struct TwoGames {
    TempDir tmp;
    fs::path game = tmp.path / "game";
    fs::path older_set = tmp.path / "older";
    std::map<std::string, std::vector<uint8_t>> older;   // the set made from the first game

    TwoGames()
    {
        std::error_code ec;
        EXPECT_TRUE(write_sample_game(game, ec)) << ec.message();
        std::string error;
        EXPECT_TRUE(make_distribution(game, older_set, &error)) << error;
        older = files_of(older_set);
        change_each(game, 0x01);
    }
    // A fresh DIST_DIR for one run, holding the older set or nothing.
    fs::path start(const std::string& name, bool with_older_set) const
    {
        const fs::path dist = tmp.path / name;
        if (with_older_set) fs::copy(older_set, dist);
        return dist;
    }
};

// The temporary file in `dist` that holds the packed `name`, or an empty path.
fs::path temporary_of(const fs::path& dist, const std::string& name)
{
    for (const auto& e : fs::directory_iterator(dist))
        if (e.path().filename().string().starts_with("." + name + ".velmpack-")) return e.path();
    return {};
}

TEST(Distribution, AFailureWhileTheSetGoesInPlacePutsTheOldSetBack)
{
    const std::vector<std::string> names = distribution_names();
    const struct {
        const char* name;
        bool older_set;
        // Spoils file `name` of the set in `dist` just before it goes in place; returns what
        // the directory holds there afterwards, when not the old file.
        std::function<std::optional<std::vector<uint8_t>>(const fs::path& dist, const std::string& name)> spoil;
        const char* reason;
    } cases[] = {
        {"its packed file gone", true, [](const fs::path& dist, const std::string& name) {
             fs::remove(temporary_of(dist, name));
             return std::nullopt;
         }, ": No such file or directory; the old set is left as it was"},
        {"a directory with a file in it in its place", true, [](const fs::path& dist, const std::string& name) {
             fs::remove(dist / name);
             fs::create_directories(dist / name / "inside");
             return std::vector<uint8_t>{'(', 'd', ')'};
         }, ": Is a directory; the old set is left as it was"},
        {"no older set, its packed file gone", false, [](const fs::path& dist, const std::string& name) {
             fs::remove(temporary_of(dist, name));
             return std::nullopt;
         }, ": No such file or directory; the old set is left as it was"},
    };
    TwoGames g;
    int run = 0;
    for (const auto& c : cases) {
        for (size_t k = 0; k < names.size(); ++k) {
            SCOPED_TRACE(std::string(c.name) + ": at " + names[k]);
            const fs::path dist = g.start("run" + std::to_string(++run), c.older_set);
            std::map<std::string, std::vector<uint8_t>> want = g.older;
            std::string error;
            const bool made = make_distribution(g.game, dist, &error, [&](size_t index) {
                if (index != k) return;
                if (const auto there = c.spoil(dist, names[k])) want[names[k]] = *there;
            });
            EXPECT_FALSE(made);
            EXPECT_EQ(error, (dist / names[k]).string() + c.reason);
            if (c.older_set)
                EXPECT_TRUE(files_of(dist) == want);
            else
                EXPECT_FALSE(fs::exists(dist));
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Waits for the child; its wait status.
int wait_status(pid_t child)
{
    int status = 0;
    return waitpid(child, &status, 0) == child ? status : -1;
}

TEST(Distribution, AnEndingSignalWhileTheSetGoesInPlacePutsTheOldSetBack)
{
    const std::vector<std::string> names = distribution_names();
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    TwoGames g;
    // Before each file, and once all are in place, just before the new set stays.
    for (size_t k = 0; k <= names.size(); ++k) {
        const int sig = signals[k % std::size(signals)];
        SCOPED_TRACE("signal " + std::to_string(sig) + " before file " + std::to_string(k));
        const fs::path dist = g.start("run" + std::to_string(k), true);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            install_ending_handlers();
            std::string error;
            const bool made = make_distribution(g.game, dist, &error, [&](size_t index) {
                if (index == k) raise(sig);
            });
            _exit(made ? 0 : 1);
        }
        const int status = wait_status(child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
        EXPECT_TRUE(files_of(dist) == g.older);
        if (::testing::Test::HasFailure()) return;
    }
}

// A second run while the first is putting its set in place is refused and names the first;
// the set is wholly the first run's, and once it has ended the next run goes ahead.
TEST(Distribution, ASecondRunIntoTheSameDirectoryIsKeptOut)
{
    TwoGames g;
    const fs::path dist = g.start("dist", true);
    const fs::path other = g.tmp.path / "other";
    fs::copy(g.game, other);
    change_each(other, 0x02);

    int reached[2], go_on[2];
    ASSERT_EQ(pipe(reached), 0);
    ASSERT_EQ(pipe(go_on), 0);
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        std::string error;
        const bool made = make_distribution(g.game, dist, &error, [&](size_t index) {
            if (index != 14) return;
            char byte = 1;
            if (write(reached[1], &byte, 1) != 1 || read(go_on[0], &byte, 1) != 1) _exit(3);
        });
        _exit(made ? 0 : 1);
    }
    close(reached[1]);
    close(go_on[0]);
    char byte = 0;
    ASSERT_EQ(read(reached[0], &byte, 1), 1);

    const fs::path err = g.tmp.path / "err";
    const std::string second = "'" VELMPACK_EXE "' mkdist '" + other.string() + "' '" + dist.string() + "' 2>'" +
                               err.string() + "'";
    const int second_status = std::system(second.c_str());
    EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 1) << second_status;
    std::ifstream err_in(err);
    const std::string message((std::istreambuf_iterator<char>(err_in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(message, "velmpack: " + dist.string() + ": another velmpack mkdist (process " + std::to_string(first) +
                           ") is making a set here; try again when it has ended\n");

    ASSERT_EQ(write(go_on[1], &byte, 1), 1);
    const int first_status = wait_status(first);
    EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0) << first_status;
    close(reached[0]);
    close(go_on[1]);
    // Each set alone, for comparing.
    std::string error;
    ASSERT_TRUE(make_distribution(g.game, g.tmp.path / "first", &error)) << error;
    ASSERT_TRUE(make_distribution(other, g.tmp.path / "second", &error)) << error;
    EXPECT_TRUE(files_of(dist) == files_of(g.tmp.path / "first"));

    // The lock went with the first run, and left nothing in the set.
    EXPECT_EQ(std::system(second.c_str()), 0);
    EXPECT_TRUE(files_of(dist) == files_of(g.tmp.path / "second"));
}

}  // namespace
