// Standard input, output and error that are closed at start are opened on /dev/null, so
// that no file a program opens takes their place (what it writes to standard output or
// error would then go into that file). Opened `as_closed`, each is open for the other
// direction, so that its reads or writes still fail with EBADF as a closed one's do.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Which of the three were closed.
struct ClosedStreams {
    bool input = false;
    bool output = false;
    bool error = false;
};

inline ClosedStreams reserve_standard_streams(bool as_closed = false)
{
    ClosedStreams closed;
    bool* const flags[3] = {&closed.input, &closed.output, &closed.error};
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        *flags[fd] = true;
        // open() takes the lowest free descriptor: this one.
        const bool reads = (fd == 0) != as_closed;
        const int got = ::open("/dev/null", reads ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
    return closed;
}
