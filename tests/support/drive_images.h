// Disk images and archives made by independent tools (dosfstools, mtools, libarchive-tools,
// xorriso, python3) from a host directory tree, and archives of crafted shapes, for the
// read-only drive tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// HARD_DISK is FAT16; the hard disks have one partition, from sector 32.
enum class ImageKind { FLOPPY, HARD_DISK, FAT12_HARD_DISK, FAT32, FAT32_HARD_DISK, ZIP, SEVEN_ZIP, TAR_GZ, ISO };

// A FAT disk image, bare or partitioned (the others are archives).
bool is_fat(ImageKind kind);

struct ImageKindName {
    ImageKind kind;
    const char* name;
};
// Every kind, for tables of cases.
const std::vector<ImageKindName>& image_kinds();

struct MadeImage {
    std::string skip;    // non-empty: a tool is missing (the test skips with this reason)
    std::string error;   // non-empty: a tool failed
};

// Writes an image of `kind` at `out` holding the tree below `source` (names as they are:
// a FAT image keeps their 8.3 short names, the others their spelling).
MadeImage make_image(ImageKind kind, const std::filesystem::path& source, const std::filesystem::path& out);
// A zip whose members are encrypted with a passphrase.
MadeImage make_encrypted_zip(const std::filesystem::path& source, const std::filesystem::path& out);
// A cpio archive (the "newc" form, which stores the data of hard-linked files with the last
// of their names).
MadeImage make_cpio(const std::filesystem::path& source, const std::filesystem::path& out);
// An archive of a shape that tests/support/archive_shapes.py makes (a few hundred bytes of
// a crafted or unusual archive: "xar-link-twice", "lha-utf16", "zip-empty", ...).
MadeImage make_archive_shape(const std::string& shape, const std::filesystem::path& out);
// An empty 7z archive (libarchive-tools).
MadeImage make_empty_7z(const std::filesystem::path& out);
