// The archive drive of a build without libarchive (the WebAssembly one): a drive file that
// is no FAT disk image is refused with the reason, as when the library cannot be loaded.
#include "dos/drives/drive.h"

#include <unistd.h>

namespace {
constexpr const char* NO_ARCHIVES = "archives are not available in this build";
}  // namespace

DriveOpen open_archive_drive(int fd, DriveLimits)
{
    ::close(fd);
    DriveOpen r;
    r.error = std::string("is no FAT disk image, and archives cannot be read: ") + NO_ARCHIVES;
    return r;
}

std::string archive_library_problem(const char*) { return NO_ARCHIVES; }
