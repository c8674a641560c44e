// The install manifest: the distribution files in the order the copy run takes them.
#pragma once

// A manifest entry: a file name, optionally behind one prefix code.
using ManifestEntry = const char*;

constexpr char PREFIX_END = '+';
constexpr char PREFIX_DISK = '%';
constexpr char PREFIX_SUBDIR = '\\';
constexpr char PREFIX_RAW = '*';
constexpr char PREFIX_FIRST_PART = '&';
constexpr char PREFIX_LAST_PART = '^';

constexpr int INSTALL_MANIFEST_ENTRIES = 29;
extern const ManifestEntry INSTALL_MANIFEST[INSTALL_MANIFEST_ENTRIES];
// Names that make a destination file a save file, written once per save slot.
extern const char* const SAVE_FILE_NAMES[8];

// The distribution file that `entry` reads, without its prefix code; nullptr for an entry
// that reads none (the end, a disk prompt, a subdirectory).
const char* manifest_source_name(ManifestEntry entry);
