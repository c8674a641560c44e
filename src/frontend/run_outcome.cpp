// The installer's ending as velminst reports it on the host.
#include "frontend/run_outcome.h"

#include "frontend/emulator_config.h"
#include "frontend/install_report.h"
#include "installer/program_data.h"
#include "transfer/transfer.h"

#include <cctype>
#include <cstdio>
#include <optional>

namespace {

// What a failed DOS call was doing, for "cannot VERB PATH".
const char* verb_of(DosCall call)
{
    switch (call) {
    case DosCall::CREATE: return "create";
    case DosCall::OPEN: return "open";
    case DosCall::READ: return "read";
    case DosCall::WRITE: return "write";
    case DosCall::SEEK: return "seek in";
    case DosCall::MKDIR: return "make the directory";
    case DosCall::DELETE: return "remove";
    default: return "use";
    }
}

std::string in_parentheses(const std::string& place) { return place.empty() ? "" : " (" + place + ")"; }

// Why a load that no host call failed could not be done.
std::string load_reason(LoadStatus status)
{
    switch (status) {
    case LoadStatus::TOO_LARGE:
        return "the file is larger than the transfer buffer of " + std::to_string(TRANSFER_BUFFER_SIZE) + " bytes";
    case LoadStatus::TRUNCATED: return "the packed data ends before its end code";
    case LoadStatus::CORRUPT: return "the packed data holds a code that names no entry";
    case LoadStatus::LENGTH_MISMATCH: return "the packed data unpacks to another length than its header gives";
    // An empty reason is not shown as such: failure_line takes it as a sign to look for another
    // cause.
    default: return "";
    }
}

// Whether the DOS path `inner` is `outer` or lies below it.
bool at_or_below(const std::string& inner, const std::string& outer)
{
    if (inner == outer) return true;
    const std::string prefix = outer.ends_with('\\') ? outer : outer + "\\";
    return inner.starts_with(prefix);
}

}  // namespace

std::vector<std::string> commit_lines(Machine& m)
{
    std::vector<std::string> lines;
    // Without a finished destination the drives are not committed at all, so an installation that
    // was left or failed puts nothing into an image here.
    if (!program.finished_destination) return lines;
    for (const DosCommitFailure& f : dos_commit_drives(m))
        lines.push_back(std::string("velminst: the installation could not be written into the disk image ") +
                        dos_drive_root(m, f.drive) + " (drive " + char('A' + f.drive) + ":), which is as it was: " +
                        f.reason);
    return lines;
}

// A finished destination is tested first and so outranks an error box; with neither, the user
// left.
int outcome_status()
{
    if (program.finished_destination) return EXIT_INSTALLED;
    if (program.error_box) return EXIT_NOT_INSTALLED;
    return EXIT_LEFT;
}

std::string failure_line(const Machine& m, bool with_host_places)
{
    if (!program.error_box) return "";
    const ShownError& box = *program.error_box;
    if (box.detail.empty()) {
        // The one box without a path: the transfer buffer could not be had.
        std::string line = "velminst: not enough memory: the installation needs " +
                           std::to_string(TRANSFER_BUFFER_SIZE) + " bytes of conventional memory";
        if (m.config.free_memory_bytes)
            line += ", and the free memory setting (VELM_FREE_MEMORY, --free-memory) gives " +
                    std::to_string(*m.config.free_memory_bytes);
        return line;
    }
    const std::optional<DosLocation> at = dos_locate(m, box.detail.c_str());
    const std::string path = at ? std::string(1, char('A' + at->drive)) + ":" + at->dos_path : box.detail;
    const DosFailure& f = dos_last_failure(m);
    if (f.call != DosCall::ANY && at_or_below(f.dos_path, path)) {
        std::string reason = f.reason;
        // A letter no drive has: the setting that gives it one.
        if (f.error == DosError::INVALID_DRIVE && f.dos_path.size() >= 2 && f.dos_path[1] == ':')
            reason += std::string(" (--drive ") + char(std::toupper(uint8_t(f.dos_path[0]))) + "=PATH maps one)";
        return "velminst: cannot " + std::string(verb_of(f.call)) + " " + f.dos_path +
               in_parentheses(with_host_places ? f.host_place : "") + ": " + reason;
    }

    // No host call failed for that path: the installer itself found it could not go on.
    std::string reason = box.line.starts_with("Unable to read") ? load_reason(program.failed_load) : "";
    // The copy run refuses a destination that is the directory it reads its files from.
    if (reason.empty() && at && dos_same_directory(m, (box.detail + "\\").c_str(), "."))
        reason = "it is the directory the installation reads its files from";
    if (reason.empty()) reason = "no host call failed";
    std::string line = box.line;
    if (!line.empty()) line[0] = char(std::tolower(uint8_t(line[0])));
    return "velminst: " + line + " " + path + in_parentheses(at && with_host_places ? at->host : "") + ": " + reason;
}

std::string kept_copies_line(const DosKeptCopies& kept)
{
    if (kept.count == 0) return "";
    const bool one = kept.count == 1;
    return "velminst: " + std::to_string(kept.count) + (one ? " file that this run replaced is kept as it was"
                                                             : " files that this run replaced are kept as they were") +
           " in " + kept.folder;
}

std::string kept_run_name(std::time_t start, pid_t pid)
{
    std::tm utc{};
    char stamp[32] = "";
    // Fixed-width fields from year down to second make names sort by time. If the time cannot be
    // converted, the stamp stays empty and the name is only "-" and the process number.
    if (gmtime_r(&start, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(stamp) + "-" + std::to_string(pid);
}

void report_kept_copies(Machine& m)
{
    const std::string line = kept_copies_line(dos_settle_kept_copies(m));
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
}

int report_outcome(Machine& m)
{
    const std::vector<std::string> not_written = commit_lines(m);
    for (const std::string& line : not_written) std::fprintf(stderr, "%s\n", line.c_str());
    const std::string why = failure_line(m);
    if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
    report_kept_copies(m);
    // A line in not_written implies a finished destination, for which outcome_status would return
    // 0; the failed image turns that into 5.
    return not_written.empty() ? outcome_status() : EXIT_NOT_INSTALLED;
}

int finish_run(Machine& m, bool closing_words)
{
    // An installation whose disk image could not be written is not reported as one
    // (report_outcome tells why), nor a dry run's (its account tells what it would write).
    bool config_failed = false;
    if (!m.config.dry_run && program.finished_destination && commit_lines(m).empty()) {
        std::string written;
        if (!m.config.emulator_config.empty()) {
            const EmulatorConfigPlan plan = plan_emulator_config(m, *program.finished_destination);
            std::string why = plan.why_not;
            if (why.empty()) why = write_emulator_config(m.config.emulator_config, plan.text);
            if (why.empty()) written = m.config.emulator_config;
            else std::fprintf(stderr, "velminst: the emulator configuration %s is not written: %s\n",
                              m.config.emulator_config.c_str(), why.c_str());
            config_failed = !why.empty();
        }
        if (closing_words) report_installation(m, program.finished_destination, written);
    }
    const int status = report_outcome(m);
    return config_failed ? 1 : status;
}
