// velmpack's progress bar on stderr, shown only when stderr is a terminal and the work is long.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct Progress {
    bool shown = false;
    uint64_t total = 0;
    uint64_t done = 0;
    int drawn_permille = -1;
    std::chrono::steady_clock::time_point last_draw{};
    std::string label;
};
void progress_start(Progress& p, const std::string& label, uint64_t total_bytes);
void progress_advance(Progress& p, uint64_t bytes);
void progress_end(Progress& p);
