// The copy run: the install manifest, save-slot copies, the joined executable, the
// launcher batch file and the boxes shown on the way.
#pragma once

#include "installer/manifest.h"
#include "installer/program_data.h"
#include "installer/questions.h"
#include "transfer/transfer.h"

#include <cstdint>
#include <string>
#include <vector>

// Copies the manifest (ended by its '+' entry) into options.destination; returns the key
// code that closed the last box shown.
uint16_t copy_files(InstallOptions& options, const ManifestEntry* manifest = INSTALL_MANIFEST);

// A file the whole installation writes, as the copy run names it, and the size it gets.
struct PlannedFile {
    std::string dos_path;   // "C:\\VELM93\\HISCORES"
    uint32_t size_bytes = 0;
};
// What the copy run `copy` (of the distribution set in the current directory of `m`) writes
// when it runs to its end: each destination file with its save-slot copies and the launcher,
// sized by the packed headers (a raw file by its own size; a joined file by its parts). A
// file of the set that cannot be read is left out.
std::vector<PlannedFile> planned_files(const Machine& m, const ProgramData::BegunCopy& copy,
                                       const ManifestEntry* manifest = INSTALL_MANIFEST);

bool ensure_directory(const char* path);
uint16_t show_write_error(const char* path);
uint16_t show_read_error(const char* name);
void show_progress(const char* verb, const char* name);
// Writes the launcher batch file "%s\\VL.BAT" of the destination directory.
StoreStatus write_launcher(const char* destination, int16_t sound_row);
uint16_t show_closing_box(const char* destination);
uint16_t prompt_insert_disk(const char* label);
