// The virtual PC: one record holding memory, the video adapter, the CRT timing model,
// the interrupt flag, the keyboard and the DOS state, plus the hooks a front end uses. The
// machine knows DOS only by the services DOS registers with it (DosServices).
#pragma once

#include "memory.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class Adapter : uint8_t { CGA, MDA, HERCULES, EGA, VGA };

// Memory map of the machine (paragraph numbers).
constexpr uint16_t SHADOW_BUFFER_SEGMENT = 0x0600;   // the multitasker's own display buffer
constexpr uint16_t PROGRAM_PSP_SEGMENT = 0x0800;     // where DOS loads the program
constexpr uint16_t PROGRAM_DATA_SEGMENT = 0x1000;    // the program's static data
constexpr uint16_t CONVENTIONAL_END_SEGMENT = 0xA000;  // 640 KiB
constexpr uint16_t COLOUR_TEXT_SEGMENT = 0xB800;
constexpr uint16_t MONO_TEXT_SEGMENT = 0xB000;

class Drive;   // dos/drives/drive.h

// Where the bytes of the files that creates replace are kept: `root` (outside every drive)
// holds a folder `run` for each run. `no_place`, when not empty, says why there is no such
// place: then a create that would replace a non-empty file fails with that reason.
struct KeepReplaced {
    std::string root;
    std::string run;
    std::string no_place;
};

struct MachineConfig {
    Adapter adapter = Adapter::VGA;
    std::optional<uint8_t> video_mode;        // unset: 3, or 7 on MDA and Hercules
    uint16_t rows = 25;                       // 25, 43 (EGA) or 50 (VGA)
    bool multitasker = false;
    std::optional<uint32_t> free_memory_bytes;  // unset: all conventional memory above the program
    std::array<std::string, 26> drive_roots;  // host directory per drive letter (or the image file); empty: unmapped
    // A read-only drive made from a disk image or an archive; it takes the place of the
    // host directory of its letter.
    std::array<std::shared_ptr<Drive>, 26> drive_images;
    std::string host_cwd;                     // host current directory (absolute)
    std::string start_directory;              // "X:\\PATH": current drive and directory at start; empty: from host_cwd
    std::optional<uint16_t> equipment_word;   // unset: what the adapter reports
    std::optional<KeepReplaced> keep_replaced;  // unset: a create replaces a file as DOS does, keeping nothing
    bool dry_run = false;                     // every write of the run is held in memory: nothing is written
    std::string emulator_config;              // absolute host path of the emulator configuration to write; "": none
};

// Video adapter and BIOS state.
struct VideoState {
    Adapter adapter = Adapter::VGA;
    uint8_t mode = 3;
    uint16_t rows = 25;
    uint16_t columns = 80;
    uint8_t font_height = 16;                   // scan lines per character row
    uint8_t active_page = 0;
    std::array<uint16_t, 8> cursor_pos{};       // per page: (row << 8) | column
    uint16_t cursor_shape = 0x0607;             // start line high byte, end line low byte
    uint16_t equipment_word = 0x0021;
    bool multitasker = false;
    bool alternate_print_screen = false;
    std::vector<uint16_t> cell_view;            // graphics modes: cells the BIOS character services keep
    std::array<uint32_t, 256> bios_calls{};     // int 10h calls per function (AH); index 0x11 etc.
    uint32_t bios_call_total = 0;
};

// CRT status port model: bit 0 of port 0x3DA is 1 during horizontal and vertical retrace.
// Time is a tick count that moves by one with every status-port read and every access to
// display memory, so every wait for a retrace ends and every run sees the same sequence.
constexpr uint16_t CRT_STATUS_PORT = 0x3DA;
constexpr uint32_t CRT_TICKS_PER_LINE = 16;     // 12 drawing, then 4 of horizontal retrace
constexpr uint32_t CRT_HRETRACE_TICKS = 4;      // shorter than six polls: never taken for vertical
constexpr uint32_t CRT_VISIBLE_LINES = 200;
constexpr uint32_t CRT_TOTAL_LINES = 262;       // lines 200-261: vertical retrace (992 ticks)

struct CrtState {
    uint64_t clock = 0;
    uint64_t snow = 0;              // CGA: display-memory accesses made while the CRT draws
    uint64_t display_accesses = 0;
    uint64_t port_reads = 0;
};

struct CpuState {
    bool interrupts_enabled = true;
    uint64_t cli_count = 0;
    uint64_t sti_count = 0;
};

// Console input as DOS function 07h returns it: one code at a time, 0 announcing an
// extended key whose scan code is the next code.
struct KeyQueue {
    std::deque<uint8_t> codes;
    bool scan_code_next = false;    // the last code returned was 0: the next read is its scan code
};

// A traced bus event, for tests that check the order of port reads, display accesses and
// interrupt-flag changes.
enum class BusEventKind : uint8_t { PORT_READ, DISPLAY_READ, DISPLAY_WRITE, CLI, STI };
struct BusEvent {
    BusEventKind kind;
    uint32_t address;          // port number or linear address
    uint16_t value;            // value read or written
    bool interrupts_enabled;   // the flag at the time of the event
    bool retrace;              // the CRT was in retrace at the time of the event
};

struct MachineHooks {
    // Called before each console read that starts a key (not before a scan-code read).
    std::function<void()> key_wait;
    // Asked for more key codes when the queue is empty; returns false when input has ended.
    std::function<bool(KeyQueue&)> key_source;
    // Called when input ended during a key wait; must end the process (it does not return).
    std::function<void()> input_ended;
    std::function<void()> bell;
    // Called at every DOS file service, so a front end can keep its picture current.
    std::function<void()> dos_activity;
    std::function<void(const BusEvent&)> trace;
    // The host's time (seconds since the epoch), for the dates and times that the DOS
    // services write into a disk image's entries; unset: 1980-01-01 00:00.
    std::function<int64_t()> wall_clock;
};

struct DosState;  // dos.h
// Frees a DOS state by the function of the DOS that made it.
struct DosStateDeleter {
    void (*free_state)(DosState* dos) = nullptr;
    void operator()(DosState* dos) const
    {
        if (free_state) free_state(dos);
    }
};

struct Machine;
// What the machine asks of DOS, registered by DOS (dos_register_services) before the first
// machine is made; the program's main, or a test's, puts the two together.
struct DosServices {
    // The DOS state of a machine made with `config`.
    std::unique_ptr<DosState, DosStateDeleter> (*make_state)(const MachineConfig& config) = nullptr;
    // The current drive and directory, as the prompt shows them: "C:\\GAMES".
    std::string (*current_directory)(const Machine& m) = nullptr;
};
void register_dos_services(const DosServices& services);

// MEM_SIZE bytes of zeros. They come from the allocator already cleared (on the host, fresh
// pages), so a machine does not write a mebibyte of zeros, touching every page, to start.
class MachineMemory {
public:
    MachineMemory();
    uint8_t& operator[](uint32_t lin) { return bytes[lin]; }
    const uint8_t& operator[](uint32_t lin) const { return bytes[lin]; }
    uint8_t* data() { return bytes.get(); }

private:
    struct Free { void operator()(uint8_t* p) const; };
    std::unique_ptr<uint8_t[], Free> bytes;
};

struct Machine {
    explicit Machine(const MachineConfig& config = {});
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    MachineConfig config;
    MachineMemory mem;
    VideoState video;
    CrtState crt;
    CpuState cpu;
    KeyQueue keys;
    MachineHooks hooks;
    std::unique_ptr<DosState, DosStateDeleter> dos;
};

// The machine the program runs on. Tests attach a fresh one per test.
void attach_machine(Machine* machine);
Machine& pc();
bool machine_attached();

// --- Memory, as the program sees it. Accesses to display memory move the CRT clock. ---
uint8_t mem_read8(FarPtr p);
void mem_write8(FarPtr p, uint8_t value);
uint16_t mem_read16(FarPtr p);
void mem_write16(FarPtr p, uint16_t value);
// Host view of [lin, lin + len): nullptr when the range passes the end of memory.
uint8_t* mem_host(uint32_t lin, uint32_t len);

// --- CPU and ports ---
void cpu_cli();
void cpu_sti();
uint8_t port_in(uint16_t port);
bool crt_in_retrace(uint64_t clock);

// --- Keyboard and console (DOS functions 07h and 02h) ---
uint8_t dos_read_key();
void dos_char_out(uint8_t ch);
void push_keys(Machine& m, const std::vector<uint8_t>& codes);
