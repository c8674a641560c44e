// The progress bar: a label, 30 cells and a percentage, redrawn at most ten times a second
// and wiped at the end.
#include "velmpack/progress.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// Shorter work, and input of unknown size (passed as a total of 0), gets no bar. This also keeps
// the division in progress_advance away from zero, because a shown bar has a total of at least 4
// MiB.
constexpr uint64_t PROGRESS_MIN_BYTES = uint64_t(4) << 20;
constexpr int PROGRESS_BAR_CELLS = 30;

void draw_progress(Progress& p, int permille)
{
    // Both figures round down: 999 permille draws 29 cells and 99%, so a full bar appears only at
    // 1000.
    const int cells = permille * PROGRESS_BAR_CELLS / 1000;
    char bar[PROGRESS_BAR_CELLS + 1];
    for (int i = 0; i < PROGRESS_BAR_CELLS; ++i) bar[i] = i < cells ? '#' : '.';
    bar[PROGRESS_BAR_CELLS] = '\0';
    std::fprintf(stderr, "\r%s [%s] %3d%%", p.label.c_str(), bar, permille / 10);
    std::fflush(stderr);
    p.drawn_permille = permille;
    p.last_draw = std::chrono::steady_clock::now();
}

}  // namespace

void progress_start(Progress& p, const std::string& label, uint64_t total_bytes)
{
    p = Progress{};
    p.total = total_bytes;
    p.label = label;
    p.shown = total_bytes >= PROGRESS_MIN_BYTES && isatty(STDERR_FILENO);
    if (p.shown) draw_progress(p, 0);
}

void progress_advance(Progress& p, uint64_t bytes)
{
    p.done += bytes;
    if (!p.shown) return;
    const int permille = int(std::min<uint64_t>(p.done, p.total) * 1000 / p.total);
    if (permille == p.drawn_permille) return;
    // The 100 ms limit is waived at 1000 permille, so that the full bar is drawn however soon it
    // follows the last one.
    if (std::chrono::steady_clock::now() - p.last_draw < std::chrono::milliseconds(100) &&
        permille < 1000)
        return;
    draw_progress(p, permille);
}

void progress_end(Progress& p)
{
    if (p.shown) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
    p.shown = false;
}
