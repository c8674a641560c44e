// The page's front end: the virtual PC and the installer of the native programs, run from
// the page's script. The page pushes the keys (decoded as the terminal's are), is told to
// draw before every key wait, and reads the display's cells here; the drives are
// directories and images of the in-memory file system that the page fills and reads back.
#include "frontend/answers.h"
#include "frontend/install_report.h"
#include "frontend/machine_config.h"
#include "frontend/run_outcome.h"
#include "frontend/start_check.h"
#include "frontend/terminal.h"
#include "installer/installer.h"
#include "dos/dos.h"
#include "dos/drives/drive.h"
#include "platform/machine.h"
#include "platform/video_bios.h"
#include "sample_game.h"
#include "transfer/lzw_host.h"
#include "velmpack/distribution.h"

#include <emscripten.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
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

// The most directories holding the set that the page offers to choose from.
constexpr size_t PAGE_SET_CHOICES = 16;

// What velm_page_run returns.
enum PageRun : int { PAGE_RAN = 0, PAGE_REFUSED = 2, PAGE_NO_SET = 3 };

struct PageFrontEnd {
    std::unique_ptr<Machine> machine;
    AnswerState answers;
    KeyDecoder decoder;
    std::vector<uint8_t> typed;       // codes typed and not yet taken by the machine
    std::vector<uint16_t> frame;      // the display record
    std::string message;              // why the last run or demo could not start
    int outcome = EXIT_LEFT;          // how the last run ended (the exit status of velminst)
    SetSearch set;                    // where the last run looked for the distribution set
    std::string set_text;             // velm_page_set_search's text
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
    for (std::string_view rest(text ? text : ""); !rest.empty();) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        if (end > 0) lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return lines;
}

}  // namespace

extern "C" {

// Runs the installer once with the command line's options, one a line (the page always
// names the drives). PAGE_RAN when it ran to its end; PAGE_REFUSED, with the reason in
// velm_page_message, when the options or settings are refused, as velminst does;
// PAGE_NO_SET, before anything is drawn, when the start directory holds no file of the
// distribution set (velm_page_set_search tells where it was looked for and found).
EMSCRIPTEN_KEEPALIVE int velm_page_run(const char* options)
{
    std::vector<std::string> args{"velminst"};
    for (std::string& line : split_lines(options)) args.push_back(std::move(line));
    page.message.clear();
    const CommandLine command_line = parse_command_line(args);
    if (!command_line.ok() || command_line.action != CommandLine::Action::RUN) {
        page.message = command_line.ok() ? "velminst: the page takes settings only" : command_line.error;
        return PAGE_REFUSED;
    }
    // No environment: the page's settings are all options.
    const SettingsResult settings = read_host_settings([](const char*) -> const char* { return nullptr; }, "/",
                                                       installer_image_bytes(), command_line.settings);
    if (!settings.ok()) {
        page.message = settings.error;
        return PAGE_REFUSED;
    }
    dos_register_services();
    page.machine = std::make_unique<Machine>(settings.settings.machine);
    Machine& m = *page.machine;
    attach_machine(&m);
    page.set = find_distribution_set(m, PAGE_SET_CHOICES);
    if (!page.set.here) {
        page.message = distribution_set_problem(m, settings.settings.start_setting);
        attach_machine(nullptr);
        page.machine.reset();
        return PAGE_NO_SET;
    }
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
    // A finished installation's changes of a disk image go into its file now, all or none.
    const std::vector<std::string> not_written = commit_lines(m);
    page.outcome = not_written.empty() ? outcome_status() : EXIT_NOT_INSTALLED;
    page.message = not_written.empty() ? failure_line(m, false) : not_written.front();
    page.running = false;
    page_show();
    attach_machine(nullptr);
    return PAGE_RAN;
}

// Where the last run looked for the distribution set, a line each: the start directory,
// "complete" or "incomplete" (the search's bounds were reached), the set's file names
// (separated by spaces), then the directories
// below that hold the set, nearest first (DOS paths, UTF-8).
EMSCRIPTEN_KEEPALIVE const char* velm_page_set_search()
{
    page.set_text = dos_text(page.set.start) + "\n" + (page.set.complete ? "complete" : "incomplete") + "\n";
    for (const std::string& name : distribution_set_names()) page.set_text += name + " ";
    page.set_text += "\n";
    for (const std::string& dir : page.set.holders) page.set_text += dos_text(dir) + "\n";
    return page.set_text.c_str();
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

// How the last run ended: EXIT_INSTALLED, EXIT_LEFT (Alt-X, NO) or EXIT_NOT_INSTALLED (an
// error box, or a disk image the installation could not be written into: its reason line
// in velm_page_message, as velminst writes it on stderr but for the host places of the
// drives' files, which the page's user never saw).
EMSCRIPTEN_KEEPALIVE int velm_page_outcome() { return page.outcome; }

// The most a zip's member unpacks to in the page, and all its members together: a
// member is read within the bound of the native image and archive drives.
EMSCRIPTEN_KEEPALIVE double velm_page_member_bytes() { return DRIVE_IMAGE_MAX_FILE_BYTES; }
EMSCRIPTEN_KEEPALIVE double velm_page_unpacked_bytes() { return 2.0 * DRIVE_ARCHIVE_MEMORY_BYTES; }

// Whether the file /probe.img is a FAT disk image the drives read: 0; 1 when it is one but
// cannot be read (why in velm_page_message: "is cut short before its data area"); 2 when
// it is no FAT disk image. It takes no string, so that the page can call it while a run
// waits for keys (a call with a string would wait for that run).
EMSCRIPTEN_KEEPALIVE int velm_page_image_problem()
{
    page.message.clear();
    const int fd = ::open("/probe.img", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        page.message = "cannot be read";
        return 1;
    }
    const DriveOpen fat = open_fat_drive(fd);
    if (fat.drive) return 0;
    page.message = fat.error;
    return fat.recognised ? 1 : 2;
}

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
