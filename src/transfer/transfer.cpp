// load_file and store_file: whole files through the transfer buffer, in 64,000-byte DOS reads
// and writes with the far pointer advanced and normalised after each chunk.
#include "transfer/transfer.h"

#include "dos/dos.h"

#include <algorithm>

// Moves whole files between DOS handles and far memory. load_file opens the file, reads it as it
// is or unpacks it depending on work_area, and closes it whatever the outcome. store_file can
// spread one file over two calls: the first part leaves its handle in store_state, and the last
// part writes on through it and closes it. A handle of 0 there means that no file is waiting, so
// each path that closes the file must also clear it.
StoreState store_state;

void transfer_reset()
{
    lzw_reset();
    store_state = StoreState{};
}

const char* load_status_text(LoadStatus status)
{
    switch (status) {
    case LoadStatus::OK: return "ok";
    case LoadStatus::OPEN_FAILED: return "open failed";
    case LoadStatus::READ_FAILED: return "read failed";
    case LoadStatus::SEEK_FAILED: return "seek failed";
    case LoadStatus::TRUNCATED: return "truncated";
    case LoadStatus::CORRUPT: return "corrupt";
    case LoadStatus::TOO_LARGE: return "too large";
    case LoadStatus::LENGTH_MISMATCH: return "length mismatch";
    }
    return "unknown";
}

const char* store_status_text(StoreStatus status)
{
    switch (status) {
    case StoreStatus::OK: return "ok";
    case StoreStatus::CREATE_FAILED: return "create failed";
    case StoreStatus::WRITE_FAILED: return "write failed";
    case StoreStatus::DISK_FULL: return "disk full";
    case StoreStatus::CLOSE_FAILED: return "close failed";
    case StoreStatus::NO_FIRST_PART: return "no first part open";
    case StoreStatus::FIRST_PART_OPEN: return "first part still open";
    }
    return "unknown";
}

namespace {

LoadStatus from_lzw(LzwStatus s)
{
    switch (s) {
    case LzwStatus::OK: return LoadStatus::OK;
    case LzwStatus::READ_FAILED: return LoadStatus::READ_FAILED;
    case LzwStatus::SEEK_FAILED: return LoadStatus::SEEK_FAILED;
    case LzwStatus::TRUNCATED: return LoadStatus::TRUNCATED;
    case LzwStatus::CORRUPT: return LoadStatus::CORRUPT;
    case LzwStatus::TOO_LARGE: return LoadStatus::TOO_LARGE;
    case LzwStatus::LENGTH_MISMATCH: return LoadStatus::LENGTH_MISMATCH;
    case LzwStatus::WRITE_FAILED: return LoadStatus::READ_FAILED;   // not made by DOS reads
    }
    // A value outside the enum still counts as a failure.
    return LoadStatus::CORRUPT;
}

LoadResult load_raw(uint16_t handle, FarPtr buffer)
{
    // A normalised far pointer has an offset below 16, so a 64,000-byte chunk ends before the
    // 65,536-byte limit of its segment.
    FarPtr at = normalise(buffer);
    uint32_t total = 0;
    for (;;) {
        // Never more than the buffer still holds.
        const uint16_t want = uint16_t(std::min<uint32_t>(TRANSFER_CHUNK, TRANSFER_BUFFER_SIZE - total));
        if (want == 0) {
            // The buffer is full: the file fits only if nothing follows.
            const DosResult<uint32_t> end = dos_seek(handle, 2, 0);
            if (!end.ok()) return {LoadStatus::SEEK_FAILED, total};
            return {end.value > total ? LoadStatus::TOO_LARGE : LoadStatus::OK, total};
        }
        const DosResult<uint16_t> r = dos_read(handle, at, want);
        if (!r.ok()) return {LoadStatus::READ_FAILED, total};
        total += r.value;
        // A full step is right even after a short read, since the pointer is used again only when
        // a whole chunk was read and the buffer has room left.
        at = far_advance(at, TRANSFER_CHUNK);
        // A short count marks the end of the file. A file of exactly 128,000 bytes takes a third
        // read that returns 0, if the buffer is larger than that.
        if (r.value < want) return {LoadStatus::OK, total};
    }
}

LoadResult load_packed(uint16_t handle, FarPtr buffer, uint16_t work_area)
{
    const UnpackResult r = unpack_file(handle, 0, buffer, work_area, TRANSFER_BUFFER_SIZE);
    if (r.status != LzwStatus::OK) return {from_lzw(r.status), r.written_bytes};
    // Decoding without an error is not enough: the bytes written must also match the announced
    // size, and on a mismatch the caller gets the count really written.
    if (r.written_bytes != lzw_state.unpacked_size)
        return {LoadStatus::LENGTH_MISMATCH, r.written_bytes};
    return {LoadStatus::OK, lzw_state.unpacked_size};
}

// Closes the file held in store_handle; false if the close failed.
bool close_store_handle()
{
    const DosError e = dos_close(store_state.store_handle);
    // Cleared even when the close failed, so the handle is not closed twice and the next
    // store_file is not refused because of it.
    store_state.store_handle = 0;
    return e == DosError::NONE;
}

}  // namespace

LoadResult load_file(const char* path, FarPtr buffer, uint16_t work_area)
{
    const DosResult<uint16_t> opened = dos_open(path, 0);
    if (!opened.ok()) return {LoadStatus::OPEN_FAILED, 0};
    const LoadResult r = work_area == 0 ? load_raw(opened.value, buffer)
                                        : load_packed(opened.value, buffer, work_area);
    // A file opened for reading loses nothing when its close fails.
    dos_close(opened.value);
    return r;
}

StoreStatus store_file(const char* path, FarPtr data, uint32_t size, StoreMode mode)
{
    // The last part goes on at the held handle's position and ignores path; the other modes create
    // the file.
    if (mode == STORE_LAST_PART) {
        if (store_state.store_handle == 0) return StoreStatus::NO_FIRST_PART;
    } else {
        // The refused call writes nothing but does close the waiting file, so the same call made
        // again gets past this check.
        if (store_state.store_handle != 0) {
            close_store_handle();
            return StoreStatus::FIRST_PART_OPEN;
        }
        const DosResult<uint16_t> created = dos_create(path, 0);
        if (!created.ok()) return StoreStatus::CREATE_FAILED;
        store_state.store_handle = created.value;
    }

    FarPtr at = normalise(data);
    uint32_t left = size;
    for (;;) {
        // Whole chunks while more than one remains, then the rest (0 to 64,000) in one write.
        const uint16_t n = uint16_t(std::min<uint32_t>(left, TRANSFER_CHUNK));
        // A size of 0 still makes one write of 0 bytes, while 150,000 goes out as 64,000, 64,000
        // and 22,000.
        const DosResult<uint16_t> w = dos_write(store_state.store_handle, at, n);
        // DOS reports a full disk as a short count without an error, so both are tested. The
        // handle is given up either way, and a last part after a failed first one gets
        // NO_FIRST_PART.
        if (!w.ok() || w.value < n) {
            close_store_handle();
            return w.ok() ? StoreStatus::DISK_FULL : StoreStatus::WRITE_FAILED;
        }
        left -= n;
        if (left == 0) break;
        at = far_advance(at, TRANSFER_CHUNK);
    }

    // A first part keeps its handle open for the call that follows. Otherwise a failed close is
    // reported, unlike in load_file, because written data may be lost with it.
    if (mode != STORE_FIRST_PART && !close_store_handle()) return StoreStatus::CLOSE_FAILED;
    return StoreStatus::OK;
}
