// velminst run as a process over an Install's drive C: and distribution set, for the tests
// of how the program ends: keys from a file, the transcript to a descriptor, stderr to a
// file.
#pragma once

#include "support/sample_install.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

struct VelminstProcess {
    pid_t pid = -1;
    std::filesystem::path err;

    // Started in the Install's current directory with the assignments `extra_env`, and
    // VELM_DRIVE_C on its drive C: and HOME in its directory unless they set them, nothing
    // else; the transcript to `out_fd` (closed when -1), optionally under a file-size limit.
    // Standard input is `input` itself when it is a directory.
    // `user`: run as that user and group (the superuser's tests); `err_name`: the name of
    // its stderr file in the Install's directory, for runs side by side.
    VelminstProcess(const Install& r, const std::filesystem::path& input, int out_fd,
                    std::optional<rlim_t> file_limit = {}, const std::vector<std::string>& extra_env = {},
                    std::optional<std::pair<uid_t, gid_t>> user = {}, const std::string& err_name = "err.txt");
    // The wait status.
    int wait();
    std::string error_text() const;
};

// A run of velminst headless in C:\VELMDIST of a drive C: of its own under `base` (the
// distribution set is put there), `keys` on standard input, `env` (shell assignments after
// HOME=base, VELM_DRIVE_C and VELM_TRANSCRIPT=cells) and `args` (shell words). Cut off after
// a minute, its output bounded. Host paths in its output and on stderr read BASE.
struct HostRun {
    int status = -1;
    std::string transcript;
    std::string err;
    TreeSnapshot drive_c;   // below base/c after the run
};
HostRun run_headless(const std::filesystem::path& base, const std::vector<uint8_t>& keys, const std::string& env,
                     const std::string& args);
// `s` as one word of a POSIX shell command line.
std::string shell_quoted(const std::string& s);

// A file holding the key codes `codes`, in the Install's directory.
std::filesystem::path key_file(const Install& r, const std::vector<uint8_t>& codes);

// Keys and codes joined.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b);

// An earlier installation (one slot, ADLIB) in C:\VELM93, made in the test's own machine.
void install_earlier(Install& r);
