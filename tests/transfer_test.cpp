// Whole-file load and store in the virtual PC: raw and packed loads into the transfer
// buffer, the DOS read and write patterns, the store modes and every failure with its
// verdict, over drive C: in a fresh temporary directory.
#include "dos/dos.h"
#include "platform/machine.h"
#include "support/lzw_codes.h"
#include "support/lzw_reference.h"
#include "support/test_support.h"
#include "transfer/lzw_core.h"
#include "transfer/lzw_host.h"
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Drives whole-file loads and stores through emulated DOS calls and compares the buffer, the
// status and the number of DOS calls with what the file's bytes demand. The fixture builds a
// machine for each test, with a temporary directory as its drive C: and the work area and transfer
// buffer allocated in the machine's memory. A test puts files on the host side, may plant faults
// by kind and count of call, then loads or stores and inspects the results. The globals lzw_state
// and store_state outlive a call, so transfer_reset runs before and after each test.
constexpr uint8_t GUARD = 0xEE;
// An overrun of up to 4,096 bytes lands in this allocation, where guard_intact sees it, and not in
// memory the machine uses for something else.
constexpr uint32_t GUARD_BYTES = 4096;

// Statuses are compared by their texts so that a failed expectation prints words and not enum
// numbers. Two statuses sharing one text would compare equal here.
std::string name_of(LoadStatus s) { return load_status_text(s); }
std::string name_of(StoreStatus s) { return store_status_text(s); }

// The order of the first two members matters: machine is declared after tmp and so is destroyed
// before it, while the directory behind its drive still exists.
class TransferTest : public testing::Test {
protected:
    TempDir tmp;
    std::unique_ptr<Machine> machine;
    FarPtr buffer;           // the transfer buffer, followed by a guard
    // The segment of the LZW work area, which the tests read from offset 0. Passing 0 in its place
    // to load_file makes the load a raw one.
    uint16_t work_area = 0;

    void SetUp() override
    {
        MachineConfig c;
        // Drives are counted from A: as 0, so index 2 is C:.
        c.drive_roots[2] = tmp.path.string();
        c.host_cwd = tmp.path.string();
        machine = std::make_unique<Machine>(c);
        // The far-memory calls below take no machine argument and work on the attached one, so
        // attaching has to come before the allocations.
        attach_machine(machine.get());
        transfer_reset();
        const FarPtr wa = runtime_far_alloc(LZW_WORK_AREA_BYTES);
        work_area = wa.seg;
        buffer = runtime_far_alloc(TRANSFER_BUFFER_SIZE + GUARD_BYTES);
        // A null buffer must stop here, before the guard is written behind it. A fatal failure in
        // SetUp also makes googletest skip the test body.
        ASSERT_FALSE(is_null(buffer));
        std::memset(host(buffer, 0) + TRANSFER_BUFFER_SIZE, GUARD, GUARD_BYTES);
    }
    void TearDown() override
    {
        // Detached while the machine still exists, since the unique_ptr frees it only after
        // TearDown. The other order would leave a global pointer to a destroyed machine.
        attach_machine(nullptr);
        transfer_reset();
    }

    // The offset is added to the linear address, so it may pass 64K, which the 16-bit offset of a
    // far pointer cannot express. The guard at TRANSFER_BUFFER_SIZE is reached this way.
    uint8_t* host(FarPtr p, uint32_t at) { return mem_host(linear(p) + at, 1); }
    std::vector<uint8_t> buffer_bytes(uint32_t n)
    {
        const uint8_t* b = host(buffer, 0);
        return std::vector<uint8_t>(b, b + n);
    }
    // An overrun that happens to write the guard value itself goes unseen; any other byte in the
    // 4,096 behind the buffer makes this false.
    bool guard_intact()
    {
        const uint8_t* g = host(buffer, TRANSFER_BUFFER_SIZE);
        return std::all_of(g, g + GUARD_BYTES, [](uint8_t b) { return b == GUARD; });
    }
    // Covers the dictionary at the front of the work area and stops before the input window behind
    // it, which may hold old file bytes after a load.
    bool work_area_dictionary_zero()
    {
        const uint8_t* d = mem_host(linear(FarPtr{work_area, 0}), LZW_DICTIONARY_BYTES);
        return std::all_of(d, d + LZW_DICTIONARY_BYTES, [](uint8_t b) { return b == 0; });
    }
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before a load opens it.
    void put(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(tmp.path / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // A file that does not exist reads as an empty vector, so an expected absence has to be
    // checked with fs::exists.
    std::vector<uint8_t> get(const std::string& name)
    {
        std::ifstream in(tmp.path / name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    void fill_buffer(const std::vector<uint8_t>& bytes)
    {
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!bytes.empty()) std::memcpy(host(buffer, 0), bytes.data(), bytes.size());
    }
    uint32_t calls(DosCall kind) { return dos_faults(*machine).calls[size_t(kind)]; }
    // Replaces the whole plan: the call counts, the faults still planted and the disk_free_bytes
    // limit all go. Faults therefore have to be planted after the reset, not before it.
    void reset_calls() { dos_faults(*machine) = DosFaultPlan{}; }
    // Makes the nth call of one kind misbehave, counted from 1 since the last reset. With
    // DosError::NONE and a short_count, the call succeeds but transfers fewer bytes than asked.
    void fault(DosCall call, uint32_t nth, DosError error = DosError::ACCESS_DENIED,
               std::optional<uint16_t> short_count = {})
    {
        dos_faults(*machine).faults.push_back({call, nth, error, short_count});
    }
};

TEST_F(TransferTest, RawFilesIn64000ByteReads)
{
    // A read that comes back full does not show the end of the file, so another must follow:
    // 63,999 bytes take one read, 64,000 take two, the second returning nothing. For 450,000
    // bytes, seven full reads give 448,000 and the eighth brings the last 2,000.
    const struct {
        uint32_t size;
        uint32_t reads;
    } cases[] = {{0, 1}, {1, 1}, {63999, 1}, {64000, 2}, {128001, 3}, {450000, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::vector<uint8_t> data = random_bytes(c.size, c.size);
        put("RAW.DAT", data);
        reset_calls();
        const LoadResult r = load_file("RAW.DAT", buffer, 0);
        EXPECT_EQ(name_of(r.status), name_of(LoadStatus::OK));
        EXPECT_EQ(r.size_bytes, c.size);
        EXPECT_EQ(calls(DosCall::READ), c.reads);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both vectors, up to 450,000
        // bytes, on a failure.
        EXPECT_TRUE(buffer_bytes(c.size) == data);
        EXPECT_TRUE(guard_intact());
    }
}

TEST_F(TransferTest, PackedExampleFilesAndTheDictionaryZeroedAfterEach)
{
    // The first four bytes are the unpacked size, low byte first: 0, 3 and 4 here, matching the
    // lengths of the wanted strings. The code stream follows them.
    const struct {
        std::vector<uint8_t> packed;
        std::string want;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x00, 0x01, 0x01}, ""},
        {{0x03, 0x00, 0x00, 0x00, 0x00, 0xC3, 0x88, 0x19, 0x13, 0x10}, "abc"},
        {{0x04, 0x00, 0x00, 0x00, 0x00, 0xC3, 0x08, 0x0C, 0x13, 0x10}, "aaaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        put("EX.PAK", c.packed);
        const LoadResult r = load_file("EX.PAK", buffer, work_area);
        EXPECT_EQ(name_of(r.status), name_of(LoadStatus::OK));
        EXPECT_EQ(r.size_bytes, c.want.size());
        EXPECT_EQ(lzw_state.unpacked_size, c.want.size());
        EXPECT_EQ(buffer_bytes(uint32_t(c.want.size())), bytes_of(c.want));
        EXPECT_TRUE(work_area_dictionary_zero());
        EXPECT_EQ(lzw_state.work_area, work_area);
        // Segments count in 16-byte paragraphs, so 0x300 puts the input window 12,288 bytes after
        // the start of the work area, behind the dictionary.
        EXPECT_EQ(lzw_state.window, work_area + 0x300);
    }
}

TEST_F(TransferTest, PackedReadsAreTheHeaderThen1024ThenWhatTheRefillsConsumed)
{
    // Behind the stream lie more bytes, so every read delivers what it asks for and the file
    // position tells how much was asked in all.
    const std::vector<uint8_t> data = structured_bytes(200000);
    std::vector<uint8_t> packed = pack_bytes(data);
    // The reference decode below starts at the code stream, so the four size bytes are dropped,
    // and the copy is taken before the 5,000 filler bytes are added.
    const std::vector<uint8_t> stream(packed.begin() + 4, packed.end());
    packed.insert(packed.end(), 5000, 0x5A);
    put("LONG.PAK", packed);

    // The core's own read requests for the same stream, read from memory.
    struct Io {
        const std::vector<uint8_t>& s;
        uint8_t* window;
        size_t pos = 0;
        uint32_t asked = 0, reads = 0;
        int32_t read(uint32_t off, uint32_t n)
        {
            ++reads;
            asked += n;
            const size_t k = std::min<size_t>(n, s.size() - pos);
            std::memcpy(window + off, s.data() + pos, k);
            pos += k;
            return int32_t(k);
        }
        LzwRoom make_room(uint8_t*) { return {}; }
    };
    std::vector<uint8_t> wa(LZW_WORK_AREA_BYTES), out(data.size() + 64);
    Io io{stream, wa.data() + LZW_DICTIONARY_BYTES};
    LzwState st;
    ASSERT_EQ(lzw_decode_core(st, wa.data(), io, out.data(), out.data() + out.size()).status, LzwStatus::OK);

    const DosResult<uint16_t> h = dos_open("LONG.PAK", 0);
    ASSERT_TRUE(h.ok());
    // Only reads made by unpack_file are to be counted, so the counters are cleared once the file
    // is open.
    reset_calls();
    const UnpackResult r = unpack_file(h.value, 0, buffer, work_area, TRANSFER_BUFFER_SIZE);
    EXPECT_EQ(r.status, LzwStatus::OK);
    EXPECT_EQ(r.written_bytes, data.size());
    EXPECT_EQ(r.start, normalise(buffer));
    // One read for the 4-byte size comes on top of the reads the decoder itself asked for.
    EXPECT_EQ(calls(DosCall::READ), 1 + io.reads);
    // Origin 1 with distance 0 moves nothing and returns the current position: the 4 size bytes
    // plus the sum of all requests.
    EXPECT_EQ(dos_seek(h.value, 1, 0).value, 4 + io.asked);
    dos_close(h.value);
    EXPECT_TRUE(buffer_bytes(uint32_t(data.size())) == data);
}

TEST_F(TransferTest, OutputOver64KAsOneRunFromAnUnnormalisedPointer)
{
    const std::vector<uint8_t> data = text_like_bytes(TRANSFER_BUFFER_SIZE);
    put("BIG.PAK", pack_bytes(data));
    // The same address as the buffer, written with a large offset.
    const FarPtr odd{uint16_t(buffer.seg - 0x0FFF), uint16_t(buffer.off + 0xFFF0)};
    ASSERT_EQ(linear(odd), linear(buffer));
    const LoadResult r = load_file("BIG.PAK", odd, work_area);
    EXPECT_EQ(name_of(r.status), name_of(LoadStatus::OK));
    EXPECT_EQ(r.size_bytes, TRANSFER_BUFFER_SIZE);
    EXPECT_TRUE(buffer_bytes(TRANSFER_BUFFER_SIZE) == data);
    EXPECT_TRUE(guard_intact());
    // The decoder must leave its position in the same normalised form far_advance gives, exactly
    // 450,000 bytes on, however the caller wrote the start pointer.
    const FarPtr end = far_advance(buffer, TRANSFER_BUFFER_SIZE);
    EXPECT_EQ(lzw_state.output_paragraph, end.seg);
    EXPECT_EQ(lzw_state.output_offset, end.off);
}

TEST_F(TransferTest, TwoPackedFilesInARowAndStateKeptBetweenStreams)
{
    const std::vector<uint8_t> a = text_like_bytes(100000, 11);
    const std::vector<uint8_t> b = structured_bytes(70000, 12);
    put("A.PAK", pack_bytes(a));
    put("B.PAK", pack_bytes(b));
    put("EMPTY.PAK", pack_bytes({}));
    ASSERT_EQ(load_file("A.PAK", buffer, work_area).size_bytes, a.size());
    // Copied by value, since the next load changes the global.
    const LzwState after_a = lzw_state;
    // An empty stream opens with no clear: it leaves old_code, first_char and k_char alone.
    ASSERT_EQ(name_of(load_file("EMPTY.PAK", buffer, work_area).status), name_of(LoadStatus::OK));
    EXPECT_EQ(lzw_state.old_code, after_a.old_code);
    EXPECT_EQ(lzw_state.first_char, after_a.first_char);
    EXPECT_EQ(lzw_state.k_char, after_a.k_char);
    EXPECT_EQ(lzw_state.unpacked_size, 0u);

    // A full stream after the empty one must decode as if it came first, whatever codes the
    // earlier files left in lzw_state.
    const LoadResult r = load_file("B.PAK", buffer, work_area);
    EXPECT_EQ(name_of(r.status), name_of(LoadStatus::OK));
    EXPECT_EQ(r.size_bytes, b.size());
    EXPECT_TRUE(buffer_bytes(uint32_t(b.size())) == b);
}

TEST_F(TransferTest, LoadFailuresAndTheirVerdicts)
{
    const std::vector<uint8_t> text = text_like_bytes(150000, 5);
    const std::vector<uint8_t> good = pack_bytes(text);
    std::vector<uint8_t> cut(good.begin(), good.begin() + ptrdiff_t(good.size() / 2));
    std::vector<uint8_t> mismatch_short = pack_bytes(bytes_of("twelve bytes"));
    // Patching the low size byte is enough for so short a text: the stream still gives 12 bytes
    // while the header claims 10, or 100 below. Both cases expect all 12 placed, so the header's
    // size does not stop the decoding.
    mismatch_short[0] = 10;
    std::vector<uint8_t> mismatch_long = pack_bytes(bytes_of("twelve bytes"));
    mismatch_long[0] = 100;

    // In the packed cases READ 1 is the 4-byte size, READ 2 the first window and READ 3 onward the
    // refills, which is why the window faults sit on 3 and 4. A failing refill counts as
    // TRUNCATED, whereas a failing size read is READ_FAILED. A want_placed of ~0u means the placed
    // count is not compared with an exact figure.
    const struct {
        const char* name;
        std::vector<uint8_t> file;   // empty name below: no file at all
        bool packed;
        std::vector<DosFault> faults;
        LoadStatus want;
        uint32_t want_placed;
    } cases[] = {
        {"no such file", {}, true, {}, LoadStatus::OPEN_FAILED, 0},
        {"header of 0 bytes", {}, true, {}, LoadStatus::TRUNCATED, 0},
        {"header of 3 bytes", {1, 2, 3}, true, {}, LoadStatus::TRUNCATED, 0},
        {"header read fails", good, true, {{DosCall::READ, 1, DosError::ACCESS_DENIED, {}}},
         LoadStatus::READ_FAILED, 0},
        {"seek fails", good, true, {{DosCall::SEEK, 1, DosError::ACCESS_DENIED, {}}},
         LoadStatus::SEEK_FAILED, 0},
        {"stream cut in half", cut, true, {}, LoadStatus::TRUNCATED, ~0u},
        {"window read fails", good, true, {{DosCall::READ, 4, DosError::ACCESS_DENIED, {}}},
         LoadStatus::TRUNCATED, ~0u},
        {"window read comes back short", good, true, {{DosCall::READ, 3, DosError::NONE, 500}},
         LoadStatus::TRUNCATED, ~0u},
        {"first code a literal", packed_file(1, {'a', 257}), true, {}, LoadStatus::CORRUPT, 0},
        {"code names no entry", packed_file(3, {256, 'a', 'b', 300, 257}), true, {},
         LoadStatus::CORRUPT, 2},
        {"unpacks to more than the buffer", pack_bytes(random_bytes(TRANSFER_BUFFER_SIZE + 1)), true,
         {}, LoadStatus::TOO_LARGE, TRANSFER_BUFFER_SIZE},
        {"fewer bytes than the header says", mismatch_long, true, {}, LoadStatus::LENGTH_MISMATCH, 12},
        {"more bytes than the header says", mismatch_short, true, {}, LoadStatus::LENGTH_MISMATCH, 12},
        {"raw file larger than the buffer", random_bytes(TRANSFER_BUFFER_SIZE + 1), false, {},
         LoadStatus::TOO_LARGE, TRANSFER_BUFFER_SIZE},
        {"raw read fails", random_bytes(200000), false, {{DosCall::READ, 2, DosError::ACCESS_DENIED, {}}},
         LoadStatus::READ_FAILED, 64000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file loaded before: its size must not come back as the failed file's.
        put("PREV.PAK", pack_bytes(bytes_of("previous")));
        // The text "previous" has 8 bytes, the figure looked for again further down when a later
        // load fails before taking its own size.
        ASSERT_EQ(load_file("PREV.PAK", buffer, work_area).size_bytes, 8u);
        std::error_code ec;
        // The error_code overload keeps a missing file from throwing. Removing it matters for the
        // case that must find no file, as an earlier case has left one.
        fs::remove(tmp.path / "F.DAT", ec);
        if (std::string(c.name) != "no such file") put("F.DAT", c.file);
        // Reset after the first load, so that the planted faults and the close count refer to the
        // second load alone.
        reset_calls();
        for (const DosFault& f : c.faults) dos_faults(*machine).faults.push_back(f);

        const LoadResult r = load_file("F.DAT", buffer, c.packed ? work_area : 0);
        EXPECT_EQ(name_of(r.status), name_of(c.want));
        if (c.want_placed != ~0u) {
            EXPECT_EQ(r.size_bytes, c.want_placed);
        }
        EXPECT_LE(r.size_bytes, TRANSFER_BUFFER_SIZE);
        EXPECT_TRUE(guard_intact());
        // The failing seek falls under this condition too, so the size may not be stored before
        // the seek has succeeded. CORRUPT is left out because there the size was already read.
        if (c.packed && c.want_placed == 0 && c.want != LoadStatus::CORRUPT) {
            EXPECT_EQ(lzw_state.unpacked_size, 8u);   // no header read: the earlier size stays
        }
        // The file is closed again whatever happened.
        EXPECT_EQ(calls(DosCall::CLOSE), c.want == LoadStatus::OPEN_FAILED ? 0u : 1u);
        // Every stream starts on an all-zero dictionary.
        EXPECT_TRUE(work_area_dictionary_zero());
    }
}

TEST_F(TransferTest, TruncatedFileAfterALongOneDecodesNoStaleWindowBytes)
{
    const std::vector<uint8_t> long_text = text_like_bytes(300000, 21);
    put("LONG.PAK", pack_bytes(long_text));
    ASSERT_EQ(load_file("LONG.PAK", buffer, work_area).size_bytes, long_text.size());
    // The same file's first 600 bytes: the window still holds the long file's later bytes.
    const std::vector<uint8_t> packed = pack_bytes(long_text);
    // 600 bytes are the 4 size bytes and 596 of stream, so the first window read, which asks for
    // 1,024, comes back short. The decoder must go by the count returned and not by the window's
    // size.
    put("CUT.PAK", {packed.begin(), packed.begin() + 600});
    const LoadResult r = load_file("CUT.PAK", buffer, work_area);
    EXPECT_EQ(name_of(r.status), name_of(LoadStatus::TRUNCATED));
    // Exactly what the codes in those bytes say, as a decode of them alone gives.
    struct MemoryIo {
        std::span<const uint8_t> s;
        uint8_t* window;
        size_t pos = 0;
        int32_t read(uint32_t off, uint32_t n)
        {
            const size_t k = std::min<size_t>(n, s.size() - pos);
            std::memcpy(window + off, s.data() + pos, k);
            pos += k;
            return int32_t(k);
        }
        LzwRoom make_room(uint8_t*) { return {}; }
    };
    // A fresh, zeroed work area: the comparison decode has no old window bytes it could take for
    // input.
    std::vector<uint8_t> wa(LZW_WORK_AREA_BYTES), mem(TRANSFER_BUFFER_SIZE);
    MemoryIo io{{packed.data() + 4, 596}, wa.data() + LZW_DICTIONARY_BYTES};
    LzwState st;
    const LzwCoreResult c = lzw_decode_core(st, wa.data(), io, mem.data(), mem.data() + mem.size());
    ASSERT_EQ(c.status, LzwStatus::TRUNCATED);
    // The decoder reports the end of its output as a pointer, so the distance from the start is
    // the number of bytes it placed.
    EXPECT_EQ(r.size_bytes, uint32_t(c.pos - mem.data()));
    EXPECT_TRUE(std::equal(long_text.begin(), long_text.begin() + r.size_bytes, buffer_bytes(r.size_bytes).begin()));
}

// A packed file cut short around the window refills of its DOS reads: the load ends
// TRUNCATED with exactly what the codes wholly inside the cut say placed in the buffer, as
// the plain decoder reads them.
TEST_F(TransferTest, CutShortAroundAWindowRefillPlacesExactlyWhatTheCodesSay)
{
    const std::vector<uint8_t> data = structured_bytes(300000, 6);
    const std::vector<uint8_t> packed = pack_bytes(data);
    std::vector<size_t> cuts;   // stream bytes kept, around the ends of the first three windows
    // The ends lie 1,024, then 1,021 and 1,022 bytes apart. Cuts from 8 before to 7 after each end
    // give 16 per window, 48 loads in all, so that a code split across a refill is cut at
    // different points.
    for (const size_t window_end : {1024u, 2045u, 3067u})
        for (size_t cut = window_end - 8; cut < window_end + 8; ++cut) cuts.push_back(cut);
    for (const size_t cut : cuts) {
        SCOPED_TRACE(cut);
        // The 4 size bytes are not part of the stream and come on top of the count to keep.
        const std::vector<uint8_t> file(packed.begin(), packed.begin() + ptrdiff_t(4 + cut));
        const ReferenceUnpack want = reference_unpack(file);
        ASSERT_EQ(want.status, LzwStatus::TRUNCATED);
        put("CUT.PAK", file);
        const LoadResult r = load_file("CUT.PAK", buffer, work_area);
        EXPECT_EQ(name_of(r.status), name_of(LoadStatus::TRUNCATED));
        // An ASSERT, because the buffer below is read by the returned size and compared with the
        // reference's bytes.
        ASSERT_EQ(r.size_bytes, want.bytes.size());
        EXPECT_TRUE(buffer_bytes(r.size_bytes) == want.bytes);
        EXPECT_TRUE(std::equal(want.bytes.begin(), want.bytes.end(), data.begin()));
        EXPECT_TRUE(work_area_dictionary_zero());
    }
}

TEST_F(TransferTest, StoreWritesInChunksOf64000)
{
    // Unlike loading, the length is known beforehand: exactly 64,000 bytes take one write and
    // 64,001 take two. A length of 0 still makes one write, and 450,000 bytes take seven full
    // writes and one of 2,000.
    const struct {
        uint32_t size;
        uint32_t writes;
    } cases[] = {{0, 1}, {1, 1}, {64000, 1}, {64001, 2}, {128000, 2}, {450000, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::vector<uint8_t> data = random_bytes(c.size, c.size + 1);
        fill_buffer(data);
        reset_calls();
        EXPECT_EQ(name_of(store_file("OUT.DAT", buffer, c.size, STORE_WHOLE)), name_of(StoreStatus::OK));
        EXPECT_EQ(calls(DosCall::WRITE), c.writes);
        EXPECT_EQ(calls(DosCall::CLOSE), 1u);
        EXPECT_TRUE(get("OUT.DAT") == data);
        EXPECT_EQ(store_state.store_handle, 0);
    }
}

TEST_F(TransferTest, StoreWholeTruncatesALongerFileAndOtherModesActAsWhole)
{
    put("OLD.DAT", std::vector<uint8_t>(5000, 'x'));
    fill_buffer(bytes_of("new"));
    EXPECT_EQ(name_of(store_file("OLD.DAT", buffer, 3, STORE_WHOLE)), name_of(StoreStatus::OK));
    EXPECT_EQ(get("OLD.DAT"), bytes_of("new"));
    // 7 is expected to behave like STORE_WHOLE: the file is created under the given name and
    // closed, with no part left waiting.
    EXPECT_EQ(name_of(store_file("ODD.DAT", buffer, 3, StoreMode(7))), name_of(StoreStatus::OK));
    EXPECT_EQ(get("ODD.DAT"), bytes_of("new"));
    EXPECT_EQ(store_state.store_handle, 0);
}

TEST_F(TransferTest, JoinOfTwoParts)
{
    const std::vector<uint8_t> a = random_bytes(100000, 31);
    const std::vector<uint8_t> b = text_like_bytes(90000, 32);
    // At 300,000 bytes it is longer than the joined 190,000, so a first part that did not truncate
    // would leave old bytes at the end.
    put("EXE.DAT", std::vector<uint8_t>(300000, 'o'));   // an older, longer file of that name
    put("PART2.PAK", pack_bytes(b));
    fill_buffer(a);
    ASSERT_EQ(name_of(store_file("EXE.DAT", buffer, uint32_t(a.size()), STORE_FIRST_PART)),
              name_of(StoreStatus::OK));
    const uint16_t open_part = store_state.store_handle;
    EXPECT_NE(open_part, 0);
    // The second part is loaded while the first stays open.
    const LoadResult r = load_file("PART2.PAK", buffer, work_area);
    ASSERT_EQ(r.size_bytes, b.size());
    // The last part goes to the handle kept in store_state; the name passed here creates no file.
    EXPECT_EQ(name_of(store_file("IGNORED.DAT", buffer, r.size_bytes, STORE_LAST_PART)),
              name_of(StoreStatus::OK));
    EXPECT_EQ(store_state.store_handle, 0);
    std::vector<uint8_t> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_TRUE(get("EXE.DAT") == joined);
    EXPECT_FALSE(fs::exists(tmp.path / "IGNORED.DAT"));
}

TEST_F(TransferTest, StoreFailuresAndTheirVerdicts)
{
    const std::vector<uint8_t> data = random_bytes(100000, 41);
    fill_buffer(data);
    // A create failure leaves nothing open.
    fault(DosCall::CREATE, 1);
    EXPECT_EQ(name_of(store_file("A.DAT", buffer, 10, STORE_WHOLE)), name_of(StoreStatus::CREATE_FAILED));
    EXPECT_EQ(store_state.store_handle, 0);

    // A failing write and a disk that fills up: reported, and the file is closed.
    for (bool disk_full : {false, true}) {
        SCOPED_TRACE(disk_full ? "disk full" : "write error");
        reset_calls();
        // Both variants let the first 64,000 bytes through. With 70,000 bytes free, 6,000 remain
        // for a second chunk of 36,000, which comes up short and is reported as DISK_FULL; the
        // planted fault makes that same second write fail outright.
        if (disk_full) dos_faults(*machine).disk_free_bytes = 70000;
        else fault(DosCall::WRITE, 2);
        EXPECT_EQ(name_of(store_file("B.DAT", buffer, uint32_t(data.size()), STORE_FIRST_PART)),
                  name_of(disk_full ? StoreStatus::DISK_FULL : StoreStatus::WRITE_FAILED));
        // A first part that succeeds keeps its handle for the last part; one that fails must give
        // it up, or the next store would take it for an open first part.
        EXPECT_EQ(store_state.store_handle, 0);
        EXPECT_EQ(calls(DosCall::CLOSE), 1u);
    }
    // Clears the planted write fault or the disk limit so that the stores below run normally.
    reset_calls();

    // A last part with no first part: reported, nothing written.
    EXPECT_EQ(name_of(store_file("C.DAT", buffer, 10, STORE_LAST_PART)), name_of(StoreStatus::NO_FIRST_PART));
    EXPECT_FALSE(fs::exists(tmp.path / "C.DAT"));

    // A second first part while one is open: reported, and the open one is closed.
    ASSERT_EQ(name_of(store_file("D.DAT", buffer, 10, STORE_FIRST_PART)), name_of(StoreStatus::OK));
    const uint16_t first = store_state.store_handle;
    EXPECT_EQ(name_of(store_file("E.DAT", buffer, 10, STORE_FIRST_PART)), name_of(StoreStatus::FIRST_PART_OPEN));
    EXPECT_EQ(store_state.store_handle, 0);
    // Closing the old handle again has to fail, which shows that the refused store really closed
    // it and did not just forget the number.
    EXPECT_EQ(dos_close(first), DosError::INVALID_HANDLE);
    EXPECT_EQ(get("D.DAT"), std::vector<uint8_t>(data.begin(), data.begin() + 10));

    // A close that fails after the data is written is reported too.
    fault(DosCall::CLOSE, calls(DosCall::CLOSE) + 1);
    EXPECT_EQ(name_of(store_file("F.DAT", buffer, 10, STORE_WHOLE)), name_of(StoreStatus::CLOSE_FAILED));
    EXPECT_EQ(store_state.store_handle, 0);
}

}  // namespace
