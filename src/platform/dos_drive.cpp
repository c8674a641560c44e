// What the kinds of drive share: directory listings that carry each name's DOS form, and
// the drive a setting naming a regular file makes (a FAT disk image or an archive, told by
// content).
#include "platform/dos_drive.h"

#include "platform/dos_path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

ListedName listed(std::string name)
{
    std::string dos_name = dos_name_of(name).value_or(std::string());
    return {std::move(name), std::move(dos_name)};
}

bool listed_before(const ListedName& a, const ListedName& b)
{
    if (a.dos_name != b.dos_name) return a.dos_name < b.dos_name;
    return a.name < b.name;
}

}  // namespace

DriveListing::DriveListing(std::vector<std::string> names)
{
    sorted.reserve(names.size());
    for (std::string& name : names) sorted.push_back(listed(std::move(name)));
    std::sort(sorted.begin(), sorted.end(), listed_before);
}

const ListedName* DriveListing::find(std::string_view dos_name) const
{
    if (dos_name.empty()) return nullptr;
    auto at = std::lower_bound(sorted.begin(), sorted.end(), dos_name,
                               [](const ListedName& e, std::string_view d) { return e.dos_name < d; });
    const ListedName* least = nullptr;
    for (; at != sorted.end() && at->dos_name == dos_name; ++at) {
        if (at->name == dos_name) return &*at;
        if (!least) least = &*at;
    }
    return least;
}

void DriveListing::add(const std::string& name)
{
    ListedName entry = listed(name);
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), entry, listed_before);
    if (at == sorted.end() || at->name != entry.name) sorted.insert(at, std::move(entry));
}

void DriveListing::remove(const std::string& name)
{
    const ListedName entry = listed(name);
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), entry, listed_before);
    if (at != sorted.end() && at->name == entry.name) sorted.erase(at);
}

const std::shared_ptr<const DriveListing>& DriveListing::none()
{
    static const std::shared_ptr<const DriveListing> empty = std::make_shared<const DriveListing>();
    return empty;
}

DriveOpen open_drive_file(const std::string& path, DriveLimits limits)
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
    DriveOpen fat = open_fat_drive(fd, limits);
    if (fat.drive || fat.recognised) {
        ::close(second);
        return fat;
    }
    return open_archive_drive(second, limits);
}
