// libFuzzer target for the FAT disk-image drive: any input is taken as a disk image. Reading
// its structure either refuses it or makes a drive whose every directory and file can be
// walked and read without a hang, a crash or a read outside the image.
#include "drive_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const DriveOpen opened = open_fat_drive(input_file(data, size), DriveLimits{1u << 20});
    if (opened.drive) walk_drive(*opened.drive);
    return 0;
}
