// libFuzzer target for the archive drive: any input is taken as an archive. It is read
// once, by the bounded reader; then every member is opened and read, and must come out at
// its listed size or fail, without a hang or a crash. The bounds are small, so that a
// looping or greedy input ends soon, and members go to the temporary file early.
#include "drive_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DriveLimits limits;
    limits.max_file_bytes = 1u << 20;
    limits.archive_index_bytes = 16u << 20;
    limits.archive_memory_bytes = 256u << 10;
    limits.archive_seconds = 5;
    limits.archive_reader_bytes = 512u << 20;
    const DriveOpen opened = open_archive_drive(input_file(data, size), limits);
    if (opened.drive) walk_drive(*opened.drive);
    return 0;
}
