// velmpack's temporary files and the ending signals that must not leave them behind.
#include "velmpack/temp_files.h"

#include "host/ending_signals.h"
#include "host/out_of_memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int EXIT_FAILED_RUN = 1;

// The registered temporaries, where a signal handler can reach them: paths in fixed
// storage, so the handler neither allocates nor follows a pointer being changed.
constexpr int TEMP_SLOTS = 40;            // a distribution set (28 files) and its directory
constexpr size_t TEMP_PATH_BYTES = 4096;  // PATH_MAX, with its NUL

struct TempSlot {
    char path[TEMP_PATH_BYTES] = {};
    volatile sig_atomic_t used = 0;
    volatile sig_atomic_t is_dir = 0;
};

struct TempRegistry {
    TempSlot slots[TEMP_SLOTS];
};
TempRegistry temp_registry;

// Async-signal-safe.
void remove_temporaries()
{
    for (const TempSlot& s : temp_registry.slots)
        if (s.used && !s.is_dir) unlink(s.path);
    for (const TempSlot& s : temp_registry.slots)
        if (s.used && s.is_dir) rmdir(s.path);
}

extern "C" void remove_temporaries_and_end(int sig)
{
    remove_temporaries();
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // Delivered with the default action once the handler returns and unblocks it.
    raise(sig);
}

// Memory ran out: the temporaries go as on a signal, one line says why, and the command
// fails. Allocates nothing.
[[noreturn]] void end_out_of_memory()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    remove_temporaries();
    write_ending_line("velmpack: out of memory\n");
    _exit(EXIT_FAILED_RUN);
}

// Registers `path`; false when every slot is taken or the path does not fit one.
bool slot_register(const std::string& path, bool is_dir)
{
    if (path.size() >= TEMP_PATH_BYTES) return false;
    for (TempSlot& s : temp_registry.slots) {
        if (s.used) continue;
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        s.is_dir = is_dir;
        s.used = 1;
        return true;
    }
    return false;
}

void slot_forget(const std::string& path)
{
    for (TempSlot& s : temp_registry.slots)
        if (s.used && path == s.path) s.used = 0;
}

// ".NAME.velmpack-XXXXXX", with NAME cut to a few dozen bytes (at a character boundary) so
// the temporary name fits wherever the final one does.
std::string temp_template(const std::string& dir, const std::string& final_name)
{
    constexpr size_t NAME_KEPT_BYTES = 64;
    size_t kept = std::min(final_name.size(), NAME_KEPT_BYTES);
    while (kept > 0 && kept < final_name.size() && (uint8_t(final_name[kept]) & 0xC0) == 0x80) --kept;
    std::string t = dir;
    if (!t.empty() && t.back() != '/') t += '/';
    return t + "." + final_name.substr(0, kept) + ".velmpack-XXXXXX";
}

}  // namespace

EndingSignalsHeld::EndingSignalsHeld()
{
    const sigset_t set = ending_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

EndingSignalsHeld::~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool EndingSignalsHeld::ending_pending() const
{
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    const sigset_t endings = ending_signal_set();
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&endings, sig) && sigismember(&pending, sig) && !sigismember(&previous_, sig)) return true;
    return false;
}

void EndingSignalsHeld::drop_pending() const
{
    sigset_t endings = ending_signal_set();
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&previous_, sig)) sigdelset(&endings, sig);
    const timespec now{};
    while (sigtimedwait(&endings, nullptr, &now) > 0) {
    }
}

void install_ending_handlers()
{
    on_out_of_memory(end_out_of_memory);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction act{};
    act.sa_handler = remove_temporaries_and_end;
    act.sa_mask = ending_signal_set();   // one handler at a time
    for (int sig = 1; sig < NSIG; ++sig) {
        if (!sigismember(&act.sa_mask, sig)) continue;
        struct sigaction old{};
        sigaction(sig, nullptr, &old);
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (old.sa_handler != SIG_IGN) sigaction(sig, &act, nullptr);
    }
}

int temp_create(const std::string& dir, const std::string& final_name, std::string& temp_path,
                std::string& reason)
{
    std::string path = temp_template(dir, final_name);
    if (path.size() >= TEMP_PATH_BYTES) {
        reason = std::strerror(ENAMETOOLONG);
        return -1;
    }
    EndingSignalsHeld held;
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    if (!slot_register(path, false)) {
        ::close(fd);
        unlink(path.c_str());
        reason = "too many temporary files";
        return -1;
    }
    temp_path = path;
    return fd;
}

mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

void temp_remove(const std::string& temp_path)
{
    EndingSignalsHeld held;
    unlink(temp_path.c_str());
    slot_forget(temp_path);
}

bool temp_rename(const std::string& temp_path, const std::string& final_path)
{
    EndingSignalsHeld held;
    if (std::rename(temp_path.c_str(), final_path.c_str()) != 0) return false;
    slot_forget(temp_path);
    return true;
}

void dir_register(const std::string& path)
{
    EndingSignalsHeld held;
    slot_register(path, true);
}

void dir_forget(const std::string& path, bool remove)
{
    EndingSignalsHeld held;
    if (remove) rmdir(path.c_str());
    slot_forget(path);
}
