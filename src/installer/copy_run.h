// The copy run: the install manifest, save-slot copies, the joined executable, the
// launcher batch file and the boxes shown on the way.
#pragma once

#include "installer/manifest.h"
#include "installer/questions.h"
#include "transfer/transfer.h"

#include <cstdint>

// Copies the manifest (ended by its '+' entry) into options.destination; returns the key
// code that closed the last box shown.
uint16_t copy_files(InstallOptions& options, const ManifestEntry* manifest = INSTALL_MANIFEST);

bool ensure_directory(const char* path);
uint16_t show_write_error(const char* path);
uint16_t show_read_error(const char* name);
void show_progress(const char* verb, const char* name);
// Writes the launcher batch file "%s\\VL.BAT" of the destination directory.
StoreStatus write_launcher(const char* destination, int16_t sound_row);
uint16_t show_closing_box(const char* destination);
uint16_t prompt_insert_disk(const char* label);
