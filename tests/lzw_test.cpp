// The packed format and its decoding core on the host: the byte-exact example files, window
// refills, code widths, clear codes, a full dictionary, every malformed stream with its
// verdict, and round trips through the packer.
#include "support/lzw_codes.h"
#include "support/lzw_reference.h"
#include "transfer/lzw_core.h"
#include "transfer/lzw_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What a code list means, worked out with whole strings per entry: the expected output.
std::vector<uint8_t> expected_output(const std::vector<int>& codes)
{
    std::vector<std::vector<uint8_t>> dict(4096);
    std::vector<uint8_t> out;
    size_t next = 258;
    int old = -1;
    for (size_t i = 0; i < codes.size(); ++i) {
        const int c = codes[i];
        if (c == 257) break;
        if (c == 256) {
            next = 258;
            old = -1;
            continue;
        }
        std::vector<uint8_t> s;
        if (c < 256) s = {uint8_t(c)};
        else if (size_t(c) < next) s = dict[size_t(c)];
        else {
            s = dict[size_t(old)].empty() ? std::vector<uint8_t>{uint8_t(old)} : dict[size_t(old)];
            s.push_back(s[0]);
        }
        if (old >= 0 && next < 4096) {
            std::vector<uint8_t> e = old < 256 ? std::vector<uint8_t>{uint8_t(old)} : dict[size_t(old)];
            e.push_back(s[0]);
            dict[next++] = e;
        }
        out.insert(out.end(), s.begin(), s.end());
        old = c;
    }
    return out;
}

HostUnpackResult unpack(const std::vector<uint8_t>& packed, std::vector<uint8_t>& out)
{
    return unpack_bytes(packed, out);
}

// An Io over bytes in memory that records every read it is asked for, and keeps a copy of
// the dictionary as it stood at each refill.
struct RecordingIo {
    RecordingIo(std::span<const uint8_t> d, uint8_t* w, const uint8_t* di) : data(d), window(w), dict(di) {}
    std::span<const uint8_t> data;
    uint8_t* window;
    const uint8_t* dict;
    size_t pos = 0;
    std::vector<uint32_t> counts;
    std::vector<std::vector<uint8_t>> dict_at_refill;

    int32_t read(uint32_t offset, uint32_t count)
    {
        counts.push_back(count);
        if (counts.size() > 1)
            dict_at_refill.emplace_back(dict, dict + LZW_DICTIONARY_BYTES);
        const size_t n = std::min<size_t>(count, data.size() - pos);
        if (n) std::memcpy(window + offset, data.data() + pos, n);
        pos += n;
        return int32_t(n);
    }
    LzwRoom make_room(uint8_t*) { return {}; }
};

struct CoreRun {
    LzwStatus status;
    std::vector<uint8_t> out;
    std::vector<uint32_t> reads;
    std::vector<std::vector<uint8_t>> dict_at_refill;
    std::array<uint8_t, LZW_WORK_AREA_BYTES> work_area;
    LzwState state;
};

// Runs the core on a bare code stream (no header) into an output region of `room` bytes.
CoreRun run_core(const std::vector<uint8_t>& stream, size_t room = 1 << 22)
{
    CoreRun r{};
    r.work_area.fill(0);
    RecordingIo io{stream, r.work_area.data() + LZW_DICTIONARY_BYTES, r.work_area.data()};
    std::vector<uint8_t> out(room);
    const LzwCoreResult c = lzw_decode_core(r.state, r.work_area.data(), io, out.data(),
                                            out.data() + out.size());
    r.status = c.status;
    out.resize(size_t(c.pos - out.data()));
    r.out = std::move(out);
    r.reads = io.counts;
    r.dict_at_refill = io.dict_at_refill;
    return r;
}

std::string status_name(LzwStatus s) { return lzw_status_text(s); }

}  // namespace

TEST(LzwFormat, ByteExactExampleFiles)
{
    for (const ExampleFile& c : example_files()) {
        SCOPED_TRACE("data '" + c.data + "'");
        EXPECT_EQ(pack_bytes(bytes_of(c.data)), c.packed);
        std::vector<uint8_t> out;
        const HostUnpackResult r = unpack(c.packed, out);
        EXPECT_EQ(r.status, LzwStatus::OK);
        EXPECT_EQ(r.header_size, c.data.size());
        EXPECT_EQ(out, bytes_of(c.data));
    }
    // The same files spelled as codes.
    EXPECT_EQ(packed_file(3, {256, 97, 98, 99, 257}), example_files()[1].packed);
    EXPECT_EQ(packed_file(4, {256, 97, 258, 97, 257}), example_files()[2].packed);
}

TEST(LzwDecoder, EntriesLieAtByte3nAndAreZeroedAtTheEndCode)
{
    // abc, then enough literals to make the window refill, so the dictionary can be seen.
    std::vector<int> codes = {256, 97, 98, 99};
    for (int i = 0; i < 1000; ++i) codes.push_back('x');
    codes.push_back(257);
    const CoreRun r = run_core(code_stream(codes));
    ASSERT_EQ(r.status, LzwStatus::OK);
    EXPECT_EQ(r.out, expected_output(codes));
    ASSERT_FALSE(r.dict_at_refill.empty());
    const std::vector<uint8_t>& d = r.dict_at_refill.front();
    // Entry 258: prefix 97, suffix 'b' (ab); entry 259: prefix 98, suffix 'c' (bc).
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 3 * 258, d.begin() + 3 * 260),
              (std::vector<uint8_t>{97, 0, 'b', 98, 0, 'c'}));
    EXPECT_TRUE(std::all_of(d.begin(), d.begin() + 3 * 258, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(r.work_area.begin(), r.work_area.begin() + LZW_DICTIONARY_BYTES,
                            [](uint8_t b) { return b == 0; }));
}

TEST(LzwDecoder, WindowRefillsReadTheTailAndThen1021Or1022Bytes)
{
    // A long stream of all widths: codes start at every kind of position, so refills happen
    // both at byte 1,021 and at byte 1,022 of the window.
    const std::vector<uint8_t> data = text_like_bytes(300000);
    const std::vector<uint8_t> packed = pack_bytes(data);
    const std::vector<uint8_t> stream(packed.begin() + 4, packed.end());
    const CoreRun r = run_core(stream);
    ASSERT_EQ(r.status, LzwStatus::OK);
    EXPECT_EQ(r.out, data);
    ASSERT_GE(r.reads.size(), 2u);
    EXPECT_EQ(r.reads.front(), 1024u);
    size_t n1021 = 0, n1022 = 0, total = 1024;
    for (size_t i = 1; i < r.reads.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(r.reads[i] == 1021 || r.reads[i] == 1022);
        (r.reads[i] == 1021 ? n1021 : n1022)++;
        total += r.reads[i];
    }
    EXPECT_GT(n1021, 0u);
    EXPECT_GT(n1022, 0u);
    // No more is read than the stream needs: the last read reaches its end.
    EXPECT_GE(total, stream.size());
    EXPECT_LT(total - r.reads.back(), stream.size());
}

TEST(LzwDecoder, CodeStartingAtWindowByte1021Or1022)
{
    // A first run of `lead` literals (10 bits wide past the 255th), then 9-bit literals with
    // a clear every 200 codes. As `lead` grows, the first code at or behind window byte
    // 1,021 starts at byte 1,021 for some leads and at byte 1,022 for others; either way it
    // is taken from the window's moved tail and the bytes read behind it.
    std::vector<uint32_t> first_refills;
    for (int lead = 250; lead < 270; ++lead) {
        SCOPED_TRACE(lead);
        std::vector<int> codes = {256};
        for (int i = 0; i < lead; ++i) codes.push_back('a' + i % 26);
        codes.push_back(256);
        for (int i = 0; i < 1500; ++i) {
            if (i % 200 == 199) codes.push_back(256);
            codes.push_back('0' + i % 10);
        }
        codes.push_back(257);
        const CoreRun r = run_core(code_stream(codes));
        ASSERT_EQ(r.status, LzwStatus::OK);
        EXPECT_EQ(r.out, expected_output(codes));
        ASSERT_GE(r.reads.size(), 2u);
        first_refills.push_back(r.reads[1]);
    }
    EXPECT_NE(std::count(first_refills.begin(), first_refills.end(), 1021u), 0);
    EXPECT_NE(std::count(first_refills.begin(), first_refills.end(), 1022u), 0);
}

TEST(LzwDecoder, EveryWidthChangeAndAClearAt12Bits)
{
    // 1,900 codes after a clear reach all four widths; entries are used right at the width
    // boundaries (codes 255/256, 767/768, 1,791/1,792 counted from the clear).
    std::vector<int> codes = {256, 'a'};
    int next = 258;   // the decoder's next entry after the code just listed
    for (int k = 2; k <= 1900; ++k) {
        // At each boundary: the newest entry, then the entry about to be made.
        if (k == 255 || k == 767 || k == 1791 || k % 5 == 0) codes.push_back(next - 1);
        else if (k == 256 || k == 768 || k == 1792) codes.push_back(next);
        else codes.push_back('a' + k % 26);
        ++next;
    }
    // The clear is read at 12 bits, the code after it at 9.
    codes.insert(codes.end(), {256, 'z', 258, 'q', 257});
    const std::vector<uint8_t> stream = code_stream(codes);
    const CoreRun r = run_core(stream);
    ASSERT_EQ(r.status, LzwStatus::OK);
    EXPECT_EQ(r.out, expected_output(codes));
    EXPECT_EQ(r.state.width, 9);
}

TEST(LzwDecoder, ClearAtCode3840AndAFullDictionaryWithoutClear)
{
    for (bool clear_when_full : {true, false}) {
        SCOPED_TRACE(clear_when_full ? "clear as code 3,840" : "codes after the dictionary is full");
        std::vector<int> codes = {256, 'm'};
        for (int k = 2; k <= 3839; ++k) codes.push_back(k % 3 == 0 ? 258 + k - 3 : 'a' + k % 17);
        if (clear_when_full) {
            codes.insert(codes.end(), {256, 'n', 'o', 258, 257});
        } else {
            // next_code is 4,096: no more entries; every code up to 4,095 stays valid.
            codes.insert(codes.end(), {'n', 4095, 300, 4000, 257});
        }
        const CoreRun r = run_core(code_stream(codes));
        ASSERT_EQ(r.status, LzwStatus::OK) << status_name(r.status);
        EXPECT_EQ(r.out, expected_output(codes));
    }
}

TEST(LzwDecoder, MalformedStreamsAndTheirVerdicts)
{
    std::vector<int> long_run = {256, 'a'};
    for (int k = 2; k < 2000; ++k) long_run.push_back(k % 4 ? 'b' : 258);
    std::vector<int> long_run_cut = long_run;   // no end code: the data just stops
    long_run.push_back(257);

    const struct {
        const char* name;
        std::vector<int> codes;
        LzwStatus want;
        std::string want_out;
    } cases[] = {
        {"first code a literal", {'a', 'b', 257}, LzwStatus::CORRUPT, ""},
        {"first code an entry", {300, 257}, LzwStatus::CORRUPT, ""},
        {"entry 258 right after a clear", {256, 258, 257}, LzwStatus::CORRUPT, ""},
        {"code above next_code", {256, 'a', 'b', 261, 257}, LzwStatus::CORRUPT, "ab"},
        {"clear then end", {256, 257}, LzwStatus::OK, ""},
        {"clear, clear, literal", {256, 256, 'x', 'y', 257}, LzwStatus::OK, "xy"},
        {"clear, clear, end", {256, 'q', 256, 256, 257}, LzwStatus::OK, "q"},
        {"no end code", {256, 'a', 'b', 'c'}, LzwStatus::TRUNCATED, "abc"},
        {"no code at all", {}, LzwStatus::TRUNCATED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CoreRun r = run_core(code_stream(c.codes));
        EXPECT_EQ(status_name(r.status), status_name(c.want));
        EXPECT_EQ(std::string(r.out.begin(), r.out.end()), c.want_out);
    }
    // A stream that stops after a window refill: nothing stale past its end is decoded.
    const std::vector<uint8_t> cut = code_stream(long_run_cut);
    const CoreRun r = run_core(cut);
    EXPECT_EQ(r.status, LzwStatus::TRUNCATED);
    const std::vector<uint8_t> want = expected_output(long_run_cut);
    EXPECT_LE(r.out.size(), want.size());
    EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), want.begin()));
}

TEST(LzwDecoder, TruncationAtEveryByteOfAFile)
{
    const std::vector<uint8_t> data = text_like_bytes(5000);
    const std::vector<uint8_t> packed = pack_bytes(data);
    for (size_t cut = 0; cut < packed.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> out;
        const HostUnpackResult r = unpack({packed.begin(), packed.begin() + ptrdiff_t(cut)}, out);
        ASSERT_EQ(status_name(r.status), status_name(LzwStatus::TRUNCATED));
        EXPECT_EQ(r.header_read, cut >= 4);
    }
}

// A stream cut short at every byte around its first window refills: the core ends with
// TRUNCATED having written exactly what the codes wholly inside the cut say, as the plain
// decoder reads them, nothing of the window's stale bytes; the host unpacker, whose small
// buffer is handed on several times before the cut, hands on a prefix of the data and
// counts just what it handed on.
TEST(LzwDecoder, CutShortAroundAWindowRefillGivesExactlyWhatTheCodesSay)
{
    const std::vector<uint8_t> data = structured_bytes(300000, 4);
    const std::vector<uint8_t> packed = pack_bytes(data);
    const std::vector<uint8_t> stream(packed.begin() + 4, packed.end());
    ASSERT_GT(stream.size(), size_t(4200));
    size_t most_handed = 0;
    for (size_t cut = 1000; cut < 4200; ++cut) {
        SCOPED_TRACE(cut);
        const std::vector<uint8_t> part(stream.begin(), stream.begin() + ptrdiff_t(cut));
        const ReferenceUnpack want = reference_unpack(with_header(uint32_t(data.size()), part));
        ASSERT_EQ(status_name(want.status), status_name(LzwStatus::TRUNCATED));
        ASSERT_TRUE(std::equal(want.bytes.begin(), want.bytes.end(), data.begin()));

        const CoreRun r = run_core(part);
        EXPECT_EQ(status_name(r.status), status_name(LzwStatus::TRUNCATED));
        ASSERT_EQ(r.out.size(), want.bytes.size());
        ASSERT_TRUE(r.out == want.bytes);

        std::vector<uint8_t> out;
        const HostUnpackResult h = unpack_bytes(with_header(uint32_t(data.size()), part), out, {0, 0});
        EXPECT_EQ(status_name(h.status), status_name(LzwStatus::TRUNCATED));
        EXPECT_EQ(h.written_bytes, out.size());
        ASSERT_LE(out.size(), want.bytes.size());
        ASSERT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
        most_handed = std::max(most_handed, out.size());
    }
    EXPECT_GT(most_handed, size_t(0));   // the unpacker did hand bytes on before the cut
}

TEST(LzwDecoder, OutputStopsAtTheEndOfItsRegion)
{
    const std::vector<uint8_t> data = text_like_bytes(20000);
    const std::vector<uint8_t> packed = pack_bytes(data);
    const std::vector<uint8_t> stream(packed.begin() + 4, packed.end());
    for (size_t room : {size_t(0), size_t(1), size_t(7), size_t(19999), size_t(20000)}) {
        SCOPED_TRACE(room);
        // A guard behind the region shows any write past it.
        CoreRun r{};
        RecordingIo io{stream, r.work_area.data() + LZW_DICTIONARY_BYTES, r.work_area.data()};
        std::vector<uint8_t> out(room + 64, 0xEE);
        const LzwCoreResult c =
            lzw_decode_core(r.state, r.work_area.data(), io, out.data(), out.data() + room);
        EXPECT_EQ(status_name(c.status), status_name(room < data.size() ? LzwStatus::TOO_LARGE : LzwStatus::OK));
        EXPECT_EQ(size_t(c.pos - out.data()), std::min(room, data.size()));
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + ptrdiff_t(std::min(room, data.size())), data.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + ptrdiff_t(room), out.end(), [](uint8_t b) { return b == 0xEE; }));
    }
}

TEST(LzwHost, LengthOtherThanTheHeaderSays)
{
    const std::vector<uint8_t> packed = pack_bytes(bytes_of("hello, world"));
    for (uint32_t header : {0u, 11u, 13u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(header);
        std::vector<uint8_t> p = packed;
        std::memcpy(p.data(), &header, 4);
        std::vector<uint8_t> out;
        const HostUnpackResult r = unpack(p, out);
        EXPECT_EQ(status_name(r.status), status_name(LzwStatus::LENGTH_MISMATCH));
        EXPECT_EQ(r.header_size, header);
        // Nothing beyond the header's size reaches the sink.
        EXPECT_LE(out.size(), size_t(header));
    }
}

TEST(LzwHost, RoundTrips)
{
    std::vector<uint8_t> runs;
    for (int i = 0; i < 40; ++i) runs.insert(runs.end(), size_t(i * 97 % 5000), uint8_t(i));
    std::vector<uint8_t> mixed = text_like_bytes(3000000);
    const std::vector<uint8_t> rnd = random_bytes(2000000);
    mixed.insert(mixed.end(), rnd.begin(), rnd.end());
    mixed.insert(mixed.end(), size_t(1) << 20, 0);   // strings up to the longest there is
    const struct {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x7F}},
        {"two equal bytes", {0, 0}},
        {"runs", runs},
        {"one long run", std::vector<uint8_t>(200000, 'A')},
        {"text", text_like_bytes(100000)},
        {"structured", structured_bytes(100000)},
        {"random", random_bytes(100000)},
        {"450,000 bytes", text_like_bytes(450000, 7)},
        {"several output buffers of mixed data", mixed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> packed = pack_bytes(c.data);
        std::vector<uint8_t> out;
        const HostUnpackResult r = unpack(packed, out);
        ASSERT_EQ(status_name(r.status), status_name(LzwStatus::OK));
        EXPECT_EQ(r.header_size, c.data.size());
        EXPECT_TRUE(out == c.data);
    }
}

TEST(LzwHost, EntriesOlderThanTheOutputBufferAreRebuiltFromTheDictionary)
{
    // One long run fills the dictionary with strings of 1 to 3,839 bytes (about 7 MB of
    // output); with no clear the early entries are then used again, long after their copy
    // has left the host's output buffer.
    std::vector<int> codes = {256, 'a'};
    for (int e = 258; e < 4096; ++e) codes.push_back(e);
    codes.insert(codes.end(), {300, 'b', 259, 4095, 1000, 257});
    const std::vector<uint8_t> want = expected_output(codes);
    ASSERT_GT(want.size(), HOST_UNPACK_BUFFER + HOST_UNPACK_KEEP);
    std::vector<uint8_t> out;
    const HostUnpackResult r = unpack(packed_file(uint32_t(want.size()), codes), out);
    ASSERT_EQ(status_name(r.status), status_name(LzwStatus::OK));
    EXPECT_TRUE(out == want);
}

namespace {

// A well-formed code stream whose codes name entries all over the live dictionary: each code
// is drawn from 0 to next_code (the entry being made included). Generations of 3,840 codes
// end in a clear code; every fourth runs on with a full dictionary for as long again, so its
// entries stay in use long after their strings were written.
std::vector<int> random_codes(size_t generations, uint32_t seed)
{
    uint64_t s = 0x2545F4914F6CDD1Dull ^ seed;
    auto rnd = [&s](uint32_t n) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t((s >> 11) % n);
    };
    std::vector<int> codes = {256};
    for (size_t g = 0; g < generations; ++g) {
        codes.push_back(int(rnd(256)));
        int next = 258;
        const size_t count = g % 4 == 3 ? 7680 : 3839;
        for (size_t i = 0; i < count; ++i) {
            // Mostly recent entries, as real data uses them, now and then any of them.
            const uint32_t span = uint32_t(std::min(next, 4095)) + 1;
            int c = int(rnd(8) == 0 ? rnd(span) : span - 1 - rnd(std::min<uint32_t>(span, 64)));
            if (c == 256 || c == 257) c = 'x';
            codes.push_back(c);
            if (next < 4096) ++next;
        }
        codes.push_back(256);
    }
    codes.push_back(257);
    return codes;
}

}  // namespace

TEST(LzwHost, MatchesThePlainDecoderAcrossManyBufferShifts)
{
    // Streams of several MB through output buffers from the smallest the unpacker takes to
    // its usual one: the buffer is handed on and shifted hundreds of times while entries
    // made before each shift are still named by later codes.
    std::vector<uint8_t> runs;
    for (int i = 0; runs.size() < 3000000; ++i) runs.insert(runs.end(), size_t(i * 7919 % 9000), uint8_t(i));
    const std::vector<int> codes = random_codes(160, 5);
    const struct {
        const char* name;
        std::vector<uint8_t> packed;
    } streams[] = {
        {"codes naming any live entry", packed_file(0xFFFFFFFFu, codes)},
        {"random", pack_bytes(random_bytes(6000000, 11))},
        {"structured", pack_bytes(structured_bytes(6000000, 12))},
        {"text", pack_bytes(text_like_bytes(6000000, 13))},
        {"runs", pack_bytes(runs)},
    };
    const HostUnpackBuffer shapes[] = {{0, 0}, {9000, 4000}, {65536, 4099}, {1 << 20, 100000}, {}};
    for (const auto& stream : streams) {
        SCOPED_TRACE(stream.name);
        std::vector<uint8_t> packed = stream.packed;
        ReferenceUnpack want = reference_unpack(packed);
        if (want.status == LzwStatus::LENGTH_MISMATCH) {
            // The code list's file gets its header once its length is known.
            const uint32_t n = uint32_t(want.bytes.size());
            std::memcpy(packed.data(), &n, 4);
            want = reference_unpack(packed);
        }
        ASSERT_EQ(status_name(want.status), status_name(LzwStatus::OK));
        ASSERT_GT(want.bytes.size(), size_t(2500000));
        for (const HostUnpackBuffer& shape : shapes) {
            SCOPED_TRACE(shape.bytes);
            std::vector<uint8_t> out;
            const HostUnpackResult r = unpack_bytes(packed, out, shape);
            ASSERT_EQ(status_name(r.status), status_name(LzwStatus::OK));
            ASSERT_EQ(out.size(), want.bytes.size());
            const auto diff = std::mismatch(out.begin(), out.end(), want.bytes.begin());
            EXPECT_TRUE(diff.first == out.end()) << "first wrong byte at " << (diff.first - out.begin());
        }
    }
}

// Strings of every length from 1 to the longest stand across the hand-ons of every shape
// of buffer: each is copied whole from the bytes kept, or rebuilt once it has left them.
TEST(LzwHost, StringsOfEveryLengthAcrossEachHandOn)
{
    std::vector<int> codes = {256, 'a'};
    for (int e = 258; e < 4096; ++e) codes.push_back(e);   // "aa", "aaa", ... up to 3,839 bytes
    codes.insert(codes.end(), {4095, 300, 'b', 259, 4094, 3000, 1000, 4095, 257});
    const std::vector<uint8_t> want = expected_output(codes);
    const std::vector<uint8_t> packed = packed_file(uint32_t(want.size()), codes);
    const HostUnpackBuffer shapes[] = {{0, 0}, {7700, 0}, {12000, 8000}, {100000, 3839}, {1 << 20, 1 << 19}};
    for (const HostUnpackBuffer& shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape.bytes << " bytes keeping " << shape.keep);
        std::vector<uint8_t> out;
        const HostUnpackResult r = unpack_bytes(packed, out, shape);
        ASSERT_EQ(status_name(r.status), status_name(LzwStatus::OK));
        EXPECT_EQ(r.written_bytes, want.size());
        ASSERT_EQ(out.size(), want.size());
        const auto diff = std::mismatch(out.begin(), out.end(), want.begin());
        EXPECT_TRUE(diff.first == out.end()) << "first wrong byte at " << (diff.first - out.begin());
    }
}

// A run that fails after the buffer was handed on several times: the sink holds a prefix of
// what the codes say, counted as written, never more than the header announces, and is
// written no more after a write that failed.
TEST(LzwHost, AFailureAfterHandOnsLeavesAPrefixInTheSink)
{
    struct Sink final : ByteSink {
        size_t fail_at = 0;   // 1-based write that fails; 0: none
        size_t writes = 0;
        std::vector<uint8_t> bytes;
        bool write(const uint8_t* data, size_t count) override
        {
            if (++writes == fail_at) return false;
            bytes.insert(bytes.end(), data, data + count);
            return true;
        }
    };
    const std::vector<uint8_t> data = text_like_bytes(400000, 9);
    const std::vector<uint8_t> packed = pack_bytes(data);
    std::vector<uint8_t> cut(packed.begin(), packed.begin() + ptrdiff_t(packed.size() * 2 / 3));
    std::vector<uint8_t> short_header = packed, long_header = packed;
    const uint32_t short_size = uint32_t(data.size() - 1000), long_size = uint32_t(data.size() + 1000);
    std::memcpy(short_header.data(), &short_size, 4);
    std::memcpy(long_header.data(), &long_size, 4);
    // Five generations of codes, then a code above the next entry right after a clear.
    std::vector<int> codes = random_codes(8, 17);
    auto clear = codes.begin();
    for (int n = 0; n < 6; ++n) clear = std::find(clear + 1, codes.end(), 256);
    codes.insert(clear + 2, 300);
    const std::vector<uint8_t> corrupt = packed_file(0xFFFFFFFFu, codes);
    // The same codes under a header 300 bytes short of where the bad code comes: the output
    // passes the header's size first.
    std::vector<uint8_t> short_of_corrupt = corrupt;
    const uint32_t before_corrupt = uint32_t(reference_unpack(corrupt).bytes.size()) - 300;
    std::memcpy(short_of_corrupt.data(), &before_corrupt, 4);

    const struct {
        const char* name;
        const std::vector<uint8_t>& packed;
        size_t fail_at;
        LzwStatus want;
    } cases[] = {
        {"the sink fails at its first write", packed, 1, LzwStatus::WRITE_FAILED},
        {"the sink fails at its fifth write", packed, 5, LzwStatus::WRITE_FAILED},
        {"the stream is cut short", cut, 0, LzwStatus::TRUNCATED},
        {"the header says 1,000 bytes fewer", short_header, 0, LzwStatus::LENGTH_MISMATCH},
        {"the header says 1,000 bytes more", long_header, 0, LzwStatus::LENGTH_MISMATCH},
        {"a code names no entry", corrupt, 0, LzwStatus::CORRUPT},
        {"the header's size is passed before a code names no entry", short_of_corrupt, 0, LzwStatus::LENGTH_MISMATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReferenceUnpack said = reference_unpack(c.packed);
        const uint32_t header = uint32_t(c.packed[0]) | uint32_t(c.packed[1]) << 8 | uint32_t(c.packed[2]) << 16 |
                                uint32_t(c.packed[3]) << 24;
        MemorySource in(c.packed);
        Sink sink;
        sink.fail_at = c.fail_at;
        const HostUnpackResult r = unpack_host(in, sink, {20000, 5000});
        EXPECT_EQ(status_name(r.status), status_name(c.want));
        EXPECT_EQ(r.written_bytes, sink.bytes.size());
        EXPECT_LE(sink.bytes.size(), size_t(header));
        ASSERT_LE(sink.bytes.size(), said.bytes.size());
        EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), said.bytes.begin()));
        if (c.fail_at) {
            EXPECT_EQ(sink.writes, c.fail_at);
        } else {
            EXPECT_GT(sink.bytes.size(), size_t(20000));   // handed on before the failure
        }
    }
}
