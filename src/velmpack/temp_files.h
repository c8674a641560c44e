// Temporary files that become velmpack's outputs: made beside their final names, renamed
// into place when complete, and removed on failure or by a signal that ends the process.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>

// Ending signals remove the temporary files (and a directory made for them) still
// registered, then end the process by the same signal; SIGXFSZ is ignored, so a file-size
// limit comes back from write as EFBIG. Memory that runs out removes them too, and ends the
// process with one line on stderr and status 1. Called once, before the first temporary
// file.
void install_ending_handlers();

// Makes a new empty file (mode 0600) in `dir` (the current directory when empty) whose name
// is made from `final_name` and fits any file name length, and registers it for removal.
// Returns its descriptor with its path in `temp_path`, or -1 with errno's reason in `reason`.
int temp_create(const std::string& dir, const std::string& final_name, std::string& temp_path,
                std::string& reason);
// The permissions a new file gets when it is created under its own name: 0666 less the umask.
mode_t new_file_mode();
// Removes a registered temporary file and forgets it.
void temp_remove(const std::string& temp_path);
// Renames a registered temporary file to `final_path` and forgets it, with the ending
// signals held so none comes between the two; false with errno set.
bool temp_rename(const std::string& temp_path, const std::string& final_path);

// A directory made for temporary files, removed (when empty) with them by a signal or by
// dir_forget(remove = true).
void dir_register(const std::string& path);
void dir_forget(const std::string& path, bool remove);

// Holds back the ending signals while it lives: they are delivered when it goes.
class EndingSignalsHeld {
public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

    // An ending signal came while they were held (one the caller had not held itself; the
    // same for drop_pending).
    [[nodiscard]] bool ending_pending() const;
    // Takes the ending signals that came while they were held, so that none is delivered:
    // for work that is done and cannot be undone, which such a signal came too late to stop.
    void drop_pending() const;

private:
    sigset_t previous_;
};
