// Host entry point of velminst: reads the command line and the environment, builds the
// virtual PC and runs the installer in it, drawn in the terminal, or headless with a
// transcript.
#include "dos/dos.h"
#include "frontend/answers.h"
#include "frontend/dry_run_report.h"
#include "frontend/endings.h"
#include "frontend/headless.h"
#include "frontend/machine_config.h"
#include "frontend/start_check.h"
#include "frontend/run_outcome.h"
#include "frontend/terminal.h"
#include "host/version_text.h"
#include "host/out_of_memory.h"
#include "host/standard_streams.h"
#include "installer/installer.h"
#include "platform/machine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// The line after every usage error.
constexpr const char* TRY_HELP = "Try 'velminst --help'.";

// --help and --version: the text on standard output; 1 when it cannot be written.
int print(const std::string& text)
{
    // fwrite may only fill the buffer, so a full disk or closed pipe can show up first in fflush;
    // both must succeed before 0 is returned.
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (written) return 0;
    std::fprintf(stderr, "velminst: cannot write to standard output: %s\n", std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    on_out_of_memory(end_out_of_memory);
    // A file-size limit is a failed write for the whole run, also for what is written after
    // the installer has ended (the disk images, the emulator configuration).
    std::signal(SIGXFSZ, SIG_IGN);
    dos_register_services();
    const CommandLine command_line = parse_command_line(std::vector<std::string>(argv, argv + argc));
    if (!command_line.ok()) {
        std::fprintf(stderr, "%s\n%s\n", command_line.error.c_str(), TRY_HELP);
        return 2;
    }
    if (command_line.action == CommandLine::Action::HELP) return print(help_text());
    if (command_line.action == CommandLine::Action::VERSION) return print(version_text("velminst"));

    const ClosedStreams closed = reserve_standard_streams();
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (ec == std::errc::not_enough_memory) memory_ran_out();
    if (ec) {
        std::fprintf(stderr, "velminst: cannot determine the current directory: %s\n", ec.message().c_str());
        return 2;
    }
    const SettingsResult settings = read_host_settings([](const char* name) { return std::getenv(name); }, cwd,
                                                       installer_image_bytes(), command_line.settings);
    if (!settings.ok()) {
        std::fprintf(stderr, "%s\n", settings.error.c_str());
        return 2;
    }

    MachineConfig config = settings.settings.machine;
    if (config.keep_replaced) config.keep_replaced->run = kept_run_name(std::time(nullptr), getpid());
    Machine machine(config);
    attach_machine(&machine);
    machine.hooks.wall_clock = [] { return int64_t(std::time(nullptr)); };
    const std::string no_set = distribution_set_problem(machine, settings.settings.start_setting,
                                                          settings.settings.given_drives);
    if (!no_set.empty()) {
        std::fprintf(stderr, "%s\n", no_set.c_str());
        attach_machine(nullptr);
        return 2;
    }

    // Drawn on the terminal of standard input, also when standard output is not one.
    const bool terminal =
        !command_line.headless && settings.settings.transcript != TranscriptForm::NONE && isatty(STDIN_FILENO);
    HeadlessFrontEnd headless;
    if (terminal) {
        std::string error;
        if (!terminal_begin(machine, &error)) {
            std::fprintf(stderr, "velminst: %s\n", error.c_str());
            return 2;
        }
    } else {
        headless.form = settings.settings.transcript;
        if (closed.input) headless.input_error = EBADF;
        if (closed.output) headless.output_error = EBADF;
        headless_begin(machine, headless);
    }
    AnswerState answers{settings.settings.answers, {}};
    answers_begin(machine, answers);

    // The DOS program gets no arguments of the host's command line.
    char program_name[] = "VELMINST.EXE";
    char* dos_argv[] = {program_name, nullptr};
    installer_startup();
    installer_main(1, dos_argv, envp);

    bool transcript_written = true;
    if (terminal)
        terminal_end(machine);
    else
        transcript_written = headless_end(machine, headless);
    int status = finish_run(machine, terminal);
    if (!transcript_written) status = 1;
    status = report_dry_run(machine, status);
    attach_machine(nullptr);
    return status;
}
