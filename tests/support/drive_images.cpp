/*
 * Builds FAT images and archives by running command-line tools through the shell. Each maker first
 * calls missing and hands back its text in `skip` before writing a file. It then composes a
 * command, with paths passed through shell_quoted, and gives it to run, whose `error` names the
 * command that failed. Partitioned disks take the longer route through make_hard_disk, where
 * several commands must succeed in turn on the same file. A result with both strings empty means
 * that every command exited with status 0.
 */
#include "support/drive_images.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

std::string shell_quoted(const fs::path& p)
{
    // Nothing can be escaped inside single quotes, so a quote in the path closes the string, adds
    // an escaped quote and opens it again: a'b becomes 'a'\''b'.
    std::string out = "'";
    for (const char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The tools a kind needs, with the Debian package of each.
struct Tool {
    const char* command;
    const char* package;
};

// Stops at the first tool the shell cannot find and returns the reason to skip; an empty result
// means all of them are there.
std::string missing(std::initializer_list<Tool> tools)
{
    for (const Tool& t : tools) {
        const std::string probe = std::string("command -v ") + t.command + " >/dev/null 2>&1";
        if (std::system(probe.c_str()) != 0) return std::string(t.command) + " is not installed (" + t.package + ")";
    }
    return "";
}

MadeImage run(const std::string& command)
{
    MadeImage r;
    // The assignment in front puts the variable into the environment of this one command, and
    // callers may put further assignments before the tool's name, as make_hard_disk does with
    // MTOOLSRC. The tool's output is dropped, so the command text in `error` is what a failed test
    // has to show.
    const std::string full = "MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) r.error = "failed: " + command;
    return r;
}

constexpr Tool MKFS{"mkfs.fat", "dosfstools"}, MCOPY{"mcopy", "mtools"}, MPARTITION{"mpartition", "mtools"},
    BSDTAR{"bsdtar", "libarchive-tools"}, XORRISO{"xorriso", "xorriso"}, PYTHON{"python3", "python3"};

// The entries directly below `source`, each quoted, for a tool that copies them whole.
std::string entries_of(const fs::path& source)
{
    std::string out;
    // Each path brings its own leading space, so the result is appended straight after an option's
    // value.
    for (const auto& e : fs::directory_iterator(source)) out += " " + shell_quoted(e.path());
    return out;
}

}  // namespace

// The list is built at the first call, so it can be used while other static objects, such as
// tables of test cases, are being set up. A new kind needs an entry here and a case in make_image,
// and one in is_fat if it is a FAT image.
const std::vector<ImageKindName>& image_kinds()
{
    static const std::vector<ImageKindName> kinds = {
        {ImageKind::FLOPPY, "1.44 MB floppy"}, {ImageKind::HARD_DISK, "FAT16 hard disk"},
        {ImageKind::FAT12_HARD_DISK, "FAT12 hard disk"},
        {ImageKind::FAT32, "FAT32 volume"},    {ImageKind::FAT32_HARD_DISK, "FAT32 hard disk"},
        {ImageKind::ZIP, "zip"},               {ImageKind::SEVEN_ZIP, "7z"},
        {ImageKind::TAR_GZ, "tar.gz"},         {ImageKind::ISO, "ISO 9660"},
    };
    return kinds;
}

bool is_fat(ImageKind kind)
{
    return kind == ImageKind::FLOPPY || kind == ImageKind::HARD_DISK || kind == ImageKind::FAT12_HARD_DISK ||
           kind == ImageKind::FAT32 || kind == ImageKind::FAT32_HARD_DISK;
}

namespace {

// A hard-disk image of `mib` MiB: a partition table (mpartition) whose first partition, of
// type `type`, from sector 32, holds the file system that `mkfs` (mkfs.fat and its options,
// without the file and size) makes at that offset.
MadeImage make_hard_disk(const fs::path& source, const fs::path& out, uint32_t mib, const char* type,
                         const std::string& mkfs)
{
    MadeImage r;
    if (!(r.skip = missing({MKFS, MCOPY, MPARTITION})).empty()) return r;
    // resize_file needs an existing file; this creates it, or empties an old one, so that the
    // resized image is zeros throughout.
    std::ofstream(out, std::ios::binary).close();
    fs::resize_file(out, uintmax_t(mib) << 20);
    const fs::path rc = out.string() + ".mtoolsrc";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // mpartition reads it. It ties drive x: to the first partition of this image.
    std::ofstream(rc) << "drive x: file=\"" << out.string() << "\" partition=1\n";
    const std::string env = "MTOOLSRC=" + shell_quoted(rc) + " ";
    // 64 heads of 32 sectors are 2048 sectors, or 1 MiB, per cylinder, so the cylinder count
    // equals `mib`.
    const std::string geometry = " -t " + std::to_string(mib) + " -h 64 -s 32 x:";
    // The result of run replaces `r`, whose `skip` is empty by now, and the first failure ends the
    // work. The table has to be initialized before a partition can be created in it.
    if (!(r = run(env + "mpartition -I" + geometry)).error.empty()) return r;
    if (!(r = run(env + "mpartition -c -T " + type + geometry)).error.empty()) return r;
    // mkfs.fat counts in blocks of 1 KiB, and the 32 sectors before the partition take 16 of them:
    // 20 MiB gives 20480 - 16 = 20464.
    const std::string blocks = std::to_string(mib * 1024 - 16);
    if (!(r = run(mkfs + " --offset 32 " + shell_quoted(out) + " " + blocks)).error.empty()) return r;
    // mtools takes the offset in bytes: 32 sectors of 512 are 16384. It must agree with the
    // --offset above, or mcopy finds no file system there.
    return run("mcopy -s -i " + shell_quoted(out.string() + "@@16384") + entries_of(source) + " ::/");
}

}  // namespace

MadeImage make_image(ImageKind kind, const fs::path& source, const fs::path& out)
{
    MadeImage r;
    switch (kind) {
    case ImageKind::FLOPPY:
        if (!(r.skip = missing({MKFS, MCOPY})).empty()) return r;
        if (!(r = run("mkfs.fat -C -n DISK1 " + shell_quoted(out) + " 1440")).error.empty()) return r;
        return run("mcopy -s -i " + shell_quoted(out) + entries_of(source) + " ::/");
    case ImageKind::HARD_DISK:
        // 20 MiB, FAT16.
        return make_hard_disk(source, out, 20, "6", "mkfs.fat -F 16");
    case ImageKind::FAT12_HARD_DISK:
        // 16 MiB, FAT12 (partition type 01).
        return make_hard_disk(source, out, 16, "1", "mkfs.fat -F 12");
    case ImageKind::FAT32:
        // 34 MB in clusters of one sector: more clusters than FAT16 numbers.
        if (!(r.skip = missing({MKFS, MCOPY})).empty()) return r;
        // 34000 blocks are 68000 sectors. Less the reserved sectors and two FATs of some 520
        // sectors each, about 66900 clusters remain, above the 65524 that FAT16 can have.
        if (!(r = run("mkfs.fat -F 32 -s 1 -C -n DISK1 " + shell_quoted(out) + " 34000")).error.empty()) return r;
        return run("mcopy -s -i " + shell_quoted(out) + entries_of(source) + " ::/");
    case ImageKind::FAT32_HARD_DISK:
        // 40 MiB, FAT32 (partition type 0C) in clusters of one sector.
        return make_hard_disk(source, out, 40, "0x0C", "mkfs.fat -F 32 -s 1");
    case ImageKind::ZIP: {
        if (!(r.skip = missing({PYTHON})).empty()) return r;
        // Directories and files are sorted, so the order of members does not depend on the host's
        // directory order. Only files are written, which leaves empty directories out of the zip.
        const std::string script =
            "import os, sys, zipfile\n"
            "src, out = sys.argv[1], sys.argv[2]\n"
            "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    for d, dirs, files in sorted(os.walk(src)):\n"
            "        for f in sorted(files):\n"
            "            p = os.path.join(d, f)\n"
            "            z.write(p, os.path.relpath(p, src))\n";
        const fs::path py = out.string() + ".py";
        std::ofstream(py) << script;
        return run("python3 " + shell_quoted(py) + " " + shell_quoted(source) + " " + shell_quoted(out));
    }
    case ImageKind::SEVEN_ZIP:
        if (!(r.skip = missing({BSDTAR})).empty()) return r;
        // -C enters the source first, so member names are relative to it and carry no host path.
        return run("bsdtar --format 7zip -cf " + shell_quoted(out) + " -C " + shell_quoted(source) + " .");
    case ImageKind::TAR_GZ:
        if (!(r.skip = missing({BSDTAR})).empty()) return r;
        return run("bsdtar -czf " + shell_quoted(out) + " -C " + shell_quoted(source) + " .");
    case ImageKind::ISO:
        if (!(r.skip = missing({XORRISO})).empty()) return r;
        // -R and -J add Rock Ridge and Joliet names beside the plain ISO 9660 ones, which keeps
        // long and mixed-case spellings.
        return run("xorriso -as mkisofs -R -J -o " + shell_quoted(out) + " " + shell_quoted(source));
    }
    // Every case above returns, so this is reached only by a value outside the enumerators.
    r.error = "unknown kind";
    return r;
}

MadeImage make_encrypted_zip(const fs::path& source, const fs::path& out)
{
    MadeImage r;
    if (!(r.skip = missing({BSDTAR})).empty()) return r;
    return run("bsdtar --format zip --options zip:encryption=traditional --passphrase secret -cf " + shell_quoted(out) +
               " -C " + shell_quoted(source) + " .");
}

MadeImage make_cpio(const fs::path& source, const fs::path& out)
{
    MadeImage r;
    if (!(r.skip = missing({BSDTAR})).empty()) return r;
    return run("bsdtar --format newc -cf " + shell_quoted(out) + " -C " + shell_quoted(source) + " .");
}

MadeImage make_archive_shape(const std::string& shape, const fs::path& out)
{
    MadeImage r;
    if (!(r.skip = missing({PYTHON})).empty()) return r;
    const fs::path script = fs::path(VELM_SOURCE_DIR) / "tests" / "support" / "archive_shapes.py";
    return run("python3 " + shell_quoted(script) + " " + shape + " " + shell_quoted(out));
}

MadeImage make_empty_7z(const fs::path& out)
{
    MadeImage r;
    if (!(r.skip = missing({BSDTAR})).empty()) return r;
    // The list of names is read from /dev/null and is therefore empty, which gives an archive
    // without members.
    return run("bsdtar --format 7zip -cf " + shell_quoted(out) + " -T /dev/null");
}
