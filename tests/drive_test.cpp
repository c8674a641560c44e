// Read-only drives made from disk images and archives: lookups by the DOS path rules,
// reads and seeks, listings, the refusal of every write, and damaged images, which are
// refused at start or fail the reads of the files they spoil. The images are made by
// independent tools.
#include "host/sanitizer.h"
#include "dos/dos.h"
#include "dos/drives/drive.h"
#include "platform/machine.h"
#include "support/drive_images.h"
#include "support/sample_install.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <chrono>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr FarPtr BUF{0x2000, 0};

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + i / 251);
    return v;
}

std::string as_text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// A virtual PC whose drive A: is an image and C: a host directory.
struct ImageMachine {
    TempDir tmp;
    std::unique_ptr<Machine> machine;

    ~ImageMachine() { attach_machine(nullptr); }

    // Boots with A: = the drive; false (and a failure) when the file is refused.
    void boot(std::shared_ptr<Drive> a, const fs::path& image)
    {
        MachineConfig c;
        c.drive_roots[0] = image.string();
        c.drive_images[0] = std::move(a);
        c.drive_roots[2] = (tmp.path / "c").string();
        c.host_cwd = tmp.path.string();
        attach_machine(nullptr);
        machine = std::make_unique<Machine>(c);
        attach_machine(machine.get());
    }
};

std::string peek(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char(mem_read8(far_advance(BUF, uint32_t(i))));
    return s;
}

// A file read whole through the DOS services; "<error N>" when the open or a read fails.
std::string dos_slurp(const char* path)
{
    const DosResult<uint16_t> h = dos_open(path, 0);
    if (!h.ok()) return "<error " + std::to_string(int(h.error)) + ">";
    std::string out;
    for (;;) {
        const DosResult<uint16_t> r = dos_read(h.value, BUF, 1021);
        if (!r.ok()) {
            out = "<error " + std::to_string(int(r.error)) + ">";
            break;
        }
        if (r.value == 0) break;
        out += peek(r.value);
    }
    EXPECT_EQ(dos_close(h.value), DosError::NONE);
    return out;
}

std::map<std::string, uint32_t> dos_listing(const char* pattern_path)
{
    std::map<std::string, uint32_t> out;
    DosFindData f;
    for (DosError e = dos_find_first(pattern_path, 0x17, &f); e == DosError::NONE; e = dos_find_next(&f))
        out[f.name] = f.size_bytes;
    return out;
}

struct Tree {
    std::vector<uint8_t> readme = {'R', 'e', 'a', 'd', ' ', 'm', 'e', '\r', '\n'};
    std::vector<uint8_t> data = pattern(5000, 3);   // several clusters on every FAT kind
    std::vector<uint8_t> top = pattern(700, 99);
};

void write_tree(const fs::path& src, const Tree& t)
{
    fs::create_directories(src / "Disk1" / "Sub");
    write_bytes(src / "Disk1" / "ReadMe.Txt", t.readme);
    write_bytes(src / "Disk1" / "Sub" / "Data.Bin", t.data);
    write_bytes(src / "Disk1" / "Empty", {});
    write_bytes(src / "top.txt", t.top);
}

TEST(DriveImage, EveryKindReadsByTheDosPathRulesAndRefusesEveryWrite)
{
    const Tree t;
    for (const ImageKindName& k : image_kinds()) {
        SCOPED_TRACE(k.name);
        ImageMachine m;
        write_tree(m.tmp.path / "src", t);
        const fs::path image = m.tmp.path / "disk.img";
        const MadeImage made = make_image(k.kind, m.tmp.path / "src", image);
        if (!made.skip.empty()) GTEST_SKIP() << made.skip;
        ASSERT_EQ(made.error, "");
        const std::vector<uint8_t> before = read_bytes(image);
        const auto mtime = fs::last_write_time(image);
        DriveOpen opened = open_drive_file(image.string());
        ASSERT_TRUE(opened.drive) << opened.error;
        m.boot(opened.drive, image);

        // Components in any case, names cut to 8.3, `.` and `..` inside the drive.
        EXPECT_EQ(dos_slurp("A:\\DISK1\\README.TXT"), as_text(t.readme));
        EXPECT_EQ(dos_slurp("a:/disk1//readme.txtx"), as_text(t.readme));
        EXPECT_EQ(dos_slurp("A:\\Disk1\\Sub\\..\\.\\Sub\\DATA.BIN"), as_text(t.data));
        EXPECT_EQ(dos_slurp("A:\\DISK1\\..\\TOP.TXT"), as_text(t.top));
        EXPECT_EQ(dos_slurp("A:\\DISK1\\EMPTY"), "");
        EXPECT_EQ(dos_slurp("A:\\..\\TOP.TXT"), "<error 3>");
        EXPECT_EQ(dos_slurp("A:\\DISK1\\NOPE.TXT"), "<error 2>");
        EXPECT_EQ(dos_slurp("A:\\NOPE\\README.TXT"), "<error 3>");
        EXPECT_EQ(dos_slurp("A:\\DISK1"), "<error 5>");

        // Seeks from each origin, and a read past the end.
        const DosResult<uint16_t> h = dos_open("A:\\DISK1\\SUB\\DATA.BIN", 0);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(dos_seek(h.value, 0, 4090).value, 4090u);
        EXPECT_EQ(dos_read(h.value, BUF, 20).value, 20u);
        EXPECT_EQ(peek(20), as_text({t.data.begin() + 4090, t.data.begin() + 4110}));
        EXPECT_EQ(dos_seek(h.value, 1, -10).value, 4100u);
        EXPECT_EQ(dos_seek(h.value, 2, -1).value, 4999u);
        EXPECT_EQ(dos_read(h.value, BUF, 100).value, 1u);
        EXPECT_EQ(dos_read(h.value, BUF, 100).value, 0u);
        // Past the end: the position is taken, reads find the end, a seek back reads on.
        EXPECT_EQ(dos_seek(h.value, 0, 6000).value, 6000u);
        EXPECT_EQ(dos_read(h.value, BUF, 100).value, 0u);
        EXPECT_EQ(dos_seek(h.value, 2, 100).value, 5100u);
        EXPECT_EQ(dos_read(h.value, BUF, 20000).value, 0u);
        EXPECT_EQ(dos_seek(h.value, 1, -110).value, 4990u);
        EXPECT_EQ(dos_read(h.value, BUF, 100).value, 10u);
        EXPECT_EQ(peek(10), as_text({t.data.begin() + 4990, t.data.end()}));
        EXPECT_EQ(dos_seek(h.value, 0, -1).error, DosError::INVALID_FUNCTION);
        EXPECT_EQ(dos_write(h.value, BUF, 1).error, DosError::ACCESS_DENIED);
        EXPECT_EQ(dos_close(h.value), DosError::NONE);

        const std::map<std::string, uint32_t> want = {
            {".", 0}, {"..", 0}, {"EMPTY", 0}, {"README.TXT", uint32_t(t.readme.size())}, {"SUB", 0}};
        EXPECT_EQ(dos_listing("A:\\DISK1\\*.*"), want);
        EXPECT_EQ(dos_listing("A:*.TXT"), (std::map<std::string, uint32_t>{{"TOP.TXT", 700}}));
        EXPECT_TRUE(runtime_dir_exists("A:\\"));
        EXPECT_TRUE(runtime_dir_exists("a:\\disk1\\sub"));
        EXPECT_FALSE(runtime_dir_exists("A:\\TOP.TXT"));
        EXPECT_FALSE(runtime_dir_exists("A:\\DISK2"));

        // Every write is refused, and the image file stays as it was.
        EXPECT_EQ(dos_create("A:\\NEW.TXT", 0).error, DosError::ACCESS_DENIED);
        EXPECT_EQ(dos_create("A:\\DISK1\\README.TXT", 0).error, DosError::ACCESS_DENIED);
        EXPECT_EQ(dos_open("A:\\TOP.TXT", 1).error, DosError::ACCESS_DENIED);
        EXPECT_EQ(dos_open("A:\\TOP.TXT", 2).error, DosError::ACCESS_DENIED);
        EXPECT_EQ(dos_mkdir("A:\\NEWDIR"), DosError::ACCESS_DENIED);
        EXPECT_EQ(runtime_mkdir("A:\\DISK1\\SUB\\DEEPER"), int(DosError::ACCESS_DENIED));
        EXPECT_EQ(dos_delete("A:\\TOP.TXT"), DosError::ACCESS_DENIED);
        EXPECT_EQ(dos_delete("A:\\DISK1\\SUB\\DATA.BIN"), DosError::ACCESS_DENIED);
        EXPECT_EQ(dos_delete("A:\\DISK1\\SUB"), DosError::ACCESS_DENIED);
        EXPECT_EQ(dos_mkdir("A:\\DISK1\\SUB"), DosError::ACCESS_DENIED);
        EXPECT_EQ(dos_create("A:\\NODIR\\NEW.TXT", 0).error, DosError::ACCESS_DENIED);
        // A name that is not there is not there, read-only or not.
        EXPECT_EQ(dos_delete("A:\\DISK1\\NOPE.TXT"), DosError::FILE_NOT_FOUND);
        EXPECT_EQ(dos_delete("A:\\NODIR\\TOP.TXT"), DosError::PATH_NOT_FOUND);
        EXPECT_EQ(dos_open("A:\\NOPE.TXT", 2).error, DosError::FILE_NOT_FOUND);
        EXPECT_EQ(dos_slurp("A:\\TOP.TXT"), as_text(t.top));
        EXPECT_TRUE(dos_drives_written(*m.machine).empty());
        EXPECT_EQ(dos_host_path("A:\\TOP.TXT"), "");
        m.machine.reset();
        opened.drive.reset();
        EXPECT_TRUE(read_bytes(image) == before);
        EXPECT_EQ(fs::last_write_time(image), mtime);
    }
}

// Long names on every kind of drive (a FAT image's long-name entries, an archive's member
// names) are found by their aliases alone, never by the names they would be cut to; names
// in UTF-8 by their code page 437 form.
TEST(DriveImage, LongNamesAreFoundOnlyByTheirAliases)
{
    for (const ImageKindName& k : image_kinds()) {
        SCOPED_TRACE(k.name);
        ImageMachine m;
        const fs::path src = m.tmp.path / "src";
        fs::create_directories(src / "VELMARSH_1993");
        write_bytes(src / "HISCORES_MINE", {'m'});
        write_bytes(src / "picture1.lbm", {'1'});
        write_bytes(src / "PICTURE10.LBM", {'1', '0'});
        write_bytes(src / "VELMARSH_1993" / "SETUP.DAT", {'s'});
        write_bytes(src / "caf\xC3\xA9.txt", {'c'});
        const fs::path image = m.tmp.path / "disk.img";
        const MadeImage made = make_image(k.kind, src, image);
        if (!made.skip.empty()) GTEST_SKIP() << made.skip;
        ASSERT_EQ(made.error, "");
        DriveOpen opened = open_drive_file(image.string());
        ASSERT_TRUE(opened.drive) << opened.error;
        m.boot(opened.drive, image);

        // mtools keeps a short name upper-cased as DOS does, é as É; DOS upper-cases only
        // ASCII letters, so an archive's "café.txt" is CAFé.TXT.
        const bool fat = is_fat(k.kind);
        const std::string cafe = fat ? "CAF\x90.TXT" : "CAF\x82.TXT";
        EXPECT_EQ(dos_listing("A:\\*.*"), (std::map<std::string, uint32_t>{{cafe, 1},
                                                                           {"HISCOR~1", 1},
                                                                           {"PICTURE1.LBM", 1},
                                                                           {"PICTUR~1.LBM", 2},
                                                                           {"VELMAR~1", 0}}));
        const std::pair<std::string, std::string> reads[] = {
            {"A:\\" + cafe, "c"},          {"A:\\HISCOR~1", "m"},          {"A:\\HISCORES", "<error 2>"},
            {"A:\\HISCORES_MINE", "<error 2>"}, {"A:\\picture1.lbm", "1"},     {"A:\\PICTUR~1.LBM", "10"},
            {"A:\\PICTURE10.LBM", "1"},     {"A:\\VELMAR~1\\SETUP.DAT", "s"}, {"A:\\VELMARSH\\SETUP.DAT", "<error 3>"}};
        for (const auto& [path, want] : reads) EXPECT_EQ(dos_slurp(path.c_str()), want) << path;
    }
}

TEST(DriveImage, HiddenAndSystemFilesAreFoundOnlyWhenAskedFor)
{
    TempDir tmp;
    fs::create_directories(tmp.path / "src");
    write_bytes(tmp.path / "src" / "SEEN.TXT", {'s'});
    write_bytes(tmp.path / "src" / "HIDDEN.TXT", {'h'});
    const fs::path image = tmp.path / "disk.img";
    const MadeImage made = make_image(ImageKind::FLOPPY, tmp.path / "src", image);
    if (!made.skip.empty()) GTEST_SKIP() << made.skip;
    ASSERT_EQ(made.error, "");
    ASSERT_EQ(std::system(("MTOOLS_SKIP_CHECK=1 mattrib -i '" + image.string() + "' +h ::/HIDDEN.TXT").c_str()), 0);
    DriveOpen opened = open_drive_file(image.string());
    ASSERT_TRUE(opened.drive) << opened.error;
    ImageMachine m;
    m.boot(opened.drive, image);
    DosFindData f;
    ASSERT_EQ(dos_find_first("A:\\*.TXT", 0, &f), DosError::NONE);
    EXPECT_EQ(f.name, "SEEN.TXT");
    EXPECT_EQ(dos_find_next(&f), DosError::NO_MORE_FILES);
    EXPECT_EQ(dos_listing("A:\\*.TXT"), (std::map<std::string, uint32_t>{{"HIDDEN.TXT", 1}, {"SEEN.TXT", 1}}));
    ASSERT_EQ(dos_find_first("A:\\HIDDEN.TXT", 0x17, &f), DosError::NONE);
    EXPECT_EQ(f.attributes, DOS_ATTR_READ_ONLY | DOS_ATTR_HIDDEN);
    EXPECT_EQ(dos_slurp("A:\\HIDDEN.TXT"), "h");
}

// A hard link reads the data of the file it names, in whichever member of the archive that
// data is stored (with the first name in tar and ISO 9660, with the last in cpio); a
// symbolic link is no file of the drive, and is never followed, inside the archive or out.
TEST(DriveImage, HardLinksReadTheirFilesDataAndSymbolicLinksAreNoFiles)
{
    TempDir tmp;
    const fs::path src = tmp.path / "src";
    fs::create_directories(src / "Disk1");
    fs::create_directories(src / "Other");
    const std::vector<uint8_t> data = pattern(3000, 7), plain = pattern(40, 8);
    write_bytes(src / "Disk1" / "Data.Bin", data);
    fs::create_hard_link(src / "Disk1" / "Data.Bin", src / "Disk1" / "Copy.Bin");
    fs::create_hard_link(src / "Disk1" / "Data.Bin", src / "Other" / "Same.Bin");
    write_bytes(src / "Plain.Txt", plain);
    write_bytes(tmp.path / "Outside.Txt", {'o'});
    fs::create_symlink("Data.Bin", src / "Disk1" / "Link.Bin");
    fs::create_symlink(tmp.path / "Outside.Txt", src / "Abs.Txt");
    fs::create_symlink("Disk1", src / "LinkDir");
    const struct {
        const char* name;
        std::function<MadeImage(const fs::path&)> make;
    } kinds[] = {
        {"tar.gz", [&](const fs::path& out) { return make_image(ImageKind::TAR_GZ, src, out); }},
        {"7z", [&](const fs::path& out) { return make_image(ImageKind::SEVEN_ZIP, src, out); }},
        {"ISO 9660", [&](const fs::path& out) { return make_image(ImageKind::ISO, src, out); }},
        {"cpio", [&](const fs::path& out) { return make_cpio(src, out); }},
    };
    using Listing = std::map<std::string, uint32_t>;
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        const fs::path image = tmp.path / (std::string("links.") + k.name);
        const MadeImage made = k.make(image);
        if (!made.skip.empty()) GTEST_SKIP() << made.skip;
        ASSERT_EQ(made.error, "");
        DriveOpen opened = open_drive_file(image.string());
        ASSERT_TRUE(opened.drive) << opened.error;
        ImageMachine m;
        m.boot(opened.drive, image);
        for (const char* path : {"A:\\DISK1\\DATA.BIN", "A:\\DISK1\\COPY.BIN", "A:\\OTHER\\SAME.BIN"})
            EXPECT_EQ(dos_slurp(path), as_text(data)) << path;
        EXPECT_EQ(dos_slurp("A:\\PLAIN.TXT"), as_text(plain));
        EXPECT_EQ(dos_slurp("A:\\DISK1\\LINK.BIN"), "<error 2>");
        EXPECT_EQ(dos_slurp("A:\\ABS.TXT"), "<error 2>");
        EXPECT_EQ(dos_slurp("A:\\LINKDIR\\DATA.BIN"), "<error 3>");
        EXPECT_EQ(dos_listing("A:\\*.*"), (Listing{{"DISK1", 0}, {"OTHER", 0}, {"PLAIN.TXT", 40}}));
        EXPECT_EQ(dos_listing("A:\\DISK1\\*.*"), (Listing{{".", 0}, {"..", 0}, {"COPY.BIN", 3000}, {"DATA.BIN", 3000}}));
        EXPECT_EQ(dos_listing("A:\\OTHER\\*.*"), (Listing{{".", 0}, {"..", 0}, {"SAME.BIN", 3000}}));
    }
}

// A member stored again later in the archive (as `tar -r` appends a newer copy) is the file:
// the earlier one of that name is not seen.
TEST(DriveImage, AMemberStoredAgainLaterIsTheFile)
{
    if (std::system("command -v bsdtar >/dev/null 2>&1") != 0) GTEST_SKIP() << "bsdtar is not installed (libarchive-tools)";
    TempDir tmp;
    const fs::path src = tmp.path / "src";
    fs::create_directories(src);
    write_bytes(src / "Save.Dat", {'o', 'l', 'd'});
    write_bytes(src / "Other.Txt", {'o', 't', 'h', 'e', 'r'});
    const std::string tar = (tmp.path / "set.tar").string();
    const std::string from = " -C '" + src.string() + "' ";
    ASSERT_EQ(std::system(("bsdtar -cf '" + tar + "'" + from + "Save.Dat Other.Txt").c_str()), 0);
    const std::vector<uint8_t> newer = pattern(2000, 4);
    write_bytes(src / "Save.Dat", newer);
    ASSERT_EQ(std::system(("bsdtar -rf '" + tar + "'" + from + "Save.Dat").c_str()), 0);
    DriveOpen opened = open_drive_file(tar);
    ASSERT_TRUE(opened.drive) << opened.error;
    ImageMachine m;
    m.boot(opened.drive, tar);
    EXPECT_EQ(dos_slurp("A:\\SAVE.DAT"), as_text(newer));
    EXPECT_EQ(dos_listing("A:\\*.*"), (std::map<std::string, uint32_t>{{"OTHER.TXT", 5}, {"SAVE.DAT", 2000}}));
}

// ---- Damaged images ----

uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    put16(b, at, uint16_t(v));
    put16(b, at + 2, uint16_t(v >> 16));
}

// Where things are on the FAT12 floppy that mkfs.fat and mcopy made.
struct Floppy {
    std::vector<uint8_t> bytes;
    size_t fat = 0, root = 0, data = 0, cluster_bytes = 0;

    explicit Floppy(std::vector<uint8_t> b) : bytes(std::move(b))
    {
        const size_t sector = le16(bytes, 11);
        cluster_bytes = sector * bytes[13];
        fat = sector * le16(bytes, 14);
        root = fat + sector * bytes[16] * le16(bytes, 22);
        data = root + 32 * size_t(le16(bytes, 17));
    }
    // The directory entry of `fcb` (11 characters) in the directory at `dir`, or npos.
    size_t entry(size_t dir, const std::string& fcb) const
    {
        for (size_t at = dir; at + 32 <= bytes.size() && bytes[at] != 0; at += 32)
            if (std::equal(fcb.begin(), fcb.end(), bytes.begin() + long(at))) return at;
        return std::string::npos;
    }
    size_t cluster_at(uint16_t c) const { return data + (c - 2) * cluster_bytes; }
    uint16_t next(uint16_t c) const
    {
        const uint16_t w = le16(bytes, fat + c + c / 2);
        return (c & 1) ? uint16_t(w >> 4) : uint16_t(w & 0x0FFF);
    }
    uint16_t start(size_t entry_at) const { return le16(bytes, entry_at + 26); }
    // The number of the volume's last cluster (clusters are numbered from 2).
    uint16_t last_cluster() const
    {
        const size_t sector = le16(bytes, 11);
        return uint16_t((le16(bytes, 19) - data / sector) / bytes[13] + 1);
    }
    // Puts `content` into the clusters of `chain`, linked in that order, as the data of the
    // directory entry at `entry_at`.
    void place(size_t entry_at, const std::vector<uint16_t>& chain, const std::vector<uint8_t>& content)
    {
        for (size_t i = 0; i < chain.size(); ++i) {
            const size_t from = i * cluster_bytes, n = std::min(cluster_bytes, content.size() - from);
            std::copy_n(content.begin() + long(from), n, bytes.begin() + long(cluster_at(chain[i])));
            link(chain[i], i + 1 < chain.size() ? chain[i + 1] : 0xFFF);
        }
        put16(bytes, entry_at + 26, chain.front());
    }
    // Sets the FAT12 entry of cluster `c` in every copy of the FAT.
    void link(uint16_t c, uint16_t v)
    {
        for (size_t copy = 0; copy < bytes[16]; ++copy) {
            const size_t at = fat + copy * le16(bytes, 11) * le16(bytes, 22) + c + c / 2;
            uint16_t w = le16(bytes, at);
            w = (c & 1) ? uint16_t((w & 0x000F) | (v << 4)) : uint16_t((w & 0xF000) | (v & 0x0FFF));
            put16(bytes, at, w);
        }
    }
    // Adds a directory entry `fcb` for cluster `c` in the first free slot of directory `dir`.
    void add_directory(size_t dir, const std::string& fcb, uint16_t c)
    {
        size_t at = dir;
        while (bytes[at] != 0) at += 32;
        std::fill(bytes.begin() + long(at), bytes.begin() + long(at) + 32, 0);
        std::copy(fcb.begin(), fcb.end(), bytes.begin() + long(at));
        bytes[at + 11] = 0x10;
        put16(bytes, at + 26, c);
    }
};

// Writes `bytes` as the image file and makes a drive of it; null when it is refused, as
// `refused` expects (a failure otherwise).
std::shared_ptr<Drive> open_written(const fs::path& image, const std::vector<uint8_t>& bytes, bool refused,
                                    DriveLimits limits = {}, const std::string& reason = "")
{
    write_bytes(image, bytes);
    DriveOpen opened = open_drive_file(image.string(), limits);
    if (refused) {
        EXPECT_FALSE(opened.drive);
        EXPECT_NE(opened.error, "");
        if (!reason.empty()) {
            EXPECT_EQ(opened.error, reason);
        }
        return nullptr;
    }
    EXPECT_TRUE(opened.drive) << opened.error;
    return opened.drive;
}

// A FAT image's short entries follow the same rules as host names: one that is no DOS name
// as it stands (a code DOS refuses, written by some other system) is seen under an alias.
TEST(DriveImage, ShortEntriesAreSeenAsHostNamesAre)
{
    TempDir tmp;
    const fs::path src = tmp.path / "src";
    fs::create_directories(src);
    for (const char* name : {"A.TXT", "B.TXT", "C.TXT", "D.TXT"}) write_bytes(src / name, {uint8_t(name[0])});
    const fs::path good = tmp.path / "good.img";
    const MadeImage made = make_image(ImageKind::FLOPPY, src, good);
    if (!made.skip.empty()) GTEST_SKIP() << made.skip;
    ASSERT_EQ(made.error, "");
    Floppy f(read_bytes(good));
    const std::pair<const char*, std::string> renames[] = {
        {"A       TXT", "A+B     TXT"}, {"B       TXT", "b       txt"},
        {"C       TXT", "\x05" "C      TXT"}, {"D       TXT", "D\x82      TXT"}};
    for (const auto& [from, to] : renames) {
        const size_t at = f.entry(f.root, from);
        ASSERT_NE(at, std::string::npos) << from;
        std::copy(to.begin(), to.end(), f.bytes.begin() + long(at));
    }
    const std::shared_ptr<Drive> drive = open_written(tmp.path / "renamed.img", f.bytes, false);
    ASSERT_TRUE(drive);
    ImageMachine m;
    m.boot(drive, tmp.path / "renamed.img");
    const std::map<std::string, std::string> seen = {
        {"AB~1.TXT", "A"}, {"B.TXT", "B"}, {"\xE5" "C.TXT", "C"}, {"D\x82.TXT", "D"}};
    std::map<std::string, uint32_t> listed;
    for (const auto& [name, bytes] : seen) {
        listed[name] = 1;
        EXPECT_EQ(dos_slurp(("A:\\" + name).c_str()), bytes) << name;
    }
    EXPECT_EQ(dos_listing("A:\\*.*"), listed);
}

// REFUSED: no drive is made. READ_FAILS: the drive is made, the file opens, its reads
// fail (read fault, 30). CUT: the directory is left out of the listing. READS: nothing fails.
enum class Outcome { REFUSED, READ_FAILS, CUT, READS };

TEST(DriveImage, DamagedFloppiesAreRefusedOrFailTheReadsTheySpoil)
{
    TempDir tmp;
    const fs::path src = tmp.path / "src";
    fs::create_directories(src / "DIR" / "SUB");
    const std::vector<uint8_t> a = pattern(1500, 1), b = pattern(600, 2), c = pattern(100, 3);
    write_bytes(src / "A.TXT", a);
    write_bytes(src / "DIR" / "B.TXT", b);
    write_bytes(src / "DIR" / "SUB" / "C.TXT", c);
    const fs::path good = tmp.path / "good.img";
    const MadeImage made = make_image(ImageKind::FLOPPY, src, good);
    if (!made.skip.empty()) GTEST_SKIP() << made.skip;
    ASSERT_EQ(made.error, "");
    const Floppy base(read_bytes(good));
    const size_t a_entry = base.entry(base.root, "A       TXT");
    const size_t dir_entry = base.entry(base.root, "DIR        ");
    ASSERT_NE(a_entry, std::string::npos);
    ASSERT_NE(dir_entry, std::string::npos);
    const uint16_t a_start = base.start(a_entry);
    const uint16_t dir_cluster = base.start(dir_entry);
    const size_t sub_entry = base.entry(base.cluster_at(dir_cluster), "SUB        ");
    ASSERT_NE(sub_entry, std::string::npos);
    const uint16_t sub_cluster = base.start(sub_entry);
    ASSERT_GE(base.cluster_bytes * 3, a.size());   // A.TXT takes more than one cluster

    const std::string a_path = "A:\\A.TXT", b_path = "A:\\DIR\\B.TXT", c_path = "A:\\DIR\\SUB\\C.TXT";
    const std::map<std::string, std::string> files = {{a_path, as_text(a)}, {b_path, as_text(b)}, {c_path, as_text(c)}};
    const std::string damaged = "has a damaged directory: ";

    const struct {
        const char* name;
        std::function<void(Floppy&)> spoil;
        Outcome outcome;
        std::vector<std::string> spoilt;   // the files or directory spoilt
        std::string reason = "";           // REFUSED: why, when it is told
        bool others_intact = true;
    } cases[] = {
        {"truncated in its FAT", [](Floppy& f) { f.bytes.resize(f.fat + 100); }, Outcome::REFUSED, {}},
        {"truncated in its data", [&](Floppy& f) { f.bytes.resize(f.cluster_at(a_start) + 10); }, Outcome::READ_FAILS, {a_path}, "", false},
        {"nonsense parameter block", [](Floppy& f) { put16(f.bytes, 11, 3); f.bytes[13] = 0; }, Outcome::REFUSED, {}},
        {"FAT32-sized parameter block", [](Floppy& f) { put16(f.bytes, 22, 0); }, Outcome::REFUSED, {}},
        {"FAT loop", [&](Floppy& f) { f.link(f.next(a_start), a_start); }, Outcome::READ_FAILS, {a_path}},
        {"chain too short", [&](Floppy& f) { f.link(a_start, 0xFFF); }, Outcome::READ_FAILS, {a_path}},
        {"free cluster in the chain", [&](Floppy& f) { f.link(a_start, 0); }, Outcome::READ_FAILS, {a_path}},
        {"cluster out of range", [&](Floppy& f) { put16(f.bytes, a_entry + 26, 0xFF0); }, Outcome::READ_FAILS, {a_path}},
        {"size larger than the chain", [&](Floppy& f) { put32(f.bytes, a_entry + 28, 1u << 20); }, Outcome::READ_FAILS, {a_path}},
        // Chains long enough for the file, through clusters another file or a directory holds.
        {"file chains crossing", [&](Floppy& f) { f.link(a_start, base.start(base.entry(base.cluster_at(dir_cluster), "B       TXT"))); },
         Outcome::READ_FAILS, {a_path, b_path}},
        {"file chain running into a directory", [&](Floppy& f) { f.link(f.next(a_start), sub_cluster); },
         Outcome::READ_FAILS, {a_path}},
        {"directory holding itself",
         [&](Floppy& f) { f.add_directory(f.cluster_at(dir_cluster), "LOOP       ", dir_cluster); }, Outcome::CUT,
         {"A:\\DIR\\LOOP\\B.TXT"}},
        {"directory holding its parent",
         [&](Floppy& f) { f.add_directory(f.cluster_at(sub_cluster), "UP         ", dir_cluster); }, Outcome::CUT,
         {"A:\\DIR\\SUB\\UP\\B.TXT"}},
        {"directory chain in a loop", [&](Floppy& f) { f.link(dir_cluster, dir_cluster); }, Outcome::REFUSED, {},
         damaged + "cluster chain loops"},
        {"directory chains crossing", [&](Floppy& f) { f.link(dir_cluster, sub_cluster); }, Outcome::REFUSED, {},
         damaged + "directory chains cross"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Floppy f = base;
        k.spoil(f);
        const fs::path image = tmp.path / "bad.img";
        write_bytes(image, f.bytes);
        const DriveOpen opened = open_drive_file(image.string());
        if (k.outcome == Outcome::REFUSED) {
            EXPECT_FALSE(opened.drive);
            EXPECT_NE(opened.error, "");
            if (!k.reason.empty()) {
                EXPECT_EQ(opened.error, k.reason);
            }
            continue;
        }
        ASSERT_TRUE(opened.drive) << opened.error;
        ImageMachine m;
        m.boot(opened.drive, image);
        for (const std::string& path : k.spoilt)
            EXPECT_EQ(dos_slurp(path.c_str()), k.outcome == Outcome::READ_FAILS ? "<error 30>" : "<error 3>") << path;
        if (!k.others_intact) continue;
        // What the damage does not touch reads as before.
        for (const auto& [path, text] : files) {
            if (std::find(k.spoilt.begin(), k.spoilt.end(), path) == k.spoilt.end()) {
                EXPECT_EQ(dos_slurp(path.c_str()), text) << path;
            }
        }
    }
}

// A bare FAT16 volume made here byte by byte: one FAT, `clusters` data clusters of
// `cluster_sectors` sectors and a root directory of `root_entries`. Only the areas before
// the data are held; the data area is the file's zeros (a sparse file).
struct Fat16Volume {
    std::vector<uint8_t> head;
    size_t fat = 512, root = 0;
    uint64_t total_bytes = 0;

    Fat16Volume(uint32_t cluster_sectors, uint32_t clusters, uint16_t root_entries)
    {
        const uint32_t fat_sectors = ((clusters + 2) * 2 + 511) / 512, root_sectors = (root_entries * 32u + 511) / 512;
        const uint32_t total = 1 + fat_sectors + root_sectors + clusters * cluster_sectors;
        root = fat + fat_sectors * 512;
        head.assign(root + root_sectors * 512, 0);
        total_bytes = uint64_t(total) * 512;
        head[0] = 0xEB;
        put16(head, 11, 512);
        head[13] = uint8_t(cluster_sectors);
        put16(head, 14, 1);   // reserved sectors
        head[16] = 1;         // FATs
        put16(head, 17, root_entries);
        head[21] = 0xF8;
        put16(head, 22, uint16_t(fat_sectors));
        put32(head, 32, total);
        put16(head, 510, 0xAA55);
        put16(head, fat, 0xFFF8);
        put16(head, fat + 2, 0xFFFF);
    }
    // Links clusters first .. last into one chain.
    void chain(uint32_t first, uint32_t last)
    {
        for (uint32_t c = first; c < last; ++c) put16(head, fat + 2 * c, uint16_t(c + 1));
        put16(head, fat + 2 * last, 0xFFFF);
    }
    // Root entry `i`: the directory `fcb` (11 characters) from cluster `c`.
    void add_directory(size_t i, const std::string& fcb, uint16_t c)
    {
        std::copy(fcb.begin(), fcb.end(), head.begin() + long(root + 32 * i));
        head[root + 32 * i + 11] = 0x10;
        put16(head, root + 32 * i + 26, c);
    }
    // Root entry `i`: the file `fcb` (11 characters) of `size` bytes from cluster `c`.
    void add_file(size_t i, const std::string& fcb, uint16_t c, uint32_t size)
    {
        std::copy(fcb.begin(), fcb.end(), head.begin() + long(root + 32 * i));
        put16(head, root + 32 * i + 26, c);
        put32(head, root + 32 * i + 28, size);
    }
    // The image file, cut after `data_clusters` clusters when that is given.
    void write(const fs::path& p, uint32_t data_clusters = 0) const
    {
        write_bytes(p, head);
        fs::resize_file(p, data_clusters ? head.size() + uint64_t(data_clusters) * (head[13] * 512u) : total_bytes);
    }
};

// What open_drive_file says of `image` ("" when it makes a drive), asked in a child process
// under an alarm, so that a walk that does not end fails instead of hanging the suite, and
// (outside the address sanitizer, which maps far more than it uses) under an address-space
// limit `spare_bytes` above what the process has mapped. "<signal N>" or "<exit N>" when the
// child ends otherwise (12: an exception, such as memory running out).
std::string opened_in_bounded_child(const fs::path& image, uint64_t spare_bytes)
{
    int out[2];
    if (pipe(out) != 0) return "<pipe failed>";
    const pid_t child = fork();
    if (child < 0) return "<fork failed>";
    if (child == 0) {
        ::close(out[0]);
        alarm(60);
#ifndef VELM_ADDRESS_SANITIZER
        uint64_t mapped_pages = 0;
        std::ifstream("/proc/self/statm") >> mapped_pages;
        const rlim_t bound = rlim_t(mapped_pages * uint64_t(sysconf(_SC_PAGESIZE)) + spare_bytes);
        const rlimit limit{bound, bound};
        if (mapped_pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
#else
        (void)spare_bytes;
#endif
        std::string said;
        try {
            const DriveOpen opened = open_drive_file(image.string());
            said = opened.drive ? "" : opened.error;
        } catch (...) {
            _exit(12);   // never on to the rest of the suite
        }
        _exit(::write(out[1], said.data(), said.size()) == ssize_t(said.size()) ? 0 : 11);
    }
    ::close(out[1]);
    std::string said;
    char piece[256];
    for (ssize_t n; (n = ::read(out[0], piece, sizeof piece)) > 0;) said.append(piece, size_t(n));
    ::close(out[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return "<wait failed>";
    if (WIFSIGNALED(status)) return "<signal " + std::to_string(WTERMSIG(status)) + ">";
    if (WEXITSTATUS(status) != 0) return "<exit " + std::to_string(WEXITSTATUS(status)) + ">";
    return said;
}

TEST(DriveImage, DirectoryChainsAreWalkedOnceAndBounded)
{
    TempDir tmp;
    const fs::path image = tmp.path / "volume.img";

    // 65,000 directories, each starting one cluster further along one chain: following
    // each to its end would take hours; the second one walked meets the first's clusters.
    Fat16Volume crossed(1, 65000, 65000);
    crossed.chain(2, 65001);
    for (uint16_t i = 0; i < 65000; ++i) {
        std::string fcb = "D" + std::to_string(i);
        crossed.add_directory(i, fcb + std::string(11 - fcb.size(), ' '), uint16_t(2 + i));
    }
    crossed.write(image);
    EXPECT_EQ(opened_in_bounded_child(image, 256u << 20), "has a damaged directory: directory chains cross");

    // A directory of 64 KiB clusters on a sparse 4 GiB volume: refused once its chain runs
    // past 65,536 entries (2 MiB), before anything past that is read.
    const std::string too_long = "has a damaged directory: directory holds more than 65,536 entries";
    const struct {
        const char* name;
        uint32_t chain_clusters;
        std::string said;
        uint32_t image_clusters = 0;   // the image cut after so many (0: whole)
    } lengths[] = {
        {"65,536 entries", 32, ""},
        {"one cluster more", 33, too_long},
        {"one cluster more, past the image's end", 33, too_long, 32},
        {"the whole volume", 65000, too_long},
    };
    for (const auto& k : lengths) {
        SCOPED_TRACE(k.name);
        Fat16Volume sparse(128, 65000, 16);
        sparse.chain(2, 1 + k.chain_clusters);
        sparse.add_directory(0, "BIG        ", 2);
        sparse.write(image, k.image_clusters);
        EXPECT_EQ(opened_in_bounded_child(image, 64u << 20), k.said);
    }
}

// Long chains of consecutive clusters, across many pages of the FAT: every cluster on them
// is checked as a chain of scattered clusters is, wherever along the run the fault lies.
TEST(DriveImage, RunsOfConsecutiveClustersAreCheckedClusterByCluster)
{
    TempDir tmp;
    const fs::path image = tmp.path / "volume.img";
    constexpr uint32_t CLUSTERS = 40000, SPARE = 100;   // SPARE free clusters after B
    constexpr uint16_t A = 2, B = 20002;   // A takes 2 .. 20001, B 20002 .. 40001
    const std::string damaged = "the disk image is damaged, so it is not written: ";
    const struct {
        const char* name;
        std::function<void(Fat16Volume&)> spoil;
        std::string reason;            // the drive's read-only reason
        uint32_t image_clusters = 0;   // the image cut after so many (0: whole)
        uint32_t free = SPARE;         // free clusters in the image
    } cases[] = {
        {"sound", [](Fat16Volume&) {}, ""},
        {"A's last cluster links back to its first", [](Fat16Volume& v) { put16(v.head, v.fat + 2 * (B - 1), A); },
         damaged + "the cluster chain of \\A.DAT loops"},
        {"A's last cluster links back to its middle", [](Fat16Volume& v) { put16(v.head, v.fat + 2 * (B - 1), 12345); },
         damaged + "the cluster chain of \\A.DAT loops"},
        {"A runs on into B", [](Fat16Volume& v) { put16(v.head, v.fat + 2 * (B - 1), B); },
         damaged + "the cluster chains of \\B.DAT and \\A.DAT cross"},
        {"B's last cluster links into A's middle", [](Fat16Volume& v) { put16(v.head, v.fat + 2 * (CLUSTERS + 1), 15000); },
         damaged + "the cluster chains of \\B.DAT and \\A.DAT cross"},
        {"B's chain runs past the last cluster", [](Fat16Volume& v) { put16(v.head, v.fat + 2 * (CLUSTERS + 1), CLUSTERS + SPARE + 2); },
         damaged + "the cluster chain of \\B.DAT is broken"},
        {"a free cluster in the middle of A", [](Fat16Volume& v) { put16(v.head, v.fat + 2 * 9000, 0); },
         damaged + "the cluster chain of \\A.DAT is broken", 0, SPARE + 1},
        {"A shorter than its size", [](Fat16Volume& v) { put16(v.head, v.fat + 2 * (B - 2), 0xFFFF); },
         damaged + "the cluster chain of \\A.DAT is shorter than the file"},
        {"A runs on into a one-cluster B listed before it",
         [](Fat16Volume& v) {
             v.add_file(0, "B       DAT", B, 512);
             v.add_file(1, "A       DAT", A, (B - A) * 512);
             put16(v.head, v.fat + 2 * B, 0xFFFF);
             put16(v.head, v.fat + 2 * (B - 1), B);
         },
         damaged + "the cluster chains of \\A.DAT and \\B.DAT cross"},
        {"the image cut in B's run", [](Fat16Volume&) {}, damaged + "clusters in use lie past the end of the image file", 30000, 0},
        {"the image cut before B's last cluster", [](Fat16Volume&) {}, damaged + "clusters in use lie past the end of the image file",
         CLUSTERS - 1, 0},
        {"a spare cluster's entry reads 1, reserved", [](Fat16Volume& v) { put16(v.head, v.fat + 2 * (CLUSTERS + 7), 1); }, "", 0,
         SPARE - 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Fat16Volume v(1, CLUSTERS + SPARE, 16);
        v.chain(A, B - 1);
        v.chain(B, CLUSTERS + 1);
        v.add_file(0, "A       DAT", A, (B - A) * 512);
        v.add_file(1, "B       DAT", B, (CLUSTERS + 2 - B) * 512);
        k.spoil(v);
        v.write(image, k.image_clusters);
        const DriveOpen opened = open_drive_file(image.string());
        ASSERT_TRUE(opened.drive) << opened.error;
        const std::string reason = opened.drive->read_only_reason();
        if (k.reason.empty()) EXPECT_EQ(reason.find(damaged), std::string::npos) << reason;
        else EXPECT_EQ(reason, k.reason);
        const std::optional<DriveSpace> space = opened.drive->free_space();
        ASSERT_TRUE(space);
        EXPECT_EQ(space->free_bytes, uint64_t(k.free) * 512);
    }
}

// Files and a directory in the volume's last clusters: the last one ends the image file, and
// their FAT12 entries, an even one and an odd one, end the table.
TEST(DriveImage, TheLastClustersOfAFloppyAreRead)
{
    TempDir tmp;
    const fs::path src = tmp.path / "src";
    fs::create_directories(src / "DIR" / "SUB");
    const std::vector<uint8_t> b = pattern(600, 2);
    write_bytes(src / "A.TXT", pattern(1500, 1));
    write_bytes(src / "DIR" / "B.TXT", b);
    const fs::path good = tmp.path / "good.img";
    const MadeImage made = make_image(ImageKind::FLOPPY, src, good);
    if (!made.skip.empty()) GTEST_SKIP() << made.skip;
    ASSERT_EQ(made.error, "");
    const Floppy base(read_bytes(good));
    const uint16_t last = base.last_cluster();
    ASSERT_EQ(base.cluster_at(last) + base.cluster_bytes, base.bytes.size());
    ASSERT_EQ(last % 2, 0);
    const size_t a_entry = base.entry(base.root, "A       TXT");
    const size_t dir_entry = base.entry(base.root, "DIR        ");
    ASSERT_NE(a_entry, std::string::npos);
    ASSERT_NE(dir_entry, std::string::npos);
    const uint16_t dir_cluster = base.start(dir_entry);
    ASSERT_GE(base.next(dir_cluster), 0xFF8);   // the directory takes one cluster

    const std::vector<uint16_t> chains[] = {
        {last}, {uint16_t(last - 1)}, {uint16_t(last - 1), last}, {last, uint16_t(last - 1)},
        {uint16_t(last - 2), last, uint16_t(last - 1)},
    };
    // The changed volume as drive A:, for `check` to read.
    const auto read_back = [&](const Floppy& f, const std::function<void()>& check) {
        const fs::path image = tmp.path / "last.img";
        const std::shared_ptr<Drive> drive = open_written(image, f.bytes, false);
        ASSERT_TRUE(drive);
        ImageMachine m;
        m.boot(drive, image);
        check();
    };
    for (const std::vector<uint16_t>& chain : chains) {
        SCOPED_TRACE(testing::PrintToString(chain));
        Floppy f = base;
        const std::vector<uint8_t> a = pattern(chain.size() * f.cluster_bytes - 100, uint8_t(chain.size() * 31));
        f.place(a_entry, chain, a);
        put32(f.bytes, a_entry + 28, uint32_t(a.size()));
        read_back(f, [&] {
            EXPECT_EQ(dos_slurp("A:\\A.TXT"), as_text(a));
            EXPECT_EQ(dos_slurp("A:\\DIR\\B.TXT"), as_text(b));
        });
    }

    // The directory moved to the last cluster.
    Floppy f = base;
    const std::vector<uint8_t> dir(f.bytes.begin() + long(f.cluster_at(dir_cluster)),
                                   f.bytes.begin() + long(f.cluster_at(dir_cluster) + f.cluster_bytes));
    f.place(dir_entry, {last}, dir);
    std::fill_n(f.bytes.begin() + long(f.cluster_at(dir_cluster)), f.cluster_bytes, 0);
    read_back(f, [&] {
        EXPECT_EQ(dos_slurp("A:\\DIR\\B.TXT"), as_text(b));
        EXPECT_EQ(dos_listing("A:\\DIR\\*.*"),
                  (std::map<std::string, uint32_t>{{".", 0}, {"..", 0}, {"B.TXT", 600}, {"SUB", 0}}));
    });
}

// Where things are on a bare FAT32 volume that mkfs.fat and mcopy made.
struct Fat32 {
    std::vector<uint8_t> bytes;
    size_t sector = 0, fat = 0, fat_bytes = 0, data = 0, cluster_bytes = 0;

    explicit Fat32(std::vector<uint8_t> b) : bytes(std::move(b))
    {
        sector = le16(bytes, 11);
        cluster_bytes = sector * bytes[13];
        fat = sector * le16(bytes, 14);
        fat_bytes = sector * (le16(bytes, 36) | size_t(le16(bytes, 38)) << 16);
        data = fat + bytes[16] * fat_bytes;
    }
    uint32_t root_cluster() const { return le16(bytes, 44) | uint32_t(le16(bytes, 46)) << 16; }
    size_t cluster_at(uint32_t c) const { return data + (c - 2) * cluster_bytes; }
    uint32_t next(uint32_t c) const { return (le16(bytes, fat + 4 * c) | uint32_t(le16(bytes, fat + 4 * c + 2)) << 16) & 0x0FFFFFFF; }
    // Sets the entry of cluster `c` in FAT copy `copy`.
    void link(size_t copy, uint32_t c, uint32_t v) { put32(bytes, fat + copy * fat_bytes + 4 * c, v); }
    // The entry of `fcb` along the root directory's chain, or npos.
    size_t root_entry(const std::string& fcb) const
    {
        for (uint32_t c = root_cluster(); c >= 2 && c < 0x0FFFFFF8; c = next(c))
            for (size_t at = cluster_at(c); at < cluster_at(c) + cluster_bytes; at += 32)
                if (std::equal(fcb.begin(), fcb.end(), bytes.begin() + long(at))) return at;
        return std::string::npos;
    }
    uint32_t start(size_t entry_at) const { return le16(bytes, entry_at + 26) | uint32_t(le16(bytes, entry_at + 20)) << 16; }
    // Moves the data of the file whose entry is at `entry_at` to the clusters from `first`
    // on, linked in both FATs.
    void move(size_t entry_at, uint32_t first)
    {
        const size_t size = le16(bytes, entry_at + 28), clusters = (size + cluster_bytes - 1) / cluster_bytes;
        uint32_t from = start(entry_at);
        for (size_t i = 0; i < clusters; ++i) {
            std::copy_n(bytes.begin() + long(cluster_at(from)), cluster_bytes, bytes.begin() + long(cluster_at(first + uint32_t(i))));
            const uint32_t after = next(from);
            for (size_t copy = 0; copy < 2; ++copy) {
                link(copy, from, 0);
                link(copy, first + uint32_t(i), i + 1 < clusters ? first + uint32_t(i) + 1 : 0x0FFFFFFF);
            }
            from = after;
        }
        put16(bytes, entry_at + 26, uint16_t(first));
        put16(bytes, entry_at + 20, uint16_t(first >> 16));
    }
};

// A FAT32 volume: its root directory is a chain, the FAT read is the one its flags keep up to
// date, a first cluster takes its high half from the entry; damage to the root chain or the
// parameter block refuses it, damage to the FAT fails the reads it spoils.
TEST(DriveImage, Fat32VolumesAreReadAlongTheirRootChainAndActiveFat)
{
    TempDir tmp;
    const fs::path src = tmp.path / "src";
    fs::create_directories(src / "DIR");
    std::map<std::string, std::string> files;
    for (int i = 0; i < 40; ++i) {   // more entries than one root cluster holds
        const std::string name = "F" + std::to_string(i) + ".TXT";
        write_bytes(src / name, pattern(size_t(100 + i), uint8_t(i)));
        files["A:\\" + name] = as_text(pattern(size_t(100 + i), uint8_t(i)));
    }
    write_bytes(src / "A.TXT", pattern(1500, 1));
    write_bytes(src / "DIR" / "B.TXT", pattern(600, 2));
    files["A:\\A.TXT"] = as_text(pattern(1500, 1));
    files["A:\\DIR\\B.TXT"] = as_text(pattern(600, 2));
    const fs::path good = tmp.path / "good.img";
    const MadeImage made = make_image(ImageKind::FAT32, src, good);
    if (!made.skip.empty()) GTEST_SKIP() << made.skip;
    ASSERT_EQ(made.error, "");
    const Fat32 base(read_bytes(good));
    const uint32_t root = base.root_cluster();
    ASSERT_NE(base.next(root), 0x0FFFFFFFu) << "the root directory takes one cluster";
    const size_t a_entry = base.root_entry("A       TXT");
    ASSERT_NE(a_entry, std::string::npos);
    const std::string a_path = "A:\\A.TXT";

    const struct {
        const char* name;
        std::function<void(Fat32&)> spoil;
        Outcome outcome;
        std::vector<std::string> spoilt = {};
        std::string reason = "";
    } cases[] = {
        {"as made", [](Fat32&) {}, Outcome::READS},
        {"a file past cluster 65,535", [&](Fat32& f) { f.move(a_entry, 66000); }, Outcome::READS},
        {"the second FAT spoilt, every copy kept", [](Fat32& f) { std::fill_n(f.bytes.begin() + long(f.fat + f.fat_bytes + 8), 64, 0); }, Outcome::READS},
        {"the first FAT spoilt, the second the one kept",
         [](Fat32& f) { put16(f.bytes, 40, 0x81); std::fill_n(f.bytes.begin() + long(f.fat + 8), f.fat_bytes - 8, 0); }, Outcome::READS},
        {"the file's chain cut in the first FAT, the second kept",
         [&](Fat32& f) { put16(f.bytes, 40, 0x81); f.link(0, f.start(a_entry), 0x0FFFFFFF); }, Outcome::READS},
        {"the file's chain cut in the FAT kept",
         [&](Fat32& f) { f.link(0, f.start(a_entry), 0x0FFFFFFF); }, Outcome::READ_FAILS, {a_path}},
        {"the top four bits of an entry set", [&](Fat32& f) { f.link(0, f.start(a_entry), 0xF0000000 | f.next(f.start(a_entry))); }, Outcome::READS},
        {"the root chain in a loop", [&](Fat32& f) { f.link(0, f.next(root), root); }, Outcome::REFUSED, {},
         "has a damaged directory: cluster chain loops"},
        {"the root cluster outside the volume", [](Fat32& f) { put32(f.bytes, 44, 0x0FFFFFF0); }, Outcome::REFUSED, {},
         "has a root directory cluster outside the volume"},
        {"the FAT kept past the copies", [](Fat32& f) { put16(f.bytes, 40, 0x82); }, Outcome::REFUSED, {},
         "has a FAT32 parameter block that does not hold together"},
        {"a fixed root in a FAT32 parameter block", [](Fat32& f) { put16(f.bytes, 17, 512); }, Outcome::REFUSED, {},
         "has a FAT32 parameter block that does not hold together"},
        {"an unknown version", [](Fat32& f) { put16(f.bytes, 42, 1); }, Outcome::REFUSED, {},
         "has a FAT32 parameter block that does not hold together"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Fat32 f = base;
        k.spoil(f);
        const fs::path image = tmp.path / "bad.img";
        const std::shared_ptr<Drive> drive = open_written(image, f.bytes, k.outcome == Outcome::REFUSED, {}, k.reason);
        if (!drive) continue;
        ImageMachine m;
        m.boot(drive, image);
        EXPECT_EQ(dos_listing("A:\\*.*").size(), files.size());
        for (const auto& [path, text] : files) {
            const bool spoilt = std::find(k.spoilt.begin(), k.spoilt.end(), path) != k.spoilt.end();
            EXPECT_EQ(dos_slurp(path.c_str()), spoilt ? "<error 30>" : text) << path;
        }
    }
    // A free entry with its top four bits set is free: they are no part of the entry.
    uint32_t spare = root;
    while (base.next(spare) != 0) ++spare;
    const std::shared_ptr<Drive> as_made = open_written(tmp.path / "made.img", base.bytes, false);
    Fat32 topped = base;
    topped.link(0, spare, 0xF0000000);
    const std::shared_ptr<Drive> drive = open_written(tmp.path / "topped.img", topped.bytes, false);
    ASSERT_TRUE(as_made && drive && as_made->free_space() && drive->free_space());
    EXPECT_EQ(drive->free_space()->free_bytes, as_made->free_space()->free_bytes);
}

// Adds `delta` to a field of every member's local and central header: the uncompressed size
// (at 22 and 24 from their signatures) or the CRC (at 14 and 16).
void lie_about(std::vector<uint8_t>& zip, size_t local_offset, size_t central_offset, int32_t delta)
{
    for (size_t at = 0; at + 46 <= zip.size(); ++at) {
        const bool local = zip[at] == 'P' && zip[at + 1] == 'K' && zip[at + 2] == 3 && zip[at + 3] == 4;
        const bool central = zip[at] == 'P' && zip[at + 1] == 'K' && zip[at + 2] == 1 && zip[at + 3] == 2;
        const size_t field = local ? at + local_offset : central ? at + central_offset : 0;
        if (!field) continue;
        const uint32_t v = uint32_t(zip[field] | (zip[field + 1] << 8) | (zip[field + 2] << 16) | (zip[field + 3] << 24));
        put32(zip, field, uint32_t(int64_t(v) + delta));
    }
}
void lie_about_sizes(std::vector<uint8_t>& zip, int32_t delta) { lie_about(zip, 22, 24, delta); }

TEST(DriveImage, DamagedArchivesAreRefusedOrFailTheReadsTheySpoil)
{
    TempDir tmp;
    const fs::path src = tmp.path / "src";
    fs::create_directories(src);
    const std::vector<uint8_t> big = pattern(3000, 5);
    write_bytes(src / "BIG.DAT", big);
    const fs::path zip = tmp.path / "good.zip";
    const MadeImage made = make_image(ImageKind::ZIP, src, zip);
    if (!made.skip.empty()) GTEST_SKIP() << made.skip;
    ASSERT_EQ(made.error, "");
    const fs::path encrypted = tmp.path / "encrypted.zip";
    const MadeImage made_encrypted = make_encrypted_zip(src, encrypted);
    if (!made_encrypted.skip.empty()) GTEST_SKIP() << made_encrypted.skip;
    ASSERT_EQ(made_encrypted.error, "");

    const struct {
        const char* name;
        fs::path from;
        std::function<void(std::vector<uint8_t>&)> spoil;
        uint32_t bound;
        Outcome outcome;
    } cases[] = {
        {"truncated", zip, [](std::vector<uint8_t>& z) { z.resize(z.size() / 2); }, DRIVE_IMAGE_MAX_FILE_BYTES, Outcome::REFUSED},
        {"not an archive", zip, [](std::vector<uint8_t>& z) { std::fill(z.begin(), z.end(), 'x'); }, DRIVE_IMAGE_MAX_FILE_BYTES,
         Outcome::REFUSED},
        {"a member larger than it says", zip, [](std::vector<uint8_t>& z) { lie_about_sizes(z, -7); },
         DRIVE_IMAGE_MAX_FILE_BYTES, Outcome::READ_FAILS},
        {"a member whose check sum is wrong", zip, [](std::vector<uint8_t>& z) { lie_about(z, 14, 16, 1); },
         DRIVE_IMAGE_MAX_FILE_BYTES, Outcome::READ_FAILS},
        {"a member smaller than it says", zip, [](std::vector<uint8_t>& z) { lie_about_sizes(z, 7); },
         DRIVE_IMAGE_MAX_FILE_BYTES, Outcome::READ_FAILS},
        {"an encrypted member", encrypted, [](std::vector<uint8_t>&) {}, DRIVE_IMAGE_MAX_FILE_BYTES, Outcome::READ_FAILS},
        {"a member over the bound", zip, [](std::vector<uint8_t>&) {}, 2999, Outcome::READ_FAILS},
        {"a member at the bound", zip, [](std::vector<uint8_t>&) {}, 3000, Outcome::READS},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> bytes = read_bytes(k.from);
        k.spoil(bytes);
        const fs::path image = tmp.path / "bad.zip";
        const std::shared_ptr<Drive> drive = open_written(image, bytes, k.outcome == Outcome::REFUSED, DriveLimits{k.bound});
        if (!drive) continue;
        ImageMachine m;
        m.boot(drive, image);
        // The listing shows the member; only its data fails.
        EXPECT_EQ(dos_listing("A:\\*.*").count("BIG.DAT"), 1u);
        EXPECT_EQ(dos_slurp("A:\\BIG.DAT"), k.outcome == Outcome::READ_FAILS ? "<error 30>" : as_text(big));
    }
}

TEST(DriveImage, AFileThatIsNoImageIsRefusedWithItsReason)
{
    TempDir tmp;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}},
        {"zeros", std::vector<uint8_t>(1474560, 0)},   // an unformatted floppy, or an empty tar
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(tmp.path / "f", c.bytes);
        const DriveOpen opened = open_drive_file((tmp.path / "f").string());
        EXPECT_FALSE(opened.drive);
        EXPECT_EQ(opened.error.rfind("is neither a FAT disk image nor an archive", 0), 0u) << opened.error;
    }
    EXPECT_EQ(open_drive_file((tmp.path / "missing").string()).error, "cannot be opened: No such file or directory");
    // A file that opens but cannot be read says what the host said, and is no damaged archive.
    EXPECT_EQ(open_drive_file("/proc/self/mem").error, "cannot be read: Input/output error");

    // A file whose format or compression is known but that is cut short is a damaged
    // archive, and says so with libarchive's reason.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    } damaged[] = {
        {"gzip cut short", {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0x4b, 0x4c}, "truncated gzip input"},
        {"zip header cut short", {'P', 'K', 3, 4, 0x14, 0, 0, 0, 8, 0}, "Truncated ZIP file header"},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.name);
        write_bytes(tmp.path / "f", c.bytes);
        const DriveOpen opened = open_drive_file((tmp.path / "f").string());
        EXPECT_FALSE(opened.drive);
        EXPECT_EQ(opened.error, std::string("is an archive whose listing cannot be read: ") + c.reason);
    }
}

// libarchive is loaded when an archive drive is made, and only then; a library that cannot
// be loaded, or lacks a function the drive uses, is named in the reason.
TEST(DriveImage, TheArchiveLibraryIsLoadedOnlyForAnArchiveDrive)
{
    EXPECT_EQ(archive_library_problem(VELM_ARCHIVE_SONAME), "");
    EXPECT_NE(archive_library_problem("libvelm-missing.so.0").find("libvelm-missing.so.0"), std::string::npos);
    EXPECT_EQ(archive_library_problem("libc.so.6"), "it has no archive_read_new");

    TempDir tmp;
    fs::create_directories(tmp.path / "src");
    write_bytes(tmp.path / "src" / "A.TXT", {'h', 'i'});
    const MadeImage made = make_image(ImageKind::ZIP, tmp.path / "src", tmp.path / "a.zip");
    if (!made.skip.empty()) GTEST_SKIP() << made.skip;
    ASSERT_EQ(made.error, "");
    // The loader names every object it maps; the run ends at the end of its (empty) input.
    fs::create_directories(tmp.path / "c");
    const auto maps_library = [&](const std::string& settings) {
        const fs::path log = tmp.path / "loader.log";
        const std::string cmd = "LD_DEBUG=files " + settings + " VELM_DRIVE_C='" + (tmp.path / "c").string() + "' '" VELMINST_EXE
                                "' < /dev/null > /dev/null 2> '" + log.string() + "'";
        (void)std::system(cmd.c_str());
        const std::vector<uint8_t> text = read_bytes(log);
        return std::string(text.begin(), text.end()).find(VELM_ARCHIVE_SONAME) != std::string::npos;
    };
    EXPECT_FALSE(maps_library(""));
    EXPECT_TRUE(maps_library("VELM_DRIVE_D='" + (tmp.path / "a.zip").string() + "'"));
}

// ---- Archives: read once, within bounds ----

// Makes the archive of `shape` at `out`; a skip or a failure when it cannot.
#define MAKE_SHAPE(shape, out)                                  \
    do {                                                        \
        const MadeImage made_ = make_archive_shape(shape, out); \
        if (!made_.skip.empty()) GTEST_SKIP() << made_.skip;    \
        ASSERT_EQ(made_.error, "");                             \
    } while (0)

// Opens `archive` as drive A: of `m`; "" or the reason it is refused.
std::string boot_archive(ImageMachine& m, const fs::path& archive)
{
    const DriveOpen opened = open_drive_file(archive.string());
    if (!opened.drive) return "refused: " + opened.error;
    m.boot(opened.drive, archive);
    return "";
}

// velminst's exit status and standard error with drive A: `archive`, C: in `dir`, and
// `options`, keys from /dev/null.
struct VelminstEnd {
    int status = -1;
    std::string err;
};
VelminstEnd velminst_with_archive(const fs::path& dir, const fs::path& archive, const std::string& options = "")
{
    const fs::path err = dir / "err.txt";
    const std::string cmd = "VELM_DRIVE_C='" + (dir / "c").string() + "' VELM_DRIVE_A='" + archive.string() + "' '" VELMINST_EXE
                            "' " + options + " < /dev/null > /dev/null 2> '" + err.string() + "'";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, as_text(read_bytes(err))};
}

// The archive is read when its drive is made, and never again: the file may then be
// spoilt and removed, and every file reads as the archive held it, in any order and as
// often as asked, whether its data is kept in memory or in the temporary file.
TEST(DriveArchive, IsReadOnceWhateverTheOpens)
{
    const Tree t;
    const struct {
        const char* name;
        uint64_t memory_bytes;
    } keeps[] = {{"all in memory", DRIVE_ARCHIVE_MEMORY_BYTES}, {"all in the file", 0}, {"some in each", 3000}};
    for (const ImageKind kind : {ImageKind::TAR_GZ, ImageKind::SEVEN_ZIP, ImageKind::ZIP}) {
        for (const auto& keep : keeps) {
            SCOPED_TRACE(std::string(keep.name) + ", kind " + std::to_string(int(kind)));
            ImageMachine m;
            write_tree(m.tmp.path / "src", t);
            const fs::path image = m.tmp.path / "disk.arc";
            const MadeImage made = make_image(kind, m.tmp.path / "src", image);
            if (!made.skip.empty()) GTEST_SKIP() << made.skip;
            ASSERT_EQ(made.error, "");
            DriveLimits limits;
            limits.archive_memory_bytes = keep.memory_bytes;
            DriveOpen opened = open_drive_file(image.string(), limits);
            ASSERT_TRUE(opened.drive) << opened.error;
            {
                std::fstream spoil(image, std::ios::in | std::ios::out | std::ios::binary);
                spoil << std::string(size_t(fs::file_size(image)), 'j');
            }
            fs::remove(image);
            m.boot(opened.drive, image);
            for (int round = 0; round < 2; ++round) {
                EXPECT_EQ(dos_slurp("A:\\TOP.TXT"), as_text(t.top));
                EXPECT_EQ(dos_slurp("A:\\DISK1\\SUB\\DATA.BIN"), as_text(t.data));
                EXPECT_EQ(dos_slurp("A:\\DISK1\\EMPTY"), "");
                EXPECT_EQ(dos_slurp("A:\\DISK1\\README.TXT"), as_text(t.readme));
            }
        }
    }
}

// An archive on which libarchive loops for good, or for which it asks more memory than the
// reader may have, is refused at the bound, naming it.
TEST(DriveArchive, ReadingIsBoundedInTimeAndMemory)
{
    TempDir tmp;
    DriveLimits quick;
    quick.archive_seconds = 1;
    DriveLimits small;
    small.archive_reader_bytes = 32u << 20;
    const struct {
        const char* shape;
        DriveLimits limits;
        std::string want;
        DriveBound bound;
        bool read_unbounded;   // the archive is read whole without the bound
    } cases[] = {
        {"xar-link-twice", quick, "is an archive that takes more than 1 second to read", DriveBound::ARCHIVE_SECONDS, false},
        {"lzma-big-dictionary", small, "is an archive whose reading needs more than 33554432 bytes of memory",
         DriveBound::ARCHIVE_READER, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
#if defined(VELM_ADDRESS_SANITIZER)
        if (c.bound == DriveBound::ARCHIVE_READER) continue;   // the reader's memory has no bound here
#endif
        const fs::path archive = tmp.path / c.shape;
        MAKE_SHAPE(c.shape, archive);
        if (c.read_unbounded) {
            EXPECT_TRUE(open_drive_file(archive.string()).drive);
        }
        const DriveOpen opened = open_drive_file(archive.string(), c.limits);
        EXPECT_FALSE(opened.drive);
        // A libarchive that refuses the shape itself, without looping, is as good.
        if (opened.error == "is an archive whose listing cannot be read: File with multiple link attributes") continue;
        EXPECT_EQ(opened.error, c.want);
        EXPECT_EQ(opened.bound, c.bound);
    }

    // velminst by default: the small archive that loops is refused at its deadline, a few
    // seconds, in one line naming the bound's setting, status 2.
    const fs::path archive = tmp.path / "xar-link-twice";
    const VelminstEnd end = velminst_with_archive(tmp.path, archive);
    EXPECT_EQ(end.status, 2);
    if (end.err.find("File with multiple link attributes") != std::string::npos) return;
    EXPECT_EQ(end.err, "velminst: VELM_DRIVE_A: '" + archive.string() + "' is an archive that takes more than " +
                        std::to_string(archive_default_seconds(fs::file_size(archive))) +
                        " seconds to read (--archive-seconds, VELM_ARCHIVE_SECONDS)\n");
}

// The default deadline grows with the archive from a few seconds: a small archive that loops
// is refused well within 10 seconds, a CD image of 700 MB has minutes.
TEST(DriveArchive, TheDefaultDeadlineGrowsWithTheArchive)
{
    const struct {
        uint64_t bytes;
        uint32_t seconds;
    } cases[] = {
        {0, 5}, {152, 5}, {(2u << 20) - 1, 5}, {2u << 20, 6}, {700000000, 338}, {uint64_t(1) << 62, 1000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(archive_default_seconds(c.bytes), c.seconds);
    }
}

// The reader's default memory takes the largest dictionaries of the common presets and
// refuses one of 1 GiB, naming the bound; a larger bound reads that one too.
TEST(DriveArchive, TheDefaultMemoryBoundTakesCommonDictionaries)
{
#if defined(VELM_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the reader's memory has no bound under AddressSanitizer";
#endif
    TempDir tmp;
    DriveLimits large;
    large.archive_reader_bytes = uint64_t(2) << 30;
    const struct {
        const char* shape;
        DriveLimits limits;
        bool read;
    } cases[] = {
        {"xz-64m-dictionary", {}, true}, {"lzma-big-dictionary", {}, true}, {"zstd-128m-window", {}, true},
        {"xz-1g-dictionary", {}, false}, {"xz-1g-dictionary", large, true},
    };
    const uint64_t bound = archive_default_reader_bytes();
    EXPECT_LE(bound, ARCHIVE_READER_MOST_BYTES);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.shape) + " under " + std::to_string(c.limits.archive_reader_bytes));
        const fs::path archive = tmp.path / c.shape;
        MAKE_SHAPE(c.shape, archive);
        const DriveOpen opened = open_drive_file(archive.string(), c.limits);
        if (c.read) {
            ASSERT_TRUE(opened.drive) << opened.error;
            ImageMachine m;
            m.boot(opened.drive, archive);
            EXPECT_EQ(dos_slurp("A:\\A.TXT"), "hello\r\n");
            continue;
        }
        EXPECT_FALSE(opened.drive);
        EXPECT_EQ(opened.error, "is an archive whose reading needs more than " + std::to_string(bound) + " bytes of memory");
        EXPECT_EQ(opened.bound, DriveBound::ARCHIVE_READER);
    }
}

// A memory bound too small for the members' data is found when the drive is made, whatever
// the format and whatever words the library fails in, and not at a later read of a file.
TEST(DriveArchive, AMemoryBoundTooSmallForTheDataIsFoundAtStart)
{
#if defined(VELM_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the reader's memory has no bound under AddressSanitizer";
#endif
    TempDir tmp;
    const Tree t;
    write_tree(tmp.path / "src", t);
    fs::create_directories(tmp.path / "one");
    write_bytes(tmp.path / "one" / "ONE.BIN", t.data);
    const struct {
        const char* name;
        std::function<MadeImage(const fs::path&)> make;
        uint64_t bound;
    } cases[] = {
        {"zip", [&](const fs::path& p) { return make_image(ImageKind::ZIP, tmp.path / "src", p); }, 300000},
        {"7z", [&](const fs::path& p) { return make_image(ImageKind::SEVEN_ZIP, tmp.path / "src", p); }, 300000},
        // zlib's window fails as "gzip decompression failed".
        {"tar-gz-random", [](const fs::path& p) { return make_archive_shape("tar-gz-random", p); }, 300000},
        // zstd's window fails as "Allocation error : not enough memory", far from the bound.
        {"zstd-128m-window", [](const fs::path& p) { return make_archive_shape("zstd-128m-window", p); }, 64u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = tmp.path / c.name;
        const MadeImage made = c.make(archive);
        if (!made.skip.empty()) GTEST_SKIP() << made.skip;
        ASSERT_EQ(made.error, "");
        ASSERT_TRUE(open_drive_file(archive.string()).drive);
        DriveLimits small;
        small.archive_reader_bytes = c.bound;
        const DriveOpen opened = open_drive_file(archive.string(), small);
        EXPECT_FALSE(opened.drive);
        EXPECT_EQ(opened.error, "is an archive whose reading needs more than " + std::to_string(c.bound) + " bytes of memory");
        EXPECT_EQ(opened.bound, DriveBound::ARCHIVE_READER);
    }

    // velminst, with a zip whose one member's data fails and nothing after it would: refused
    // at start, naming the setting, status 2.
    const fs::path zip = tmp.path / "one.zip";
    const MadeImage made = make_image(ImageKind::ZIP, tmp.path / "one", zip);
    ASSERT_EQ(made.error, "");
    const VelminstEnd end = velminst_with_archive(tmp.path, zip, "--archive-reader-bytes 300000");
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(end.err, "velminst: VELM_DRIVE_A: '" + zip.string() +
                                             "' is an archive whose reading needs more than 300000 bytes of memory "
                                             "(--archive-reader-bytes, VELM_ARCHIVE_READER_BYTES)\n");
}

// A reader ended by a signal it did not bring on itself says so, by the signal's number: a
// fault signal as the library's crash, any other as a kill from outside (SIGXCPU too, when
// the reader is still within its processor time).
TEST(DriveArchive, TheReadersEndByASignalIsNamed)
{
    TempDir tmp;
    const fs::path archive = tmp.path / "loops.xar";
    MAKE_SHAPE("xar-link-twice", archive);
    DriveLimits patient;
    patient.archive_seconds = 60;
    const struct {
        int sig;
        std::string want;
    } cases[] = {
        {SIGKILL, "is an archive whose reader was killed from outside by signal 9 (Killed)"},
        {SIGTERM, "is an archive whose reader was killed from outside by signal 15 (Terminated)"},
        {SIGXCPU, "is an archive whose reader was killed from outside by signal 24 (CPU time limit exceeded)"},
        {SIGSEGV, "is an archive on which libarchive crashed: signal 11 (Segmentation fault)"},
    };
    const std::string children = "/proc/self/task/" + std::to_string(::gettid()) + "/children";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        // The reader is this thread's only child: it is sent the signal once it has run a while.
        std::thread killer([&] {
            pid_t reader = 0;
            for (int tries = 0; tries < 500 && reader <= 0; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::ifstream(children) >> reader;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (reader > 0) ::kill(reader, c.sig);
        });
        const DriveOpen opened = open_drive_file(archive.string(), patient);
        killer.join();
        EXPECT_FALSE(opened.drive);
        if (opened.error == "is an archive whose listing cannot be read: File with multiple link attributes")
            GTEST_SKIP() << "this libarchive refuses the looping archive at once: no reader runs long enough to be sent a signal";
        EXPECT_EQ(opened.error, c.want);
        EXPECT_EQ(opened.bound, DriveBound::NONE);
    }
}

// The index of an archive (its directories and names) has a bound of its own; a member
// whose path is longer than a host path may be, or leaves the archive, is not seen.
TEST(DriveArchive, TheIndexIsBoundedAndOverlongOrClimbingPathsAreNotSeen)
{
    TempDir tmp;
    const fs::path many = tmp.path / "many.tar";
    MAKE_SHAPE("tar-many-names", many);
    // 100 names of 100 bytes: their nodes, names and listing take some 60,000 bytes.
    DriveLimits tight;
    tight.archive_index_bytes = 50000;
    const DriveOpen refused = open_drive_file(many.string(), tight);
    EXPECT_FALSE(refused.drive);
    EXPECT_EQ(refused.error, "is an archive whose index takes more than 50000 bytes");
    EXPECT_EQ(refused.bound, DriveBound::ARCHIVE_INDEX);
    DriveLimits enough;
    enough.archive_index_bytes = 100000;
    EXPECT_TRUE(open_drive_file(many.string(), enough).drive);
    ImageMachine m;
    ASSERT_EQ(boot_archive(m, many), "");
    EXPECT_EQ(dos_listing("A:\\*.*").size(), 100u);

    const fs::path long_name = tmp.path / "long.tar";
    MAKE_SHAPE("tar-long-name", long_name);
    ASSERT_EQ(boot_archive(m, long_name), "");
    EXPECT_EQ(dos_listing("A:\\DIR\\*.*"), (std::map<std::string, uint32_t>{{".", 0}, {"..", 0}, {"OK.TXT", 4}}));

    // Nor is one that climbs out of the archive with "..".
    const fs::path climbing = tmp.path / "climbing.tar";
    MAKE_SHAPE("tar-dotdot", climbing);
    ASSERT_EQ(boot_archive(m, climbing), "");
    EXPECT_EQ(dos_listing("A:\\*.*"), (std::map<std::string, uint32_t>{{"DIR", 0}, {"OK.TXT", 4}}));
    EXPECT_EQ(dos_listing("A:\\DIR\\*.*"), (std::map<std::string, uint32_t>{{".", 0}, {"..", 0}, {"IN.TXT", 4}}));
}

// An archive with nothing in it is an empty drive, whatever its format: the check of the
// set then says what is missing. (A file of zeros stays no archive: see above.)
TEST(DriveArchive, EmptyArchivesAreEmptyDrives)
{
    TempDir tmp;
    const struct {
        const char* name;
        std::function<MadeImage(const fs::path&)> make;
    } cases[] = {
        {"zip-empty", [](const fs::path& p) { return make_archive_shape("zip-empty", p); }},
        {"gzip-empty", [](const fs::path& p) { return make_archive_shape("gzip-empty", p); }},
        {"tar-label-only", [](const fs::path& p) { return make_archive_shape("tar-label-only", p); }},
        {"tar-later-volume", [](const fs::path& p) { return make_archive_shape("tar-later-volume", p); }},
        {"7z-empty", make_empty_7z},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = tmp.path / c.name;
        const MadeImage made = c.make(archive);
        if (!made.skip.empty()) GTEST_SKIP() << made.skip;
        ASSERT_EQ(made.error, "");
        ImageMachine m;
        ASSERT_EQ(boot_archive(m, archive), "");
        EXPECT_TRUE(runtime_dir_exists("A:\\"));
        EXPECT_TRUE(dos_listing("A:\\*.*").empty());
    }
}

// Names stored in a legacy code page spoil nothing: an LHA name that says nothing of its
// character set is read in code page 437, one that names its code page or is in UTF-16 is
// converted, and a name that cannot be converted at all is not seen, its archive read.
TEST(DriveArchive, LegacyNamesDoNotSpoilTheArchive)
{
    TempDir tmp;
    const struct {
        const char* shape;
        std::string first;   // the first member's data, under whatever name DOS sees
        size_t seen;         // members DOS sees
    } cases[] = {
        {"lha-raw-cp932", "kanji\r\n", 2},
        {"lha-codepage-cp932", "kanji\r\n", 2},
        {"lha-utf16", "utf16\r\n", 2},
        {"zip-bad-utf8", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        const fs::path archive = tmp.path / c.shape;
        MAKE_SHAPE(c.shape, archive);
        ImageMachine m;
        ASSERT_EQ(boot_archive(m, archive), "");
        EXPECT_EQ(dos_slurp("A:\\OK.TXT"), "ok\r\n");
        const Drive& drive = *m.machine->config.drive_images[0];
        const std::vector<ListedName>& root = drive.list("", drive.stat(""))->entries();
        ASSERT_EQ(root.size(), c.seen);
        if (c.seen < 2) continue;
        const auto first = std::find_if(root.begin(), root.end(), [](const ListedName& e) { return e.name != "OK.TXT"; });
        ASSERT_NE(first, root.end());
        DosResult<std::shared_ptr<DriveFile>> file = drive.open(first->name);
        ASSERT_TRUE(file.ok());
        std::vector<uint8_t> bytes(file.value->size_bytes());
        EXPECT_EQ(file.value->read_at(0, bytes.data(), uint32_t(bytes.size())).value, bytes.size());
        EXPECT_EQ(as_text(bytes), c.first);
    }
}

// A compression that libarchive reads through an outside program is named when the program
// is missing; an RPM package is an archive.
TEST(DriveArchive, OutsideProgramsAreNamedAndPackagesAreArchives)
{
    TempDir tmp;
    const fs::path rpm = tmp.path / "a.rpm";
    MAKE_SHAPE("rpm", rpm);
    ImageMachine m;
    ASSERT_EQ(boot_archive(m, rpm), "");
    EXPECT_EQ(dos_slurp("A:\\A.TXT"), "hi\r\n");

    const fs::path lzo = tmp.path / "a.lzo";
    MAKE_SHAPE("lzo-header", lzo);
    fs::create_directories(tmp.path / "no-programs");
    const char* const path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", (tmp.path / "no-programs").c_str(), 1);
    const DriveOpen needs_program = open_drive_file(lzo.string());
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(needs_program.drive);
    EXPECT_EQ(needs_program.error,
              "is an archive whose listing cannot be read: Can't initialize filter; unable to run program \"lzop -d\"");

    // A program that never answers is ended with the reader, at the bound of real time.
    const fs::path pid_file = tmp.path / "lzop.pid";
    std::ofstream(tmp.path / "no-programs" / "lzop") << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 600\n";
    fs::permissions(tmp.path / "no-programs" / "lzop", fs::perms::owner_all);
    DriveLimits quick;
    quick.archive_seconds = 3;   // time for the program to start, also on a loaded machine
    ::setenv("PATH", (tmp.path / "no-programs").c_str(), 1);
    const DriveOpen hangs = open_drive_file(lzo.string(), quick);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(hangs.error, "is an archive that takes more than 3 seconds to read");
    const std::vector<uint8_t> pid_text = read_bytes(pid_file);
    ASSERT_FALSE(pid_text.empty());
    // The program was killed with the reader's group; a killed process may take a moment
    // to be gone, so it is looked at until it is (or at most a few seconds).
    const std::string stat_path = "/proc/" + std::to_string(std::stoi(as_text(pid_text))) + "/stat";
    std::string stat_line;
    for (int tries = 0; tries < 50; ++tries) {
        stat_line.clear();
        std::getline(std::ifstream(stat_path), stat_line);
        if (stat_line.empty() || stat_line.find(") Z ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(stat_line.empty() || stat_line.find(") Z ") != std::string::npos) << stat_line;
}

// A hard link reads the data of the member it names, wherever it is; a symbolic link is
// no file here.
TEST(DriveArchive, HardLinksReadTheirTargetsAndSymbolicLinksAreNotSeen)
{
    TempDir tmp;
    const fs::path archive = tmp.path / "links.tar";
    MAKE_SHAPE("tar-links", archive);
    ImageMachine m;
    ASSERT_EQ(boot_archive(m, archive), "");
    std::vector<uint8_t> data;
    for (int i = 0; i < 12; ++i)
        for (int b = 0; b < 256; ++b) data.push_back(uint8_t(b));
    EXPECT_EQ(dos_slurp("A:\\DATA.BIN"), as_text(data));
    EXPECT_EQ(dos_slurp("A:\\LINK.BIN"), as_text(data));
    EXPECT_EQ(dos_slurp("A:\\SUB\\DEEP.BIN"), as_text(data));
    EXPECT_EQ(dos_slurp("A:\\TWICE.TXT"), "second\r\n");
    EXPECT_EQ(dos_listing("A:\\*.*"),
              (std::map<std::string, uint32_t>{{"DATA.BIN", 3072}, {"LINK.BIN", 3072}, {"SUB", 0}, {"TWICE.TXT", 8}}));
}

// A member whose data breaks a solid archive off, past which libarchive reads no data, leaves
// the listing whole: that member and the ones after it fail their reads, and only they.
TEST(DriveArchive, DataThatBreaksTheArchiveOffFailsOnlyItsReads)
{
    ImageMachine m;
    const fs::path src = m.tmp.path / "src";
    fs::create_directories(src);
    std::vector<uint8_t> noise(100000);   // packs to about its own size
    uint32_t x = 12345;
    for (uint8_t& b : noise) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    write_bytes(src / "A.BIN", noise);
    write_bytes(src / "B.TXT", {'b', '\r', '\n'});
    const fs::path image = m.tmp.path / "solid.7z";
    const MadeImage made = make_image(ImageKind::SEVEN_ZIP, src, image);
    if (!made.skip.empty()) GTEST_SKIP() << made.skip;
    ASSERT_EQ(made.error, "");
    std::vector<uint8_t> bytes = read_bytes(image);
    ASSERT_GT(bytes.size(), 40000u);
    for (size_t at = 20000; at < 20016; ++at) bytes[at] ^= 0x5A;   // inside the packed stream
    write_bytes(image, bytes);
    ASSERT_EQ(boot_archive(m, image), "");
    EXPECT_EQ(dos_listing("A:\\*.*"), (std::map<std::string, uint32_t>{{"A.BIN", 100000}, {"B.TXT", 3}}));
    EXPECT_EQ(dos_slurp("A:\\A.BIN"), "<error 30>");
    EXPECT_EQ(dos_slurp("A:\\B.TXT"), "<error 30>");
}

// velminst, headless, with `env` as its whole environment and its current directory at
// `cwd`; keys through a pipe this side holds, the transcript through another.
struct HeadlessVelminst {
    pid_t pid = -1;
    int keys = -1;
    int transcript = -1;

    HeadlessVelminst(const std::vector<std::string>& env, const fs::path& cwd)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int null_fd = ::open("/dev/null", O_WRONLY);
            dup2(null_fd, 2);
            for (const int fd : {in[0], in[1], out[0], out[1], null_fd}) close(fd);
            if (chdir(cwd.c_str()) != 0) _exit(120);
            char* const argv[] = {const_cast<char*>(VELMINST_EXE), nullptr};
            execve(VELMINST_EXE, argv, envp.data());
            _exit(122);
        }
        close(in[0]);
        close(out[1]);
        keys = in[1];
        transcript = out[0];
    }
    ~HeadlessVelminst()
    {
        if (keys >= 0) close(keys);
        if (transcript >= 0) close(transcript);
        if (pid > 0) wait();
    }
    // Reads the transcript until its first snapshot is written (the first key wait).
    bool at_first_key()
    {
        std::string seen;
        std::vector<char> b(65536);
        while (seen.find("=== 1 key") == std::string::npos) {
            pollfd p{transcript, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return false;
            const ssize_t n = ::read(transcript, b.data(), b.size());
            if (n <= 0) return false;
            seen.append(b.data(), size_t(n));
        }
        return true;
    }
    int wait()
    {
        int status = 0;
        const pid_t waited = waitpid(pid, &status, 0);
        pid = -1;
        return waited > 0 ? status : -1;
    }
    std::vector<std::string> unnamed_files_in(const fs::path& dir) const { return ::unnamed_files_in(pid, dir); }
};

// The members' data past the memory bound goes to a temporary file that has no name while
// velminst runs: nothing is left in $TMPDIR when it ends, by a signal or of itself.
TEST(DriveArchive, TheTemporaryFileHasNoNameAndGoesWithEveryEnding)
{
    TempDir tmp;
    const Tree t;
    write_tree(tmp.path / "src", t);
    // The distribution set beside it, so that velminst starts on A:\.
    for (const auto& [name, bytes] : game().dist) write_bytes(tmp.path / "src" / name, bytes);
    const fs::path archive = tmp.path / "set.tar.gz";
    const MadeImage made = make_image(ImageKind::TAR_GZ, tmp.path / "src", archive);
    if (!made.skip.empty()) GTEST_SKIP() << made.skip;
    ASSERT_EQ(made.error, "");
    const fs::path temporary = tmp.path / "tmp";
    fs::create_directories(temporary);
    fs::create_directories(tmp.path / "c");
    const std::vector<std::string> env = {"TMPDIR=" + temporary.string(), "HOME=" + tmp.path.string(),
                                          "VELM_DRIVE_A=" + archive.string(),
                                          "VELM_DRIVE_C=" + (tmp.path / "c").string(), "VELM_ARCHIVE_MEMORY_BYTES=0"};
    {
        HeadlessVelminst v(env, tmp.path);
        ASSERT_TRUE(v.at_first_key());
        EXPECT_EQ(v.unnamed_files_in(temporary).size(), 1u);
        EXPECT_TRUE(fs::is_empty(temporary));
        kill(v.pid, SIGTERM);
        const int status = v.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_TRUE(fs::is_empty(temporary));
    }
    {
        // Members that fit in memory need no temporary file at all.
        std::vector<std::string> in_memory = env;
        in_memory.pop_back();
        HeadlessVelminst v(in_memory, tmp.path);
        ASSERT_TRUE(v.at_first_key());
        EXPECT_TRUE(v.unnamed_files_in(temporary).empty());
    }
    {
        HeadlessVelminst v(env, tmp.path);
        ASSERT_TRUE(v.at_first_key());
        EXPECT_EQ(v.unnamed_files_in(temporary).size(), 1u);
        close(v.keys);   // input ends at the key wait: status 3
        v.keys = -1;
        const int status = v.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        EXPECT_TRUE(fs::is_empty(temporary));
    }
}

}  // namespace
