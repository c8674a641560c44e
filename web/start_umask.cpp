// Emscripten's C library starts with a file-creation mask of 0777 that no file system of
// its applies: a program that works out the modes of its new files from the mask (as
// velmpack does for its outputs) would make files that nobody can read. The WebAssembly
// programs start with the mask of the node process they run in, the page with 022.
#include <emscripten.h>

#include <sys/stat.h>

EM_JS(int, host_umask, (), {
    return (typeof process !== 'undefined' && typeof process.umask === 'function') ? process.umask() : 0x12;
});

namespace {
struct StartUmask {
    StartUmask() { ::umask(mode_t(host_umask())); }
};
const StartUmask start_umask;
}  // namespace
