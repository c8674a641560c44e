// What the kinds of drive share: directory listings that give each stored name its DOS name, and
// the drive a setting naming a regular file makes (a FAT disk image or an archive, told by
// content).
#include "dos/drives/drive.h"

#include "dos/dos_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

bool listed_before(const ListedName& a, const ListedName& b)
{
    if (a.dos_name != b.dos_name) return a.dos_name < b.dos_name;
    return a.name < b.name;
}

bool has_tilde(std::string_view name) { return name.find('~') != std::string_view::npos; }

}  // namespace

DriveListing::DriveListing(std::vector<std::string> names) { assign(std::move(names)); }

void DriveListing::assign(std::vector<std::string> names)
{
    // Each name with the DOS name it is as it stands; those that have none wait for an alias.
    std::vector<ListedName> unseen, as_is, aliased;
    as_is.reserve(names.size());
    for (std::string& name : names) {
        const std::optional<std::string> cp437 = cp437_name_of(name);
        std::optional<std::string> dos_name = cp437 ? dos_name_as_is(*cp437) : std::nullopt;
        if (!cp437) unseen.push_back({std::move(name), ""});
        else if (!dos_name) aliased.push_back({std::move(name), ""});
        else as_is.push_back({std::move(name), std::move(*dos_name)});
    }
    // In each run of names that are one DOS name, the first in byte order has it; the others
    // wait for an alias. Such names differ only in the case of ASCII letters, so the one
    // spelt exactly as the DOS name, all upper case, is always the first.
    std::sort(as_is.begin(), as_is.end(), listed_before);
    std::vector<ListedName> held;
    held.reserve(as_is.size());
    for (size_t i = 0; i < as_is.size();) {
        size_t end = i + 1;
        while (end < as_is.size() && as_is[end].dos_name == as_is[i].dos_name) ++end;
        held.push_back(std::move(as_is[i]));
        held.back().shared = end - i > 1;
        for (size_t j = i + 1; j < end; ++j) aliased.push_back({std::move(as_is[j].name), ""});
        i = end;
    }
    if (!aliased.empty()) {
        // Aliases are numbered past the DOS names held; only names with `~` can be in the way.
        std::unordered_set<std::string> taken;
        taken.reserve(aliased.size() * 2);
        for (const ListedName& e : held)
            if (has_tilde(e.dos_name)) taken.insert(e.dos_name);
        std::sort(aliased.begin(), aliased.end(), [](const ListedName& a, const ListedName& b) { return a.name < b.name; });
        std::unordered_map<std::string, uint32_t> next;   // by alias stem
        for (ListedName& e : aliased) {
            const DosAliasStem stem = dos_alias_stem(cp437_name_of(e.name).value_or(std::string()));
            uint32_t& n = next.try_emplace(stem.base + "." + stem.ext, 1).first->second;
            for (std::optional<std::string> alias; (alias = dos_alias(stem, n)); ++n) {
                if (taken.insert(*alias).second) {
                    e.dos_name = std::move(*alias);
                    ++n;
                    break;
                }
            }
        }
        std::sort(aliased.begin(), aliased.end(), listed_before);
    }
    // Those DOS does not see come first (also a name past the last number); then the DOS
    // names in order.
    const auto numbered = std::find_if(aliased.begin(), aliased.end(), [](const ListedName& e) { return !e.dos_name.empty(); });
    std::vector<ListedName> out = std::move(unseen);
    out.reserve(names.size());
    out.insert(out.end(), std::make_move_iterator(aliased.begin()), std::make_move_iterator(numbered));
    std::sort(out.begin(), out.end(), listed_before);
    std::merge(std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()),
               std::make_move_iterator(numbered), std::make_move_iterator(aliased.end()), std::back_inserter(out),
               listed_before);
    sorted = std::move(out);
}

std::vector<std::string> DriveListing::stored_names() const
{
    std::vector<std::string> names;
    names.reserve(sorted.size() + 1);
    for (const ListedName& e : sorted) names.push_back(e.name);
    return names;
}

const ListedName* DriveListing::find(std::string_view dos_name) const
{
    if (dos_name.empty()) return nullptr;
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), dos_name,
                                     [](const ListedName& e, std::string_view d) { return e.dos_name < d; });
    return at != sorted.end() && at->dos_name == dos_name ? &*at : nullptr;
}

const ListedName* DriveListing::named(std::string_view name) const
{
    const auto at = std::find_if(sorted.begin(), sorted.end(), [&](const ListedName& e) { return e.name == name; });
    return at != sorted.end() ? &*at : nullptr;
}

void DriveListing::add(const std::string& name)
{
    const std::optional<std::string> cp437 = cp437_name_of(name);
    std::optional<std::string> as_is = cp437 ? dos_name_as_is(*cp437) : std::nullopt;
    if (!cp437 || as_is) {
        // Not seen, or a DOS name as it stands that no entry has (no other spelling, and no
        // alias given, so no alias's number was passed over for it): nothing else changes.
        ListedName entry{name, cp437 ? std::move(*as_is) : std::string()};
        const auto at = std::lower_bound(sorted.begin(), sorted.end(), entry, listed_before);
        if (at != sorted.end() && at->name == entry.name) return;
        if (entry.dos_name.empty() || !find(entry.dos_name)) {
            sorted.insert(at, std::move(entry));
            return;
        }
    }
    if (named(name)) return;
    std::vector<std::string> names = stored_names();
    names.push_back(name);
    assign(std::move(names));
}

void DriveListing::remove(const std::string& name)
{
    const std::optional<std::string> cp437 = cp437_name_of(name);
    const std::optional<std::string> as_is = cp437 ? dos_name_as_is(*cp437) : std::nullopt;
    if (!cp437 || (as_is && !has_tilde(*as_is))) {
        // Not seen, or a DOS name as it stands with no `~` that no other spelling shares: its
        // going frees no name an alias could take, so nothing else changes.
        const ListedName entry{name, cp437 ? *as_is : std::string()};
        const auto at = std::lower_bound(sorted.begin(), sorted.end(), entry, listed_before);
        if (at != sorted.end() && at->name == name && !at->shared) {
            sorted.erase(at);
            return;
        }
        if (!cp437) return;
    }
    if (!named(name)) return;
    std::vector<std::string> names = stored_names();
    names.erase(std::find(names.begin(), names.end(), name));
    assign(std::move(names));
}

const std::shared_ptr<const DriveListing>& DriveListing::none()
{
    static const std::shared_ptr<const DriveListing> empty = std::make_shared<const DriveListing>();
    return empty;
}

DriveResult<uint32_t> DriveFile::write_at(uint32_t, const uint8_t*, uint32_t, DriveTime)
{
    return {DosError::ACCESS_DENIED, 0, std::strerror(EROFS)};
}

std::string Drive::read_only_reason() const { return std::strerror(EROFS); }

DriveResult<std::shared_ptr<DriveFile>> Drive::create(const std::string&, uint8_t, DriveTime)
{
    return {DosError::ACCESS_DENIED, nullptr, std::strerror(EROFS)};
}

DriveResult<std::shared_ptr<DriveFile>> Drive::open_writable(const std::string&)
{
    return {DosError::ACCESS_DENIED, nullptr, std::strerror(EROFS)};
}

DosError Drive::make_directory(const std::string&, DriveTime, std::string& why)
{
    why = std::strerror(EROFS);
    return DosError::ACCESS_DENIED;
}

DosError Drive::remove(const std::string&, std::string& why)
{
    why = std::strerror(EROFS);
    return DosError::ACCESS_DENIED;
}

namespace {

// The file that `path` names, its links followed, when it may be written: it is writable
// by this process, and its mode has a write permission, so that a file made read-only stays
// so for the superuser too. Empty otherwise. (Whether it can be replaced by a changed copy
// is checked when its drive is made.)
std::string writable_file(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string file(real);
    std::free(real);
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) return "";
    if (::access(file.c_str(), W_OK) != 0) return "";
    return file;
}

}  // namespace

std::pair<std::string, std::string> split_location(const std::string& location)
{
    const size_t slash = location.rfind('/');
    if (slash == std::string::npos) return {"", location};
    return {slash == 0 ? "/" : location.substr(0, slash), location.substr(slash + 1)};
}

namespace {

DriveOpen open_drive_file_once(const std::string& path, DriveLimits limits, bool writable)
{
    DriveOpen r;
    // Read-only, and never a FIFO or device that could stall the open or the reads.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        r.error = std::string("cannot be opened: ") + std::strerror(errno);
        return r;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        r.error = "is neither a directory nor a regular file";
        return r;
    }
    // A file that cannot be read at all (/proc/self/mem) says so, as the host said it.
    uint8_t first = 0;
    if (::pread(fd, &first, 1, 0) < 0) {
        r.error = std::string("cannot be read: ") + std::strerror(errno);
        ::close(fd);
        return r;
    }
    const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (second < 0) {
        ::close(fd);
        r.error = std::string("cannot be opened: ") + std::strerror(errno);
        return r;
    }
    DriveOpen fat = open_fat_drive(fd, limits, writable ? writable_file(path) : std::string());
    if (fat.drive || fat.recognised) {
        ::close(second);
        return fat;
    }
    return open_archive_drive(second, limits);
}

}  // namespace

DriveOpen open_drive_file(const std::string& path, DriveLimits limits, bool writable)
{
    // A writable image replaced by another run's commit between its open and its lock is
    // opened again.
    constexpr int ATTEMPTS = 8;
    for (int attempt = 1;; ++attempt) {
        DriveOpen r = open_drive_file_once(path, limits, writable);
        if (!r.replaced || attempt == ATTEMPTS) return r;
    }
}
