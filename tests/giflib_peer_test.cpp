// An independent peer for the packed format: giflib decodes our packed streams wrapped as
// GIF images to the same bytes, and our decoder decodes the LZW data of GIF images written
// by giflib's own encoder.
#include "support/lzw_codes.h"
#include "transfer/lzw_host.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The size has to be a multiple of the width, because the rows are the size divided by the width,
// rounded down: 100000 bytes at width 400 make 250 rows.
struct Input {
    const char* name;
    std::vector<uint8_t> bytes;
    int width;   // the GIF image is width x (size / width) pixels
};

std::vector<Input> inputs()
{
    // Run i is 500 + 13 * i bytes of the value 7 * i mod 256, so neighbouring runs differ. The 200
    // runs come to 358700 bytes, and the resize adds 41300 zeros, which gives 500 full rows of
    // 800.
    std::vector<uint8_t> runs;
    for (int i = 0; i < 200; ++i) runs.insert(runs.end(), size_t(500 + i * 13), uint8_t(i * 7));
    runs.resize(400000);
    return {
        {"one byte", {0x42}, 1},
        {"abc", bytes_of("abc"), 3},
        {"aaaa", bytes_of("aaaa"), 2},
        {"text", text_like_bytes(100000), 400},
        {"structured", structured_bytes(120000), 300},
        {"random", random_bytes(65536), 256},
        {"runs", runs, 800},
        {"one long run", std::vector<uint8_t>(250000, 0), 500},
        {"450,000 bytes of text", text_like_bytes(450000, 9), 750},
    };
}

// Low byte first, as GIF stores its numbers: 400 (0x190) goes out as 0x90, 0x01. Bits above the
// low 16 are dropped, so width and height must stay below 65536.
void put16(std::vector<uint8_t>& v, int x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

// A GIF image of our code stream: the stream goes in unchanged, cut into data sub-blocks.
std::vector<uint8_t> gif_of_stream(const std::vector<uint8_t>& stream, int width, int height)
{
    std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
    put16(g, width);
    put16(g, height);
    // The low three bits of 0xF7 are 7, which means 2^(7+1) entries, so exactly 768 table bytes
    // have to follow these three.
    g.insert(g.end(), {0xF7, 0, 0});   // global colour table of 256 entries
    for (int i = 0; i < 256; ++i) g.insert(g.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
    // The image covers the whole screen from 0, 0. Its flags byte of 0 means no local colour table
    // and no interlacing, so the rows come in order.
    g.push_back(0x2C);
    put16(g, 0);
    put16(g, 0);
    put16(g, width);
    put16(g, height);
    g.push_back(0);
    g.push_back(8);   // LZW minimum code size: 8-bit symbols, clear 256, end 257
    // A sub-block's length is one byte, hence at most 255 at a time: 600 bytes become 255, 255 and
    // 90. The loop never writes a length of 0, which would end the data early.
    for (size_t at = 0; at < stream.size(); at += 255) {
        const size_t n = std::min<size_t>(255, stream.size() - at);
        g.push_back(uint8_t(n));
        g.insert(g.end(), stream.begin() + ptrdiff_t(at), stream.begin() + ptrdiff_t(at + n));
    }
    // The zero length ends the sub-blocks, and 0x3B ends the GIF.
    g.push_back(0);
    g.push_back(0x3B);
    return g;
}

// What giflib's callbacks get through UserData. Reading uses `in` and `pos`, writing uses `out`;
// the vectors are borrowed and must outlive the GIF handle.
struct Buffer {
    const std::vector<uint8_t>* in = nullptr;
    std::vector<uint8_t>* out = nullptr;
    size_t pos = 0;
};

// Near the end it returns fewer bytes than asked for, then 0. As `pos` never passes the size, the
// subtraction cannot wrap.
int read_gif(GifFileType* gif, GifByteType* data, int len)
{
    auto* b = static_cast<Buffer*>(gif->UserData);
    const size_t n = std::min(size_t(len), b->in->size() - b->pos);
    std::memcpy(data, b->in->data() + b->pos, n);
    b->pos += n;
    return int(n);
}

int write_gif(GifFileType* gif, const GifByteType* data, int len)
{
    auto* b = static_cast<Buffer*>(gif->UserData);
    b->out->insert(b->out->end(), data, data + len);
    return len;
}

// giflib's decoding of a GIF held in memory: the first image's pixels.
std::vector<uint8_t> giflib_decode(const std::vector<uint8_t>& gif_bytes, std::string& error)
{
    Buffer b{&gif_bytes, nullptr, 0};
    int err = 0;
    GifFileType* gif = DGifOpen(&b, read_gif, &err);
    if (!gif) {
        error = GifErrorString(err);
        return {};
    }
    std::vector<uint8_t> pixels;
    if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
        error = GifErrorString(gif->Error);
    } else {
        const SavedImage& img = gif->SavedImages[0];
        const size_t n = size_t(img.ImageDesc.Width) * size_t(img.ImageDesc.Height);
        // RasterBits holds one colour index per pixel, and these indexes are the decoded bytes
        // themselves. They are copied here because closing the file frees the image.
        pixels.assign(img.RasterBits, img.RasterBits + n);
    }
    DGifCloseFile(gif, &err);
    return pixels;
}

// giflib's encoding of the bytes as one 8-bit image.
std::vector<uint8_t> giflib_encode(const std::vector<uint8_t>& bytes, int width, int height)
{
    std::vector<uint8_t> out;
    Buffer b{nullptr, &out, 0};
    int err = 0;
    GifFileType* gif = EGifOpen(&b, write_gif, &err);
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i) colours[i] = {GifByteType(i), GifByteType(i), GifByteType(i)};
    // The 256 entries make giflib use 8-bit symbols, the code size the test below insists on.
    ColorMapObject* map = GifMakeMapObject(256, colours);
    EXPECT_EQ(EGifPutScreenDesc(gif, width, height, 8, 0, map), GIF_OK);
    EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr), GIF_OK);
    // EGifPutLine takes a non-const pointer, so each row goes through this scratch line and the
    // input stays untouched.
    std::vector<GifPixelType> line(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        std::memcpy(line.data(), bytes.data() + size_t(y) * size_t(width), size_t(width));
        EXPECT_EQ(EGifPutLine(gif, line.data(), width), GIF_OK);
    }
    // Closing writes the end of the GIF, so `out` is complete only after this.
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    return out;
}

// Expects `at` on a length byte and leaves it just past the zero that ends the chain: 3, a, b, c,
// 0 moves it by 5.
void skip_sub_blocks(const std::vector<uint8_t>& g, size_t& at)
{
    while (at < g.size() && g[at] != 0) at += size_t(g[at]) + 1;
    ++at;
}

// The LZW data of a GIF's first image, sub-blocks joined, and its minimum code size.
std::vector<uint8_t> lzw_data_of(const std::vector<uint8_t>& g, int& min_code_size)
{
    // The signature takes 6 bytes and the screen descriptor 7, with its flags at offset 10. A
    // global table of 256 entries adds 3 << 8 = 768 bytes.
    size_t at = 13;
    if (g[10] & 0x80) at += 3u << ((g[10] & 7) + 1);
    while (at < g.size()) {
        if (g[at] == 0x21) {   // extension: label, then sub-blocks
            at += 2;
            skip_sub_blocks(g, at);
        } else if (g[at] == 0x2C) {
            // The separator and four 16-bit numbers come before the flags, so the descriptor is 10
            // bytes long.
            const uint8_t flags = g[at + 9];
            at += 10;
            if (flags & 0x80) at += 3u << ((flags & 7) + 1);
            min_code_size = g[at++];
            std::vector<uint8_t> data;
            while (at < g.size() && g[at] != 0) {
                data.insert(data.end(), g.begin() + ptrdiff_t(at + 1), g.begin() + ptrdiff_t(at + 1 + g[at]));
                at += size_t(g[at]) + 1;
            }
            return data;
        } else {
            // The trailer or an unknown block before any image gives an empty result and leaves
            // `min_code_size` as the caller set it.
            break;
        }
    }
    return {};
}

}  // namespace

TEST(GiflibPeer, GiflibDecodesOurPackedStreams)
{
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.name);
        const std::vector<uint8_t> packed = pack_bytes(in.bytes);
        // The first 4 bytes of the packed form are its header, which is no part of the LZW codes.
        const std::vector<uint8_t> stream(packed.begin() + 4, packed.end());
        const int height = int(in.bytes.size()) / in.width;
        ASSERT_EQ(size_t(in.width) * size_t(height), in.bytes.size());
        std::string error;
        const std::vector<uint8_t> pixels = giflib_decode(gif_of_stream(stream, in.width, height), error);
        EXPECT_EQ(error, "");
        EXPECT_TRUE(pixels == in.bytes);
    }
}

TEST(GiflibPeer, OurDecoderReadsGiflibsLzwData)
{
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.name);
        const int height = int(in.bytes.size()) / in.width;
        int min_code_size = 0;
        const std::vector<uint8_t> stream = lzw_data_of(giflib_encode(in.bytes, in.width, height), min_code_size);
        ASSERT_EQ(min_code_size, 8);
        ASSERT_FALSE(stream.empty());
        std::vector<uint8_t> out;
        // The LZW data does not carry the unpacked length, so the header is built from the input's
        // size.
        const HostUnpackResult r = unpack_bytes(with_header(uint32_t(in.bytes.size()), stream), out);
        EXPECT_EQ(std::string(lzw_status_text(r.status)), "ok");
        EXPECT_TRUE(out == in.bytes);
    }
}
