// Decode throughput of the packed format, in MB/s of unpacked bytes: our decoding core on
// the host (as velmpack runs it) and in the installer's virtual PC, beside giflib decoding
// GIF images that its own encoder made of the same bytes. Packing speed as well.
#include "dos/dos.h"
#include "platform/machine.h"
#include "support/lzw_codes.h"
#include "transfer/lzw_host.h"
#include "transfer/transfer.h"
#include "velmpack/host_files.h"

#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

enum class Kind { TEXT, STRUCTURED, RANDOM };

struct DataSet {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> packed;   // our packed file
    std::vector<uint8_t> gif;      // giflib's GIF of the same bytes
    int gif_width = 0;
    int gif_height = 0;
};

struct GifWriter {
    std::vector<uint8_t>* out;
};

int gif_write(GifFileType* gif, const GifByteType* data, int len)
{
    auto* w = static_cast<GifWriter*>(gif->UserData);
    w->out->insert(w->out->end(), data, data + len);
    return len;
}

struct GifReader {
    const std::vector<uint8_t>* in;
    size_t pos;
};

int gif_read(GifFileType* gif, GifByteType* data, int len)
{
    auto* r = static_cast<GifReader*>(gif->UserData);
    const size_t n = std::min(size_t(len), r->in->size() - r->pos);
    std::memcpy(data, r->in->data() + r->pos, n);
    r->pos += n;
    return int(n);
}

// One GIF image of width x height 8-bit pixels, the bytes in order, written by giflib.
std::vector<uint8_t> giflib_encode(const std::vector<uint8_t>& bytes, int width, int height)
{
    std::vector<uint8_t> out;
    GifWriter w{&out};
    int err = 0;
    GifFileType* gif = EGifOpen(&w, gif_write, &err);
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i) colours[i] = {GifByteType(i), GifByteType(i), GifByteType(i)};
    ColorMapObject* map = GifMakeMapObject(256, colours);
    EGifPutScreenDesc(gif, width, height, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
    for (int y = 0; y < height; ++y)
        EGifPutLine(gif, const_cast<GifPixelType*>(bytes.data() + size_t(y) * size_t(width)), width);
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    return out;
}

const DataSet& data_set(Kind kind, size_t size)
{
    static std::map<std::pair<int, size_t>, std::unique_ptr<DataSet>> cache;
    auto& slot = cache[{int(kind), size}];
    if (!slot) {
        slot = std::make_unique<DataSet>();
        DataSet& d = *slot;
        d.bytes = kind == Kind::TEXT         ? text_like_bytes(size)
                  : kind == Kind::STRUCTURED ? structured_bytes(size)
                                             : random_bytes(size);
        d.packed = pack_bytes(d.bytes);
        // 450,000 = 750 x 600; 50,000,000 = 10,000 x 5,000.
        d.gif_width = size == 450000 ? 750 : 10000;
        d.gif_height = int(size / size_t(d.gif_width));
        d.gif = giflib_encode(d.bytes, d.gif_width, d.gif_height);
    }
    return *slot;
}

Kind kind_of(int64_t k) { return Kind(int(k)); }
size_t size_of(int64_t s) { return size_t(s); }

void set_label(benchmark::State& state, const DataSet& d)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes.size()));
    static const char* const NAMES[] = {"text", "structured", "random"};
    state.SetLabel(std::string(NAMES[state.range(0)]) + ", packed to " +
                   std::to_string(d.packed.size() * 100 / std::max<size_t>(d.bytes.size(), 1)) + "%");
}

// Our decoder and giflib's, each in two ways: writing the whole file into memory that is
// there before the timing starts, and throwing the bytes away as they come (ours through a
// counting sink, giflib into one reused row). The bytes are checked after the timing.

// Writes into a fixed region, from its start again each time it is reset.
class RegionSink final : public ByteSink {
public:
    explicit RegionSink(std::vector<uint8_t>& region) : region_(region) {}
    bool write(const uint8_t* data, size_t count) override
    {
        if (count > region_.size() - used_) return false;
        std::memcpy(region_.data() + used_, data, count);
        used_ += count;
        return true;
    }
    void reset() { used_ = 0; }
    size_t used() const { return used_; }

private:
    std::vector<uint8_t>& region_;
    size_t used_ = 0;
};

void BM_OurDecode(benchmark::State& state)
{
    const DataSet& d = data_set(kind_of(state.range(0)), size_of(state.range(1)));
    for (auto _ : state) {
        MemorySource in(d.packed);
        CountingSink out;
        const HostUnpackResult r = unpack_host(in, out);
        if (r.status != LzwStatus::OK || out.bytes != d.bytes.size()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.bytes);
    }
    set_label(state, d);
}

void BM_OurDecodeIntoMemory(benchmark::State& state)
{
    const DataSet& d = data_set(kind_of(state.range(0)), size_of(state.range(1)));
    std::vector<uint8_t> region(d.bytes.size());
    RegionSink out(region);
    for (auto _ : state) {
        MemorySource in(d.packed);
        out.reset();
        const HostUnpackResult r = unpack_host(in, out);
        if (r.status != LzwStatus::OK) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(region.data());
    }
    if (out.used() != d.bytes.size() || region != d.bytes) state.SkipWithError("decoded other bytes");
    set_label(state, d);
}

// giflib's decode of the image, row by row into `row_at(y)`.
template <class RowAt>
bool giflib_decode(const DataSet& d, RowAt row_at)
{
    GifReader r{&d.gif, 0};
    int err = 0;
    GifFileType* gif = DGifOpen(&r, gif_read, &err);
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    bool ok = false;
    bool done = false;
    while (!done && DGifGetRecordType(gif, &type) == GIF_OK) {
        if (type == IMAGE_DESC_RECORD_TYPE) {
            ok = DGifGetImageDesc(gif) == GIF_OK;
            for (int y = 0; ok && y < d.gif_height; ++y) ok = DGifGetLine(gif, row_at(y), d.gif_width) == GIF_OK;
            done = true;
        } else if (type == TERMINATE_RECORD_TYPE) {
            done = true;
        }
    }
    DGifCloseFile(gif, &err);
    return ok;
}

void BM_GiflibDecode(benchmark::State& state)
{
    const DataSet& d = data_set(kind_of(state.range(0)), size_of(state.range(1)));
    std::vector<GifPixelType> pixels(d.bytes.size());
    for (auto _ : state) {
        const bool ok =
            giflib_decode(d, [&](int y) { return pixels.data() + size_t(y) * size_t(d.gif_width); });
        if (!ok) state.SkipWithError("giflib decode failed");
        benchmark::DoNotOptimize(pixels.data());
    }
    if (pixels != d.bytes) state.SkipWithError("giflib decoded other bytes");
    set_label(state, d);
}

void BM_GiflibDecodeDiscard(benchmark::State& state)
{
    const DataSet& d = data_set(kind_of(state.range(0)), size_of(state.range(1)));
    std::vector<GifPixelType> row(size_t(d.gif_width));
    for (auto _ : state) {
        if (!giflib_decode(d, [&](int) { return row.data(); })) state.SkipWithError("giflib decode failed");
        benchmark::DoNotOptimize(row.data());
    }
    set_label(state, d);
}

void BM_OurPack(benchmark::State& state)
{
    const DataSet& d = data_set(kind_of(state.range(0)), size_of(state.range(1)));
    for (auto _ : state) {
        MemorySource in(d.bytes);
        CountingSink out;
        const PackResult r = lzw_pack_stream(in, out);
        benchmark::DoNotOptimize(r.out_bytes);
    }
    set_label(state, d);
}

void BM_GiflibEncode(benchmark::State& state)
{
    const DataSet& d = data_set(kind_of(state.range(0)), size_of(state.range(1)));
    for (auto _ : state) {
        const std::vector<uint8_t> gif = giflib_encode(d.bytes, d.gif_width, d.gif_height);
        benchmark::DoNotOptimize(gif.data());
    }
    set_label(state, d);
}

// A packed file in a temporary directory of its own, removed with it.
struct PackedFileOnDisk {
    std::string dir;
    std::string path;

    explicit PackedFileOnDisk(const DataSet& d)
    {
        std::error_code ec;
        dir = (std::filesystem::temp_directory_path(ec) / "velm-bench-XXXXXX").string();
        if (!mkdtemp(dir.data())) {
            dir.clear();
            return;
        }
        path = dir + "/FILE.PAK";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(d.packed.data()), std::streamsize(d.packed.size()));
        if (!out) path.clear();
    }
    ~PackedFileOnDisk()
    {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    bool ok() const { return !path.empty(); }
};

// The packed file of `d` on disk, or null with the benchmark skipped.
std::unique_ptr<PackedFileOnDisk> packed_file_for(benchmark::State& state, const DataSet& d)
{
    auto file = std::make_unique<PackedFileOnDisk>(d);
    if (file->ok()) return file;
    state.SkipWithError("no temporary file");
    return nullptr;
}

// The host unpacker as velmpack runs it on a file that fits its buffer: open, read through
// the descriptor, decode into memory, close. The like of the installer's load below.
void BM_OurDecodeFileIntoMemory(benchmark::State& state)
{
    const DataSet& d = data_set(kind_of(state.range(0)), size_of(state.range(1)));
    const std::unique_ptr<PackedFileOnDisk> file = packed_file_for(state, d);
    if (!file) return;
    std::vector<uint8_t> region(d.bytes.size());
    RegionSink out(region);
    for (auto _ : state) {
        const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("cannot open the packed file");
            break;
        }
        FdSource in(fd, nullptr);
        out.reset();
        const HostUnpackResult r = unpack_host(in, out);
        ::close(fd);
        if (r.status != LzwStatus::OK) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(region.data());
    }
    if (out.used() != d.bytes.size() || region != d.bytes) state.SkipWithError("decoded other bytes");
    set_label(state, d);
}

// The installer's load of a packed file: DOS open, reads and close through the virtual PC,
// the work area and the transfer buffer in its memory.
void BM_InstallerLoad(benchmark::State& state)
{
    const DataSet& d = data_set(kind_of(state.range(0)), size_of(state.range(1)));
    const std::unique_ptr<PackedFileOnDisk> file = packed_file_for(state, d);
    if (!file) return;
    MachineConfig config;
    config.drive_roots[2] = file->dir;
    config.host_cwd = file->dir;
    Machine machine(config);
    attach_machine(&machine);
    transfer_reset();
    const uint16_t work_area = runtime_far_alloc(LZW_WORK_AREA_BYTES).seg;
    const FarPtr buffer = runtime_far_alloc(TRANSFER_BUFFER_SIZE);
    for (auto _ : state) {
        const LoadResult r = load_file("FILE.PAK", buffer, work_area);
        if (r.status != LoadStatus::OK || r.size_bytes != d.bytes.size()) state.SkipWithError("load failed");
    }
    if (std::memcmp(mem_host(linear(buffer), TRANSFER_BUFFER_SIZE), d.bytes.data(), d.bytes.size()) != 0)
        state.SkipWithError("loaded other bytes");
    attach_machine(nullptr);
    set_label(state, d);
}

void data_sets(benchmark::internal::Benchmark* b)
{
    for (int64_t size : {int64_t(450000), int64_t(50000000)})
        for (int64_t kind = 0; kind < 3; ++kind) b->Args({kind, size});
    b->ArgNames({"data", "bytes"});
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_OurDecodeIntoMemory)->Apply(data_sets);
BENCHMARK(BM_GiflibDecode)->Apply(data_sets);
BENCHMARK(BM_OurDecode)->Apply(data_sets);
BENCHMARK(BM_GiflibDecodeDiscard)->Apply(data_sets);
BENCHMARK(BM_OurPack)->Apply(data_sets);
BENCHMARK(BM_GiflibEncode)->Apply(data_sets);
// The two loads of one file from disk, side by side.
void file_sets(benchmark::internal::Benchmark* b)
{
    for (int64_t kind = 0; kind < 3; ++kind) b->Args({kind, 450000});
    b->ArgNames({"data", "bytes"});
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_OurDecodeFileIntoMemory)->Apply(file_sets);
BENCHMARK(BM_InstallerLoad)->Apply(file_sets);

// Unpacks the packed file into memory once for each line read from stdin, as
// BM_OurDecodeIntoMemory does, and answers each with a line of the milliseconds it took: a
// measurement can take turns with another decoder (the page's) run by run.
namespace {
int time_unpack_runs(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> packed{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!file.is_open() || packed.size() < PACKED_HEADER_BYTES) {
        std::fprintf(stderr, "lzw_bench: %s: cannot read a packed file\n", path);
        return 1;
    }
    std::vector<uint8_t> region(packed_header_size(packed.data()));
    RegionSink out(region);
    for (std::string line; std::getline(std::cin, line);) {
        MemorySource in(packed);
        out.reset();
        const auto t0 = std::chrono::steady_clock::now();
        const HostUnpackResult r = unpack_host(in, out);
        const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
        if (r.status != LzwStatus::OK || out.used() != region.size()) {
            std::fprintf(stderr, "lzw_bench: %s: %s\n", path, lzw_status_text(r.status));
            return 1;
        }
        std::printf("%.3f\n", ms.count());
        std::fflush(stdout);
    }
    return 0;
}
}  // namespace

// `lzw_bench --write-data DIR` writes the data sets as files (text-450000 ...) for timing
// velmpack as a whole process; `lzw_bench --time-unpack FILE` times unpacking FILE on request
// (time_unpack_runs); anything else runs the benchmarks.
int main(int argc, char** argv)
{
    dos_register_services();
    if (argc == 3 && std::strcmp(argv[1], "--time-unpack") == 0) return time_unpack_runs(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--write-data") == 0) {
        static const char* const NAMES[] = {"text", "structured", "random"};
        for (size_t size : {size_t(450000), size_t(50000000)}) {
            for (int k = 0; k < 3; ++k) {
                const std::vector<uint8_t> bytes = k == 0   ? text_like_bytes(size)
                                                   : k == 1 ? structured_bytes(size)
                                                            : random_bytes(size);
                const std::string path = std::string(argv[2]) + "/" + NAMES[k] + "-" + std::to_string(size);
                std::ofstream out(path, std::ios::binary);
                out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
                if (!out) {
                    std::fprintf(stderr, "lzw_bench: %s: cannot write\n", path.c_str());
                    return 1;
                }
            }
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
