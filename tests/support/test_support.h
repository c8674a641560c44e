// Shared helpers for the tests: temporary directories and a fresh virtual PC per test.
#pragma once

#include <filesystem>
#include <string>

// A fresh, empty temporary directory, removed again when the object goes.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path;
};
