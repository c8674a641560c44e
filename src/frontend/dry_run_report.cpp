// What a dry run would have written, told at its end.
#include "frontend/dry_run_report.h"

#include "dos/dos.h"
#include "frontend/emulator_config.h"
#include "frontend/install_report.h"
#include "frontend/machine_config.h"
#include "installer/program_data.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

const char* action_of(DosChangeKind kind)
{
    switch (kind) {
    case DosChangeKind::MKDIR: return "mkdir";
    case DosChangeKind::CREATE: return "create";
    case DosChangeKind::REPLACE: return "replace";
    case DosChangeKind::DELETE: return "delete";
    }
    return "";
}

}  // namespace

std::vector<std::string> dry_run_lines(const Machine& m, int status)
{
    std::vector<std::string> lines{"=== dry run: nothing was written"};
    const std::vector<DosHeldDrive> drives = dos_held_changes(m);
    for (const DosHeldDrive& d : drives)
        for (const DosHeldChange& c : d.changes) {
            const std::string size = c.kind == DosChangeKind::MKDIR ? "-" : std::to_string(c.size_bytes);
            lines.push_back(std::string(action_of(c.kind)) + "\t" + dos_text(c.dos_path) + "\t" + size + "\t" +
                            shown_value(c.host_place));
        }
    // The emulator configuration the run would write after the installation, on the host.
    if (status == 0 && program.finished_destination && !m.config.emulator_config.empty()) {
        const EmulatorConfigPlan plan = plan_emulator_config(m, *program.finished_destination);
        std::error_code ec;
        const bool there = std::filesystem::exists(m.config.emulator_config, ec);
        if (plan.why_not.empty())
            lines.push_back(std::string(there ? "replace" : "create") + "\t-\t" + std::to_string(plan.text.size()) +
                            "\t" + shown_value(m.config.emulator_config));
    }
    for (const DosHeldDrive& d : drives)
        lines.push_back(std::string("space\t") + char('A' + d.drive) + ":\t" + std::to_string(d.needed_bytes) + "\t" +
                        (d.free_bytes ? std::to_string(*d.free_bytes) : "-") + "\t" +
                        shown_value(dos_drive_root(m, d.drive)));
    lines.push_back("status\t" + std::to_string(status));
    return lines;
}

int report_dry_run(const Machine& m, int status)
{
    if (!m.config.dry_run) return status;
    std::string text;
    for (const std::string& line : dry_run_lines(m, status)) text += line + "\n";
    // A closed pipe is a failed write, not an ending.
    struct sigaction ignore{}, before{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &before);
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    const int e = errno;
    sigaction(SIGPIPE, &before, nullptr);
    if (written) return status;
    std::fprintf(stderr, "velminst: cannot write the dry run's account to standard output: %s\n", std::strerror(e));
    return 1;
}
