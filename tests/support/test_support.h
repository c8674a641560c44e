// Shared helpers for the tests: temporary directories and a fresh virtual PC per test.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

// A fresh, empty temporary directory, removed again when the object goes.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path;
};

// An allocation that finds no memory, as operator new meets it (under the address
// sanitizer, whose allocator reports such a request, the new handler is called instead).
void run_out_of_memory();

// The files process `pid` holds open whose links say they are in `dir` and have no name.
std::vector<std::string> unnamed_files_in(pid_t pid, const std::filesystem::path& dir);
