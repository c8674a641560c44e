// What a dry run would have written, told at its end.
#include "frontend/dry_run_report.h"

#include "dos/dos.h"
#include "frontend/install_report.h"
#include "frontend/machine_config.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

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
    for (const DosHeldDrive& d : drives)
        lines.push_back(std::string("space\t") + char('A' + d.drive) + ":\t" + std::to_string(d.needed_bytes) + "\t" +
                        (d.free_bytes ? std::to_string(*d.free_bytes) : "-") + "\t" +
                        shown_value(dos_drive_root(m, d.drive)));
    for (const DosHeldDrive& d : drives)
        if (d.commit_room)
            lines.push_back(std::string("commit\t") + char('A' + d.drive) + ":\t" + std::to_string(d.commit_room->first) +
                            "\t" + std::to_string(d.commit_room->second) + "\t" + shown_value(dos_drive_root(m, d.drive)));
    lines.push_back("status\t" + std::to_string(status));
    return lines;
}

int report_dry_run(const Machine& m, int status)
{
    if (!m.config.dry_run) return status;
    std::string text;
    for (const std::string& line : dry_run_lines(m, status)) text += line + "\n";
    // A closed pipe and a file-size limit are a failed write, not an ending.
    struct sigaction ignore{}, before_pipe{}, before_size{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &before_pipe);
    sigaction(SIGXFSZ, &ignore, &before_size);
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    const int e = errno;
    sigaction(SIGXFSZ, &before_size, nullptr);
    sigaction(SIGPIPE, &before_pipe, nullptr);
    if (written) return status;
    std::fprintf(stderr, "velminst: cannot write the dry run's account to standard output: %s\n", std::strerror(e));
    return 1;
}
