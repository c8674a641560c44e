// Whole-file transfer: a distribution file read whole into the transfer buffer (raw or
// unpacked), and a buffer written out to a destination file, whole or as one of two parts.
#pragma once

#include "platform/memory.h"
#include "transfer/lzw.h"

#include <cstdint>

constexpr uint32_t TRANSFER_BUFFER_SIZE = 450000;   // the largest file that can pass through
constexpr uint16_t TRANSFER_CHUNK = 64000;          // 0xFA00: the most one read or write moves

// 0 and values other than 1 and 2 store a whole file.
enum StoreMode : uint8_t {
    STORE_WHOLE = 0,        // create (truncate), write, close
    STORE_FIRST_PART = 1,   // create (truncate), write, keep open in store_handle
    STORE_LAST_PART = 2,    // write to the file held open, close
};

enum class LoadStatus : uint8_t {
    OK,
    OPEN_FAILED,      // the file could not be opened
    READ_FAILED,      // a read reported an error
    SEEK_FAILED,      // the file position could not be moved
    TRUNCATED,        // the packed data ends before its end code (or its header is short)
    CORRUPT,          // the packed data holds a code that names no entry
    TOO_LARGE,        // the file does not fit the transfer buffer
    LENGTH_MISMATCH,  // the packed data decodes to a length other than its header's
};
const char* load_status_text(LoadStatus status);

struct LoadResult {
    LoadStatus status = LoadStatus::OK;
    uint32_t size_bytes = 0;   // OK: the file's length; otherwise bytes placed before the failure
};

enum class StoreStatus : uint8_t {
    OK,
    CREATE_FAILED,     // the destination could not be created
    WRITE_FAILED,      // a write reported an error
    DISK_FULL,         // a write wrote fewer bytes than given
    CLOSE_FAILED,
    NO_FIRST_PART,     // STORE_LAST_PART with no first part open
    FIRST_PART_OPEN,   // a create while a first part is still open (that part is closed)
};
const char* store_status_text(StoreStatus status);

// store_file's one file handle, shared by all its calls: 0 when no file is open.
struct StoreState {
    uint16_t store_handle = 0;
};
extern StoreState store_state;

// Reads the file `path` whole into `buffer` (TRANSFER_BUFFER_SIZE bytes): byte for byte when
// `work_area` is 0, otherwise unpacked with the LzwWorkArea at that paragraph. A file that
// fails is never reported with a length of bytes not placed.
[[nodiscard]] LoadResult load_file(const char* path, FarPtr buffer, uint16_t work_area);

// Writes `size` bytes from `data` to `path` (not used for STORE_LAST_PART), in chunks of
// TRANSFER_CHUNK bytes. Any failure closes the file held in store_handle.
[[nodiscard]] StoreStatus store_file(const char* path, FarPtr data, uint32_t size, StoreMode mode);

// Puts the decoder's and store_file's records back to their program-start values.
void transfer_reset();
