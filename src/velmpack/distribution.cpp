// Builds a distribution set from an installed game: the manifest's files packed, the
// executable split into its two parts. All or nothing: every game file is read and every
// target checked before anything is written; the packed files go to temporary files in
// DIST_DIR and are renamed into place only when all of them are written.
#include "velmpack/distribution.h"

#include "installer/manifest.h"
#include "transfer/lzw_host.h"
#include "transfer/transfer.h"
#include "velmpack/figures.h"
#include "velmpack/host_files.h"
#include "velmpack/temp_files.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Planned {
    std::string dist_name;            // name in the distribution set
    fs::path source;                  // installed file it comes from
    size_t source_index = 0;          // its bytes among the sources read
    uint64_t offset = 0;              // part of the source it holds
    uint64_t length = 0;
    std::string temp_path;            // the packed part, until it is renamed into place
};

// Opens a game file and finds its size; it must be a regular file (opening does not wait
// for a FIFO's writer).
bool open_source(const fs::path& path, int& fd, uint64_t& size_bytes, std::string& error)
{
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path.string() + ": " + (errno == ENOENT ? std::string("missing") : std::strerror(errno));
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path.string() + ": " + (S_ISREG(st.st_mode) ? std::strerror(errno) : "not a regular file");
        ::close(fd);
        return false;
    }
    size_bytes = uint64_t(st.st_size);
    return true;
}

// Reads the opened game file whole, and closes it.
bool read_source(int fd, const fs::path& path, uint64_t size_bytes, std::vector<uint8_t>& bytes, std::string& error)
{
    bytes.resize(size_bytes);
    FdSource source(fd, nullptr);
    const int64_t n = source.read(bytes.data(), bytes.size());
    ::close(fd);
    if (n == int64_t(size_bytes)) return true;
    error = path.string() + ": cannot be read: " +
            (n < 0 ? std::strerror(source.error()) : "it ended before its " + std::to_string(size_bytes) + " bytes");
    return false;
}

}  // namespace

fs::path find_game_file(const fs::path& game_dir, const std::string& name)
{
    std::error_code ec;
    const fs::path exact = game_dir / name;
    if (fs::exists(exact, ec)) return exact;
    auto lower = [](std::string t) {
        for (char& c : t) c = char(std::tolower(uint8_t(c)));
        return t;
    };
    fs::path found;
    for (const auto& entry : fs::directory_iterator(game_dir, ec)) {
        const std::string candidate = entry.path().filename().string();
        if (lower(candidate) == name && (found.empty() || candidate < found.filename().string())) found = entry.path();
    }
    return found.empty() ? exact : found;
}

namespace {

// True when both name one directory, however they are spelt (links, "dir/.", "dir/").
bool same_directory(const fs::path& a, const fs::path& b)
{
    struct stat sa{}, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The distribution file name of a manifest entry; nothing for a disk or directory entry.
std::optional<std::string> file_name_of(const ManifestEntry& e)
{
    const char code = e[0];
    if (code == PREFIX_DISK || code == PREFIX_SUBDIR) return std::nullopt;
    const bool prefixed = code == PREFIX_RAW || code == PREFIX_FIRST_PART || code == PREFIX_LAST_PART;
    return std::string(prefixed ? e + 1 : e);
}

// Every game file opened, checked and read; false with the first refusal in `error`.
bool plan_distribution(const fs::path& game_dir, std::vector<Planned>& plan,
                       std::vector<std::vector<uint8_t>>& sources, std::string& error)
{
    for (const ManifestEntry* e = INSTALL_MANIFEST; (*e)[0] != PREFIX_END; ++e) {
        const std::optional<std::string> file = file_name_of(*e);
        if (!file) continue;
        const std::string& name = *file;
        const char code = (*e)[0];
        if (code == PREFIX_LAST_PART) {
            // The second part is the rest of the file the first part began.
            const Planned& first = plan.back();
            const uint64_t whole = sources[first.source_index].size();
            plan.push_back({name, first.source, first.source_index, first.length, whole - first.length, {}});
        } else {
            const fs::path source = find_game_file(game_dir, name);
            int fd = -1;
            uint64_t size = 0;
            if (!open_source(source, fd, size, error)) return false;
            const uint64_t length = code == PREFIX_FIRST_PART ? first_part_bytes(size) : size;
            if (length > TRANSFER_BUFFER_SIZE) {
                ::close(fd);
                const std::string buffer = "the installer's " + grouped(TRANSFER_BUFFER_SIZE) + "-byte transfer buffer";
                error = source.string() + ": " + grouped(size) + " bytes" +
                        (code == PREFIX_FIRST_PART
                             ? ": its first half, " + grouped(length) + " bytes for " + name + ", does not fit " +
                                   buffer + " (" + grouped(2 * uint64_t(TRANSFER_BUFFER_SIZE)) + " bytes at most)"
                             : " do not fit " + buffer);
                return false;
            }
            sources.emplace_back();
            if (!read_source(fd, source, size, sources.back(), error)) return false;
            plan.push_back({name, source, sources.size() - 1, 0, length, {}});
        }
        // (A second part is never longer than the first, which is rounded up.)
    }
    return true;
}

// Nothing in DIST_DIR that a packed file cannot replace: a directory of one of its names.
bool check_targets(const fs::path& dist_dir, const std::vector<Planned>& plan, std::string& error)
{
    struct stat st{};
    if (stat(dist_dir.c_str(), &st) != 0) return true;   // made later
    if (!S_ISDIR(st.st_mode)) {
        error = dist_dir.string() + ": " + std::strerror(ENOTDIR);
        return false;
    }
    for (const Planned& p : plan) {
        const fs::path target = dist_dir / p.dist_name;
        if (lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            error = target.string() + ": " + std::strerror(EISDIR);
            return false;
        }
    }
    return true;
}

// Packs each part into a temporary file in DIST_DIR.
bool write_temporaries(const fs::path& dist_dir, std::vector<Planned>& plan,
                       const std::vector<std::vector<uint8_t>>& sources, std::string& error)
{
    for (Planned& p : plan) {
        const std::vector<uint8_t>& whole = sources[p.source_index];
        const std::vector<uint8_t> packed =
            pack_bytes(std::span<const uint8_t>(whole).subspan(size_t(p.offset), size_t(p.length)));
        std::string reason;
        const int fd = temp_create(dist_dir.string(), p.dist_name, p.temp_path, reason);
        if (fd < 0) {
            error = dist_dir.string() + ": no temporary file can be made: " + reason;
            return false;
        }
        FdSink sink(fd);
        const bool written = sink.write(packed.data(), packed.size()) && fchmod(fd, new_file_mode()) == 0;
        const int write_error = written ? 0 : sink.error() != 0 ? sink.error() : errno;
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            error = (dist_dir / p.dist_name).string() + ": write failed: " + std::strerror(written ? errno : write_error);
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<DistributionEntry> distribution_entries()
{
    std::vector<DistributionEntry> entries;
    for (const ManifestEntry* e = INSTALL_MANIFEST; (*e)[0] != PREFIX_END; ++e) {
        std::optional<std::string> file = file_name_of(*e);
        if (!file) continue;
        const char code = (*e)[0];
        const PartKind kind = code == PREFIX_RAW          ? PartKind::RAW
                              : code == PREFIX_FIRST_PART ? PartKind::FIRST_PART
                              : code == PREFIX_LAST_PART  ? PartKind::LAST_PART
                                                          : PartKind::PACKED;
        entries.push_back({std::move(*file), kind});
    }
    return entries;
}

std::vector<std::string> distribution_names()
{
    std::vector<std::string> names;
    for (DistributionEntry& e : distribution_entries()) names.push_back(std::move(e.name));
    return names;
}

bool make_distribution(const fs::path& game_dir, const fs::path& dist_dir, std::string* error)
{
    struct stat game{};
    if (stat(game_dir.c_str(), &game) != 0) {
        *error = game_dir.string() + ": " + (errno == ENOENT ? std::string("missing") : std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(game.st_mode)) {
        *error = game_dir.string() + ": not a directory";
        return false;
    }
    if (same_directory(game_dir, dist_dir)) {
        *error = dist_dir.string() + ": is the game directory; the distribution set must go elsewhere";
        return false;
    }
    std::vector<Planned> plan;
    std::vector<std::vector<uint8_t>> sources;
    if (!plan_distribution(game_dir, plan, sources, *error) || !check_targets(dist_dir, plan, *error)) return false;

    std::error_code ec;
    const bool made_dir = !fs::exists(dist_dir, ec);
    fs::create_directories(dist_dir, ec);
    if (ec) {
        *error = dist_dir.string() + ": " + ec.message();
        return false;
    }
    if (made_dir) dir_register(dist_dir.string());

    bool ok = write_temporaries(dist_dir, plan, sources, *error);
    if (ok) {
        // Renamed as one step: an ending signal waits until the whole set is in place.
        EndingSignalsHeld held;
        for (Planned& p : plan) {
            const fs::path target = dist_dir / p.dist_name;
            if (!temp_rename(p.temp_path, target.string())) {
                *error = target.string() + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            p.temp_path.clear();
        }
    }
    for (const Planned& p : plan)
        if (!p.temp_path.empty()) temp_remove(p.temp_path);
    if (made_dir) dir_forget(dist_dir.string(), !ok);
    return ok;
}
