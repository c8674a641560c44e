// The page's front end: the virtual PC and the installer of the native programs, run from
// the page's script. The page pushes the keys (decoded as the terminal's are), is told to
// draw before every key wait, and reads the display's cells here; the drives are
// directories and images of the in-memory file system that the page fills and reads back.
#include "frontend/answers.h"
#include "frontend/machine_config.h"
#include "frontend/terminal.h"
#include "installer/installer.h"
#include "dos/dos.h"
#include "platform/machine.h"
#include "platform/video_bios.h"
#include "sample_game.h"
#include "transfer/lzw_host.h"
#include "velmpack/distribution.h"

#include <emscripten.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The page's script: draw the display now (its cells are read through velm_page_display),
// and wait for keys without blocking the page (the wasm stack is unwound and rewound).
EM_JS(void, page_show, (), { Module.velmShow(); });
EM_ASYNC_JS(void, page_wait_for_keys, (), { await Module.velmWaitForKeys(); });

namespace {

// Layout of the display record the page reads: a header of FRAME_HEADER words, then the
// cells (attribute << 8 | character), row after row.
enum FrameWord : uint32_t {
    FRAME_MODE, FRAME_ROWS, FRAME_COLUMNS, FRAME_CURSOR_ROW, FRAME_CURSOR_COLUMN, FRAME_CURSOR_SHAPE,
    FRAME_CURSOR_VISIBLE, FRAME_MONO, FRAME_ADAPTER, FRAME_FONT_HEIGHT, FRAME_HEADER
};

struct PageFrontEnd {
    std::unique_ptr<Machine> machine;
    AnswerState answers;
    KeyDecoder decoder;
    std::vector<uint8_t> typed;       // codes typed and not yet taken by the machine
    std::vector<uint16_t> frame;      // the display record
    std::string message;              // why the last run or demo could not start
    bool running = false;
};

PageFrontEnd page;

void hand_over_typed(KeyQueue& keys)
{
    keys.codes.insert(keys.codes.end(), page.typed.begin(), page.typed.end());
    page.typed.clear();
}

// A region of memory that unpacked bytes are written into, up to its size.
class RegionSink final : public ByteSink {
public:
    RegionSink(uint8_t* region, size_t size) : region_(region), size_(size) {}
    bool write(const uint8_t* data, size_t count) override
    {
        if (count > size_ - used_) return false;
        std::memcpy(region_ + used_, data, count);
        used_ += count;
        return true;
    }

private:
    uint8_t* region_;
    size_t size_;
    size_t used_ = 0;
};

std::vector<std::string> split_lines(const char* text)
{
    std::vector<std::string> lines;
    std::istringstream in(text ? text : "");
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

extern "C" {

// Runs the installer once with the command line's options, one a line (the page always
// names the drives and the start directory). 0 when it ran to its end; 2, with the reason
// in velm_page_message, when the options or settings are refused, as velminst does.
EMSCRIPTEN_KEEPALIVE int velm_page_run(const char* options)
{
    std::vector<std::string> args{"velminst"};
    for (std::string& line : split_lines(options)) args.push_back(std::move(line));
    page.message.clear();
    const CommandLine command_line = parse_command_line(args);
    if (!command_line.ok() || command_line.action != CommandLine::Action::RUN) {
        page.message = command_line.ok() ? "velminst: the page takes settings only" : command_line.error;
        return 2;
    }
    // No environment: the page's settings are all options.
    const SettingsResult settings = read_host_settings([](const char*) -> const char* { return nullptr; }, "/",
                                                       installer_image_bytes(), command_line.settings);
    if (!settings.ok()) {
        page.message = settings.error;
        return 2;
    }
    dos_register_services();
    page.machine = std::make_unique<Machine>(settings.settings.machine);
    Machine& m = *page.machine;
    attach_machine(&m);
    page.decoder = {};
    page.typed.clear();
    m.hooks.key_wait = [] { page_show(); };
    m.hooks.key_source = [](KeyQueue& keys) {
        while (page.typed.empty()) page_wait_for_keys();
        hand_over_typed(keys);
        return true;
    };
    page.answers = AnswerState{settings.settings.answers, {}};
    answers_begin(m, page.answers);

    page.running = true;
    char program_name[] = "VELMINST.EXE";
    char* dos_argv[] = {program_name, nullptr};
    char* dos_envp[] = {nullptr};
    installer_reset();
    installer_startup();
    installer_main(1, dos_argv, dos_envp);
    page.running = false;
    page_show();
    attach_machine(nullptr);
    return 0;
}

// One key of the page, as the terminal front end decodes it: a key code (is_key, a HostKey)
// or a character (a Unicode code point).
EMSCRIPTEN_KEEPALIVE void velm_page_key(int is_key, int key, int ch)
{
    const TermInput in{is_key != 0, HostKey(key), char32_t(ch)};
    decode_input(page.decoder, in, page.typed);
}

// The escape delay passed after an Esc with no key after it.
EMSCRIPTEN_KEEPALIVE void velm_page_escape_timeout() { decode_escape_timeout(page.decoder, page.typed); }

// The number of codes typed that the machine has not taken yet.
EMSCRIPTEN_KEEPALIVE int velm_page_typed() { return int(page.typed.size()); }

EMSCRIPTEN_KEEPALIVE int velm_page_running() { return page.running ? 1 : 0; }

// The display record (see FrameWord), read afresh; null when no machine ran yet.
EMSCRIPTEN_KEEPALIVE const uint16_t* velm_page_display()
{
    if (!page.machine) return nullptr;
    const Machine& m = *page.machine;
    const DisplaySnapshot s = display_snapshot(m);
    page.frame.assign(FRAME_HEADER, 0);
    page.frame[FRAME_MODE] = s.mode;
    page.frame[FRAME_ROWS] = s.rows;
    page.frame[FRAME_COLUMNS] = s.columns;
    page.frame[FRAME_CURSOR_ROW] = s.cursor_row;
    page.frame[FRAME_CURSOR_COLUMN] = s.cursor_column;
    page.frame[FRAME_CURSOR_SHAPE] = s.cursor_shape;
    page.frame[FRAME_CURSOR_VISIBLE] = s.cursor_visible ? 1 : 0;
    page.frame[FRAME_MONO] = s.mono ? 1 : 0;
    page.frame[FRAME_ADAPTER] = uint16_t(m.video.adapter);
    page.frame[FRAME_FONT_HEIGHT] = m.video.font_height;
    page.frame.insert(page.frame.end(), s.cells.begin(), s.cells.end());
    return page.frame.data();
}

// Makes the demo distribution set in `dir` of the in-memory file system: the sample game
// packed as velmpack mkdist packs it. 0, or 1 with the reason in velm_page_message.
EMSCRIPTEN_KEEPALIVE int velm_page_make_demo(const char* dir)
{
    std::error_code ec;
    const std::string game = std::string(dir) + ".game";
    page.message.clear();
    if (!write_sample_game(game, ec)) {
        page.message = "the sample game cannot be written: " + ec.message();
        return 1;
    }
    const bool made = make_distribution(game, dir, &page.message);
    std::filesystem::remove_all(game, ec);
    return made ? 0 : 1;
}

// Unpacks the packed file [packed, +size) into [out, +capacity) with velmpack's decoder:
// the bytes unpacked, or -1 when the file is damaged or unpacks to more than `capacity`.
EMSCRIPTEN_KEEPALIVE double velm_page_unpack(const uint8_t* packed, uint32_t size, uint8_t* out, uint32_t capacity)
{
    MemorySource in(std::span<const uint8_t>(packed, size));
    RegionSink sink(out, capacity);
    const HostUnpackResult r = unpack_host(in, sink);
    return r.status == LzwStatus::OK ? double(r.written_bytes) : -1.0;
}

EMSCRIPTEN_KEEPALIVE const char* velm_page_message() { return page.message.c_str(); }

}  // extern "C"
