// Making what a program wrote survive the machine stopping (a power cut, a crash of the
// host): a file's bytes are durable once it is synced, its name once its directory is.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// Makes the entries of directory `dir` ("" is the current one) durable: the creates,
// renames and removals made in it. 0, or the host's errno. A file system that cannot sync a
// directory (EINVAL, ENOTSUP) keeps its entries as it writes them, and counts as synced.
inline int sync_directory(const std::string& dir)
{
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int e = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP ? 0 : errno;
    ::close(fd);
    return e;
}

// Syncs the file open on `fd`; 0, or the host's errno. A descriptor that cannot be synced
// (EINVAL: a pipe, a special file) has nothing to keep.
inline int sync_file(int fd) { return ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno; }
