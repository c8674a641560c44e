// Distribution sets made from an installed game: names, the split executable, refusals.
#include "velmpack/distribution.h"
#include "sample_game.h"
#include "support/test_support.h"
#include "transfer/lzw_host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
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

}  // namespace
