// Settings of the virtual PC from the environment: defaults, accepted values, and the one
// line that names a variable whose value is not valid.
#include "frontend/machine_config.h"
#include "host/sanitizer.h"
#include "dos/dos.h"
#include "support/drive_images.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

// getenv over `env`, which must outlive the lookup.
EnvLookup lookup_in(const Env& env)
{
    // The lambda holds the map by reference and hands out pointers into its strings, so a result
    // stays good only while the map lives and that entry is not changed. A variable missing from
    // the map gives null, while one set to nothing gives a pointer to "", which the settings read
    // as unset for VELM_DRIVE_E below.
    return [&env](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
}

// An Env written straight into the call lives until the end of the full expression, so the lookup
// by reference is good for the whole read. The default host directory lies in none of the drive
// roots used here. A program size other than 0 matters where the upper limit of VELM_FREE_MEMORY
// is worked out.
SettingsResult read(const Env& env, const std::string& cwd = "/work/here", uint32_t program_bytes = 0)
{
    return read_host_settings(lookup_in(env), cwd, program_bytes);
}

// HOME is the one variable set, so the other values compared are defaults. Nothing here makes
// /home/user/dos/c: the default C: is accepted without existing, unlike a root that is set.
TEST(HostSettings, Defaults)
{
    const SettingsResult r = read({{"HOME", "/home/user"}});
    ASSERT_TRUE(r.ok()) << r.error;
    const MachineConfig& m = r.settings.machine;
    // Drive roots are indexed by letter, from 0 for A: to 25 for Z:, so C: is entry 2.
    EXPECT_EQ(m.drive_roots[2], "/home/user/dos/c");
    for (size_t d = 0; d < m.drive_roots.size(); ++d) {
        if (d != 2) {
            EXPECT_EQ(m.drive_roots[d], "") << char('A' + d);
        }
    }
    EXPECT_EQ(m.adapter, Adapter::VGA);
    // The video mode and the free memory are optionals because 0 is a valid value of both; "not
    // set" needs a state of its own.
    EXPECT_FALSE(m.video_mode.has_value());
    EXPECT_EQ(m.rows, 25);
    EXPECT_FALSE(m.multitasker);
    EXPECT_FALSE(m.free_memory_bytes.has_value());
    EXPECT_EQ(m.host_cwd, "/work/here");
    EXPECT_EQ(r.settings.transcript, TranscriptForm::TEXT);
    // The limits are compared with the named constants, so a change of a default there needs no
    // change here.
    const DriveLimits& l = r.settings.drive_limits;
    EXPECT_EQ(l.archive_index_bytes, DRIVE_ARCHIVE_INDEX_BYTES);
    EXPECT_EQ(l.archive_memory_bytes, DRIVE_ARCHIVE_MEMORY_BYTES);
    EXPECT_EQ(l.archive_seconds, DRIVE_ARCHIVE_SECONDS);
    EXPECT_EQ(l.archive_reader_bytes, DRIVE_ARCHIVE_READER_BYTES);

    EXPECT_EQ(read({}).settings.machine.drive_roots[2], "");   // no home: C: unmapped
}

// One environment sets most variables at once to show that they do not disturb each other. The
// table after it tries combinations that must agree: a mode with its adapter, a row count with its
// adapter and mode.
TEST(HostSettings, AcceptedValues)
{
    TempDir tmp;
    // A root that is set must exist, so both directories are made before the read. The "games" of
    // VELM_DRIVE_Z is deliberately absent: "games/../dist" still has to come out as "dist", though
    // the file system could not step through a directory that is not there.
    fs::create_directories(tmp.path / "c");
    fs::create_directories(tmp.path / "dist");
    const Env env = {
        {"HOME", "/home/user"},
        {"VELM_DRIVE_C", (tmp.path / "c" / "").string()},   // without its trailing separator
        {"VELM_DRIVE_D", tmp.path.string()},
        {"VELM_DRIVE_Z", "games/../dist"},                  // relative to the host cwd
        {"VELM_DRIVE_E", ""},                               // empty counts as unset
        {"VELM_ADAPTER", "EGA"},
        {"VELM_VIDEO_MODE", "03"},
        {"VELM_ROWS", "43"},
        {"VELM_MULTITASKER", "1"},
        {"VELM_FREE_MEMORY", "450000"},
        {"VELM_TRANSCRIPT", "cells"},
        {"VELM_ARCHIVE_INDEX_BYTES", "1000"},
        {"VELM_ARCHIVE_MEMORY_BYTES", "0"},
        {"VELM_ARCHIVE_SECONDS", "1"},
        {"VELM_ARCHIVE_READER_BYTES", "99999999999999999999"},   // saturates
    };
    // The temporary directory is passed as the host's current directory, which is what the
    // relative root of Z: is joined to.
    const SettingsResult r = read(env, tmp.path.string());
    ASSERT_TRUE(r.ok()) << r.error;
    const MachineConfig& m = r.settings.machine;
    // Appending an empty component to the path gave the variable a trailing separator. The stored
    // root must come without it, so that it compares equal to the plain path.
    EXPECT_EQ(m.drive_roots[2], (tmp.path / "c").string());
    EXPECT_EQ(m.drive_roots[3], tmp.path.string());
    // Entry 25 is Z:, and the root is stored absolute and already reduced: the joined path
    // "games/../dist" ends as "dist" in the temporary directory.
    EXPECT_EQ(m.drive_roots[25], (tmp.path / "dist").string());
    EXPECT_EQ(m.drive_roots[4], "");
    EXPECT_EQ(m.adapter, Adapter::EGA);
    // An optional compared with a plain number is unequal when empty, so this also shows that the
    // mode was set. "03" is read as decimal with a leading zero allowed.
    EXPECT_EQ(m.video_mode, 3);
    EXPECT_EQ(m.rows, 43);
    EXPECT_TRUE(m.multitasker);
    EXPECT_EQ(m.free_memory_bytes, 450000u);
    EXPECT_EQ(r.settings.transcript, TranscriptForm::CELLS);
    EXPECT_EQ(r.settings.drive_limits.archive_index_bytes, 1000u);
    // Zero is accepted for the memory bound, while the index, seconds and reader bounds refuse it
    // in the table of invalid values.
    EXPECT_EQ(r.settings.drive_limits.archive_memory_bytes, 0u);
    EXPECT_EQ(r.settings.drive_limits.archive_seconds, 1u);
    // The 20 digits are more than 64 bits can hold, and the result is the cap of 2^40 bytes,
    // 1,099,511,627,776. This bound clamps a value that is too large, whereas VELM_FREE_MEMORY
    // refuses one.
    EXPECT_EQ(r.settings.drive_limits.archive_reader_bytes, uint64_t(1) << 40);

    // A mode of 0xFF in a row means that no video mode is expected to be set. Rows without
    // VELM_ROWS expect 25 whatever the adapter is, and the adapter names are given in lower case
    // here, after "EGA" in capitals above.
    const struct {
        Env env;
        Adapter adapter;
        uint8_t mode;
        uint16_t rows;
    } more[] = {
        {{{"VELM_ADAPTER", "hercules"}, {"VELM_VIDEO_MODE", "7"}}, Adapter::HERCULES, 7, 25},
        {{{"VELM_ADAPTER", "mda"}, {"VELM_ROWS", "25"}}, Adapter::MDA, 0xFF, 25},
        {{{"VELM_ADAPTER", "cga"}, {"VELM_VIDEO_MODE", "6"}}, Adapter::CGA, 6, 25},
        {{{"VELM_ADAPTER", "vga"}, {"VELM_VIDEO_MODE", "19"}}, Adapter::VGA, 19, 25},
        {{{"VELM_ROWS", "50"}}, Adapter::VGA, 0xFF, 50},
        {{{"VELM_ADAPTER", "ega"}, {"VELM_VIDEO_MODE", "7"}, {"VELM_ROWS", "43"}}, Adapter::EGA, 7, 43},
    };
    for (const auto& c : more) {
        const SettingsResult s = read(c.env);
        ASSERT_TRUE(s.ok()) << s.error;
        EXPECT_EQ(s.settings.machine.adapter, c.adapter);
        // An empty optional is turned into 0xFF, which is outside the modes that the adapters
        // accept, so it cannot be mistaken for a mode that was set.
        EXPECT_EQ(s.settings.machine.video_mode.value_or(0xFF), c.mode);
        EXPECT_EQ(s.settings.machine.rows, c.rows);
    }
    EXPECT_FALSE(read({{"VELM_MULTITASKER", "0"}}).settings.machine.multitasker);
    EXPECT_EQ(read({{"VELM_TRANSCRIPT", "text"}}).settings.transcript, TranscriptForm::TEXT);
    // A free memory of "0" gives an optional that holds 0. An empty optional would not compare
    // equal to 0u, so this keeps "no memory free" apart from "not set".
    EXPECT_EQ(read({{"VELM_FREE_MEMORY", "0"}}).settings.machine.free_memory_bytes, 0u);
}

// Each row must fail with exactly one message: the program's name, the variable, the value in
// quotes and the reason. The whole text is compared, so a changed wording, list of names or range
// of modes has to be changed in this table too.
TEST(HostSettings, InvalidValuesGiveOneLineNamingTheVariable)
{
    TempDir tmp;
    const std::string file = (tmp.path / "plain").string();
    // The stream is a temporary that is closed at the end of this statement, so the one byte is in
    // the file before any row reads it. That makes it a regular file which is neither a disk image
    // nor an archive, and a path that cannot have anything below it.
    std::ofstream(file) << "x";
    // The limit depends on the program's size, here 13,504 + 4,000 = 17,504 bytes. The same sum is
    // passed to the read in the loop below; if the two differed, the number in the messages would
    // not match.
    const uint32_t above = conventional_bytes_above(13504 + 4000);
    // Worked by hand: the segments from 0x1000 to 0xA000 are 0x9000 = 36,864 paragraphs of 16
    // bytes, or 589,824 bytes; less the program's 17,504 that leaves 572,320. A failure here stops
    // the test before messages are built from a wrong limit.
    ASSERT_EQ(above, uint32_t(0xA000 - 0x1000) * 16 - 17504u);
    // The long numbers are 2^64 plus a value that would be valid: 18446744073709551619 is 2^64 +
    // 3, 18446744073709551641 is 2^64 + 25, and 18446744073710001616 is 2^64 + 450,000. A parser
    // that let them wrap would accept mode 3, 25 rows or 450,000 bytes, so each row shows that
    // overflow is noticed.
    const struct {
        Env env;
        // The expected text shows control characters escaped: the newline behind "html" comes back
        // as \x0a, which keeps the message on one line. The row with HOME=/nowhere sets C: to the
        // very path the default would have, and it is still refused, because it was set and does
        // not exist.
        std::string error;
    } cases[] = {
        {{{"VELM_DRIVE_D", file}}, "velminst: VELM_DRIVE_D: '" + file + "' is neither a FAT disk image nor an archive"},
        {{{"VELM_DRIVE_A", "/dev/null"}}, "velminst: VELM_DRIVE_A: '/dev/null' is neither a directory nor a regular file"},
        {{{"VELM_DRIVE_C", file + "/sub"}}, "velminst: VELM_DRIVE_C: '" + file + "/sub' cannot be used: Not a directory"},
        // Only the default C: may be missing; a root that is set must be there.
        {{{"VELM_DRIVE_C", file + "-c"}},
         "velminst: VELM_DRIVE_C: '" + file + "-c' does not exist (only the default C:, $HOME/dos/c, is made when first written)"},
        {{{"HOME", "/nowhere"}, {"VELM_DRIVE_C", "/nowhere/dos/c"}},
         "velminst: VELM_DRIVE_C: '/nowhere/dos/c' does not exist (only the default C:, $HOME/dos/c, is made when first written)"},
        {{{"VELM_ADAPTER", "xga"}}, "velminst: VELM_ADAPTER: 'xga' is not one of vga, ega, cga, mda, hercules"},
        {{{"VELM_VIDEO_MODE", "8"}}, "velminst: VELM_VIDEO_MODE: '8' is not a video mode of vga (0-7, 13-19)"},
        {{{"VELM_ADAPTER", "cga"}, {"VELM_VIDEO_MODE", "7"}},
         "velminst: VELM_VIDEO_MODE: '7' is not a video mode of cga (0-6)"},
        {{{"VELM_ADAPTER", "mda"}, {"VELM_VIDEO_MODE", "3"}},
         "velminst: VELM_VIDEO_MODE: '3' is not a video mode of mda (7)"},
        {{{"VELM_ADAPTER", "ega"}, {"VELM_VIDEO_MODE", "17"}},
         "velminst: VELM_VIDEO_MODE: '17' is not a video mode of ega (0-7, 13-16)"},
        {{{"VELM_VIDEO_MODE", "259"}}, "velminst: VELM_VIDEO_MODE: '259' is not a video mode of vga (0-7, 13-19)"},
        {{{"VELM_VIDEO_MODE", "0x3"}}, "velminst: VELM_VIDEO_MODE: '0x3' is not a video mode of vga (0-7, 13-19)"},
        {{{"VELM_VIDEO_MODE", " 3"}}, "velminst: VELM_VIDEO_MODE: ' 3' is not a video mode of vga (0-7, 13-19)"},
        {{{"VELM_ROWS", "30"}}, "velminst: VELM_ROWS: '30' is not one of 25, 43 (ega) or 50 (vga)"},
        {{{"VELM_ROWS", "43"}}, "velminst: VELM_ROWS: '43' needs VELM_ADAPTER=ega"},
        {{{"VELM_ADAPTER", "ega"}, {"VELM_ROWS", "50"}}, "velminst: VELM_ROWS: '50' needs VELM_ADAPTER=vga"},
        {{{"VELM_VIDEO_MODE", "13"}, {"VELM_ROWS", "50"}},
         "velminst: VELM_ROWS: '50' needs a text mode (the video mode is 13)"},
        {{{"VELM_MULTITASKER", "yes"}}, "velminst: VELM_MULTITASKER: 'yes' is not 1 or 0"},
        {{{"VELM_FREE_MEMORY", "-1"}}, "velminst: VELM_FREE_MEMORY: '-1' is not a decimal number of bytes"},
        {{{"VELM_FREE_MEMORY", "450k"}}, "velminst: VELM_FREE_MEMORY: '450k' is not a decimal number of bytes"},
        {{{"VELM_FREE_MEMORY", std::to_string(above + 1)}},
         "velminst: VELM_FREE_MEMORY: '" + std::to_string(above + 1) + "' is more than the " + std::to_string(above) +
             " bytes of conventional memory above the program"},
        {{{"VELM_FREE_MEMORY", "99999999999999999999999"}},
         "velminst: VELM_FREE_MEMORY: '99999999999999999999999' is more than the " + std::to_string(above) +
             " bytes of conventional memory above the program"},
        // Values past 64 bits, which would wrap to 3, 25 and 0 and to a small number of bytes.
        {{{"VELM_VIDEO_MODE", "18446744073709551619"}},
         "velminst: VELM_VIDEO_MODE: '18446744073709551619' is not a video mode of vga (0-7, 13-19)"},
        {{{"VELM_ROWS", "18446744073709551641"}},
         "velminst: VELM_ROWS: '18446744073709551641' is not one of 25, 43 (ega) or 50 (vga)"},
        {{{"VELM_FREE_MEMORY", "18446744073709551616"}},
         "velminst: VELM_FREE_MEMORY: '18446744073709551616' is more than the " + std::to_string(above) +
             " bytes of conventional memory above the program"},
        {{{"VELM_FREE_MEMORY", "18446744073710001616"}},
         "velminst: VELM_FREE_MEMORY: '18446744073710001616' is more than the " + std::to_string(above) +
             " bytes of conventional memory above the program"},
        {{{"VELM_TRANSCRIPT", "html\n"}}, "velminst: VELM_TRANSCRIPT: 'html\\x0a' is not one of text, cells, none"},
        {{{"VELM_ARCHIVE_INDEX_BYTES", "0"}}, "velminst: VELM_ARCHIVE_INDEX_BYTES: '0' is not a positive decimal number of bytes"},
        {{{"VELM_ARCHIVE_MEMORY_BYTES", "64M"}}, "velminst: VELM_ARCHIVE_MEMORY_BYTES: '64M' is not a decimal number of bytes"},
        {{{"VELM_ARCHIVE_SECONDS", "0"}}, "velminst: VELM_ARCHIVE_SECONDS: '0' is not a whole number of seconds from 1 to 1000000"},
        {{{"VELM_ARCHIVE_SECONDS", "1000001"}},
         "velminst: VELM_ARCHIVE_SECONDS: '1000001' is not a whole number of seconds from 1 to 1000000"},
        {{{"VELM_ARCHIVE_READER_BYTES", "-1"}},
         "velminst: VELM_ARCHIVE_READER_BYTES: '-1' is not a positive decimal number of bytes"},
        // The bounds of the archive drives are read before the drives.
        {{{"VELM_DRIVE_D", file}, {"VELM_ARCHIVE_SECONDS", "x"}},
         "velminst: VELM_ARCHIVE_SECONDS: 'x' is not a whole number of seconds from 1 to 1000000"},
        // The first invalid variable of the table is the one named.
        {{{"VELM_ADAPTER", "xga"}, {"VELM_TRANSCRIPT", "html"}},
         "velminst: VELM_ADAPTER: 'xga' is not one of vga, ega, cga, mda, hercules"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The program size is the one the limit above was worked out for. It has no bearing on the
        // rows that do not set VELM_FREE_MEMORY.
        const SettingsResult r = read(c.env, "/work/here", 13504 + 4000);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error, c.error);
    }
    // The limit itself is accepted and one byte more is refused in the table, so the two together
    // fix the bound exactly.
    EXPECT_TRUE(read({{"VELM_FREE_MEMORY", std::to_string(above)}}, "/", 13504 + 4000).ok());
}

// An archive drive that goes past a bound of its reading is refused, with the bound's
// setting named after the reason.
TEST(HostSettings, ArchiveBoundsAreNamedWhenTheyRefuseADrive)
{
    TempDir tmp;
    // Each row names an archive shape to build, the one bound set low for it, and the end of the
    // message that follows the quoted path. The reason names both the option and the variable.
    // 33554432 bytes is 32 MiB, and the row that uses it is left out of builds with the address
    // sanitizer.
    const struct {
        const char* shape;
        Env bound;
        std::string why;
    } cases[] = {
        {"tar-many-names", {{"VELM_ARCHIVE_INDEX_BYTES", "1000"}},
         "is an archive whose index takes more than 1000 bytes (--archive-index-bytes, VELM_ARCHIVE_INDEX_BYTES)"},
        {"xar-link-twice", {{"VELM_ARCHIVE_SECONDS", "1"}},
         "is an archive that takes more than 1 second to read (--archive-seconds, VELM_ARCHIVE_SECONDS)"},
#if !defined(VELM_ADDRESS_SANITIZER)
        {"lzma-big-dictionary", {{"VELM_ARCHIVE_READER_BYTES", "33554432"}},
         "is an archive whose reading needs more than 33554432 bytes of memory (--archive-reader-bytes, "
         "VELM_ARCHIVE_READER_BYTES)"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        const fs::path archive = tmp.path / c.shape;
        // The archive is built in the temporary directory under its shape's name. A non-empty
        // "skip" gives the reason why the shape cannot be made here; GTEST_SKIP then leaves the
        // test, after the rows before it were checked.
        const MadeImage made = make_archive_shape(c.shape, archive);
        if (!made.skip.empty()) GTEST_SKIP() << made.skip;
        ASSERT_EQ(made.error, "");
        // The row is const, so its bound is copied into a fresh environment and the drive added to
        // the copy.
        Env env = c.bound;
        env["VELM_DRIVE_D"] = archive.string();
        const SettingsResult r = read(env);
        // A libarchive that refuses the looping shape itself, without looping, is as good.
        if (r.error.find("File with multiple link attributes") != std::string::npos) continue;
        // Equality with the whole message also shows that the drive was refused: a read that
        // succeeded would leave the error without this text.
        EXPECT_EQ(r.error, "velminst: VELM_DRIVE_D: '" + archive.string() + "' " + c.why);
    }
}

}  // namespace

// ---- The command line ----

namespace {

// The program's name is put in front as the first argument, so the tables list just what a user
// would type. The list is taken by value, so inserting into it leaves the table's row as it was.
CommandLine parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "velminst");
    return parse_command_line(args);
}

// Everything the settings decide, in one comparable line.
std::string described(const HostSettings& s)
{
    // Optionals that are empty are written as "-", so that unset and 0 give different lines. Two
    // readings are compared by this text alone; a setting that is not written into it would go
    // unnoticed by the comparison, so a new one has to be added here.
    const MachineConfig& m = s.machine;
    std::string out = "adapter " + std::to_string(int(m.adapter)) + " mode " +
                      (m.video_mode ? std::to_string(*m.video_mode) : "-") + " rows " + std::to_string(m.rows) +
                      " multitasker " + std::to_string(m.multitasker) + " free " +
                      (m.free_memory_bytes ? std::to_string(*m.free_memory_bytes) : "-") + " transcript " +
                      std::to_string(int(s.transcript)) + " start " + m.start_directory + " archives " +
                      std::to_string(s.drive_limits.archive_index_bytes) + " " +
                      std::to_string(s.drive_limits.archive_memory_bytes) + " " + std::to_string(s.drive_limits.archive_seconds) +
                      " " + std::to_string(s.drive_limits.archive_reader_bytes) + " drives";
    // Just the mapped drives are listed, each as letter and root, so an extra or missing mapping
    // changes the line as much as a wrong path does.
    for (size_t d = 0; d < m.drive_roots.size(); ++d)
        if (!m.drive_roots[d].empty()) out += std::string(" ") + char('A' + d) + "=" + m.drive_roots[d];
    return out;
}

}  // namespace

// Each row gives one setting both ways. The variable alone and the option alone must decide the
// same; the option must then win over a different value of the variable and over an invalid one.
TEST(CommandLine, EachOptionMeansWhatItsVariableMeansAndOverridesIt)
{
    TempDir tmp;
    const std::string here = tmp.path.string();
    const std::string d = (tmp.path / "d").string();
    // Set roots must exist when they are read, so the directories the rows name are made first,
    // including the relative "rel/c" and the "first" that a later option for the same drive
    // replaces.
    for (const char* sub : {"d", "rel/c", "first", "later", "elsewhere"}) fs::create_directories(tmp.path / sub);
    const std::string elsewhere = here + "/elsewhere";
    // An empty "other" or "invalid" still runs, as an environment with no variables. Where --drive
    // is given twice for C:, the environment holds the second path, so the row expects the last
    // option to win. Letters of either case, with or without a colon, name the same drive.
    const struct {
        Env env;                         // the setting as a variable
        std::vector<std::string> args;   // the same setting as options
        Env other;                       // another valid value of the variable, which the option overrides
        Env invalid;                     // an invalid value of the variable, which is not read beside the option
    } cases[] = {
        {{{"VELM_DRIVE_D", d}}, {"--drive", "D=" + d}, {{"VELM_DRIVE_D", elsewhere}}, {{"VELM_DRIVE_D", "/dev/null"}}},
        {{{"VELM_DRIVE_D", d}}, {"--drive=d=" + d}, {}, {{"VELM_DRIVE_D", "/dev/null"}}},
        {{{"VELM_DRIVE_D", d}}, {"--drive", "D:=" + d}, {{"VELM_DRIVE_D", elsewhere}}, {}},   // as DOS names a drive
        {{{"VELM_DRIVE_C", "rel/c"}}, {"--drive", "C=rel/c"}, {{"VELM_DRIVE_C", elsewhere}}, {{"VELM_DRIVE_C", "/dev/null"}}},
        {{{"VELM_DRIVE_C", here + "/later"}}, {"--drive", "C=" + here + "/first", "--drive", "c:=" + here + "/later"}, {},
         {{"VELM_DRIVE_C", "/dev/null"}}},
        {{{"VELM_DRIVE_D", d}, {"VELM_CWD", "d:\\"}}, {"--drive", "D=" + d, "--cwd=d:\\"}, {{"VELM_CWD", "Q:\\"}},
         {{"VELM_CWD", "GAMES"}}},
        {{{"VELM_DRIVE_D", d}, {"VELM_CWD", "D:"}}, {"--drive", "D=" + d, "--cwd", "D:"}, {{"VELM_CWD", "A:"}}, {}},
        {{{"VELM_ADAPTER", "hercules"}}, {"--adapter", "hercules"}, {{"VELM_ADAPTER", "cga"}}, {{"VELM_ADAPTER", "xga"}}},
        {{{"VELM_ADAPTER", "EGA"}}, {"--adapter=EGA"}, {}, {{"VELM_ADAPTER", "xga"}}},
        {{{"VELM_VIDEO_MODE", "13"}}, {"--video-mode=13"}, {{"VELM_VIDEO_MODE", "1"}}, {{"VELM_VIDEO_MODE", "8"}}},
        {{{"VELM_ADAPTER", "ega"}, {"VELM_ROWS", "43"}}, {"--adapter=ega", "--rows", "43"}, {{"VELM_ROWS", "25"}},
         {{"VELM_ROWS", "30"}}},
        {{{"VELM_MULTITASKER", "1"}}, {"--multitasker"}, {{"VELM_MULTITASKER", "0"}}, {{"VELM_MULTITASKER", "yes"}}},
        {{{"VELM_MULTITASKER", "1"}}, {"--multitasker=1"}, {}, {{"VELM_MULTITASKER", "yes"}}},
        {{{"VELM_MULTITASKER", "0"}}, {"--multitasker=0"}, {{"VELM_MULTITASKER", "1"}}, {{"VELM_MULTITASKER", "yes"}}},
        {{{"VELM_FREE_MEMORY", "450000"}}, {"--free-memory", "450000"}, {{"VELM_FREE_MEMORY", "1000"}},
         {{"VELM_FREE_MEMORY", "18446744073709551616"}}},
        {{{"VELM_TRANSCRIPT", "cells"}}, {"--transcript=cells"}, {{"VELM_TRANSCRIPT", "text"}}, {{"VELM_TRANSCRIPT", "html"}}},
        {{{"VELM_TRANSCRIPT", "cells"}}, {"--trans=cells"}, {}, {{"VELM_TRANSCRIPT", "html"}}},   // an abbreviation
        {{{"VELM_ARCHIVE_INDEX_BYTES", "1000"}}, {"--archive-index-bytes", "1000"}, {{"VELM_ARCHIVE_INDEX_BYTES", "9"}},
         {{"VELM_ARCHIVE_INDEX_BYTES", "0"}}},
        {{{"VELM_ARCHIVE_MEMORY_BYTES", "0"}}, {"--archive-memory-bytes=0"}, {{"VELM_ARCHIVE_MEMORY_BYTES", "9"}},
         {{"VELM_ARCHIVE_MEMORY_BYTES", "lots"}}},
        {{{"VELM_ARCHIVE_SECONDS", "7"}}, {"--archive-seconds", "7"}, {{"VELM_ARCHIVE_SECONDS", "9"}}, {{"VELM_ARCHIVE_SECONDS", "0"}}},
        {{{"VELM_ARCHIVE_READER_BYTES", "1000000"}}, {"--archive-reader-bytes=1000000"}, {{"VELM_ARCHIVE_READER_BYTES", "9"}},
         {{"VELM_ARCHIVE_READER_BYTES", "0"}}},
    };
    // This is the line for no settings at all. It is read with another current directory than the
    // rows are, which does no harm because that directory is not part of the line.
    const std::string defaults = described(read({}).settings);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const CommandLine cl = parse(c.args);
        ASSERT_TRUE(cl.ok()) << cl.error;
        EXPECT_EQ(cl.action, CommandLine::Action::RUN);
        const SettingsResult by_variable = read(c.env, here);
        // A null lookup means that there is no environment, so whatever this reading decides comes
        // from the options or the defaults.
        const SettingsResult by_option = read_host_settings(nullptr, here, 0, cl.settings);
        ASSERT_TRUE(by_variable.ok()) << by_variable.error;
        ASSERT_TRUE(by_option.ok()) << by_option.error;
        const std::string want = described(by_variable.settings);
        // Without this check a setting that both ways ignored would pass, as two unchanged results
        // are equal. The row that turns the multitasker off is exempt, since off is already the
        // default.
        if (c.env != Env{{"VELM_MULTITASKER", "0"}}) {
            EXPECT_NE(want, defaults);
        }
        EXPECT_EQ(described(by_option.settings), want);
        for (const Env* beside : {&c.other, &c.invalid}) {
            // This guards the table itself: a non-empty "invalid" environment must really fail
            // when read alone. If it were valid, the check below would not show that the option
            // keeps the variable from being read.
            ASSERT_FALSE(read(*beside).ok() && beside == &c.invalid && !beside->empty());
            // The same options are now read with the competing variable present. The result must
            // equal the one without it, and an invalid value must not bring an error.
            const SettingsResult overridden = read_host_settings(lookup_in(*beside), here, 0, cl.settings);
            ASSERT_TRUE(overridden.ok()) << overridden.error;
            EXPECT_EQ(described(overridden.settings), want);
        }
    }
    // An option for one drive leaves the variables of the others as they are.
    const SettingsResult mixed = read_host_settings(
        [&](const char* name) -> const char* { return std::string(name) == "VELM_DRIVE_E" ? elsewhere.c_str() : nullptr; },
        "/", 0, parse({"--drive", "D=" + d}).settings);
    // Entry 3 is D:, which the option maps, and entry 4 is E:, which the lookup supplies. Options
    // replace variables letter by letter, not as a group.
    EXPECT_EQ(mixed.settings.machine.drive_roots[3], d);
    EXPECT_EQ(mixed.settings.machine.drive_roots[4], elsewhere);
}

// The command line is taken in two stages: scanning collects options and values without judging
// most of them, and reading the settings checks them. These rows pass the first stage and fail in
// the second.
TEST(CommandLine, InvalidValuesAreNamedByTheOptionThatGaveThem)
{
    TempDir tmp;
    const std::string file = (tmp.path / "plain").string();
    std::ofstream(file) << "x";
    // The message names the setting the way it was given, and a hint follows suit: "--rows=43" is
    // told it needs --adapter=ega, where the variable is told it needs VELM_ADAPTER=ega. An option
    // with an empty value is refused, as in "D=", although an empty drive variable counts as
    // unset. Options and variables are also checked together: mode 7 from an option fails against
    // the cga from a variable.
    const struct {
        std::vector<std::string> args;
        Env env;
        std::string error;
    } cases[] = {
        {{"--drive", "D=" + file}, {}, "velminst: --drive D: '" + file + "' is neither a FAT disk image nor an archive"},
        {{"--drive", "D="}, {}, "velminst: --drive D: '' is not a path"},
        {{"--drive", "D:=" + file + "-d"}, {},
         "velminst: --drive D: '" + file + "-d' does not exist (only the default C:, $HOME/dos/c, is made when first written)"},
        {{"--cwd", "GAMES"}, {}, "velminst: --cwd: 'GAMES' is not X:\\PATH or X: (a drive and a directory on it)"},
        {{"--cwd", "D:"}, {}, "velminst: --cwd: 'D:' is not an existing directory of a mapped drive"},
        {{"--cwd", "D:\\"}, {}, "velminst: --cwd: 'D:\\' is not an existing directory of a mapped drive"},
        {{"--drive", "D=" + tmp.path.string(), "--cwd", "D:\\PLAIN"}, {},
         "velminst: --cwd: 'D:\\PLAIN' is not an existing directory of a mapped drive"},   // a file
        {{"--drive", "D=" + tmp.path.string(), "--cwd", "D:\\NONE"}, {},
         "velminst: --cwd: 'D:\\NONE' is not an existing directory of a mapped drive"},
        {{"--adapter", ""}, {}, "velminst: --adapter: '' is not one of vga, ega, cga, mda, hercules"},
        {{"--adapter=xga"}, {{"VELM_ADAPTER", "ega"}}, "velminst: --adapter: 'xga' is not one of vga, ega, cga, mda, hercules"},
        {{"--video-mode=7"}, {{"VELM_ADAPTER", "cga"}}, "velminst: --video-mode: '7' is not a video mode of cga (0-6)"},
        {{"--rows=43"}, {}, "velminst: --rows: '43' needs --adapter=ega"},
        {{"--rows=50"}, {{"VELM_ADAPTER", "ega"}}, "velminst: --rows: '50' needs --adapter=vga"},
        {{"--multitasker=yes"}, {}, "velminst: --multitasker: 'yes' is not 1 or 0"},
        {{"--free-memory=1e6"}, {}, "velminst: --free-memory: '1e6' is not a decimal number of bytes"},
        {{"--video-mode", "18446744073709551619"}, {},
         "velminst: --video-mode: '18446744073709551619' is not a video mode of vga (0-7, 13-19)"},
        {{"--transcript", "html"}, {}, "velminst: --transcript: 'html' is not one of text, cells, none"},
        // The first setting of the table that is invalid is named, whichever way it came.
        {{"--transcript", "html"}, {{"VELM_ADAPTER", "xga"}},
         "velminst: VELM_ADAPTER: 'xga' is not one of vga, ega, cga, mda, hercules"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const CommandLine cl = parse(c.args);
        // The scan has to succeed here. A row that failed in it would leave no settings to check
        // and would belong in the table of unusable command lines.
        ASSERT_TRUE(cl.ok()) << cl.error;
        const SettingsResult r = read_host_settings(lookup_in(c.env), "/work/here", 0, cl.settings);
        EXPECT_EQ(r.error, c.error);
    }
}

// Each letter from A to Z, upper or lower case on the command line, maps its own drive, by
// its variable and by its option.
TEST(CommandLine, EveryDriveLetterFromAToZ)
{
    TempDir tmp;
    const std::string base = tmp.path.string();
    Env env;
    std::vector<std::string> args;
    // Each letter gets two directories that exist, one for its variable and one for its option, so
    // the path found at the end tells which of the two was used.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::string l(1, letter);
        fs::create_directories(tmp.path / "by" / "variable" / l);
        fs::create_directories(tmp.path / "by" / "option" / l);
        env["VELM_DRIVE_" + l] = base + "/by/variable/" + l;
        // The case alternates by character code: 'A' is 65, odd, and is written "a"; 'B' is 66,
        // even, and stays "B". Both cases are covered across the alphabet in one command line of
        // 26 options.
        args.insert(args.end(),
                    {"--drive", std::string(1, letter % 2 ? char(letter - 'A' + 'a') : letter) + "=" + base + "/by/option/" + l});
    }
    const CommandLine cl = parse(args);
    ASSERT_TRUE(cl.ok()) << cl.error;
    const SettingsResult by_variable = read(env);
    // The full set of variables is present here as well, so the result shows each option
    // overriding its own letter's variable and not just filling an empty place.
    const SettingsResult by_option = read_host_settings(lookup_in(env), "/work/here", 0, cl.settings);
    ASSERT_TRUE(by_variable.ok()) << by_variable.error;
    ASSERT_TRUE(by_option.ok()) << by_option.error;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        SCOPED_TRACE(letter);
        const size_t d = size_t(letter - 'A');
        // Both results are checked at the same index, so a letter that landed on its neighbour's
        // entry would fail, the directories being different for each one.
        EXPECT_EQ(by_variable.settings.machine.drive_roots[d], base + "/by/variable/" + std::string(1, letter));
        EXPECT_EQ(by_option.settings.machine.drive_roots[d], base + "/by/option/" + std::string(1, letter));
    }
}

// The settings are carried through to a machine built from them, and DOS's current drive and
// directory are read back from it.
TEST(CommandLine, TheStartDirectoryIsWhereTheMachineStarts)
{
    TempDir tmp;
    // The host directories are in lower case. The start directory is then given in mixed case,
    // with both kinds of slash and one at the end, and must still be found and come back as
    // \GAMES\DIST.
    fs::create_directories(tmp.path / "d" / "games" / "dist");
    const SettingsResult r = read_host_settings(
        nullptr, "/", 0, parse({"--drive", "D=" + (tmp.path / "d").string(), "--cwd", "D:/Games\\DIST\\"}).settings);
    ASSERT_TRUE(r.ok()) << r.error;
    const Machine machine(r.settings.machine);
    // DOS drives count from 0 for A:, so 3 is D:.
    EXPECT_EQ(dos_current_drive(machine), 3);
    EXPECT_EQ(dos_current_directory(machine, 3), "\\GAMES\\DIST");
    // DOS's own forms: a drive alone is its current directory, a path without a separator
    // is taken from there.
    const struct {
        // The path to start in as it is typed, and next to it the directory the machine must
        // report for D:.
        const char* cwd;
        const char* dir;
    } forms[] = {{"d:", "\\"}, {"D:games", "\\GAMES"}, {"d:GAMES\\dist", "\\GAMES\\DIST"}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.cwd);
        const SettingsResult s =
            read_host_settings(nullptr, "/", 0, parse({"--drive", "D=" + (tmp.path / "d").string(), "--cwd", f.cwd}).settings);
        ASSERT_TRUE(s.ok()) << s.error;
        // The setting that gave the start directory is remembered by name, here the option's.
        EXPECT_EQ(s.settings.start_setting, "--cwd");
        const Machine at(s.settings.machine);
        EXPECT_EQ(dos_current_drive(at), 3);
        EXPECT_EQ(dos_current_directory(at, 3), f.dir);
    }
    // Without it the host's current directory decides: outside every root it is A:.
    const Machine plain(read_host_settings(nullptr, "/", 0, parse({"--drive", "D=" + (tmp.path / "d").string()}).settings)
                            .settings.machine);
    // D: is mapped here, but the host directory "/" does not lie inside its root, so the start
    // falls back to drive 0.
    EXPECT_EQ(dos_current_drive(plain), 0);
}

// These command lines already fail in the scan, before any setting is read or a path looked at.
TEST(CommandLine, UnusableCommandLines)
{
    // The letters are tested at the edges of the alphabet: in ASCII '@' and '[' stand just before
    // 'A' and just behind 'Z', and '`' and '{' do the same for 'a' and 'z'. After "--" even
    // "--help" is a plain argument. An escape character in an argument is shown as \x1b, so a
    // message cannot send control sequences to the terminal.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--colour"}, "velminst: unknown option '--colour'"},
        {{"--colour=red"}, "velminst: unknown option '--colour=red'"},
        {{"-x"}, "velminst: unknown option '-x'"},
        {{"--h"}, "velminst: option '--h' is ambiguous (--headless, --help)"},
        {{"--adapter"}, "velminst: option --adapter needs a value"},
        {{"--headless=1"}, "velminst: option --headless takes no value"},
        {{"--help=all"}, "velminst: option --help takes no value"},
        {{"--drive", "C"}, "velminst: --drive: 'C' is not X=PATH with a drive letter X from A to Z"},
        {{"--drive", "1=/a"}, "velminst: --drive: '1=/a' is not X=PATH with a drive letter X from A to Z"},
        {{"--drive", "CD=/a"}, "velminst: --drive: 'CD=/a' is not X=PATH with a drive letter X from A to Z"},
        {{"--drive", "@=/a"}, "velminst: --drive: '@=/a' is not X=PATH with a drive letter X from A to Z"},
        {{"--drive", "[=/a"}, "velminst: --drive: '[=/a' is not X=PATH with a drive letter X from A to Z"},
        {{"--drive", "`=/a"}, "velminst: --drive: '`=/a' is not X=PATH with a drive letter X from A to Z"},
        {{"--drive", "{=/a"}, "velminst: --drive: '{=/a' is not X=PATH with a drive letter X from A to Z"},
        {{"--drive", "C:/a"}, "velminst: --drive: 'C:/a' is not X=PATH with a drive letter X from A to Z"},
        {{"--drive", "C:"}, "velminst: --drive: 'C:' is not X=PATH with a drive letter X from A to Z"},
        // Arguments that are not options: the DOS program takes none.
        {{"setup"}, "velminst: unexpected argument 'setup': velminst takes options only"},
        {{"--headless", "C:\\VELM93"},
         "velminst: unexpected argument 'C:\\VELM93': velminst takes options only"},
        {{"-"}, "velminst: unexpected argument '-': velminst takes options only"},
        {{"--", "--help"}, "velminst: unexpected argument '--help': velminst takes options only"},
        {{"bad\x1b[2J"}, "velminst: unexpected argument 'bad\\x1b[2J': velminst takes options only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(parse(c.args).error, c.error);
    }

    // A second scan starts afresh.
    EXPECT_TRUE(parse({"--headless"}).headless);
    EXPECT_FALSE(parse({}).headless);
    EXPECT_EQ(parse({"--adapter", "--headless"}).settings.at(0).value, "--headless");   // the value of --adapter
    EXPECT_EQ(parse({"--version", "--help"}).action, CommandLine::Action::HELP);
    // An abbreviation is accepted when it fits one option alone, as "--ver" does; "--h" in the
    // table above fits two and is refused.
    EXPECT_EQ(parse({"--ver"}).action, CommandLine::Action::VERSION);
}

// Every option with a value, as the help lists them, takes it as `--name=VALUE` and as
// `--name VALUE` alike, also one whose value may be left out.
TEST(CommandLine, EveryOptionTakesItsValueInBothForms)
{
    // The names are taken from the help text itself, so a new option with a value is tested as
    // soon as the help lists it in the same layout.
    std::vector<std::string> options;
    std::istringstream lines(help_text());
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("  --")) continue;
        // The search starts behind the "  --" and stops at the first space or bracket. In "
        // --multitasker[=1|0]  (VELM_MULTITASKER)" that is position 15, and the 13 characters from
        // position 2 are "--multitasker".
        const size_t end = line.find_first_of(" [", 4);
        // An option without a value is passed over: either the line ends with its name, so nothing
        // is found, or two spaces and a parenthesis follow the name directly. A single space and a
        // value name, or a bracket, mark one that takes a value.
        if (end != std::string::npos && line.compare(end, 3, "  (") != 0) options.push_back(line.substr(2, end - 2));
    }
    // A change in the help's layout could leave the list empty, and the loop below would then pass
    // without testing anything.
    ASSERT_FALSE(options.empty());
    // The error comes first and then each setting with its variable, value and option, so equal
    // texts mean that both forms were scanned alike in all of these.
    const auto shown = [](const CommandLine& cl) {
        std::string out = cl.error;
        for (const OptionSetting& o : cl.settings) out += " " + o.variable + "=" + o.value + " (" + o.option + ")";
        return out;
    };
    for (const std::string& option : options) {
        SCOPED_TRACE(option);
        // A value that each of them reads as its own: a drive letter and a path for --drive.
        const CommandLine joined = parse({option + "=C=v"});
        // The value contains an equals sign of its own, so the joined form has to be split at the
        // first one. For options other than --drive "C=v" is no sensible value, but the scan
        // accepts it, since values are judged later.
        const CommandLine apart = parse({option, "C=v"});
        EXPECT_TRUE(joined.ok() && apart.ok()) << joined.error << apart.error;
        EXPECT_EQ(shown(apart), shown(joined));
        // Exactly one setting shows that the second argument was used as the value and not taken
        // for something separate.
        EXPECT_EQ(apart.settings.size(), 1u);
    }

    // An option whose value may be left out.
    const struct {
        // The optional value is the next argument unless that looks like an option: "--multitasker
        // 0" gets "0", while "--multitasker --headless" gets "1" and leaves --headless to count
        // for itself. An option that must have a value differs: --adapter takes "--headless" as
        // its value.
        std::vector<std::string> args;
        std::string value;   // what --multitasker gets
        bool headless;
        std::string error;
    } cases[] = {
        {{"--multitasker"}, "1", false, ""},
        {{"--multitasker", "0"}, "0", false, ""},
        {{"--multitasker=0"}, "0", false, ""},
        {{"--multi", "0"}, "0", false, ""},
        {{"--multitasker", "--headless"}, "1", true, ""},
        {{"--headless", "--multitasker", "0", "--headless"}, "0", true, ""},
        {{"--multitasker", "yes"}, "yes", false, ""},   // refused later, by its value
        {{"--multitasker", "0", "setup"}, "", false,
         "velminst: unexpected argument 'setup': velminst takes options only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const CommandLine cl = parse(c.args);
        EXPECT_EQ(cl.error, c.error);
        // A row that expects an error has been checked in full by now; its value and flag are
        // placeholders.
        if (!c.error.empty()) continue;
        ASSERT_EQ(cl.settings.size(), 1u);
        EXPECT_EQ(cl.settings[0].variable, "VELM_MULTITASKER");
        EXPECT_EQ(cl.settings[0].value, c.value);
        EXPECT_EQ(cl.headless, c.headless);
    }
}

// The pairs are written with the two spaces that the help puts between an option and its variable,
// the same layout the test above relies on when it picks the options out.
TEST(CommandLine, HelpNamesEverySettingWithItsVariableAndEveryKey)
{
    const std::string help = help_text();
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // tests that the help begins with the usage line.
    EXPECT_EQ(help.rfind("Usage: velminst [OPTION]...\n", 0), 0u);
    for (const char* pair : {"--drive X=PATH  (VELM_DRIVE_A ... VELM_DRIVE_Z)", "--cwd X:\\PATH  (VELM_CWD)", "--adapter NAME  (VELM_ADAPTER)",
                             "--video-mode MODE  (VELM_VIDEO_MODE)", "--rows ROWS  (VELM_ROWS)",
                             "--multitasker[=1|0]  (VELM_MULTITASKER)", "--free-memory BYTES  (VELM_FREE_MEMORY)",
                             "--transcript FORM  (VELM_TRANSCRIPT)", "--keep-replaced[=1|0]  (VELM_KEEP_REPLACED)",
                             "--archive-index-bytes BYTES  (VELM_ARCHIVE_INDEX_BYTES)",
                             "--archive-memory-bytes BYTES  (VELM_ARCHIVE_MEMORY_BYTES)",
                             "--archive-seconds SECONDS  (VELM_ARCHIVE_SECONDS)",
                             "--archive-reader-bytes BYTES  (VELM_ARCHIVE_READER_BYTES)", "--headless", "--help", "--version", "Alt-X",
                             "0 59 ... 0 68", "Exit status", "4 left without installing",
                             "5 the installation could not be done"})
        EXPECT_NE(help.find(pair), std::string::npos) << pair;
    std::istringstream lines(help);
    // Each line has to fit a terminal of 80 columns; the size counts bytes.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// Replaced files are kept in the state directory: XDG_STATE_HOME when it is absolute, else
// HOME's; with neither there is no place, and the reason names the setting that turns
// keeping off.
TEST(HostSettings, ReplacedFilesAreKeptInTheStateDirectory)
{
    // Having no place is not an error of the settings: the read still succeeds, and this reason is
    // carried along with an empty root.
    const std::string no_place = "HOME and XDG_STATE_HOME are unset, so there is no place for it "
                                 "(VELM_KEEP_REPLACED=0 or --keep-replaced=0 replaces files without keeping them)";
    // An empty optional in "want" means that replaced files are not kept at all, which differs
    // from keeping them with no place to put them. The rows also show that a trailing slash of
    // XDG_STATE_HOME is not doubled, that a relative one is passed over for HOME, and that the
    // option wins over the variable.
    const struct {
        Env env;
        std::vector<std::string> args;
        std::optional<KeepReplaced> want;
    } cases[] = {
        {{{"HOME", "/home/ann"}}, {}, KeepReplaced{"/home/ann/.local/state/velminst/replaced", "", ""}},
        {{{"HOME", "/home/ann"}, {"XDG_STATE_HOME", "/var/state/"}}, {}, KeepReplaced{"/var/state/velminst/replaced", "", ""}},
        {{{"HOME", "/home/ann"}, {"XDG_STATE_HOME", "state"}}, {}, KeepReplaced{"/home/ann/.local/state/velminst/replaced", "", ""}},
        {{{"XDG_STATE_HOME", "/var/state"}}, {}, KeepReplaced{"/var/state/velminst/replaced", "", ""}},
        {{}, {}, KeepReplaced{"", "", no_place}},
        {{{"HOME", "/home/ann"}, {"VELM_KEEP_REPLACED", "0"}}, {}, std::nullopt},
        {{{"HOME", "/home/ann"}}, {"--keep-replaced=0"}, std::nullopt},
        {{{"HOME", "/home/ann"}, {"VELM_KEEP_REPLACED", "0"}}, {"--keep-replaced"}, KeepReplaced{"/home/ann/.local/state/velminst/replaced", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const SettingsResult r = read_host_settings(lookup_in(c.env), "/work/here", 0, parse(c.args).settings);
        ASSERT_TRUE(r.ok()) << r.error;
        const std::optional<KeepReplaced>& got = r.settings.machine.keep_replaced;
        // This stops the test on a mismatch, because both sides are dereferenced below. When both
        // are empty there is nothing more to compare.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->root, c.want->root);
        EXPECT_EQ(got->no_place, c.want->no_place);
    }
    EXPECT_EQ(read({{"VELM_KEEP_REPLACED", "yes"}}).error, "velminst: VELM_KEEP_REPLACED: 'yes' is not 1 or 0");
}

// The start directory is decided in steps: VELM_CWD when it is set, else the host's current
// directory when it lies inside a root, else A:. The rows take these apart with A: mapped.
TEST(HostSettings, DriveAIsWhatItNames)
{
    TempDir tmp;
    // The mixed case of "Sub" shows that the host's name is matched whatever its case and that DOS
    // reports it in capitals.
    fs::create_directories(tmp.path / "a" / "Sub");
    const std::string a = (tmp.path / "a").string();
    struct Case {
        Env env;
        std::string host_cwd;
        uint8_t drive;
        std::string dir;
    };
    const Case cases[] = {
        // Set, A: is what it names and A:\ is current: the host cwd lies in no root.
        {{{"VELM_DRIVE_A", a}}, "/work/here", 0, "\\"},
        {{{"VELM_DRIVE_A", a}, {"VELM_CWD", "a:/sub"}}, "/work/here", 0, "\\SUB"},
        // A host cwd inside a root still decides.
        {{{"VELM_DRIVE_A", a}, {"VELM_DRIVE_D", tmp.path.string()}}, tmp.path.string(), 3, "\\"},
        {{{"VELM_DRIVE_A", a}}, (tmp.path / "a" / "Sub").string(), 0, "\\SUB"},
        // The default C:, not made yet, is an empty directory: it can be the start directory.
        {{{"VELM_DRIVE_A", a}, {"HOME", a + "/not/yet"}, {"VELM_CWD", "C:\\"}}, "/work/here", 2, "\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host_cwd);
        const SettingsResult r = read(c.env, c.host_cwd);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.settings.machine.drive_roots[0], a);
        // A machine is built from the settings for each row, so the drive and directory compared
        // are those DOS itself would report at the start.
        const Machine m(r.settings.machine);
        EXPECT_EQ(dos_current_drive(m), c.drive);
        EXPECT_EQ(dos_current_directory(m, c.drive), c.dir);
    }
}
