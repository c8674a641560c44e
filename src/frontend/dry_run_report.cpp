// What a dry run would have written, told at its end.
#include "frontend/dry_run_report.h"

#include "dos/dos.h"
#include "frontend/emulator_config.h"
#include "frontend/install_report.h"
#include "frontend/machine_config.h"

#include "installer/copy_run.h"
#include "installer/program_data.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace {

// Builds the account of a dry run from the changes its drives hold in memory and writes it to
// standard output. dry_run_lines lists the changes of the drives first, then the room for each
// drive, then the exit status. report_dry_run joins those lines, writes them in one piece and
// passes the status through unless the write fails.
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

// Bytes as a reader takes them in: "980 B", "1.2 KiB", "70.8 GiB".
std::string readable_size(uint64_t bytes)
{
    static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = double(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(UNITS)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
    return text;
}

// The columns a UTF-8 text takes on a terminal: one per character.
size_t display_width(const std::string& text)
{
    size_t width = 0;
    for (const char c : text)
        if ((uint8_t(c) & 0xC0) != 0x80) ++width;
    return width;
}

// The room the whole installation needs on drive `d`: what the run's changes take there,
// and, on the drive of its destination, what the files it did not get to write (or left
// short) take more beside what lies at their places now. A finished run wrote it all.
uint64_t whole_need(const Machine& m, const DosHeldDrive& d)
{
    if (!program.begun_copy || program.finished_destination) return d.needed_bytes;
    const std::optional<DosLocation> at = dos_locate(m, program.begun_copy->destination.c_str());
    if (!at || at->drive != d.drive) return d.needed_bytes;
    const uint64_t unit = std::max<uint32_t>(d.unit_bytes, 1);
    const auto units = [unit](uint64_t bytes) { return int64_t((bytes + unit - 1) / unit); };
    int64_t need = units(d.needed_bytes);
    uint32_t new_entries = 0;   // files not there yet: each takes an entry of the destination
    for (const PlannedFile& f : planned_files(m, *program.begun_copy)) {
        const std::optional<DosFileStart> now = dos_file_start(m, f.dos_path.c_str(), 0);
        need += units(f.size_bytes) - (now ? units(now->size_bytes) : 0);
        if (!now) ++new_entries;
    }
    need += dos_held_growth_units(m, program.begun_copy->destination.c_str(), new_entries);
    return need > 0 ? uint64_t(need) * unit : 0;
}

}  // namespace

std::vector<std::string> dry_run_lines(const Machine& m, int status, AccountForm form)
{
    const bool table = form == AccountForm::TABLE;
    std::vector<std::string> lines{"=== dry run: nothing was written"};
    const std::vector<DosHeldDrive> drives = dos_held_changes(m);
    std::vector<std::vector<std::string>> changes, spaces, commits;
    for (const DosHeldDrive& d : drives)
        for (const DosHeldChange& c : d.changes) {
            const std::string size = c.kind == DosChangeKind::MKDIR ? "-"
                                     : table                       ? readable_size(c.size_bytes)
                                                                   : std::to_string(c.size_bytes);
            changes.push_back({action_of(c.kind), dos_text(c.dos_path), size, shown_value(c.host_place)});
        }
    // The emulator configuration the run would write after the installation, on the host.
    if (status == 0 && program.finished_destination && !m.config.emulator_config.empty()) {
        const EmulatorConfigPlan plan = plan_emulator_config(m, *program.finished_destination);
        std::error_code ec;
        const bool there = std::filesystem::exists(m.config.emulator_config, ec);
        if (plan.why_not.empty())
            changes.push_back({there ? "replace" : "create", "-",
                               table ? readable_size(plan.text.size()) : std::to_string(plan.text.size()),
                               shown_value(m.config.emulator_config)});
    }
    for (const DosHeldDrive& d : drives) {
        const uint64_t need = whole_need(m, d);
        const std::string letter = std::string(1, char('A' + d.drive)) + ":";
        const std::string root = shown_value(dos_drive_root(m, d.drive));
        if (!table) {
            spaces.push_back({"space", letter, std::to_string(need), d.free_bytes ? std::to_string(*d.free_bytes) : "-", root});
            continue;
        }
        std::string room = d.free_bytes ? "free " + readable_size(*d.free_bytes) : "free room unknown";
        if (d.free_bytes && need > *d.free_bytes) room += ", " + readable_size(need - *d.free_bytes) + " short";
        spaces.push_back({"space", letter, "needs " + readable_size(need), room, root});
    }
    // A disk image's commit: the host room its new copy takes beside the room free there.
    for (const DosHeldDrive& d : drives) {
        if (!d.commit_room) continue;
        const std::string letter = std::string(1, char('A' + d.drive)) + ":";
        const std::string root = shown_value(dos_drive_root(m, d.drive));
        const auto [needed, free] = *d.commit_room;
        if (!table) {
            commits.push_back({"commit", letter, std::to_string(needed), std::to_string(free), root});
            continue;
        }
        std::string room = "free " + readable_size(free);
        if (needed > free) room += ", " + readable_size(needed - free) + " short";
        commits.push_back({"commit", letter, "needs " + readable_size(needed), room, root});
    }
    const std::vector<std::string> ending{"status", std::to_string(status)};
    if (!table) {
        for (const auto* rows : {&changes, &spaces, &commits})
            for (const std::vector<std::string>& row : *rows) {
                std::string line;
                for (const std::string& field : row) line += (line.empty() ? "" : "\t") + field;
                lines.push_back(line);
            }
        lines.push_back(ending[0] + "\t" + ending[1]);
        return lines;
    }
    // Each kind of line in columns of its own; the sizes to the right.
    size_t first = ending[0].size();
    for (const auto* rows : {&changes, &spaces, &commits})
        for (const std::vector<std::string>& row : *rows) first = std::max(first, display_width(row[0]));
    for (const auto* rows : {&changes, &spaces, &commits}) {
        std::vector<size_t> widths(rows->empty() ? 0 : rows->front().size(), 0);
        for (const std::vector<std::string>& row : *rows)
            for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i]));
        if (!widths.empty()) widths[0] = first;
        for (const std::vector<std::string>& row : *rows) {
            std::string line;
            for (size_t i = 0; i < row.size(); ++i) {
                const std::string pad(widths[i] - display_width(row[i]), ' ');
                const bool last = i + 1 == row.size();
                const bool right = rows == &changes && i == 2;
                line += right ? pad + row[i] : row[i] + (last ? "" : pad);
                if (!last) line += "  ";
            }
            lines.push_back(line);
        }
    }
    lines.push_back(ending[0] + std::string(first - ending[0].size(), ' ') + "  " + ending[1]);
    return lines;
}

int report_dry_run(const Machine& m, int status)
{
    if (!m.config.dry_run) return status;
    std::string text;
    // A table to read on a terminal; fields for a program anywhere else.
    const AccountForm form = isatty(STDOUT_FILENO) ? AccountForm::TABLE : AccountForm::FIELDS;
    for (const std::string& line : dry_run_lines(m, status, form)) text += line + "\n";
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
