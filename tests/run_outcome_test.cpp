// velminst's exit status by the installer's ending, and the line after an error box that
// names the DOS path, its host place and the host's own reason: over host directories, a
// full disk, a read-only drive, a damaged archive member and a FAT image that cannot be read.
#include "frontend/run_outcome.h"
#include "installer/installer.h"
#include "installer/program_data.h"
#include "dos/dos.h"
#include "dos/drives/drive.h"
#include "support/drive_images.h"
#include "support/sample_install.h"
#include "support/velminst_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What one velminst run leaves behind. The -1 default lies outside the 0 to 255 range of exit
// statuses, so a run killed by a signal can match no expected status.
struct Ended {
    int status = -1;   // exit status; -1 when ended by a signal
    std::string err;
    std::string transcript;
};

// Runs velminst with the keys put in a key file and its output sent to a file in the install's own
// directory. The results are collected after the process has ended, so the transcript is complete
// when it is read.
Ended run_headless(const Install& r, const std::vector<uint8_t>& keys_in, const std::vector<std::string>& env = {})
{
    const fs::path transcript = r.dir.path / "transcript.txt";
    // O_TRUNC empties the transcript of an earlier run on the same install, which last_box could
    // otherwise mistake for this one's.
    const int out = ::open(transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    VelminstProcess p(r, key_file(r, keys_in), out, {}, env);
    close(out);
    const int status = p.wait();
    Ended e;
    // wait() gives the raw wait status, from which the exit code can be taken only when the
    // process exited by itself.
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.err = p.error_text();
    std::stringstream t;
    t << std::ifstream(transcript, std::ios::binary).rdbuf();
    e.transcript = t.str();
    return e;
}

// The first line of the last error box of a transcript, with the line below it: "" when
// the last snapshot shows none.
std::string last_box(const std::string& transcript)
{
    // The inner search finds the last marker and the outer one the marker before it: with markers
    // at 0, 500 and 900 the search for a box starts at 500. With no marker, or a single one past
    // the start, this is npos, the next find fails too, and the result is "".
    const size_t last = transcript.rfind("=== ", transcript.rfind("=== ") - 1);
    const size_t box = transcript.find("ERROR MESSAGE", last);
    if (box == std::string::npos) return "";
    // The text begins at the title itself, so the first row read is the rest of the title row; the
    // message stands two rows further down and its detail below that.
    std::istringstream rows(transcript.substr(box));
    std::string title, blank, line, detail;
    std::getline(rows, title);
    std::getline(rows, blank);
    std::getline(rows, line);
    std::getline(rows, detail);
    const auto inner = [](const std::string& row) {
        // Between the box's edges (three bytes of UTF-8 each), without the blanks around.
        const std::string edge = "\u2502";
        const size_t left = row.find(edge);
        if (left == std::string::npos) return std::string();
        std::string s = row.substr(left + edge.size());
        // Without a right edge find gives npos and the rest of the row is kept.
        s = s.substr(0, s.find(edge));
        // For a row of blanks find_first_not_of gives npos, and the erase empties the string.
        s.erase(0, s.find_first_not_of(' '));
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    };
    // The separator is there even when both rows are blank, so a box that was found never gives
    // "", which callers take to mean that no box is shown.
    return inner(line) + " / " + inner(detail);
}

// Takes the keys by value and adds one more Enter (13) after the answers; the caller's own vector
// stays as it was.
std::vector<uint8_t> with_enter(std::vector<uint8_t> k)
{
    k.push_back(13);
    return k;
}

TEST(RunOutcome, EachEndingHasItsStatusAndSaysWhy)
{
    // The tests damage or remove this file. Messages give its DOS path in upper case, hence the
    // upper(first) in the expected texts.
    const std::string first = written_order(1).front();   // as the manifest spells it
    const struct {
        const char* what;
        // May be null, for a case that needs no change to the fresh install.
        std::function<void(Install&)> prepare;
        // A plain key is one byte; a 0 announces a two-byte key, as in 0, 0x2D for Alt-X.
        std::vector<uint8_t> keys;
        std::vector<std::string> env;
        int status;
        // A function of the install, because the messages hold host paths that exist only once the
        // loop has made its temporary directory. An empty string demands complete silence on
        // stderr.
        std::function<std::string(const Install&)> err;   // all of stderr
    } cases[] = {
        {"a finished installation", nullptr, with_enter(answers(nullptr, "1", 12)), {}, EXIT_INSTALLED,
         [](const Install&) { return ""; }},
        {"Alt-X at the first menu", nullptr, {0, 0x2D}, {}, EXIT_LEFT, [](const Install&) { return ""; }},
        {"NO at the confirmation", nullptr, {13, 13}, {}, EXIT_LEFT, [](const Install&) { return ""; }},
        {"Alt-X at the sound menu", nullptr, {13, 0, 0x48, 13, '1', 13, 0, 0x2D}, {}, EXIT_LEFT,
         [](const Install&) { return ""; }},
        {"a destination whose parent is missing", nullptr, with_enter(answers("c:\\nope\\game", "1", 12)), {},
         EXIT_NOT_INSTALLED,
         [](const Install& r) {
             // The typed path is lower case, but both the DOS path and the host path come out in
             // upper case: neither directory exists, so the host has no spelling of its own to
             // show.
             return "velminst: cannot make the directory C:\\NOPE\\GAME (" + (r.c_root() / "NOPE" / "GAME").string() +
                    "): No such file or directory\n";
         }},
        {"a destination on a letter no drive has", nullptr, with_enter(answers("d:\\games", "1", 12)), {},
         EXIT_NOT_INSTALLED,
         [](const Install&) {
             // With no drive behind the letter there is no host place to put in brackets, and the
             // path stays as it was typed.
             return std::string("velminst: cannot make the directory d:\\games: no drive of that letter is mapped "
                                "(--drive D=PATH maps one)\n");
         }},
        {"a missing distribution file", [&](Install& r) { fs::remove(r.cwd_host() / first); },
         with_enter(answers(nullptr, "1", 12)), {}, EXIT_NOT_INSTALLED,
         [&](const Install& r) {
             // The file is gone, so the host path carries the upper-case DOS name. The cut file
             // below still exists and is shown under its own host name.
             return "velminst: cannot open C:\\DIST\\" + upper(first) + " (" + (r.cwd_host() / upper(first)).string() +
                    "): No such file or directory\n";
         }},
        {"a packed file cut short",
         [&](Install& r) {
             // A copy, so that the distribution shared by the other cases stays whole.
             std::vector<uint8_t> cut = game().dist.at(first);
             cut.resize(6);
             write_bytes(r.cwd_host() / first, cut);
         },
         with_enter(answers(nullptr, "1", 12)), {}, EXIT_NOT_INSTALLED,
         [&](const Install& r) {
             // The host opens and reads these 6 bytes without an error, so the reason is about the
             // packed data and not a system error text.
             return "velminst: unable to read C:\\DIST\\" + upper(first) + " (" + (r.cwd_host() / first).string() +
                    "): the packed data ends before its end code\n";
         }},
        {"not enough memory", nullptr, {13}, {"VELM_FREE_MEMORY=1000"}, EXIT_NOT_INSTALLED,
         [](const Install&) {
             // No path is involved here, so the line gives the two amounts instead: 1000 bytes set
             // against the 450000 needed.
             return std::string("velminst: not enough memory: the installation needs 450000 bytes of conventional "
                                "memory, and the free memory setting (VELM_FREE_MEMORY, --free-memory) gives 1000\n");
         }},
        {"a read-only file in the way",
         [&](Install& r) {
             install_earlier(r);
             // This replaces the whole mode, leaving 0440 with no write bit, on a file that the
             // new installation has to create again.
             fs::permissions(r.c_root() / "VELM93" / upper(first), fs::perms::owner_read | fs::perms::group_read);
         },
         with_enter(answers(nullptr, "1", 12)), {}, EXIT_NOT_INSTALLED,
         [&](const Install& r) {
             return "velminst: cannot create C:\\VELM93\\" + upper(first) + " (" +
                    (r.c_root() / "VELM93" / upper(first)).string() + "): the file is read-only\n";
         }},
        {"the distribution's own directory", nullptr, with_enter(answers("c:\\dist", "1", 12)), {}, EXIT_NOT_INSTALLED,
         [](const Install& r) {
             // The destination typed is the current directory itself, so the host place is
             // cwd_host().
             return "velminst: unable to write to C:\\DIST (" + r.cwd_host().string() +
                    "): it is the directory the installation reads its files from\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new install for each case, so files removed, cut or locked by one case cannot affect
        // the next.
        Install r;
        // Calling an empty std::function would throw.
        if (c.prepare) {
            ASSERT_NO_FATAL_FAILURE(c.prepare(r));
        }
        const Ended e = run_headless(r, c.keys, c.env);
        EXPECT_EQ(e.status, c.status) << e.err;
        EXPECT_EQ(e.err, c.err(r));
        // Checked both ways: a failed installation must show a box in its last snapshot, and a
        // finished or abandoned one must not.
        EXPECT_EQ(last_box(e.transcript) != "", c.status == EXIT_NOT_INSTALLED) << last_box(e.transcript);
    }
}

// The line tells the failure of the path the box names, or of one below it (a
// subdirectory of the destination), never an earlier one of another path.
TEST(RunOutcome, TheLineTellsTheFailureOfTheBoxsPath)
{
    // Runs in this process, without velminst: drive C: is an empty directory, so the DOS calls
    // below fail for want of a file or a parent directory.
    TempDir t;
    const fs::path c = t.path / "c";
    fs::create_directories(c);
    MachineConfig config;
    // Drive roots are counted from A: as 0, so 2 is C:.
    config.drive_roots[2] = c.string();
    config.host_cwd = c.string();
    const struct {
        const char* what;
        std::function<void()> fail;
        // In lower case, while the failing calls use upper case: the two must be matched without
        // regard to case.
        const char* box_path;
        std::string line;
    } cases[] = {
        {"the box's own path", [] { (void)dos_open("C:\\NOFILE", 0); }, "c:\\nofile",
         "velminst: cannot open C:\\NOFILE (" + (c / "NOFILE").string() + "): No such file or directory"},
        {"a path below the box's", [] { (void)dos_mkdir("C:\\GAME\\SUB"); }, "c:\\game",
         "velminst: cannot make the directory C:\\GAME\\SUB (" + (c / "GAME" / "SUB").string() +
             "): No such file or directory"},
        {"another path", [] { (void)dos_open("C:\\NOFILE", 0); }, "c:\\other",
         "velminst: unable to write to C:\\OTHER (" + (c / "OTHER").string() + "): no host call failed"},
        {"a path that only begins like it", [] { (void)dos_open("C:\\GAMES", 0); }, "c:\\game",
         "velminst: unable to write to C:\\GAME (" + (c / "GAME").string() + "): no host call failed"},
    };
    // A failure counts when its path is the box's or lies below it at a backslash: for c:\game,
    // C:\GAME\SUB counts but C:\GAMES does not. When none counts, the line falls back on the box's
    // own words and path.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A new machine and a reset for each case keep one case's failure from answering for the
        // next.
        Machine m(config);
        attach_machine(&m);
        installer_reset();
        k.fail();
        // Stands in for the box the installer would have shown after the failed call.
        program.error_box = ShownError{"Unable to write to", k.box_path};
        EXPECT_EQ(failure_line(m), k.line);
        installer_reset();
        // Detached before m goes out of scope, so no pointer to a dead machine stays behind.
        attach_machine(nullptr);
    }
}

// A small file system, mounted for the test (as root), is the destination.
struct SmallMount {
    fs::path at;
    std::string error;
    // Mounting needs privileges, so a failure is kept in error for the test to skip on, not
    // thrown.
    explicit SmallMount(const fs::path& where, const char* size) : at(where)
    {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
            // errno is read at once, before another call can change it. The empty path then tells
            // the destructor that there is nothing to unmount.
            error = std::strerror(errno);
            at.clear();
        }
    }
    ~SmallMount()
    {
        // MNT_DETACH takes the mount out of the tree even if something still has it in use.
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
};

TEST(RunOutcome, AFullDiskIsNamed)
{
    Install r;
    const fs::path installed = r.c_root() / "VELM93";
    // Declared after the install, so it is destroyed first and the mount is gone before the
    // install is cleaned up.
    const SmallMount small(installed, "256k");
    if (!small.error.empty()) GTEST_SKIP() << "a small tmpfs for the destination cannot be mounted: " << small.error;
    const Ended e = run_headless(r, with_enter(answers(nullptr, "1", 12)));
    EXPECT_EQ(e.status, EXIT_NOT_INSTALLED) << e.err;
    const std::string prefix = "velminst: cannot write C:\\VELM93\\";
    const std::string suffix = "): No space left on device\n";
    // A match at position 0 means that the line starts with the prefix. Both checks must hold
    // before the name is cut out of the line.
    ASSERT_EQ(e.err.rfind(prefix, 0), 0u) << e.err;
    ASSERT_TRUE(e.err.ends_with(suffix)) << e.err;
    // The file the box names, at its host path.
    const std::string name = e.err.substr(prefix.size(), e.err.find(' ', prefix.size()) - prefix.size());
    // Which file fills the disk is not fixed in advance, so the name is taken from the line and
    // the whole line rebuilt from it: the DOS path and the host path must agree on it.
    EXPECT_EQ(e.err, prefix + name + " (" + (installed / name).string() + suffix);
    std::string box = last_box(e.transcript);
    // The comparison ignores case; the cast keeps toupper from getting a negative value for bytes
    // above 127.
    for (char& ch : box) ch = char(std::toupper(uint8_t(ch)));
    EXPECT_EQ(box, "UNABLE TO WRITE TO / C:\\VELM93\\" + name);
}

// The distribution set on an image or archive drive A:, the current directory A:\.
struct ImageInstall {
    Install r{MachineConfig{}, "SRC"};
    fs::path image;
    std::string skip;

    // Deletes the distribution files not in `names` from the source directory, then builds the
    // image from what is left.
    ImageInstall(ImageKind kind, const std::set<std::string>& names, const char* file)
    {
        for (const auto& [name, bytes] : game().dist)
            if (!names.count(name)) fs::remove(r.cwd_host() / name);
        image = r.dir.path / file;
        const MadeImage made = make_image(kind, r.cwd_host(), image);
        skip = made.skip;
        // An EXPECT, since googletest's ASSERT macros return from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(made.error, "");
    }
    std::vector<std::string> env() const { return {"VELM_DRIVE_A=" + image.string(), "VELM_CWD=A:\\"}; }
    // The reason the drive itself gives for the failed read of `location`.
    std::string drive_reason(const std::string& location) const
    {
        // Opens the same image with the drive code directly, so the tests compare velminst's line
        // with the drive's actual words. "read" means that the read did not fail, which the
        // callers rule out first.
        const DriveOpen opened = open_drive_file(image.string());
        if (!opened.drive) return "no drive: " + opened.error;
        DriveResult<std::shared_ptr<DriveFile>> file = opened.drive->open(location);
        if (!file.ok()) return "not opened";
        std::vector<uint8_t> bytes(1 << 16);
        const DriveResult<uint32_t> read = file.value->read_at(0, bytes.data(), uint32_t(bytes.size()));
        return read.ok() ? "read" : read.reason;
    }
};

std::set<std::string> every_file()
{
    std::set<std::string> names;
    for (const auto& [name, bytes] : game().dist) names.insert(name);
    return names;
}

// Low byte first, as ZIP and FAT store their numbers: 00 02 gives 0x0200, or 512. The caller must
// make sure that at + 1 is inside the data.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

TEST(RunOutcome, ImageAndArchiveFailuresNameTheMemberAndItsFile)
{
    const std::string first = written_order(1).front();
    {
        SCOPED_TRACE("a destination on a read-only drive");
        ImageInstall i(ImageKind::ZIP, every_file(), "disk1.zip");
        // Skipping returns from the whole test, so the blocks below do not run either.
        if (!i.skip.empty()) GTEST_SKIP() << i.skip;
        const Ended e = run_headless(i.r, with_enter(answers("a:\\velm", "1", 12)), i.env());
        EXPECT_EQ(e.status, EXIT_NOT_INSTALLED) << e.err;
        // An image has no host path for a member, so the place is given as the member's name and
        // the image file that holds it.
        EXPECT_EQ(e.err, "velminst: cannot make the directory A:\\VELM (VELM in " + i.image.string() +
                             "): Read-only file system\n");
    }
    {
        SCOPED_TRACE("a damaged archive member");
        ImageInstall i(ImageKind::ZIP, every_file(), "damaged.zip");
        std::vector<uint8_t> zip = read_bytes(i.image);
        // The member's local header (its name at 30, the name's and the extra field's lengths
        // at 26 and 28), then its compressed data: a byte of that spoilt.
        const std::string signature("PK\x03\x04", 4);
        size_t header = 0;
        // Stops at the local header whose name is `first`. A header of another member is stepped
        // over by the signature's 4 bytes and the search goes on from there.
        for (;; header += signature.size()) {
            const auto at = std::search(zip.begin() + long(header), zip.end(), signature.begin(), signature.end());
            ASSERT_NE(at, zip.end()) << "no member " << first;
            header = size_t(at - zip.begin());
            if (std::string(at + 30, at + 30 + le16(zip, header + 26)) == first) break;
        }
        // For a header at 0 with a 10-byte name and a 28-byte extra field the data begins at 68,
        // and the byte changed is 72.
        const size_t data = header + 30 + le16(zip, header + 26) + le16(zip, header + 28);
        // XOR with a nonzero value is sure to change the byte, while the headers and lengths stay
        // intact.
        zip[data + 4] ^= 0x5A;
        write_bytes(i.image, zip);
        const std::string reason = i.drive_reason(first);
        // Makes sure that the damage really breaks the read; otherwise the comparison below would
        // prove nothing.
        ASSERT_NE(reason, "read");
        ASSERT_NE(reason, "");
        // The reason is libarchive's own, as its own tool reports it.
        if (std::system("command -v bsdtar >/dev/null 2>&1") == 0) {
            const fs::path said = i.r.dir.path / "bsdtar.err";
            const std::string extract = "bsdtar -xOf '" + i.image.string() + "' " + first + " > /dev/null 2> '" + said.string() + "'";
            EXPECT_NE(std::system(extract.c_str()), 0);
            const std::vector<uint8_t> text = read_bytes(said);
            // Searched for as a part, since the tool may put words of its own around the reason.
            EXPECT_NE(std::string(text.begin(), text.end()).find(reason), std::string::npos) << reason;
        }
        const Ended e = run_headless(i.r, with_enter(answers(nullptr, "1", 12)), i.env());
        EXPECT_EQ(e.status, EXIT_NOT_INSTALLED) << e.err;
        // The DOS path is upper case, but the member keeps its spelling from the archive.
        EXPECT_EQ(e.err, "velminst: cannot read A:\\" + upper(first) + " (" + first + " in " + i.image.string() + "): " +
                             reason + "\n");
    }
    {
        SCOPED_TRACE("a FAT image cut inside a file's data");
        // With one file kept, its data starts at the first cluster of the data area, which the cut
        // below relies on.
        ImageInstall i(ImageKind::FLOPPY, {first}, "cut.img");
        if (!i.skip.empty()) GTEST_SKIP() << i.skip;
        std::vector<uint8_t> img = read_bytes(i.image);
        // Boot sector: bytes per sector (11), sectors per cluster (13), reserved sectors (14),
        // FATs (16), root entries (17), sectors per FAT (22). The one file begins at the data.
        const size_t sector = le16(img, 11);
        // With 512-byte sectors, 1 reserved sector, 2 FATs of 9 sectors and 224 root entries this
        // is 512 * 19 + 32 * 224 = 16896.
        const size_t data = sector * (le16(img, 14) + img[16] * le16(img, 22)) + 32 * size_t(le16(img, 17));
        // A file that fitted in one cluster would survive the cut whole, and its read would not
        // fail.
        ASSERT_GT(game().dist.at(first).size(), sector * img[13]) << "the file fits one cluster";
        // Keeps the boot sector, FATs, root directory and first cluster, so the file can still be
        // found and opened but its second cluster lies past the end of the image.
        img.resize(data + sector * img[13]);
        write_bytes(i.image, img);
        const std::string reason = i.drive_reason(upper(first));
        ASSERT_NE(reason, "read");
        ASSERT_NE(reason, "");
        const Ended e = run_headless(i.r, with_enter(answers(nullptr, "1", 12)), i.env());
        EXPECT_EQ(e.status, EXIT_NOT_INSTALLED) << e.err;
        // Here the member's name is upper case too, unlike in the archive.
        EXPECT_EQ(e.err, "velminst: cannot read A:\\" + upper(first) + " (" + upper(first) + " in " + i.image.string() +
                             "): " + reason + "\n");
    }
}

}  // namespace
