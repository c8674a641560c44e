// What the two drive fuzz targets share: the input as a read-only file, and a walk over
// the drive that lists every directory, looks at every entry and reads every file.
#pragma once

#include "dos/drives/drive.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// The input in a memory file, as an image file would be opened: a descriptor for reading.
inline int input_file(const uint8_t* data, size_t size)
{
    const int fd = memfd_create("image", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    return fd;
}

// A broken promise of the drive: the fuzzer reports it as a crash, naming the promise's line.
inline void check(bool holds, unsigned line = __builtin_LINE(), const char* file = __builtin_FILE())
{
    if (holds) return;
    std::fprintf(stderr, "broken promise at %s:%u\n", file, line);
    std::abort();
}

// Every directory listed, every entry looked at, every file read whole in pieces; a file
// reads exactly its listed size or fails.
inline void walk_drive(const Drive& drive)
{
    std::vector<std::string> pending{drive.root()};
    while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        const std::shared_ptr<const DriveListing> listing = drive.list(dir, drive.stat(dir));
        for (const ListedName& entry : listing->entries()) {
            // A DOS name finds the one entry that has it.
            check(entry.dos_name.empty() || listing->find(entry.dos_name) == &entry);
            const std::string at = drive.child(dir, entry.name);
            const DriveStat st = drive.stat(at);
            check(st.exists && st.directory != st.regular);
            if (st.directory) {
                pending.push_back(at);
                continue;
            }
            DriveResult<std::shared_ptr<DriveFile>> file = drive.open(at);
            check(file.ok());
            std::vector<uint8_t> piece(4093);
            uint32_t offset = 0;
            for (;;) {
                const DriveResult<uint32_t> r = file.value->read_at(offset, piece.data(), uint32_t(piece.size()));
                if (!r.ok() || r.value == 0) {
                    check(!r.ok() || offset == file.value->size_bytes());
                    break;
                }
                offset += r.value;
            }
        }
    }
}
