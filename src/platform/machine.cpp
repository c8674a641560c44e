// The virtual PC's record, its memory as the program sees it, the CPU interrupt flag,
// the CRT status port model and the console keyboard.
#include "platform/machine.h"

#include "platform/video_bios.h"
#include "platform/video_internal.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {
Machine* attached_machine = nullptr;
DosServices dos_services;   // as DOS registered them

bool in_display_memory(uint32_t lin) { return lin >= 0xA0000 && lin < 0xC0000; }

void trace(Machine& m, BusEventKind kind, uint32_t address, uint16_t value, bool retrace)
{
    if (m.hooks.trace) m.hooks.trace(BusEvent{kind, address, value, m.cpu.interrupts_enabled, retrace});
}

// One access to display memory: the beam position decides whether a CGA shows snow, and
// the access itself takes one tick.
void display_access(Machine& m, uint32_t lin, bool write, uint16_t value)
{
    const bool retrace = crt_in_retrace(m.crt.clock);
    if (m.video.adapter == Adapter::CGA && lin >= 0xB8000 && !retrace) ++m.crt.snow;
    ++m.crt.display_accesses;
    trace(m, write ? BusEventKind::DISPLAY_WRITE : BusEventKind::DISPLAY_READ, lin, value, retrace);
    ++m.crt.clock;
}

// The DOS prompt that started the installer: "C:\GAMES>VELMINST".
void write_start_prompt(Machine& m)
{
    const std::string line = dos_services.current_directory(m) + ">VELMINST";
    const uint32_t base = video_page_base(m, 0);
    const size_t n = std::min<size_t>(line.size(), m.video.columns);
    for (size_t i = 0; i < n; ++i) video_cell_store(m, base, uint32_t(i), uint16_t(0x0700 | uint8_t(line[i])));
    m.video.cursor_pos[0] = uint16_t(1 << 8);
}
}  // namespace

MachineMemory::MachineMemory() : bytes(static_cast<uint8_t*>(std::calloc(MEM_SIZE, 1)))
{
    if (!bytes) throw std::bad_alloc();
}

void MachineMemory::Free::operator()(uint8_t* p) const { std::free(p); }

void register_dos_services(const DosServices& services) { dos_services = services; }

Machine::Machine(const MachineConfig& cfg) : config(cfg)
{
    assert(dos_services.make_state && dos_services.current_directory && "DOS has not registered its services");
    dos = dos_services.make_state(config);
    video_power_on(*this);
    write_start_prompt(*this);
}

void attach_machine(Machine* machine) { attached_machine = machine; }

Machine& pc()
{
    assert(attached_machine && "no virtual PC attached");
    return *attached_machine;
}

bool machine_attached() { return attached_machine != nullptr; }

uint8_t mem_read8(FarPtr p)
{
    Machine& m = pc();
    const uint32_t lin = linear(p);
    const uint8_t v = m.mem[lin];
    if (in_display_memory(lin)) display_access(m, lin, false, v);
    return v;
}

void mem_write8(FarPtr p, uint8_t value)
{
    Machine& m = pc();
    const uint32_t lin = linear(p);
    if (in_display_memory(lin)) display_access(m, lin, true, value);
    m.mem[lin] = value;
}

uint16_t mem_read16(FarPtr p)
{
    Machine& m = pc();
    const uint32_t lin = linear(p);
    const uint16_t v = uint16_t(m.mem[lin] | (m.mem[(lin + 1) & MEM_MASK] << 8));
    if (in_display_memory(lin)) display_access(m, lin, false, v);
    return v;
}

void mem_write16(FarPtr p, uint16_t value)
{
    Machine& m = pc();
    const uint32_t lin = linear(p);
    if (in_display_memory(lin)) display_access(m, lin, true, value);
    m.mem[lin] = uint8_t(value);
    m.mem[(lin + 1) & MEM_MASK] = uint8_t(value >> 8);
}

uint8_t* mem_host(uint32_t lin, uint32_t len)
{
    Machine& m = pc();
    if (lin > MEM_SIZE || len > MEM_SIZE - lin) return nullptr;
    return m.mem.data() + lin;
}

void cpu_cli()
{
    Machine& m = pc();
    m.cpu.interrupts_enabled = false;
    ++m.cpu.cli_count;
    trace(m, BusEventKind::CLI, 0, 0, crt_in_retrace(m.crt.clock));
}

void cpu_sti()
{
    Machine& m = pc();
    m.cpu.interrupts_enabled = true;
    ++m.cpu.sti_count;
    trace(m, BusEventKind::STI, 0, 0, crt_in_retrace(m.crt.clock));
}

// Beam position at a tick: lines of CRT_TICKS_PER_LINE ticks, each ending in a horizontal
// retrace; after CRT_VISIBLE_LINES lines the vertical retrace fills the rest of the frame.
bool crt_in_retrace(uint64_t clock)
{
    const uint64_t line = (clock / CRT_TICKS_PER_LINE) % CRT_TOTAL_LINES;
    if (line >= CRT_VISIBLE_LINES) return true;
    return clock % CRT_TICKS_PER_LINE >= CRT_TICKS_PER_LINE - CRT_HRETRACE_TICKS;
}

// Status register: bit 0 display blanked (either retrace), bit 3 vertical retrace.
uint8_t port_in(uint16_t port)
{
    Machine& m = pc();
    if (port != CRT_STATUS_PORT) return 0xFF;
    ++m.crt.clock;
    ++m.crt.port_reads;
    const bool retrace = crt_in_retrace(m.crt.clock);
    const bool vertical = (m.crt.clock / CRT_TICKS_PER_LINE) % CRT_TOTAL_LINES >= CRT_VISIBLE_LINES;
    const uint8_t v = uint8_t((retrace ? 0x01 : 0x00) | (vertical ? 0x08 : 0x00));
    trace(m, BusEventKind::PORT_READ, port, v, retrace);
    return v;
}

uint8_t dos_read_key()
{
    Machine& m = pc();
    const bool starts_key = !m.keys.scan_code_next;
    if (starts_key && m.hooks.key_wait) m.hooks.key_wait();
    while (m.keys.codes.empty()) {
        if (m.hooks.key_source && m.hooks.key_source(m.keys)) continue;
        if (m.hooks.input_ended) m.hooks.input_ended();
        // The program cannot go on without a key: end it as DOS would end a program.
        std::fputs("velminst: input ended while waiting for a key\n", stderr);
        std::fflush(stdout);
        std::exit(3);
    }
    const uint8_t code = m.keys.codes.front();
    m.keys.codes.pop_front();
    m.keys.scan_code_next = starts_key && code == 0;
    return code;
}

void dos_char_out(uint8_t ch)
{
    Machine& m = pc();
    if (ch == 7 && m.hooks.bell) m.hooks.bell();
}

void push_keys(Machine& m, const std::vector<uint8_t>& codes)
{
    m.keys.codes.insert(m.keys.codes.end(), codes.begin(), codes.end());
}
