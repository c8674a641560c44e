// Distribution sets made from an installed game: names, the split executable, refusals.
#include "velmpack/distribution.h"
#include "sample_game.h"
#include "support/test_support.h"
#include "transfer/lzw_host.h"

#include <gtest/gtest.h>

#include <fstream>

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
        {"too large", [](const fs::path& g) { fs::resize_file(g / "music93.rld", 450001); }, "music93.rld: 450001 bytes"},
        {"executable part too large", [](const fs::path& g) { fs::resize_file(g / "vlexe.exe", 900002); },
         "vlexe.exe: 450001 bytes for vlexe.exe"},
        {"a directory", [](const fs::path& g) { fs::remove(g / "svgame"); fs::create_directory(g / "svgame"); },
         "svgame: not a regular file"},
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

}  // namespace
