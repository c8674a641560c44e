/*
 * Runs the installer inside the test process on a virtual PC whose drive C: is a temporary host
 * directory. The constructor and restart both go through boot, which builds and attaches a new
 * machine and sets its hooks; press then queues keys, and run executes the installer and records
 * the last screen. Keys must be queued before run, because input that ends early aborts the
 * process.
 */
#include "support/installer_harness.h"

#include "installer/installer.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace keys {
std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace keys

InstallerRun::InstallerRun(MachineConfig config, const std::string& cwd_dos) : cwd(cwd_dos)
{
    config.drive_roots[2] = c_root().string();
    std::error_code ec;
    if (!cwd.empty()) std::filesystem::create_directories(cwd_host(), ec);
    config.host_cwd = cwd.empty() ? dir.path.string() : cwd_host().string();
    if (cwd.empty()) {
        std::filesystem::create_directories(c_root(), ec);
        config.host_cwd = c_root().string();
    }
    boot(config);
}

void InstallerRun::boot(const MachineConfig& config)
{
    // Detached before the assignment below destroys the old machine, so that pc() does not refer
    // to a dead object. A machine attached by another InstallerRun is left alone.
    if (machine && machine_attached() && &pc() == machine.get()) attach_machine(nullptr);
    machine = std::make_unique<Machine>(config);
    attach_machine(machine.get());
    installer_reset();
    waits.clear();
    exit_screen = DisplaySnapshot{};
    Machine* m = machine.get();
    // The hooks hold `this`, so the InstallerRun must stay at its address as long as its machine
    // lives.
    m->hooks.key_wait = [this, m] { waits.push_back(display_snapshot(*m)); };
    m->hooks.input_ended = [this, m] {
        std::fprintf(stderr, "test input ended at key wait %zu; screen:\n%s", waits.size(),
                     display_text(display_snapshot(*m)).c_str());
        std::abort();
    };
}

void InstallerRun::restart()
{
    const MachineConfig config = machine->config;
    boot(config);
}

void InstallerRun::restart(const MachineConfig& config) { boot(config); }

InstallerRun::~InstallerRun()
{
    if (machine_attached() && &pc() == machine.get()) attach_machine(nullptr);
}

std::filesystem::path InstallerRun::cwd_host() const { return c_root() / cwd; }

InstallerRun& InstallerRun::press(const std::vector<uint8_t>& codes)
{
    push_keys(*machine, codes);
    return *this;
}

int InstallerRun::run()
{
    // Another InstallerRun may have attached its own machine since boot.
    attach_machine(machine.get());
    installer_startup();
    char arg0[] = "VELMINST.EXE";
    char* argv[] = {arg0, nullptr};
    char* envp[] = {nullptr};
    const int status = installer_main(1, argv, envp);
    exit_screen = display_snapshot(*machine);
    return status;
}

std::string row_text(const DisplaySnapshot& s, int row)
{
    DisplaySnapshot one = s;
    one.rows = 1;
    // Rows count from 0: at 80 columns, row 2 takes cells 160 to 239.
    one.cells.assign(s.cells.begin() + row * s.columns, s.cells.begin() + (row + 1) * s.columns);
    std::string t = display_text(one);
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
}

std::string cells_text(const DisplaySnapshot& s, int row, int column, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) out += char(uint8_t(s.cell(row, column + i)));
    return out;
}
