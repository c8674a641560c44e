// libFuzzer target for the FAT disk-image drive: any input is taken as a disk image. Reading
// its structure either refuses it or makes a drive whose every directory and file can be
// walked and read without a hang, a crash or a read outside the image. A drive that is
// writable is then written: DOS-like calls drawn from the input's last bytes (creates,
// writes, mkdir, deletes), committed into the image file, which read again must hold a
// volume without damage (no chain that loops, crosses another or falls short of its file)
// where every file written reads back as written.
#include "drive_fuzz.h"

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>

namespace {

// The calls: each takes three bytes of the script (what, which name, how much).
void write_drive(Drive& drive, const uint8_t* script, size_t size, std::map<std::string, std::vector<uint8_t>>& files)
{
    static const char* const NAMES[] = {"A", "B.TXT", "DIR", "DIR/C", "DIR/SUB", "DIR/SUB/D.BIN", "E", "DIR/F"};
    for (size_t at = 0; at + 3 <= size; at += 3) {
        const std::string name = NAMES[script[at + 1] % std::size(NAMES)];
        const uint32_t amount = uint32_t(script[at + 2]) * 97;
        std::string why;
        switch (script[at] % 4) {
        case 0:
        case 1: {
            DriveResult<std::shared_ptr<DriveFile>> f = drive.create(name, 0, DriveTime{});
            if (!f.ok()) break;
            std::vector<uint8_t> bytes(amount);
            for (uint32_t i = 0; i < amount; ++i) bytes[i] = uint8_t(i * 31 + at);
            const DriveResult<uint32_t> w = f.value->write_at(0, bytes.data(), amount, DriveTime{});
            check(w.ok() && w.value <= amount && f.value->size_bytes() == w.value);
            bytes.resize(w.value);
            files[name] = bytes;
            break;
        }
        case 2:
            if (drive.make_directory(name, DriveTime{}, why) == DosError::NONE) files.erase(name);
            break;
        case 3:
            if (drive.remove(name, why) == DosError::NONE) files.erase(name);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const DriveOpen opened = open_fat_drive(input_file(data, size), DriveLimits{1u << 20});
    if (!opened.drive) return 0;
    walk_drive(*opened.drive);

    // The same image, writable, in a file of its own.
    char path[] = "/tmp/fat_fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    ::close(fd);
    // Most of its changes kept in the temporary file beside it.
    DriveLimits spilling{1u << 20};
    spilling.image_memory_bytes = 16u << 10;
    DriveOpen writable = open_fat_drive(::open(path, O_RDONLY | O_CLOEXEC), spilling, path);
    if (writable.drive && writable.drive->write_access() == DosError::NONE) {
        std::map<std::string, std::vector<uint8_t>> files;
        const size_t script = std::min<size_t>(size, 96);
        write_drive(*writable.drive, data + size - script, script, files);
        const bool committed = writable.drive->commit().empty();
        writable.drive.reset();   // the image's lock goes with the drive that held it
        if (committed) {
            const DriveOpen again = open_fat_drive(::open(path, O_RDONLY | O_CLOEXEC), DriveLimits{1u << 20}, path);
            if (!again.drive) std::fprintf(stderr, "the committed image reads as no drive: %s\n", again.error.c_str());
            check(again.drive && again.drive->write_access() == DosError::NONE);
            walk_drive(*again.drive);
            for (const auto& [name, bytes] : files) {
                DriveResult<std::shared_ptr<DriveFile>> f = again.drive->open(name);
                check(f.ok() && f.value->size_bytes() == bytes.size());
                std::vector<uint8_t> got(bytes.size());
                const DriveResult<uint32_t> r = f.value->read_at(0, got.data(), uint32_t(got.size()));
                check(r.ok() && r.value == bytes.size() && got == bytes);
            }
        }
    }
    ::unlink(path);
    return 0;
}
