// Host entry point of velminst: builds the virtual PC from the environment and runs the
// installer in it, drawn in the terminal, or headless with a transcript.
#include "frontend/headless.h"
#include "frontend/machine_config.h"
#include "frontend/terminal.h"
#include "installer/installer.h"
#include "platform/machine.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

int main(int argc, char** argv, char** envp)
{
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) {
        std::fprintf(stderr, "velminst: cannot determine the current directory: %s\n", ec.message().c_str());
        return 2;
    }
    const SettingsResult settings =
        read_host_settings([](const char* name) { return std::getenv(name); }, cwd, installer_image_bytes());
    if (!settings.ok()) {
        std::fprintf(stderr, "%s\n", settings.error.c_str());
        return 2;
    }

    Machine machine(settings.settings.machine);
    attach_machine(&machine);

    const bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    HeadlessFrontEnd headless;
    if (terminal) {
        std::string error;
        if (!terminal_begin(machine, &error)) {
            std::fprintf(stderr, "velminst: %s\n", error.c_str());
            return 2;
        }
    } else {
        headless.form = settings.settings.transcript;
        headless_begin(machine, headless);
    }

    installer_startup();
    installer_main(argc, argv, envp);

    if (terminal)
        terminal_end(machine);
    else
        headless_end(machine, headless);
    attach_machine(nullptr);
    return 0;
}
