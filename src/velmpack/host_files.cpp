// velmpack's host files: reads and writes over descriptors, temporary outputs renamed into
// place when complete, and the terminal progress bar.
#include "velmpack/host_files.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary output being written, so a signal can remove it before the process ends.
struct SignalCleanup {
    char temp_path[4096] = {};
    volatile sig_atomic_t armed = 0;
    bool handlers_installed = false;
};
SignalCleanup signal_cleanup;

extern "C" void remove_temp_and_exit(int sig)
{
    if (signal_cleanup.armed) unlink(signal_cleanup.temp_path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void arm_cleanup(const std::string& temp_path)
{
    if (!signal_cleanup.handlers_installed) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, remove_temp_and_exit);
        signal_cleanup.handlers_installed = true;
    }
    signal_cleanup.armed = 0;
    std::snprintf(signal_cleanup.temp_path, sizeof signal_cleanup.temp_path, "%s", temp_path.c_str());
    signal_cleanup.armed = 1;
}

void disarm_cleanup() { signal_cleanup.armed = 0; }

constexpr uint64_t PROGRESS_MIN_BYTES = uint64_t(4) << 20;
constexpr int PROGRESS_BAR_CELLS = 30;

void draw_progress(Progress& p, int permille)
{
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

int64_t FdSource::read(uint8_t* dst, size_t count)
{
    size_t total = 0;
    while (total < count) {
        const ssize_t n = ::read(fd_, dst + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return -1;
        }
        if (n == 0) break;
        total += size_t(n);
    }
    if (progress_) progress_advance(*progress_, total);
    return int64_t(total);
}

bool FdSink::write(const uint8_t* data, size_t count)
{
    size_t total = 0;
    while (total < count) {
        const ssize_t n = ::write(fd_, data + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return false;
        }
        total += size_t(n);
    }
    return true;
}

bool open_input(const std::string& path, InputFile& file, std::string& reason)
{
    file = InputFile{};
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (fstat(file.fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            close_input(file);
            reason = std::strerror(EISDIR);
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            file.size_bytes = uint64_t(st.st_size);
            file.sized = true;
        }
    }
    return true;
}

void close_input(InputFile& file)
{
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
}

bool output_open(const std::string& path, OutputFile& out, std::string& reason)
{
    out = OutputFile{};
    out.path = path;
    if (path == "-") {
        out.is_stdout = true;
        out.fd = STDOUT_FILENO;
        return true;
    }
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        reason = std::strerror(EISDIR);
        return false;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "." + base + ".velmpack-XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    out.fd = fd;
    out.temp_path = temp;
    arm_cleanup(temp);
    return true;
}

bool output_commit(OutputFile& out, std::string& reason)
{
    if (out.is_stdout) return true;
    // A new file gets the usual permissions, as if it had been created under its own name.
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(out.fd, 0666 & ~mask) == 0;
    if (!ok) reason = std::strerror(errno);
    if (::close(out.fd) != 0 && ok) {
        reason = std::strerror(errno);
        ok = false;
    }
    out.fd = -1;
    if (ok && std::rename(out.temp_path.c_str(), out.path.c_str()) != 0) {
        reason = std::strerror(errno);
        ok = false;
    }
    if (!ok) unlink(out.temp_path.c_str());
    disarm_cleanup();
    return ok;
}

void output_discard(OutputFile& out)
{
    if (out.is_stdout) return;
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    if (!out.temp_path.empty()) unlink(out.temp_path.c_str());
    disarm_cleanup();
}
