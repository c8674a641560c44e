// libFuzzer target for the archive drive: any input is taken as an archive. Its listing is
// read once; then every member is opened and read, and must come out at its listed size or
// fail, without a hang or a crash.
#include "drive_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const DriveOpen opened = open_archive_drive(input_file(data, size), DriveLimits{1u << 20});
    if (opened.drive) walk_drive(*opened.drive);
    return 0;
}
