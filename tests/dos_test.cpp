// DOS services of the virtual PC: the path rules, handles and error codes, find first,
// the directory test, the far heap, program loading and fault injection, over drive C:
// in a fresh temporary directory.
#include "dos/dos.h"
#include "dos/drives/drive.h"
#include "platform/machine.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* error_name(DosError e)
{
    switch (e) {
    case DosError::NONE: return "NONE";
    case DosError::INVALID_FUNCTION: return "INVALID_FUNCTION";
    case DosError::FILE_NOT_FOUND: return "FILE_NOT_FOUND";
    case DosError::PATH_NOT_FOUND: return "PATH_NOT_FOUND";
    case DosError::TOO_MANY_OPEN_FILES: return "TOO_MANY_OPEN_FILES";
    case DosError::ACCESS_DENIED: return "ACCESS_DENIED";
    case DosError::INVALID_HANDLE: return "INVALID_HANDLE";
    case DosError::INVALID_ACCESS: return "INVALID_ACCESS";
    case DosError::INVALID_DRIVE: return "INVALID_DRIVE";
    case DosError::NO_MORE_FILES: return "NO_MORE_FILES";
    case DosError::WRITE_FAULT: return "WRITE_FAULT";
    case DosError::READ_FAULT: return "READ_FAULT";
    }
    return "?";
}

constexpr FarPtr BUF{0x2000, 0};
constexpr FarPtr BUF2{0x3000, 0};

// A sandbox: `c/` is the root of drive C:, everything else in it lies outside the roots.
class DosTest : public testing::Test {
protected:
    TempDir tmp;
    fs::path root;
    std::unique_ptr<Machine> machine;

    void SetUp() override
    {
        root = tmp.path / "c";
        fs::create_directory(root);
    }
    void TearDown() override { attach_machine(nullptr); }

    MachineConfig config(const fs::path& cwd) const
    {
        MachineConfig c;
        c.drive_roots[2] = root.string();
        c.host_cwd = cwd.string();
        return c;
    }
    void boot(const MachineConfig& c)
    {
        attach_machine(nullptr);
        machine = std::make_unique<Machine>(c);
        attach_machine(machine.get());
    }
    void boot() { boot(config(root)); }

    void put(const fs::path& rel, const std::string& content)
    {
        fs::create_directories((tmp.path / rel).parent_path());
        std::ofstream(tmp.path / rel, std::ios::binary) << content;
    }
    std::string get(const fs::path& rel) const
    {
        std::ifstream in(tmp.path / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every entry below the sandbox, as paths relative to it.
    std::set<std::string> tree() const
    {
        std::set<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(tmp.path, ec), end; !ec && it != end; it.increment(ec))
            out.insert(fs::relative(it->path(), tmp.path).string());
        return out;
    }
    void poke(FarPtr p, const std::string& bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i) mem_write8(far_advance(p, uint32_t(i)), uint8_t(bytes[i]));
    }
    std::string peek(FarPtr p, size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += char(mem_read8(far_advance(p, uint32_t(i))));
        return s;
    }
    // Creates a DOS file holding `content`.
    void dos_put(const char* path, const std::string& content)
    {
        const DosResult<uint16_t> h = dos_create(path, 0);
        ASSERT_TRUE(h.ok()) << path << ": " << error_name(h.error);
        poke(BUF, content);
        EXPECT_EQ(dos_write(h.value, BUF, uint16_t(content.size())).value, content.size());
        EXPECT_EQ(dos_close(h.value), DosError::NONE);
    }
    // Everything a DOS file holds, read through the services.
    std::string dos_get(const char* path)
    {
        const DosResult<uint16_t> h = dos_open(path, 0);
        if (!h.ok()) return std::string("<") + error_name(h.error) + ">";
        std::string out;
        for (;;) {
            const DosResult<uint16_t> r = dos_read(h.value, BUF2, 1000);
            if (!r.ok() || r.value == 0) break;
            out += peek(BUF2, r.value);
        }
        dos_close(h.value);
        return out;
    }
    std::vector<std::string> find_all(const char* pattern, uint8_t attributes, DosError* first_error = nullptr)
    {
        std::vector<std::string> names;
        DosFindData f;
        DosError e = dos_find_first(pattern, attributes, &f);
        if (first_error) *first_error = e;
        while (e == DosError::NONE) {
            names.push_back(f.name);
            e = dos_find_next(&f);
        }
        return names;
    }
};

// --- Paths ---

TEST_F(DosTest, PathRules)
{
    put("c/Games/readme.txt", "read me");
    put("c/Games/Velm/x", "");
    put("c/Games/SAVES/slot1.dat", "slot");   // spelt as their DOS names: found without a listing
    put("c/Games/NOTES", "");
    put("c/LongFileName.text", "long");
    boot(config(root / "Games"));   // current directory C:\GAMES
    ASSERT_EQ(dos_current_drive(*machine), 2);
    ASSERT_EQ(dos_current_directory(*machine, 2), "\\GAMES");

    const std::string games = (root / "Games").string();
    const struct {
        const char* path;
        DosError open_error;   // dos_open for reading
        std::string host;      // dos_host_path; "?" not checked
    } cases[] = {
        {"C:\\GAMES\\README.TXT", DosError::NONE, games + "/readme.txt"},
        {"c:/games//readme.txt", DosError::NONE, games + "/readme.txt"},
        {"readme.txt", DosError::NONE, games + "/readme.txt"},
        {"C:readme.txt", DosError::NONE, games + "/readme.txt"},
        {"VELM\\..\\.\\README.TXT", DosError::NONE, games + "/readme.txt"},
        {"\\\\Games\\/README.TXT", DosError::NONE, games + "/readme.txt"},
        {"C:\\LONGFILENAME.TEXT", DosError::FILE_NOT_FOUND, (root / "LONGFILE.TEX").string()},
        {"C:\\LONGFI~1.TEX", DosError::NONE, (root / "LongFileName.text").string()},
        {"C:\\NEWDIR\\NEWFILENAME.TEXT", DosError::PATH_NOT_FOUND, (root / "NEWDIR/NEWFILEN.TEX").string()},
        {"C:\\GAMES\\MISSING.TXT", DosError::FILE_NOT_FOUND, games + "/MISSING.TXT"},
        {"C:\\GAMES\\README.TXT\\X", DosError::PATH_NOT_FOUND, "?"},
        {"SAVES\\SLOT1.DAT", DosError::NONE, games + "/SAVES/slot1.dat"},
        {"C:\\GAMES\\SAVES", DosError::ACCESS_DENIED, games + "/SAVES"},
        {"C:\\GAMES\\NOTES\\SLOT1.DAT", DosError::PATH_NOT_FOUND, "?"},
        {"NOTES\\SAVES\\X", DosError::PATH_NOT_FOUND, "?"},
        {"C:\\GAMES", DosError::ACCESS_DENIED, games},
        {"C:\\GAMES\\", DosError::PATH_NOT_FOUND, games},
        {"C:\\.", DosError::ACCESS_DENIED, root.string()},
        {"C:", DosError::FILE_NOT_FOUND, games},
        {"", DosError::FILE_NOT_FOUND, games},
        {"C:\\..\\C\\GAMES\\README.TXT", DosError::PATH_NOT_FOUND, ""},
        {"..\\..\\README.TXT", DosError::PATH_NOT_FOUND, ""},
        {"C:\\GA+ES\\README.TXT", DosError::PATH_NOT_FOUND, ""},
        {"C:\\GAMES\\READ;ME.TXT", DosError::FILE_NOT_FOUND, ""},
        {"C:\\GAMES\\*.TXT", DosError::FILE_NOT_FOUND, ""},
        {"C:\\GAMES\\A.B.C", DosError::FILE_NOT_FOUND, ""},
        {"C:\\GAMES\\A\x01" "B", DosError::FILE_NOT_FOUND, ""},
        {"C:\\GAMES\\[A]", DosError::FILE_NOT_FOUND, ""},
        {"C:\\GAMES\\.TXT", DosError::FILE_NOT_FOUND, ""},
        {"D:\\README.TXT", DosError::INVALID_DRIVE, ""},
        {"1:\\README.TXT", DosError::INVALID_DRIVE, ""},
        {"C:\\GAMES\\NUL", DosError::NONE, ""},
        {"C:\\GAMES\\con.txt", DosError::NONE, ""},
        {"LPT1:", DosError::NONE, ""},
        {"C:\\MISSING\\NUL", DosError::PATH_NOT_FOUND, ""},
        {"C:\\NUL\\README.TXT", DosError::PATH_NOT_FOUND, ""},
        {"C:\\COM5", DosError::FILE_NOT_FOUND, root.string() + "/COM5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const DosResult<uint16_t> h = dos_open(c.path, 0);
        EXPECT_STREQ(error_name(h.error), error_name(c.open_error));
        if (h.ok()) {
            EXPECT_EQ(dos_close(h.value), DosError::NONE);
        }
        if (c.host != "?") {
            EXPECT_EQ(dos_host_path(c.path), c.host);
        }
    }
}

// What DOS sees of the host names of one directory: each file holds its host name. A
// host name is found only by the DOS name its whole name is, or by its alias, never by a
// name it would be cut to.
TEST_F(DosTest, HostNamesAreSeenAsThemselvesOrUnderAnAlias)
{
    using Seen = std::map<std::string, std::string>;   // DOS name -> host name
    const struct {
        const char* what;
        std::vector<std::string> host;
        Seen seen;
        std::vector<std::string> unseen;   // DOS names that find nothing
    } cases[] = {
        {"long names", {"HISCORES_MINE", "SVGAMEG2-2019"},
         Seen{{"HISCOR~1", "HISCORES_MINE"}, {"SVGAME~1", "SVGAMEG2-2019"}},
         {"HISCORES", "SVGAMEG2", "HISCORES_MINE", "HISCOR~2"}},
        {"a longer base", {"picture1.lbm", "PICTURE10.LBM"},
         Seen{{"PICTURE1.LBM", "picture1.lbm"}, {"PICTUR~1.LBM", "PICTURE10.LBM"}}, {"PICTURE1.LB"}},
        {"spelt exactly wins", {"hiscores.dat", "HISCORES.DAT", "HisCores.dat"},
         Seen{{"HISCORES.DAT", "HISCORES.DAT"}, {"HISCOR~1.DAT", "HisCores.dat"}, {"HISCOR~2.DAT", "hiscores.dat"}},
         {}},
        {"else first in byte order", {"abc.txt", "Abc.txt"}, Seen{{"ABC.TXT", "Abc.txt"}, {"ABC~1.TXT", "abc.txt"}},
         {}},
        {"one start, two extensions: each numbered from 1", {"long name.txt", "long name.dat"},
         Seen{{"LONGNA~1.TXT", "long name.txt"}, {"LONGNA~1.DAT", "long name.dat"}}, {"LONGNA~2.DAT", "LONGNA~2.TXT"}},
        {"numbers skip names held", {"HISCOR~1", "HISCORES_MINE", "hiscores_old", "hiscor~3"},
         Seen{{"HISCOR~1", "HISCOR~1"}, {"HISCOR~3", "hiscor~3"}, {"HISCOR~2", "HISCORES_MINE"},
              {"HISCOR~4", "hiscores_old"}},
         {}},
        {"dots, blanks, refused codes",
         {"archive.tar.gz", ".profile", "my file.text", "bad+name", "SAVE .DAT", "a b", "[+]", "x.", "Read Me"},
         Seen{{"ARCHIV~1.GZ", "archive.tar.gz"}, {"PROFIL~1", ".profile"}, {"MYFILE~1.TEX", "my file.text"},
              {"BADNAM~1", "bad+name"}, {"SAVE~1.DAT", "SAVE .DAT"}, {"A B", "a b"}, {"~1", "[+]"}, {"X~1", "x."},
              {"READ ME", "Read Me"}},
         {"ARCHIVE.TAR", "SAVE.DAT", "X", "PROFILE"}},
        {"code page 437 in UTF-8", {"caf\xC3\xA9", "na\xC3\xAFve.txt", "r\xC3\xA9sum\xC3\xA9_long.txt", "\xC2\xA0"},
         Seen{{"CAF\x82", "caf\xC3\xA9"}, {"NA\x8BVE.TXT", "na\xC3\xAFve.txt"},
              {"R\x82SUM\x82~1.TXT", "r\xC3\xA9sum\xC3\xA9_long.txt"}, {"\xFF", "\xC2\xA0"}},
         {"CAF\xC3\xA9", "CAF\x90"}},
        // Not UTF-8, overlong forms ('A', '.'), a surrogate, characters the code page lacks.
        {"no code page 437 form",
         {"CAF\x82", "\xC1\x81", "X\xC0\xAEY", "\xED\xA0\x80", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE2\x98\xBA", "seen"},
         Seen{{"SEEN", "seen"}}, {"CAF\x82", "A", "X.Y", "~1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root / "d");
        fs::create_directories(root / "d");
        for (const std::string& name : c.host) put(fs::path("c/d") / name, name);
        boot();
        std::vector<std::string> names;
        for (const auto& [dos_name, host] : c.seen) names.push_back(dos_name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(find_all("C:\\D\\*.*", 0), names);
        for (const auto& [dos_name, host] : c.seen) {
            SCOPED_TRACE(dos_name);
            EXPECT_EQ(dos_get(("C:\\D\\" + dos_name).c_str()), host);
            EXPECT_EQ(dos_host_path(("C:\\D\\" + dos_name).c_str()), (root / "d" / host).string());
        }
        for (const std::string& dos_name : c.unseen) {
            SCOPED_TRACE(dos_name);
            EXPECT_EQ(dos_get(("C:\\D\\" + dos_name).c_str()), "<FILE_NOT_FOUND>");
        }
    }
}

// Past 9 and past 99, the base gives way to the number, and a number a name holds is
// passed over.
TEST_F(DosTest, AliasNumbersPastNine)
{
    for (int i = 1; i <= 101; ++i) {
        const std::string n = std::to_string(i);
        put("c/d/longname_" + std::string(3 - n.size(), '0') + n, "");
    }
    put("c/d/LONGN~10", "");
    boot();
    EXPECT_EQ(find_all("C:\\D\\*.*", 0).size(), 102u);
    const std::pair<const char*, const char*> aliases[] = {
        {"LONGNA~1", "longname_001"}, {"LONGNA~9", "longname_009"}, {"LONGN~10", "LONGN~10"},
        {"LONGN~11", "longname_010"}, {"LONGN~99", "longname_098"}, {"LONG~100", "longname_099"},
        {"LONG~102", "longname_101"}};
    for (const auto& [alias, host] : aliases)
        EXPECT_EQ(dos_host_path((std::string("C:\\D\\") + alias).c_str()), (root / "d" / host).string()) << alias;
}

// A reinstall beside the user's own copies: creates make new entries under their DOS
// names and leave the long-named files as they were, also through a kept listing.
TEST_F(DosTest, CreatesBesideLongNamesLeaveThemAlone)
{
    put("c/VELM93/HISCORES_MINE", "mine");
    put("c/VELM93/SVGAMEG2-2019", "old save");
    put("c/VELM93/picture1.lbm", "one");
    put("c/VELM93/PICTURE10.LBM", "ten");
    boot();
    dos_put("C:\\VELM93\\HISCORES", "new scores");
    dos_put("C:\\VELM93\\SVGAMEG2", "new save");
    dos_put("C:\\VELM93\\PICTURE1.LBM", "new one");
    const std::map<std::string, std::string> host = {
        {"HISCORES_MINE", "mine"},  {"SVGAMEG2-2019", "old save"}, {"PICTURE10.LBM", "ten"},
        {"picture1.lbm", "new one"}, {"HISCORES", "new scores"},   {"SVGAMEG2", "new save"}};
    std::set<std::string> made = {"c", "c/VELM93"};
    for (const auto& [name, bytes] : host) {
        EXPECT_EQ(get("c/VELM93/" + name), bytes) << name;
        made.insert("c/VELM93/" + name);
    }
    EXPECT_EQ(tree(), made);
    EXPECT_EQ(find_all("C:\\VELM93\\*.*", 0), (std::vector<std::string>{"HISCORES", "HISCOR~1", "PICTURE1.LBM",
                                                                          "PICTUR~1.LBM", "SVGAMEG2", "SVGAME~1"}));
    EXPECT_EQ(dos_get("C:\\VELM93\\HISCOR~1"), "mine");
    EXPECT_EQ(dos_delete("C:\\VELM93\\HISCORES"), DosError::NONE);
    EXPECT_EQ(dos_get("C:\\VELM93\\HISCORES"), "<FILE_NOT_FOUND>");
    EXPECT_EQ(get("c/VELM93/HISCORES_MINE"), "mine");
}

// A kept listing that the services change entry by entry names every entry as a listing
// made afresh from the same host names does, whichever names come and go, and no DOS name
// stands for two entries.
TEST_F(DosTest, AKeptListingNamesEntriesAsAFreshOne)
{
    const std::vector<std::string> pool = {"HISCORES", "hiscores", "HisCores", "HISCORES_MINE", "HISCOR~1",
                                           "hiscor~2",  "HISCOR~3", "Hiscores.1", "CAF\x82",    "caf\xC3\xA9",
                                           "NOTES",     "a.b.c",    "HISCORES.TXT"};
    const auto names = [](const DriveListing& l) {
        std::vector<std::string> out;
        for (const ListedName& e : l.entries()) out.push_back(e.name + "=" + e.dos_name);
        return out;
    };
    DriveListing kept;
    std::set<std::string> present;
    uint32_t state = 12345;
    for (int step = 0; step < 600; ++step) {
        state = state * 1103515245u + 12345u;
        const std::string& name = pool[(state >> 16) % pool.size()];
        SCOPED_TRACE("step " + std::to_string(step) + ": " + name);
        if ((state >> 8) & 1) {
            kept.add(name);
            present.insert(name);
        } else {
            kept.remove(name);
            present.erase(name);
        }
        ASSERT_EQ(names(kept), names(DriveListing({present.begin(), present.end()})));
        std::set<std::string> dos_names;
        for (const ListedName& e : kept.entries()) ASSERT_TRUE(e.dos_name.empty() || dos_names.insert(e.dos_name).second);
    }
}

// A directory's listing may be kept between lookups: every change to it, by another
// process or through the DOS services, is seen by the next lookup and listing. The lookup's
// own stat of the directory checks the listing, whether the directory itself was found in
// its parent's listing ("game") or spelt as its DOS name ("GAME").
TEST_F(DosTest, LookupsSeeEveryChangeToADirectoryTheyListed)
{
    using Names = std::vector<std::string>;
    for (const char* stored : {"game", "GAME"}) {
        SCOPED_TRACE(stored);
        fs::remove_all(root);
        const fs::path game = root / stored;
        const fs::path in_game = fs::path("c") / stored;
        put(in_game / "save.dat", "one");
        boot();
        const auto files = [&] { return find_all("C:\\GAME\\*.*", 0); };
        EXPECT_EQ(dos_get("C:\\GAME\\SAVE.DAT"), "one");   // found in the listing

        put(in_game / "Save.dat", "two");   // another process: a spelling first in byte order
        EXPECT_EQ(dos_get("C:\\GAME\\SAVE.DAT"), "two");
        fs::remove(game / "Save.dat");
        fs::remove(game / "save.dat");
        EXPECT_EQ(dos_get("C:\\GAME\\SAVE.DAT"), "<FILE_NOT_FOUND>");
        EXPECT_EQ(files(), Names{});

        dos_put("C:\\GAME\\NEW.DAT", "made");   // the services' own create is listed
        EXPECT_EQ(files(), Names{"NEW.DAT"});
        put(in_game / "other.dat", "outside");     // and a change after it is seen
        EXPECT_EQ(dos_get("C:\\GAME\\OTHER.DAT"), "outside");
        EXPECT_EQ(files(), (Names{"NEW.DAT", "OTHER.DAT"}));
        EXPECT_EQ(dos_delete("C:\\GAME\\OTHER.DAT"), DosError::NONE);
        EXPECT_EQ(files(), Names{"NEW.DAT"});
        EXPECT_EQ(dos_mkdir("C:\\GAME\\SUB"), DosError::NONE);
        EXPECT_EQ(find_all("C:\\GAME\\*.*", DOS_ATTR_DIRECTORY), (Names{".", "..", "NEW.DAT", "SUB"}));

        // Another directory at the same path.
        fs::rename(game, root / "old");
        put(in_game / "Save.dat", "replaced");
        EXPECT_EQ(dos_get("C:\\GAME\\SAVE.DAT"), "replaced");
        EXPECT_EQ(files(), Names{"SAVE.DAT"});

        // Another process adds a file and sets the directory's modification time back: its
        // change time, which no process can set, still tells. (The time is set until the
        // change time has moved on from the one the listing was kept with.)
        struct stat before{}, after{};
        ASSERT_EQ(::stat(game.c_str(), &before), 0);
        put(in_game / "late.dat", "late");
        const timespec times[2] = {before.st_atim, before.st_mtim};
        do {
            ASSERT_EQ(::utimensat(AT_FDCWD, game.c_str(), times, 0), 0);
            ASSERT_EQ(::stat(game.c_str(), &after), 0);
        } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
        ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(dos_get("C:\\GAME\\LATE.DAT"), "late");
        EXPECT_EQ(files(), (Names{"LATE.DAT", "SAVE.DAT"}));
    }
}

// Host names that match one DOS name, or are no DOS name, in a listing kept while the
// services delete and create beside them: the name spelt as the DOS name has it (even a
// dangling link), else the first in byte order; the others are seen under aliases.
TEST_F(DosTest, SpellingsOfOneDosNameAsTheServicesChangeTheirDirectory)
{
    using Names = std::vector<std::string>;
    put("c/game/SAVE .DAT", "blank");   // no DOS name as it stands
    put("c/game/SAVE.DAT", "exact");
    put("c/game/save.dat", "lower");
    put("c/game/NOTE .TXT", "blank note");
    fs::create_symlink(tmp.path / "nowhere", root / "game" / "NOTE.TXT");
    boot();
    const auto files = [&] { return find_all("C:\\GAME\\*.*", 0); };
    EXPECT_EQ(dos_get("C:\\GAME\\SAVE.DAT"), "exact");
    EXPECT_EQ(dos_get("C:\\GAME\\SAVE~1.DAT"), "blank");
    EXPECT_EQ(dos_get("C:\\GAME\\SAVE~2.DAT"), "lower");
    EXPECT_EQ(dos_get("C:\\GAME\\NOTE.TXT"), "<FILE_NOT_FOUND>");   // the dangling link
    EXPECT_EQ(files(), (Names{"NOTE~1.TXT", "SAVE.DAT", "SAVE~1.DAT", "SAVE~2.DAT"}));

    EXPECT_EQ(dos_delete("C:\\GAME\\SAVE.DAT"), DosError::NONE);
    EXPECT_EQ(dos_get("C:\\GAME\\SAVE.DAT"), "lower");
    EXPECT_EQ(dos_delete("C:\\GAME\\NOTE.TXT"), DosError::NONE);
    EXPECT_EQ(dos_get("C:\\GAME\\NOTE.TXT"), "<FILE_NOT_FOUND>");
    dos_put("C:\\GAME\\SAVEX.DAT", "x");
    dos_put("C:\\GAME\\SAVE", "no extension");
    EXPECT_EQ(dos_mkdir("C:\\GAME\\SAVE.D"), DosError::NONE);
    EXPECT_EQ(files(), (Names{"NOTE~1.TXT", "SAVE", "SAVE.DAT", "SAVEX.DAT", "SAVE~1.DAT"}));

    EXPECT_EQ(dos_delete("C:\\GAME\\SAVE.DAT"), DosError::NONE);
    EXPECT_EQ(dos_get("C:\\GAME\\SAVE.DAT"), "<FILE_NOT_FOUND>");
    EXPECT_EQ(dos_delete("C:\\GAME\\SAVE~1.DAT"), DosError::NONE);
    EXPECT_EQ(find_all("C:\\GAME\\*.*", DOS_ATTR_DIRECTORY), (Names{".", "..", "NOTE~1.TXT", "SAVE", "SAVE.D", "SAVEX.DAT"}));
    EXPECT_EQ(tree(), (std::set<std::string>{"c", "c/game", "c/game/NOTE .TXT", "c/game/SAVE", "c/game/SAVE.D",
                                             "c/game/SAVEX.DAT"}));
}

// A listing handed out is a view that never changes: a change the drive learns of later
// is in the next listing only.
TEST_F(DosTest, AHostListingHandedOutStaysAsItWas)
{
    put("c/one.txt", "1");
    const std::shared_ptr<Drive> drive = make_host_drive(root.string());
    const auto names = [](const DriveListing& l) {
        std::vector<std::string> out;
        for (const ListedName& e : l.entries()) out.push_back(e.name + "=" + e.dos_name);
        return out;
    };
    const std::shared_ptr<const DriveListing> before = drive->list(root.string(), drive->stat(root.string()));
    ASSERT_TRUE(drive->create_new((root / "Two.txt").string(), 0, DriveTime{}).ok());
    EXPECT_EQ(names(*before), std::vector<std::string>{"one.txt=ONE.TXT"});
    const std::shared_ptr<const DriveListing> after = drive->list(root.string(), drive->stat(root.string()));
    EXPECT_EQ(names(*after), (std::vector<std::string>{"one.txt=ONE.TXT", "Two.txt=TWO.TXT"}));
}

// The host kind's own writes change only what the DOS services checked: a make that finds
// an entry come since, or an emptying that finds its file gone, changes nothing; a link is
// emptied through, removed itself; a read-only drive refuses every write with the host's
// reason, and what it opens is no file to write.
TEST_F(DosTest, TheHostKindChangesOnlyWhatWasChecked)
{
    put("c/there.dat", "there");
    put("target.dat", "target");
    fs::create_symlink(root / "gone.dat", root / "dangling.dat");
    fs::create_symlink(tmp.path / "target.dat", root / "link.dat");
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    const std::shared_ptr<Drive> drive = make_host_drive(root.string());
    const auto at = [&](const char* name) { return (root / name).string(); };
    for (const char* name : {"there.dat", "dangling.dat", "link.dat", "fifo"}) {
        SCOPED_TRACE(name);
        const DriveResult<std::shared_ptr<DriveFile>> made = drive->create_new(at(name), 0, DriveTime{});
        EXPECT_EQ(made.error, DosError::ACCESS_DENIED);
        EXPECT_EQ(made.reason, std::strerror(EEXIST));
    }
    EXPECT_EQ(get("c/there.dat"), "there");
    EXPECT_EQ(get("target.dat"), "target");
    EXPECT_FALSE(fs::exists(root / "gone.dat"));
    ASSERT_TRUE(drive->create(at("link.dat"), 0, DriveTime{}).ok());
    EXPECT_TRUE(fs::is_symlink(root / "link.dat"));
    EXPECT_EQ(get("target.dat"), "");
    EXPECT_EQ(drive->create(at("gone.dat"), 0, DriveTime{}).error, DosError::FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(root / "gone.dat"));
    // A directory gone from above a new entry: the path is not found.
    std::string why;
    EXPECT_EQ(drive->create_new(at("nodir/new.dat"), 0, DriveTime{}).error, DosError::PATH_NOT_FOUND);
    EXPECT_EQ(drive->make_directory(at("nodir/sub"), DriveTime{}, why), DosError::PATH_NOT_FOUND);
    EXPECT_EQ(why, std::strerror(ENOENT));
    EXPECT_EQ(drive->remove(at("link.dat"), why), DosError::NONE);
    EXPECT_TRUE(fs::exists(tmp.path / "target.dat"));
    EXPECT_EQ(drive->remove(at("link.dat"), why), DosError::FILE_NOT_FOUND);

    const std::set<std::string> before = tree();
    const std::shared_ptr<Drive> read_only = make_host_drive(root.string(), true);
    const std::string rofs = std::strerror(EROFS);
    for (const DriveResult<std::shared_ptr<DriveFile>>& r :
         {read_only->create(at("there.dat"), 0, DriveTime{}), read_only->create_new(at("new.dat"), 0, DriveTime{}),
          read_only->open_writable(at("there.dat")), read_only->open_write_only(at("there.dat"))}) {
        EXPECT_EQ(r.error, DosError::ACCESS_DENIED);
        EXPECT_EQ(r.reason, rofs);
    }
    for (const bool mkdir : {true, false}) {
        why.clear();
        EXPECT_EQ(mkdir ? read_only->make_directory(at("newdir"), DriveTime{}, why) : read_only->remove(at("there.dat"), why),
                  DosError::ACCESS_DENIED);
        EXPECT_EQ(why, rofs);
    }
    DriveResult<std::shared_ptr<DriveFile>> file = read_only->open(at("there.dat"));
    ASSERT_TRUE(file.ok());
    uint8_t bytes[5] = {};
    EXPECT_EQ(file.value->read_at(0, bytes, 5).value, 5u);
    EXPECT_EQ(file.value->write_at(0, bytes, 5, DriveTime{}).error, DosError::ACCESS_DENIED);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(get("c/there.dat"), "there");
}

TEST_F(DosTest, HostCurrentDirectoryOutsideTheRootsIsDriveA)
{
    const fs::path elsewhere = tmp.path / "dist";
    put("dist/Setup.dat", "dist");
    boot(config(elsewhere));
    EXPECT_EQ(dos_current_drive(*machine), 0);
    EXPECT_EQ(dos_current_directory(*machine, 0), "\\");
    EXPECT_EQ(dos_drive_root(*machine, 0), elsewhere.string());
    EXPECT_EQ(dos_get("SETUP.DAT"), "dist");
    EXPECT_EQ(dos_get("A:\\SETUP.DAT"), "dist");
    EXPECT_EQ(dos_get("A:\\..\\C\\X"), "<PATH_NOT_FOUND>");
}

TEST_F(DosTest, HostCurrentDirectoryInsideARoot)
{
    fs::create_directories(root / "games" / "Velm");
    boot(config(root / "games" / "Velm" / "."));
    EXPECT_EQ(dos_current_drive(*machine), 2);
    EXPECT_EQ(dos_current_directory(*machine, 2), "\\GAMES\\VELM");
    EXPECT_EQ(dos_drive_root(*machine, 0), "");   // A: is not mapped then
    EXPECT_EQ(dos_get("A:\\X"), "<INVALID_DRIVE>");
    EXPECT_EQ(dos_drive_root(*machine, 3), "");
}

// A host current directory inside long-named folders is their aliases on DOS; one with
// no code page 437 form has no DOS path, and drive A: is the host's current directory.
TEST_F(DosTest, HostCurrentDirectoryInsideLongNamedFolders)
{
    put("c/Velmarsh 1993/First disk/SETUP.DAT", "set");
    put("c/VELMARSH/SETUP.DAT", "other");
    boot(config(root / "Velmarsh 1993" / "First disk"));
    EXPECT_EQ(dos_current_drive(*machine), 2);
    EXPECT_EQ(dos_current_directory(*machine, 2), "\\VELMAR~1\\FIRSTD~1");
    EXPECT_EQ(dos_get("SETUP.DAT"), "set");
    EXPECT_EQ(dos_get("..\\..\\VELMARSH\\SETUP.DAT"), "other");

    put("c/\xE6\x97\xA5/SETUP.DAT", "unseen");
    boot(config(root / "\xE6\x97\xA5"));
    EXPECT_EQ(dos_current_drive(*machine), 0);
    EXPECT_EQ(dos_get("SETUP.DAT"), "unseen");
}

// A name with codes of 128 and above is UTF-8 on the host, and found again by DOS.
TEST_F(DosTest, CodePageNamesAreUtf8OnTheHost)
{
    put("c/caf\xC3\xA9/OLD.TXT", "made on the host");
    boot();
    EXPECT_EQ(dos_mkdir("C:\\NA\x8BVE"), DosError::NONE);
    dos_put("C:\\NA\x8BVE\\\x9B\xFF\xE1.TXT", "made by DOS");
    dos_put("C:\\CAF\x82\\NEW.TXT", "beside");
    EXPECT_EQ(tree(), (std::set<std::string>{"c", "c/NA\xC3\xAFVE", "c/NA\xC3\xAFVE/\xC2\xA2\xC2\xA0\xC3\x9F.TXT",
                                             "c/caf\xC3\xA9", "c/caf\xC3\xA9/NEW.TXT", "c/caf\xC3\xA9/OLD.TXT"}));
    EXPECT_EQ(dos_get("C:\\na\x8Bve\\\x9B\xFF\xE1.txt"), "made by DOS");
    EXPECT_EQ(dos_get("C:\\CAF\x82\\OLD.TXT"), "made on the host");
    EXPECT_EQ(find_all("C:\\*.*", DOS_ATTR_DIRECTORY), (std::vector<std::string>{"CAF\x82", "NA\x8BVE"}));
    EXPECT_EQ(find_all("C:\\NA\x8BVE\\*.TXT", 0), std::vector<std::string>{"\x9B\xFF\xE1.TXT"});
}

TEST_F(DosTest, DevicesNeverReachTheHost)
{
    fs::create_directory(root / "games");
    boot();
    const std::set<std::string> before = tree();
    poke(BUF, "data");
    for (const char* path : {"C:\\NUL", "C:\\GAMES\\CON.TXT", "prn", "AUX.BAT", "COM1", "COM4.X", "LPT3", "NUL:"}) {
        SCOPED_TRACE(path);
        const DosResult<uint16_t> h = dos_create(path, 0);
        ASSERT_TRUE(h.ok()) << error_name(h.error);
        EXPECT_EQ(dos_write(h.value, BUF, 4).value, 4);   // swallowed
        EXPECT_EQ(dos_seek(h.value, 0, 0).value, 0u);
        const DosResult<uint16_t> r = dos_read(h.value, BUF, 4);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.value, 0);   // end of file
        EXPECT_EQ(dos_close(h.value), DosError::NONE);
    }
    EXPECT_EQ(dos_mkdir("C:\\CON"), DosError::ACCESS_DENIED);
    EXPECT_EQ(dos_mkdir("C:\\GAMES\\LPT1.DIR"), DosError::ACCESS_DENIED);
    EXPECT_FALSE(runtime_dir_exists("C:\\NUL"));
    DosFindData f;
    ASSERT_EQ(dos_find_first("C:\\GAMES\\NUL", 0, &f), DosError::NONE);
    EXPECT_EQ(f.name, "NUL");
    EXPECT_EQ(f.attributes, DOS_ATTR_DEVICE);
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(dos_drives_written(*machine).empty());
}

// Nothing a DOS path can say makes or changes a host entry outside the drive roots.
TEST_F(DosTest, HostilePathsStayInsideTheRoot)
{
    put("outside/keep.txt", "keep");
    fs::create_directory_symlink(tmp.path / "outside", root / "link");
    fs::create_symlink(tmp.path / "nowhere" / "target", root / "dangle");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0666), 0);
    boot();
    const std::set<std::string> before = tree();
    const struct {
        const char* path;
        DosError error;
    } cases[] = {
        {"C:\\..\\OUT", DosError::PATH_NOT_FOUND},
        {"..\\..\\..\\OUT", DosError::PATH_NOT_FOUND},
        {"C:\\A\\..\\..\\OUT", DosError::PATH_NOT_FOUND},
        {"C:\\LINK\\..\\..\\OUT", DosError::PATH_NOT_FOUND},
        {"D:\\OUT", DosError::INVALID_DRIVE},
        {"Z:OUT", DosError::INVALID_DRIVE},
        {"C:\\COM1\\OUT", DosError::PATH_NOT_FOUND},
        {"C:\\OU*T", DosError::FILE_NOT_FOUND},
        {"C:\\A|B", DosError::FILE_NOT_FOUND},
        {"C:\\<OUT>", DosError::FILE_NOT_FOUND},
        {"C:\\DANGLE", DosError::ACCESS_DENIED},      // creating would make the link's target
        {"C:\\DANGLE\\OUT", DosError::PATH_NOT_FOUND},
        {"C:\\PIPE", DosError::ACCESS_DENIED},        // no plain file: refused, never waited on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(error_name(dos_create(c.path, 0).error), error_name(c.error));
        EXPECT_NE(dos_mkdir(c.path), DosError::NONE);
    }
    EXPECT_STREQ(error_name(dos_open("C:\\PIPE", 2).error), "ACCESS_DENIED");
    EXPECT_EQ(tree(), before);

    // A link inside the root is followed; `..` after it is taken on the DOS path.
    EXPECT_EQ(dos_get("C:\\LINK\\KEEP.TXT"), "keep");
    dos_put("C:\\LINK\\..\\BACK.TXT", "back");
    EXPECT_TRUE(fs::exists(root / "BACK.TXT"));
    EXPECT_FALSE(fs::exists(tmp.path / "BACK.TXT"));
}

// --- Files and handles ---

TEST_F(DosTest, CreateMakesUpperCaseNamesAndTruncates)
{
    boot();
    ASSERT_EQ(dos_mkdir("c:\\velm93"), DosError::NONE);
    dos_put("c:\\velm93\\hiscores", "0123456789");
    dos_put("C:/VELM93/vl.bat", "@echo off");
    EXPECT_EQ(get("c/VELM93/HISCORES"), "0123456789");
    EXPECT_EQ(get("c/VELM93/VL.BAT"), "@echo off");
    dos_put("C:\\VELM93\\HISCORES", "new");
    EXPECT_EQ(get("c/VELM93/HISCORES"), "new");
    EXPECT_EQ(dos_drives_written(*machine), std::vector<uint8_t>{2});

    // A handle from create reads back what it wrote.
    const DosResult<uint16_t> h = dos_create("C:\\VELM93\\HISCORES", 0);
    ASSERT_TRUE(h.ok());
    poke(BUF, "abc");
    EXPECT_EQ(dos_write(h.value, BUF, 3).value, 3);
    EXPECT_EQ(dos_seek(h.value, 0, 0).value, 0u);
    EXPECT_EQ(dos_read(h.value, BUF2, 10).value, 3);
    EXPECT_EQ(peek(BUF2, 3), "abc");
    dos_close(h.value);
}

TEST_F(DosTest, CreateRefusesWhatIsInTheWay)
{
    put("c/locked.dat", "locked");
    fs::permissions(root / "locked.dat", fs::perms::owner_read | fs::perms::group_read);
    fs::create_directory(root / "adir");
    boot();
    EXPECT_STREQ(error_name(dos_create("C:\\LOCKED.DAT", 0).error), "ACCESS_DENIED");
    EXPECT_STREQ(error_name(dos_open("C:\\LOCKED.DAT", 1).error), "ACCESS_DENIED");
    EXPECT_STREQ(error_name(dos_open("C:\\LOCKED.DAT", 2).error), "ACCESS_DENIED");
    EXPECT_EQ(dos_get("C:\\LOCKED.DAT"), "locked");
    EXPECT_STREQ(error_name(dos_create("C:\\ADIR", 0).error), "ACCESS_DENIED");
    EXPECT_STREQ(error_name(dos_create("C:\\NODIR\\X", 0).error), "PATH_NOT_FOUND");
    EXPECT_STREQ(error_name(dos_create("C:\\X", DOS_ATTR_DIRECTORY).error), "ACCESS_DENIED");

    // A read-only attribute keeps the new file's handle writable, the host file not.
    const DosResult<uint16_t> h = dos_create("C:\\RO.DAT", DOS_ATTR_READ_ONLY);
    ASSERT_TRUE(h.ok());
    poke(BUF, "ro");
    EXPECT_EQ(dos_write(h.value, BUF, 2).value, 2);
    dos_close(h.value);
    EXPECT_STREQ(error_name(dos_create("C:\\RO.DAT", 0).error), "ACCESS_DENIED");
    EXPECT_STREQ(error_name(dos_open("C:\\RO.DAT", 1).error), "ACCESS_DENIED");
    EXPECT_STREQ(error_name(dos_open("C:\\RO.DAT", 2).error), "ACCESS_DENIED");
    EXPECT_EQ(dos_get("C:\\RO.DAT"), "ro");
    DosFindData f;
    ASSERT_EQ(dos_find_first("C:\\RO.DAT", 0, &f), DosError::NONE);
    EXPECT_EQ(f.attributes, DOS_ATTR_READ_ONLY);
    // So too for a file it empties.
    put("c/was.dat", "was");
    const DosResult<uint16_t> again = dos_create("C:\\WAS.DAT", DOS_ATTR_READ_ONLY);
    ASSERT_TRUE(again.ok());
    dos_close(again.value);
    EXPECT_EQ(get("c/was.dat"), "");
    EXPECT_EQ(fs::status(root / "was.dat").permissions() & fs::perms::owner_write, fs::perms::none);
    // A dangling link is no file to empty: refused with the host's reason, nothing made.
    fs::create_symlink(root / "nowhere.dat", root / "dangling.dat");
    EXPECT_STREQ(error_name(dos_create("C:\\DANGLING.DAT", 0).error), "ACCESS_DENIED");
    EXPECT_EQ(dos_last_failure(*machine).reason, std::strerror(ENOENT));
    EXPECT_FALSE(fs::exists(root / "nowhere.dat"));
}

TEST_F(DosTest, HandleTableAndAccessModes)
{
    put("c/a.txt", "0123456789");
    boot();
    std::vector<uint16_t> handles;
    for (uint16_t i = DOS_FIRST_FILE_HANDLE; i < DOS_MAX_HANDLES; ++i) {
        const DosResult<uint16_t> h = dos_open("C:\\A.TXT", 0);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(h.value, i);   // each open gets its own handle, the lowest free one
        handles.push_back(h.value);
    }
    EXPECT_STREQ(error_name(dos_open("C:\\A.TXT", 0).error), "TOO_MANY_OPEN_FILES");
    EXPECT_STREQ(error_name(dos_create("C:\\B.TXT", 0).error), "TOO_MANY_OPEN_FILES");
    EXPECT_FALSE(fs::exists(root / "B.TXT"));
    EXPECT_EQ(dos_close(7), DosError::NONE);
    EXPECT_EQ(dos_close(7), DosError::INVALID_HANDLE);
    EXPECT_EQ(dos_open("C:\\A.TXT", 0).value, 7);
    for (uint16_t h : handles) dos_close(h);

    EXPECT_EQ(dos_close(DOS_MAX_HANDLES), DosError::INVALID_HANDLE);
    EXPECT_EQ(dos_read(12, BUF, 1).error, DosError::INVALID_HANDLE);
    EXPECT_EQ(dos_write(12, BUF, 1).error, DosError::INVALID_HANDLE);
    EXPECT_EQ(dos_seek(12, 0, 0).error, DosError::INVALID_HANDLE);
    EXPECT_EQ(dos_open("C:\\A.TXT", 3).error, DosError::INVALID_ACCESS);

    const uint16_t ro = dos_open("C:\\A.TXT", 0).value;
    EXPECT_EQ(dos_write(ro, BUF, 1).error, DosError::ACCESS_DENIED);
    const uint16_t wo = dos_open("C:\\A.TXT", 1).value;
    EXPECT_EQ(dos_read(wo, BUF, 1).error, DosError::ACCESS_DENIED);
    poke(BUF, "AB");
    EXPECT_EQ(dos_write(wo, BUF, 2).value, 2);   // overwrites, keeps the rest
    const uint16_t rw = dos_open("C:\\A.TXT", 0x42).value;   // read/write, sharing bits ignored
    EXPECT_EQ(dos_seek(rw, 2, -3).value, 7u);
    EXPECT_EQ(dos_read(rw, BUF2, 100).value, 3);
    EXPECT_EQ(peek(BUF2, 3), "789");
    EXPECT_EQ(dos_seek(rw, 1, -5).value, 5u);
    EXPECT_EQ(dos_seek(rw, 3, 0).error, DosError::INVALID_FUNCTION);
    EXPECT_EQ(dos_seek(rw, 0, -1).error, DosError::INVALID_FUNCTION);
    EXPECT_EQ(dos_write(rw, BUF, 0).value, 0);   // changes nothing
    for (uint16_t h : {ro, wo, rw}) EXPECT_EQ(dos_close(h), DosError::NONE);
    EXPECT_EQ(get("c/a.txt"), "AB23456789");
}

TEST_F(DosTest, ReadsAtTheEndOfTheFileComeBackShort)
{
    put("c/big.bin", std::string(70000, 'x') + "end");
    boot();
    const uint16_t h = dos_open("C:\\BIG.BIN", 0).value;
    EXPECT_EQ(dos_read(h, BUF, 64000).value, 64000);
    EXPECT_EQ(dos_read(h, BUF, 64000).value, 6003);
    EXPECT_EQ(peek(far_advance(BUF, 6000), 3), "end");
    EXPECT_EQ(dos_read(h, BUF, 64000).value, 0);
    dos_close(h);
}

TEST_F(DosTest, SmallReadsOfAReadOnlyFileSeeTheFileAsItIs)
{
    // Small reads of a file opened for reading only are served from a block read ahead of
    // them: positions, seeks, a second reader, a writer and a truncation all see the file
    // as it stands on the host.
    std::string content(150000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + (i * 7 + i / 977) % 26);
    put("c/big.bin", content);
    boot();
    const uint16_t h = dos_open("C:\\BIG.BIN", 0).value;
    std::string got;
    // Reads of 1,021 bytes run over the blocks read ahead; one large read in between.
    for (uint16_t n : {1021, 1021, 30000, 1021}) {
        const DosResult<uint16_t> r = dos_read(h, BUF2, n);
        ASSERT_EQ(r.value, n);
        got += peek(BUF2, n);
    }
    EXPECT_EQ(got, content.substr(0, got.size()));
    EXPECT_EQ(dos_seek(h, 1, 0).value, got.size());           // the handle's own position
    EXPECT_EQ(dos_seek(h, 1, -100).value, got.size() - 100);
    ASSERT_EQ(dos_read(h, BUF2, 200).value, 200);
    EXPECT_EQ(peek(BUF2, 200), content.substr(got.size() - 100, 200));

    // A second reader interleaved with the first.
    const uint16_t h2 = dos_open("C:\\BIG.BIN", 0).value;
    ASSERT_EQ(dos_read(h2, BUF2, 10).value, 10);
    EXPECT_EQ(peek(BUF2, 10), content.substr(0, 10));
    ASSERT_EQ(dos_read(h, BUF2, 10).value, 10);
    EXPECT_EQ(peek(BUF2, 10), content.substr(got.size() + 100, 10));
    ASSERT_EQ(dos_read(h2, BUF2, 10).value, 10);
    EXPECT_EQ(peek(BUF2, 10), content.substr(10, 10));

    // Bytes written through another handle just ahead of a reader are read as written.
    const uint16_t w = dos_open("C:\\BIG.BIN", 1).value;
    poke(BUF, std::string(30, 'W'));
    EXPECT_EQ(dos_write(w, BUF, 30).value, 30);
    ASSERT_EQ(dos_read(h2, BUF2, 10).value, 10);
    EXPECT_EQ(peek(BUF2, 10), std::string(10, 'W'));
    dos_close(w);

    // Truncated by a create: the readers find the end.
    ASSERT_EQ(dos_read(h2, BUF2, 10).value, 10);
    const uint16_t c = dos_create("C:\\BIG.BIN", 0).value;
    EXPECT_EQ(dos_read(h2, BUF2, 10).value, 0);
    EXPECT_EQ(dos_read(h, BUF2, 10).value, 0);
    for (uint16_t x : {c, h, h2}) dos_close(x);
}

// A file another process adds to while it is read: every read goes to the end of the file
// as it is at that read, small (read ahead) or large, so a read comes back short only at
// that end.
TEST_F(DosTest, AFileThatGrowsIsReadToItsEndAsItIsNow)
{
    struct Step {
        const char* appended;   // by another process, before the read
        uint16_t count;         // 10 stands for a small or a large read, by the round
        const char* want;
    };
    const struct {
        const char* what;
        const char* start;
        std::vector<Step> steps;
    } cases[] = {
        {"grown after the open", "abc", {{"def", 10, "abcdef"}, {"", 10, ""}}},
        {"grown after a read met the end", "abc", {{"", 10, "abc"}, {"def", 10, "def"}, {"", 10, ""}}},
        {"grown after a read short of the end", "abcdef", {{"", 2, "ab"}, {"ghi", 10, "cdefghi"}, {"", 10, ""}}},
        {"grown twice", "a", {{"", 10, "a"}, {"b", 10, "b"}, {"cd", 1, "c"}, {"e", 10, "de"}}},
    };
    for (const uint16_t large : {uint16_t(10), uint16_t(20000)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", reads of " << large);
            put("c/log.txt", c.start);
            boot();
            const uint16_t h = dos_open("C:\\LOG.TXT", 0).value;
            for (const Step& step : c.steps) {
                SCOPED_TRACE(step.want);
                std::ofstream(root / "log.txt", std::ios::app) << step.appended;
                const DosResult<uint16_t> r = dos_read(h, BUF2, step.count == 10 ? large : step.count);
                ASSERT_TRUE(r.ok());
                EXPECT_EQ(peek(BUF2, r.value), step.want);
            }
            EXPECT_EQ(dos_close(h), DosError::NONE);
        }
    }
}

// A seek lands where it is asked to, also where the handle stands already, after reads
// (straight or read ahead) and writes.
TEST_F(DosTest, SeeksLandWhereAskedAfterEveryTransfer)
{
    put("c/seek.dat", "0123456789");
    boot();
    for (uint8_t mode : {0, 2}) {   // read only (small reads are read ahead), read and write
        SCOPED_TRACE(int(mode));
        const uint16_t h = dos_open("C:\\SEEK.DAT", mode).value;
        EXPECT_EQ(dos_seek(h, 0, 0).value, 0u);
        ASSERT_EQ(dos_read(h, BUF2, 4).value, 4);
        EXPECT_EQ(dos_seek(h, 1, 0).value, 4u);
        EXPECT_EQ(dos_seek(h, 0, 4).value, 4u);
        ASSERT_EQ(dos_read(h, BUF2, 2).value, 2);
        EXPECT_EQ(peek(BUF2, 2), "45");
        EXPECT_EQ(dos_seek(h, 0, 0).value, 0u);
        ASSERT_EQ(dos_read(h, BUF2, 3).value, 3);
        EXPECT_EQ(peek(BUF2, 3), "012");
        // Past the end: the position is taken, reads small and large find the end there,
        // and a seek back reads on as before.
        EXPECT_EQ(dos_seek(h, 0, 25).value, 25u);
        EXPECT_EQ(dos_read(h, BUF2, 4).value, 0);
        EXPECT_EQ(dos_seek(h, 2, 5).value, 15u);
        EXPECT_EQ(dos_read(h, BUF2, 20000).value, 0);
        EXPECT_EQ(dos_seek(h, 1, 0).value, 15u);
        EXPECT_EQ(dos_seek(h, 1, -7).value, 8u);
        ASSERT_EQ(dos_read(h, BUF2, 4).value, 2);
        EXPECT_EQ(peek(BUF2, 2), "89");
        EXPECT_EQ(dos_close(h), DosError::NONE);
    }
    const uint16_t w = dos_open("C:\\SEEK.DAT", 2).value;
    poke(BUF, "ab");
    EXPECT_EQ(dos_write(w, BUF, 2).value, 2);
    EXPECT_EQ(dos_seek(w, 0, 2).value, 2u);
    EXPECT_EQ(dos_write(w, BUF, 2).value, 2);
    EXPECT_EQ(dos_seek(w, 0, 0).value, 0u);
    ASSERT_EQ(dos_read(w, BUF2, 20).value, 10);
    EXPECT_EQ(peek(BUF2, 10), "abab456789");
    // A write past the end fills the gap with zeros.
    EXPECT_EQ(dos_seek(w, 2, 2).value, 12u);
    EXPECT_EQ(dos_write(w, BUF, 2).value, 2);
    EXPECT_EQ(dos_close(w), DosError::NONE);
    EXPECT_EQ(get("c/seek.dat"), std::string("abab456789\0\0ab", 14));
}

// Reads of a file opened for reading only, in sequences where a large read (16 KiB or more)
// follows small ones: it takes the rest of the block read ahead and then reads on, from a
// new block or straight from the file, also up to the end of the file.
TEST_F(DosTest, LargeReadsAfterSmallOnesStraddleTheBlockReadAhead)
{
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + (i * 7 + i / 251) % 26);
    put("c/big.bin", content);
    boot();
    const std::vector<uint16_t> sequences[] = {
        {15000, 15000, 15000, 15000, 10000},         // the block's rest, then a new block
        {15000, 15000, 15000, 15000, 30000, 100},    // the block's rest, then straight
        {1, 65535, 16384, 100},                      // the whole block's rest, then straight
        {10, 65530, 100},                            // four bytes short of the block's end
        {16383, 16383, 16383, 16383, 16383, 60000},
        {40000, 100, 65535, 65535, 2000, 30000},     // up to the end of the file and past it
        {60000, 60000, 60000, 19990, 100, 20000},    // small, then large, at the end
    };
    for (const std::vector<uint16_t>& counts : sequences) {
        SCOPED_TRACE(testing::PrintToString(counts));
        const DosResult<uint16_t> h = dos_open("C:\\BIG.BIN", 0);
        ASSERT_TRUE(h.ok());
        size_t at = 0;
        for (uint16_t count : counts) {
            SCOPED_TRACE(at);
            const DosResult<uint16_t> r = dos_read(h.value, BUF2, count);
            ASSERT_TRUE(r.ok());
            const size_t want = std::min<size_t>(count, content.size() - at);
            ASSERT_EQ(r.value, want);
            ASSERT_EQ(peek(BUF2, want), content.substr(at, want));
            at += want;
        }
        EXPECT_EQ(dos_seek(h.value, 1, 0).value, at);
        EXPECT_EQ(dos_close(h.value), DosError::NONE);
    }
}

// DOS positions stop at 0xFFFFFFFF: a host file ends there for DOS, and a write that would
// pass it is cut short with the host's reason, never wrapped to the file's start.
TEST_F(DosTest, PositionsStopAtTheLastDosPosition)
{
    put("c/big.dat", "start");
    boot();
    const DosResult<uint16_t> h = dos_open("C:\\BIG.DAT", 2);
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(dos_seek(h.value, 0, 0x7FFFFFFF).ok());
    ASSERT_TRUE(dos_seek(h.value, 1, 0x7FFFFFFF).ok());
    EXPECT_EQ(dos_seek(h.value, 1, 0x7FFFFFFF).value, 0xFFFFFFFFu);
    EXPECT_EQ(dos_seek(h.value, 1, -16).value, 0xFFFFFFEFu);
    const std::string tail = "0123456789abcdefNOT WRITTEN";
    poke(BUF, tail);
    const DosResult<uint16_t> w = dos_write(h.value, BUF, uint16_t(tail.size()));
    if (w.error == DosError::WRITE_FAULT) GTEST_SKIP() << "the host's file system holds no file of 4 GiB";
    EXPECT_EQ(w.value, 16);
    EXPECT_EQ(dos_last_failure(*machine).reason, std::strerror(EFBIG));
    EXPECT_EQ(dos_write(h.value, BUF, 1).value, 0);
    EXPECT_EQ(dos_seek(h.value, 2, 0).value, 0xFFFFFFFFu);
    EXPECT_EQ(dos_read(h.value, BUF2, 10).value, 0);
    ASSERT_TRUE(dos_seek(h.value, 0, 0).ok());
    EXPECT_EQ(dos_read(h.value, BUF2, 5).value, 5);
    EXPECT_EQ(peek(BUF2, 5), "start");
    dos_close(h.value);
    const DosResult<uint16_t> ro = dos_open("C:\\BIG.DAT", 0);
    ASSERT_TRUE(ro.ok());
    EXPECT_EQ(dos_seek(ro.value, 2, 0).value, 0xFFFFFFFFu);
    EXPECT_EQ(dos_read(ro.value, BUF2, 10).value, 0);
    EXPECT_EQ(dos_seek(ro.value, 2, -16).value, 0xFFFFFFEFu);
    EXPECT_EQ(dos_read(ro.value, BUF2, 100).value, 16);
    EXPECT_EQ(peek(BUF2, 16), tail.substr(0, 16));
    dos_close(ro.value);
    EXPECT_EQ(fs::file_size(root / "big.dat"), 0xFFFFFFFFu);
    std::ifstream in(root / "big.dat", std::ios::binary);
    in.seekg(std::streamoff(0xFFFFFFEFu));
    std::string back(16, '\0');
    in.read(back.data(), 16);
    EXPECT_EQ(back, tail.substr(0, 16));
}

TEST_F(DosTest, MkdirMakesOnlyTheLastComponent)
{
    put("c/file", "");
    boot();
    EXPECT_EQ(dos_mkdir("C:\\A\\B"), DosError::PATH_NOT_FOUND);
    EXPECT_FALSE(fs::exists(root / "A"));
    EXPECT_EQ(dos_mkdir("C:\\A\\"), DosError::NONE);   // a trailing separator names A itself
    EXPECT_EQ(runtime_mkdir("c:/a/b"), 0);
    EXPECT_TRUE(fs::is_directory(root / "A" / "B"));
    EXPECT_EQ(dos_mkdir("C:\\a"), DosError::ACCESS_DENIED);
    EXPECT_EQ(dos_mkdir("C:\\FILE"), DosError::ACCESS_DENIED);
    EXPECT_EQ(dos_mkdir("C:\\"), DosError::ACCESS_DENIED);
    EXPECT_EQ(dos_mkdir("C:\\FILE\\X"), DosError::PATH_NOT_FOUND);
    EXPECT_EQ(dos_mkdir("C:\\A+B"), DosError::PATH_NOT_FOUND);
    EXPECT_EQ(dos_mkdir("Q:\\A"), DosError::INVALID_DRIVE);
    EXPECT_NE(runtime_mkdir("C:\\A"), 0);
}

TEST_F(DosTest, DeleteRemovesOnlyPlainWritableFiles)
{
    put("c/Old.dat", "old");
    put("c/locked.dat", "locked");
    fs::permissions(root / "locked.dat", fs::perms::owner_read);
    put("outside/target.txt", "target");
    fs::create_symlink(tmp.path / "outside" / "target.txt", root / "link.txt");
    fs::create_directory(root / "adir");
    boot();
    EXPECT_EQ(dos_delete("c:\\old.DAT"), DosError::NONE);
    EXPECT_FALSE(fs::exists(root / "Old.dat"));
    EXPECT_EQ(dos_delete("C:\\OLD.DAT"), DosError::FILE_NOT_FOUND);
    EXPECT_EQ(dos_delete("C:\\NODIR\\OLD.DAT"), DosError::PATH_NOT_FOUND);
    EXPECT_EQ(dos_delete("C:\\LOCKED.DAT"), DosError::ACCESS_DENIED);
    EXPECT_EQ(dos_delete("C:\\ADIR"), DosError::ACCESS_DENIED);
    EXPECT_EQ(dos_delete("C:\\NUL"), DosError::ACCESS_DENIED);
    EXPECT_EQ(dos_delete("C:\\..\\OUTSIDE\\TARGET.TXT"), DosError::PATH_NOT_FOUND);
    EXPECT_EQ(dos_delete("C:\\LINK.TXT"), DosError::NONE);   // the link goes, not its target
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link.txt")));
    EXPECT_EQ(get("outside/target.txt"), "target");
    EXPECT_TRUE(fs::exists(root / "locked.dat"));
    // Read-only is a file's mark: an entry that is no file goes whatever its mode.
    ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0444), 0);
    EXPECT_EQ(dos_delete("C:\\PIPE"), DosError::NONE);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "pipe")));
}

// Through a link, a delete sees what DOS sees: a directory or a read-only file stays.
// The call is counted as a delete and can be made to fail.
TEST_F(DosTest, DeleteSeesThroughLinksAndCountsAsDelete)
{
    put("outside/dir/keep.txt", "keep");
    put("outside/ro.txt", "ro");
    fs::permissions(tmp.path / "outside" / "ro.txt", fs::perms::owner_read);
    fs::create_directory_symlink(tmp.path / "outside" / "dir", root / "dirlink");
    fs::create_symlink(tmp.path / "outside" / "ro.txt", root / "rolink");
    fs::create_symlink(tmp.path / "nowhere", root / "dangle");
    put("c/a.txt", "a");
    put("c/b.txt", "b");
    boot();
    const std::set<std::string> before = tree();
    EXPECT_STREQ(error_name(dos_delete("C:\\DIRLINK")), "ACCESS_DENIED");
    EXPECT_STREQ(error_name(dos_delete("C:\\ROLINK")), "ACCESS_DENIED");
    EXPECT_STREQ(error_name(dos_delete("C:\\A*.TXT")), "FILE_NOT_FOUND");   // no wildcards
    EXPECT_STREQ(error_name(dos_delete("Q:\\A.TXT")), "INVALID_DRIVE");
    EXPECT_STREQ(error_name(dos_delete("C:\\")), "PATH_NOT_FOUND");
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(dos_drives_written(*machine).empty());

    DosFaultPlan& plan = dos_faults(*machine);
    plan.faults.push_back({DosCall::DELETE, 7, DosError::ACCESS_DENIED, {}});
    EXPECT_EQ(plan.calls[size_t(DosCall::DELETE)], 5u);
    EXPECT_EQ(dos_delete("C:\\DANGLE"), DosError::NONE);   // the link itself
    EXPECT_EQ(dos_delete("C:\\A.TXT"), DosError::ACCESS_DENIED);
    EXPECT_EQ(get("c/a.txt"), "a");
    EXPECT_EQ(dos_delete("C:\\B.TXT"), DosError::NONE);
    EXPECT_EQ(dos_delete("C:\\A.TXT"), DosError::NONE);
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_FALSE(fs::exists(root / "b.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dangle")));
    EXPECT_EQ(plan.calls[size_t(DosCall::DELETE)], 9u);
    EXPECT_EQ(plan.total_calls, 9u);
    EXPECT_EQ(dos_drives_written(*machine), std::vector<uint8_t>{2});
}

// --- Find first and the directory test ---

TEST_F(DosTest, FindFirstPatternsAndAttributes)
{
    put("c/Games/readme.txt", "12345");
    put("c/Games/Setup.exe", "");
    put("c/Games/notes", "");
    put("c/Games/.hidden", "");     // no DOS names as they stand: seen under aliases
    put("c/Games/bad+name", "");
    fs::create_directory(root / "Games" / "sub");
    boot();
    using V = std::vector<std::string>;
    const struct {
        const char* pattern;
        uint8_t attributes;
        DosError error;
        V names;
    } cases[] = {
        {"C:\\GAMES\\*.*", 0, DosError::NONE, V{"BADNAM~1", "HIDDEN~1", "NOTES", "README.TXT", "SETUP.EXE"}},
        {"C:\\GAMES\\*.*", 0x17, DosError::NONE,
         V{".", "..", "BADNAM~1", "HIDDEN~1", "NOTES", "README.TXT", "SETUP.EXE", "SUB"}},
        {"c:/games/*", 0, DosError::NONE, V{"BADNAM~1", "HIDDEN~1", "NOTES"}},
        {"C:\\GAMES\\?????.*", 0, DosError::NONE, V{"NOTES", "SETUP.EXE"}},
        {"C:\\GAMES\\r*.t?t", 0, DosError::NONE, V{"README.TXT"}},
        {"C:\\GAMES\\README.TXT", 0, DosError::NONE, V{"README.TXT"}},
        {"C:\\*.*", 0x17, DosError::NONE, V{"GAMES"}},   // no "." in the root
        {"C:\\*.*", 0, DosError::NO_MORE_FILES, V{}},
        {"C:\\GAMES\\NOPE.*", 0x17, DosError::NO_MORE_FILES, V{}},
        {"C:\\NOPE\\*.*", 0x17, DosError::PATH_NOT_FOUND, V{}},
        {"C:\\GAMES\\A+*", 0x17, DosError::FILE_NOT_FOUND, V{}},
        {"E:\\*.*", 0x17, DosError::INVALID_DRIVE, V{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        DosError e = DosError::NONE;
        EXPECT_EQ(find_all(c.pattern, c.attributes, &e), c.names);
        EXPECT_STREQ(error_name(e), error_name(c.error));
    }
    DosFindData f;
    ASSERT_EQ(dos_find_first("C:\\GAMES\\README.*", 0, &f), DosError::NONE);
    EXPECT_EQ(f.size_bytes, 5u);
    EXPECT_EQ(f.attributes, 0);
    ASSERT_EQ(dos_find_first("C:\\GAMES\\SUB", DOS_ATTR_DIRECTORY, &f), DosError::NONE);
    EXPECT_EQ(f.attributes, DOS_ATTR_DIRECTORY);
    EXPECT_EQ(dos_find_next(&f), DosError::NO_MORE_FILES);
}

TEST_F(DosTest, DirectoryTest)
{
    put("c/Games/readme.txt", "");
    fs::create_directory(root / "Games" / "sub");
    boot(config(root / "Games"));
    const struct {
        const char* path;
        bool exists;
    } cases[] = {
        {"", true}, {"C:", true}, {"C:\\", true}, {"/", true}, {"C:\\GAMES", true}, {"c:\\games\\", true},
        {"c:/games//sub/", true}, {"SUB", true}, {"..", true}, {"C:\\GAMES\\README.TXT", false},
        {"C:\\NOPE", false}, {"C:\\NUL", false}, {"C:\\GAMES\\*.*", false}, {"D:\\", false}, {"C:\\..", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(runtime_dir_exists(c.path), c.exists);
    }
}

// A mapped root that does not exist yet is an empty directory until a create succeeds.
TEST_F(DosTest, MissingRootIsMadeOnlyByASuccessfulCreate)
{
    root = tmp.path / "home" / "dos" / "c";
    MachineConfig c = config(tmp.path);
    c.drive_roots[3] = (tmp.path / "d").string();
    boot(c);
    ASSERT_EQ(dos_current_drive(*machine), 0);
    const std::set<std::string> before = tree();

    EXPECT_TRUE(runtime_dir_exists("C:\\"));
    EXPECT_TRUE(runtime_dir_exists("D:"));
    EXPECT_FALSE(runtime_dir_exists("C:\\VELM93"));
    EXPECT_EQ(dos_find_first("C:\\*.*", 0x17, nullptr), DosError::NO_MORE_FILES);
    EXPECT_EQ(dos_open("C:\\X", 0).error, DosError::FILE_NOT_FOUND);
    EXPECT_EQ(dos_mkdir("C:\\VELM93\\SUB"), DosError::PATH_NOT_FOUND);
    EXPECT_EQ(dos_create("C:\\VELM93\\X", 0).error, DosError::PATH_NOT_FOUND);
    EXPECT_EQ(dos_mkdir("C:\\NUL"), DosError::ACCESS_DENIED);
    dos_faults(*machine).faults.push_back({DosCall::MKDIR, 3, DosError::ACCESS_DENIED, {}});
    EXPECT_EQ(dos_mkdir("C:\\VELM93"), DosError::ACCESS_DENIED);
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(dos_drives_written(*machine).empty());

    EXPECT_EQ(dos_mkdir("C:\\VELM93"), DosError::NONE);
    EXPECT_TRUE(fs::is_directory(root / "VELM93"));
    EXPECT_FALSE(fs::exists(tmp.path / "d"));
    EXPECT_EQ(dos_drives_written(*machine), std::vector<uint8_t>{2});
    EXPECT_TRUE(runtime_dir_exists("C:\\VELM93"));
}

// A root that is there but is no directory is neither made nor replaced: no path on the
// drive has a directory to be in.
TEST_F(DosTest, RootThatIsNoDirectoryStaysAsItIs)
{
    const struct {
        const char* what;
        void (*make)(const fs::path& at, const fs::path& sandbox);
    } roots[] = {
        {"a dangling link",
         [](const fs::path& at, const fs::path& sandbox) { fs::create_symlink(sandbox / "nowhere", at); }},
        {"a file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "file"; }},
    };
    for (const auto& r : roots) {
        SCOPED_TRACE(r.what);
        root = tmp.path / "root";
        fs::remove_all(root);
        r.make(root, tmp.path);
        boot(config(tmp.path));
        const std::set<std::string> before = tree();
        EXPECT_FALSE(runtime_dir_exists("C:\\"));
        EXPECT_EQ(dos_find_first("C:\\*.*", 0x17, nullptr), DosError::PATH_NOT_FOUND);
        EXPECT_EQ(dos_open("C:\\X", 0).error, DosError::PATH_NOT_FOUND);
        EXPECT_EQ(dos_create("C:\\X", 0).error, DosError::PATH_NOT_FOUND);
        EXPECT_EQ(dos_mkdir("C:\\X"), DosError::PATH_NOT_FOUND);
        EXPECT_EQ(tree(), before);
        EXPECT_TRUE(dos_drives_written(*machine).empty());
    }
}

// A create that fails after the root was made takes the root away again.
TEST_F(DosTest, FailedCreateTakesBackTheRootItMade)
{
    // A root so deep that the host refuses a name of 8.3 in it, but not one of 1.
    fs::path deep = tmp.path / "deep";
    while (deep.string().size() < 3800) deep /= std::string(200, 'x');
    deep /= std::string(4085 - deep.string().size() - 1, 'y');
    ASSERT_EQ(deep.string().size(), 4085u);
    root = deep;
    boot(config(tmp.path));
    const std::set<std::string> before = tree();
    EXPECT_EQ(dos_create("C:\\ABCDEFGH.TXT", 0).error, DosError::ACCESS_DENIED);
    EXPECT_EQ(dos_mkdir("C:\\ABCDEFGH.TXT"), DosError::ACCESS_DENIED);
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(dos_drives_written(*machine).empty());
    EXPECT_TRUE(dos_create("C:\\A", 0).ok());
    EXPECT_TRUE(fs::exists(deep / "A"));
}

// --- Memory ---

TEST_F(DosTest, ProgramImageAndFarHeap)
{
    MachineConfig c = config(root);
    c.free_memory_bytes = 450000;
    boot(c);
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    mem_write8({0x1002, 0}, 0xEE);   // where the zeroed block goes: cleared by the load
    const ProgramImage image = dos_load_program(data, 13504);
    EXPECT_EQ(image.data, (FarPtr{PROGRAM_DATA_SEGMENT, 0}));
    EXPECT_EQ(image.zeroed, (FarPtr{PROGRAM_DATA_SEGMENT + 2, 0}));
    EXPECT_EQ(mem_read8({PROGRAM_DATA_SEGMENT, 16}), 17);
    EXPECT_EQ(mem_read8({0x1002, 0}), 0);

    const uint16_t heap = PROGRAM_DATA_SEGMENT + 2 + 844;
    EXPECT_TRUE(is_null(runtime_far_alloc(450001)));
    EXPECT_EQ(runtime_far_alloc(449984), (FarPtr{heap, 0}));
    EXPECT_EQ(runtime_far_alloc(10), (FarPtr{uint16_t(heap + 28125 - 1), 0}));
    EXPECT_TRUE(is_null(runtime_far_alloc(1)));
    EXPECT_TRUE(is_null(runtime_far_alloc(0)));

    c.free_memory_bytes = 449999;   // one byte short of the block
    boot(c);
    dos_load_program(data, 13504);
    EXPECT_TRUE(is_null(runtime_far_alloc(450000)));

    c.free_memory_bytes.reset();    // all conventional memory above the program
    boot(c);
    dos_load_program(data, 13504);
    const uint32_t all = uint32_t(CONVENTIONAL_END_SEGMENT - heap) * 16;
    EXPECT_TRUE(is_null(runtime_far_alloc(all + 1)));
    EXPECT_EQ(runtime_far_alloc(all), (FarPtr{heap, 0}));
    EXPECT_TRUE(is_null(runtime_far_alloc(1)));
}

// --- Fault injection ---

TEST_F(DosTest, FaultsHitTheNthCallOfAKind)
{
    put("c/a.txt", "abcdef");
    boot();
    int activity = 0;
    machine->hooks.dos_activity = [&] { ++activity; };
    DosFaultPlan& plan = dos_faults(*machine);
    plan.faults.push_back({DosCall::READ, 2, DosError::ACCESS_DENIED, {}});
    plan.faults.push_back({DosCall::OPEN, 2, DosError::FILE_NOT_FOUND, {}});

    const uint16_t h = dos_open("C:\\A.TXT", 0).value;
    EXPECT_EQ(dos_read(h, BUF, 1).value, 1);
    EXPECT_EQ(dos_read(h, BUF, 1).error, DosError::ACCESS_DENIED);
    EXPECT_EQ(dos_read(h, BUF, 1).value, 1);
    EXPECT_EQ(peek(BUF, 1), "b");   // the failed read moved nothing
    EXPECT_EQ(dos_open("C:\\A.TXT", 0).error, DosError::FILE_NOT_FOUND);
    EXPECT_TRUE(dos_open("C:\\A.TXT", 0).ok());
    EXPECT_EQ(plan.calls[size_t(DosCall::READ)], 3u);
    EXPECT_EQ(plan.calls[size_t(DosCall::OPEN)], 3u);
    EXPECT_EQ(plan.total_calls, 6u);
    EXPECT_EQ(activity, 6);
    runtime_dir_exists("C:\\");
    EXPECT_EQ(plan.calls[size_t(DosCall::FIND_FIRST)], 1u);
    EXPECT_EQ(activity, 7);
}

TEST_F(DosTest, FaultOnAnyCallCountsEveryKind)
{
    boot();
    DosFaultPlan& plan = dos_faults(*machine);
    plan.faults.push_back({DosCall::ANY, 3, DosError::ACCESS_DENIED, {}});
    plan.faults.push_back({DosCall::ANY, 5, DosError::PATH_NOT_FOUND, {}});
    EXPECT_EQ(dos_mkdir("C:\\D"), DosError::NONE);                         // 1
    const uint16_t h = dos_create("C:\\D\\F", 0).value;                    // 2
    EXPECT_EQ(dos_write(h, BUF, 4).error, DosError::ACCESS_DENIED);        // 3
    EXPECT_EQ(dos_close(h), DosError::NONE);                               // 4
    EXPECT_FALSE(runtime_dir_exists("C:\\D"));                             // 5
    EXPECT_TRUE(runtime_dir_exists("C:\\D"));                              // 6
    EXPECT_EQ(fs::file_size(root / "D" / "F"), 0u);
}

TEST_F(DosTest, ShortTransfersAndFullDisk)
{
    put("c/a.txt", "0123456789");
    boot();
    DosFaultPlan& plan = dos_faults(*machine);
    plan.faults.push_back({DosCall::READ, 1, DosError::ACCESS_DENIED, uint16_t(4)});
    plan.faults.push_back({DosCall::WRITE, 1, DosError::ACCESS_DENIED, uint16_t(3)});
    const uint16_t r = dos_open("C:\\A.TXT", 0).value;
    const DosResult<uint16_t> got = dos_read(r, BUF, 10);
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got.value, 4);
    EXPECT_EQ(dos_read(r, BUF, 10).value, 6);   // the position advanced by what was read
    EXPECT_EQ(peek(BUF, 6), "456789");
    dos_close(r);

    const uint16_t w = dos_create("C:\\OUT.DAT", 0).value;
    poke(BUF, "abcdefghij");
    EXPECT_EQ(dos_write(w, BUF, 10).value, 3);
    plan.disk_free_bytes = 5;
    EXPECT_EQ(dos_write(w, BUF, 4).value, 4);
    const DosResult<uint16_t> full = dos_write(w, BUF, 4);
    EXPECT_TRUE(full.ok());   // a full disk is a short count, not an error
    EXPECT_EQ(full.value, 1);
    EXPECT_EQ(dos_write(w, BUF, 4).value, 0);
    EXPECT_EQ(*plan.disk_free_bytes, 0u);
    dos_close(w);
    EXPECT_EQ(get("c/OUT.DAT"), "abcabcda");
}

// A failed service is remembered in the host's terms: what it did, the DOS path, the host
// path and the host's reason. A delete of a name that is not there is no failure.
// A host disk that fills up takes what it has room for: a short count and no error, as
// DOS gives, with the host's reason. A file system of its own, of 64 KiB, mounted in a
// mount namespace of a child; skipped where the host allows neither.
TEST_F(DosTest, AFullHostDiskIsAShortWrite)
{
    const fs::path small = tmp.path / "small";
    fs::create_directory(small);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(20);
        root = small;
        boot(config(small));
        const DosResult<uint16_t> h = dos_create("C:\\FILL.DAT", 0);
        if (!h.ok()) _exit(10);
        uint32_t total = 0;
        for (int i = 0; i < 10; ++i) {
            const DosResult<uint16_t> w = dos_write(h.value, BUF, 30000);
            if (!w.ok()) _exit(11);
            total += w.value;
            if (w.value < 30000) break;
        }
        if (total == 0 || total >= 300000) _exit(12);
        if (dos_last_failure(*machine).reason != std::strerror(ENOSPC)) _exit(13);
        const DosResult<uint16_t> more = dos_write(h.value, BUF, 100);
        if (!more.ok() || more.value != 0) _exit(14);
        dos_close(h.value);
        _exit(fs::file_size(small / "FILL.DAT") == total ? 0 : 15);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 20) GTEST_SKIP() << "no mount namespace for a small file system";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 create, 11 an error, 12 no short write, 13 reason, 14 a write after, 15 size";
}

// A create that fails leaves nothing for an ending to remove: the file it was to empty
// stays, whatever ends the run afterwards.
TEST_F(DosTest, AFailedCreateLeavesNothingForAnEndingToRemove)
{
    put("c/KEEP.DAT", "keep");
    boot();
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No descriptor is left for the create's open.
        const int next = ::dup(0);
        if (next < 0) _exit(10);
        ::close(next);
        const rlimit limit{rlim_t(next), rlim_t(next)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
        if (dos_create("C:\\KEEP.DAT", 0).error != DosError::TOO_MANY_OPEN_FILES) _exit(11);
        dos_remove_created_files(dos_created_files(*machine));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no limit, 11 the create did not fail so";
    EXPECT_EQ(get("c/KEEP.DAT"), "keep");
}

TEST_F(DosTest, TheLastFailureIsKeptInTheHostsTerms)
{
    put("c/a.txt", "0123456789");
    put("c/ro.txt", "x");
    fs::permissions(root / "ro.txt", fs::perms::owner_read);
    fs::create_directory(root / "dir");
    boot();
    const std::string c = root.string();
    const struct {
        const char* what;
        std::function<void()> call;
        DosCall kind;
        std::string dos_path, host_place, reason;
    } cases[] = {
        {"a create in a missing directory", [] { (void)dos_create("C:\\NODIR\\X.TXT", 0); }, DosCall::CREATE,
         "C:\\NODIR\\X.TXT", c + "/NODIR/X.TXT", "No such file or directory"},
        {"an open of a missing file", [] { (void)dos_open("nofile", 0); }, DosCall::OPEN, "C:\\NOFILE", c + "/NOFILE",
         "No such file or directory"},
        {"a create of a read-only file", [] { (void)dos_create("C:\\RO.TXT", 0); }, DosCall::CREATE, "C:\\RO.TXT",
         c + "/ro.txt", "the file is read-only"},
        {"a mkdir of what is there", [] { (void)dos_mkdir("C:\\DIR"); }, DosCall::MKDIR, "C:\\DIR", c + "/dir",
         "File exists"},
        {"a delete of a directory", [] { (void)dos_delete("C:\\DIR"); }, DosCall::DELETE, "C:\\DIR", c + "/dir",
         "Is a directory"},
        {"a delete of a name that is not there", [] { (void)dos_delete("C:\\GONE.TXT"); }, DosCall::DELETE,
         "C:\\DIR", c + "/dir", "Is a directory"},
        {"a write the full disk cuts short",
         [this] {
             const uint16_t w = dos_create("C:\\OUT.DAT", 0).value;
             dos_faults(*machine).disk_free_bytes = 2;
             poke(BUF, "abcd");
             EXPECT_EQ(dos_write(w, BUF, 4).value, 2);
             dos_close(w);
         },
         DosCall::WRITE, "C:\\OUT.DAT", c + "/OUT.DAT", "disk full"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        k.call();
        const DosFailure& f = dos_last_failure(*machine);
        EXPECT_EQ(f.call, k.kind);
        EXPECT_EQ(f.dos_path, k.dos_path);
        EXPECT_EQ(f.host_place, k.host_place);
        EXPECT_EQ(f.reason, k.reason);
    }
}

// A host error after part of a transfer is an error, never a short count: a short read
// would be taken for the end of the file, a short write for a full disk.
TEST_F(DosTest, HostErrorsAfterPartOfATransferAreErrors)
{
    // Reading: the process's own memory, through a link in the root, where a page with
    // nothing mapped after it ends the bytes that can be read.
    const long page = sysconf(_SC_PAGESIZE);
    void* const want_at = reinterpret_cast<void*>(uintptr_t(0x30000000));
    void* const mapped = mmap(want_at, size_t(page) * 2, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapped != want_at) GTEST_SKIP() << "no memory at a fixed low address";
    munmap(static_cast<char*>(mapped) + page, size_t(page));
    std::memset(mapped, 'm', size_t(page));
    fs::create_symlink("/proc/self/mem", root / "MEM.BIN");
    boot();
    const DosResult<uint16_t> mem = dos_open("C:\\MEM.BIN", 0);
    ASSERT_TRUE(mem.ok()) << error_name(mem.error);
    const int32_t last_bytes = 100;
    ASSERT_TRUE(dos_seek(mem.value, 0, int32_t(uintptr_t(mapped) + uintptr_t(page)) - last_bytes).ok());
    const DosResult<uint16_t> cut = dos_read(mem.value, BUF, 1000);
    EXPECT_EQ(cut.error, DosError::READ_FAULT);
    EXPECT_EQ(peek(BUF, size_t(last_bytes)), std::string(size_t(last_bytes), 'm'));
    dos_close(mem.value);
    munmap(mapped, size_t(page));

    // Writing: a file-size limit (with SIGXFSZ ignored) stops a write part-way with EFBIG;
    // the limit is the process's own, so a child meets it. A full disk stays a short count.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{50, 50};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        const uint16_t w = dos_create("C:\\LIMIT.DAT", 0).value;
        const DosResult<uint16_t> part = dos_write(w, BUF, 80);
        if (part.error != DosError::WRITE_FAULT) _exit(11);
        if (dos_write(w, BUF, 1).error != DosError::WRITE_FAULT) _exit(12);
        dos_close(w);
        _exit(fs::file_size(root / "LIMIT.DAT") == 50 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no limit, 11 part write, 12 write at the limit, 13 size";
}

}  // namespace
