// A temporary file that has no name on the host, so that no ending of the process (SIGKILL
// included) leaves it behind.
#pragma once

#include "host/ending_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

// A file open for reading and writing in directory `dir`, unnamed where the file system can
// (O_TMPFILE); elsewhere made in a private directory of its own there and unlinked with it at
// once, the ending signals held meanwhile, so that no other program can put something else in
// its place. -1 with errno set when it cannot be made.
inline int unnamed_file_in(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    const sigset_t endings = ending_signal_set();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &endings, &before);
    std::string private_dir = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + ".velminst-XXXXXX";
    if (::mkdtemp(private_dir.data())) {
        const std::string file = private_dir + "/0";
        fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        const int e = errno;
        ::unlink(file.c_str());
        ::rmdir(private_dir.c_str());
        errno = e;
    }
    const int e = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = e;
    return fd;
}
