// Builds a distribution set from an installed game: the manifest's files packed, the
// executable split into its two parts. All or nothing, also across runs: one run at a time
// in a DIST_DIR (a lock on the directory itself); every game file is read and every target
// checked before anything is written; the packed files go to temporary files in DIST_DIR,
// and are put in place only when all of them are written, with the old files kept until the
// whole new set is in place, so that a failure or an ending signal on the way puts the old
// set back. A power cut on the way leaves each name with its old file or its new one, the
// old files of the names already replaced in the directory of kept files, which marks the
// set as one being replaced.
#include "velmpack/distribution.h"

#include "host/durable.h"
#include "installer/manifest.h"
#include "transfer/lzw_host.h"
#include "transfer/transfer.h"
#include "velmpack/figures.h"
#include "velmpack/host_files.h"
#include "velmpack/temp_files.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
        // Synced before it is put in place, so that a power cut never leaves a name of the
        // set holding a cut file.
        const bool written = sink.write(packed.data(), packed.size()) && fchmod(fd, new_file_mode()) == 0;
        int write_error = written ? 0 : sink.error() != 0 ? sink.error() : errno;
        if (written) write_error = sync_file(fd);
        const bool closed = ::close(fd) == 0;
        if (write_error != 0 || !closed) {
            error = (dist_dir / p.dist_name).string() + ": write failed: " + std::strerror(write_error ? write_error : errno);
            return false;
        }
    }
    return true;
}

// ---- One run at a time ----

// The process that holds the lock on the directory `st` describes, from the kernel's table of
// locks (lines "1: FLOCK  ADVISORY  WRITE 4242 fe:01:1234 0 EOF"); 0 when it cannot be told.
long lock_holder(const struct stat& st)
{
    std::ifstream table("/proc/locks");
    char device[32];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        fields >> number >> kind >> mode >> access >> pid >> where;
        if (kind == "FLOCK" && where == device) return std::strtol(pid.c_str(), nullptr, 10);
    }
    return 0;
}

// The lock that keeps a second mkdist out of DIST_DIR while this one runs: an flock on the
// directory itself, so no lock file joins the set, and the kernel lets it go with the
// process however that ends. A file system that cannot lock a directory leaves runs apart
// unguarded, as before.
class DistributionLock {
public:
    DistributionLock() = default;
    DistributionLock(const DistributionLock&) = delete;
    DistributionLock& operator=(const DistributionLock&) = delete;
    ~DistributionLock()
    {
        if (fd_ >= 0) ::close(fd_);
    }

    // False, with the reason in `error`, when another run holds it.
    bool take(const fs::path& dist_dir, std::string& error)
    {
        fd_ = ::open(dist_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            error = dist_dir.string() + ": " + std::strerror(errno);
            return false;
        }
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return true;
        struct stat st{};
        const long holder = fstat(fd_, &st) == 0 ? lock_holder(st) : 0;
        error = dist_dir.string() + ": another velmpack mkdist" +
                (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
                " is making a set here; try again when it has ended";
        return false;
    }

private:
    int fd_ = -1;
};

// ---- Putting the new set in place ----

// One file of the set on its way into place. Every path is made beforehand, so that putting
// the set in place and taking it back allocate nothing.
struct Placement {
    std::string temp;      // the packed file, until it is put in place
    std::string target;    // DIST_DIR/NAME
    std::string kept;      // the old file's place until the new set is whole
    bool had_old = false;  // the old file is at `kept`
    bool placed = false;   // the new file is at `target`
};

// Moves the old file of `p`, if there is one, to p.kept; false with errno set. (A second
// link would keep the name filled meanwhile, but not every file system that holds a set,
// a FAT stick among them, has links.)
bool keep_old(Placement& p)
{
    struct stat st{};
    if (lstat(p.target.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (std::rename(p.target.c_str(), p.kept.c_str()) != 0) return false;
    p.had_old = true;
    return true;
}

// Puts the old set back: each new file placed goes, each old file kept returns. false when
// one could not be put back (it then stays in the directory of kept files).
bool take_back(std::vector<Placement>& places)
{
    bool whole = true;
    for (size_t i = places.size(); i-- > 0;) {
        Placement& p = places[i];
        if (p.had_old) {
            if (std::rename(p.kept.c_str(), p.target.c_str()) != 0) {
                whole = false;
                continue;
            }
        } else if (p.placed) {
            unlink(p.target.c_str());
        }
        p.had_old = p.placed = false;
    }
    return whole;
}

enum class PlaceResult : uint8_t {
    PLACED,    // the new set is whole in place
    FAILED,    // a file could not be put in place: the old set is back
    ENDED,     // an ending signal came before the new set was whole: the old set is back
    BROKEN,    // and an old file could not be put back: it stays in the directory of kept files
};

// Puts every packed file in place, the old files kept aside until all are; on a failure, or
// an ending signal that came meanwhile, puts the old set back. Called with the ending
// signals held. `failed_at` and `failed_errno` tell which file failed and why.
PlaceResult place_all(std::vector<Placement>& places, const std::string& dist_dir, const std::string& kept_dir,
                      const EndingSignalsHeld& held,
                      const PlacingHook& placing, size_t& failed_at, int& failed_errno, int& sync_errno)
{
    failed_at = places.size();
    size_t in = 0;   // files put in place
    for (; in < places.size() && !held.ending_pending(); ++in) {
        Placement& p = places[in];
        if (placing) placing(in);
        if (!keep_old(p) || !temp_rename(p.temp, p.target)) {
            failed_at = in;
            failed_errno = errno;
            break;
        }
        p.placed = true;
    }
    if (in == places.size() && placing) placing(in);
    // The last moment the old set can come back: from here on the new set stays.
    if (in < places.size() || held.ending_pending()) {
        if (!take_back(places)) return PlaceResult::BROKEN;
        rmdir(kept_dir.c_str());
        return failed_at < places.size() ? PlaceResult::FAILED : PlaceResult::ENDED;
    }
    // The new set made durable before the old files go; until then a power cut leaves each
    // name with its old file or its new one, the old files moved aside in the directory of
    // kept files, which marks the set as one being replaced.
    sync_errno = sync_directory(dist_dir);
    for (const Placement& p : places)
        if (p.had_old) unlink(p.kept.c_str());
    rmdir(kept_dir.c_str());
    if (sync_errno == 0) sync_errno = sync_directory(dist_dir);
    return PlaceResult::PLACED;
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

bool make_distribution(const fs::path& game_dir, const fs::path& dist_dir, std::string* error,
                       const PlacingHook& placing)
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
    // Only a run whose own mkdir made the directory removes it again.
    const bool made_dir = fs::create_directories(dist_dir, ec);
    if (ec) {
        *error = dist_dir.string() + ": " + ec.message();
        return false;
    }
    if (made_dir) dir_register(dist_dir.string());
    DistributionLock lock;
    if (!lock.take(dist_dir, *error)) {
        // The directory is the other run's now: it stays.
        if (made_dir) dir_forget(dist_dir.string(), false);
        return false;
    }

    bool ok = write_temporaries(dist_dir, plan, sources, *error);
    std::vector<Placement> places;
    std::string kept_dir = (dist_dir / ".velmpack-old-XXXXXX").string();
    if (ok) {
        for (const Planned& p : plan)
            places.push_back({p.temp_path, (dist_dir / p.dist_name).string(), {}, false, false});
        ok = mkdtemp(kept_dir.data()) != nullptr;
        if (!ok) *error = dist_dir.string() + ": no directory for the old files can be made: " + std::strerror(errno);
    }
    if (ok) {
        for (Placement& p : places) p.kept = (fs::path(kept_dir) / fs::path(p.target).filename()).string();
        size_t failed_at = 0;
        int failed_errno = 0, sync_errno = 0;
        PlaceResult result = PlaceResult::FAILED;
        {
            // An ending signal waits: it either comes before the new set is whole, which then
            // goes again, or too late to change what the run did.
            EndingSignalsHeld held;
            result = place_all(places, dist_dir.string(), kept_dir, held, placing, failed_at, failed_errno, sync_errno);
            if (result == PlaceResult::PLACED) held.drop_pending();
        }
        for (size_t i = 0; i < plan.size(); ++i)
            if (places[i].placed) plan[i].temp_path.clear();
        ok = result == PlaceResult::PLACED;
        const std::string why = failed_at < places.size()
                                    ? places[failed_at].target + ": " + std::strerror(failed_errno)
                                    : dist_dir.string() + ": ended by a signal";
        if (result == PlaceResult::BROKEN)
            *error = why + "; the old set could not be put back whole: what is missing of it is in " + kept_dir;
        else if (!ok)
            *error = why + "; the old set is left as it was";
        else if (sync_errno != 0) {
            *error = dist_dir.string() + ": the new set is in place, but it cannot be synced: " + std::strerror(sync_errno);
            ok = false;
        }
    }
    // A directory this run made is kept by its parent.
    if (ok && made_dir) {
        fs::path made = fs::absolute(dist_dir).lexically_normal();
        if (made.filename().empty()) made = made.parent_path();
        if (const int e = sync_directory(made.parent_path().string())) {
            *error = dist_dir.string() + ": the new set is in place, but its directory cannot be synced: " + std::strerror(e);
            ok = false;
        }
    }
    for (const Planned& p : plan)
        if (!p.temp_path.empty()) temp_remove(p.temp_path);
    if (made_dir) dir_forget(dist_dir.string(), !ok);
    return ok;
}
