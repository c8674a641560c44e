// A drive setting that names a regular file: a FAT disk image or an archive, told by content.
#include "platform/dos_drive.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
