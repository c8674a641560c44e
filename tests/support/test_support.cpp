/*
 * Gives tests a scratch directory that goes with its object, a look at another process's nameless
 * open files through /proc, and a forced allocation failure.
 */
#include "support/test_support.h"

#include "host/sanitizer.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

TempDir::TempDir()
{
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "velm-test-XXXXXX").string();
    // When mkdtemp fails, path stays empty and the destructor removes nothing.
    if (char* made = mkdtemp(pattern.data())) path = made;
}

TempDir::~TempDir()
{
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::vector<std::string> unnamed_files_in(pid_t pid, const std::filesystem::path& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        // A file made unnamed and linked later still reads as deleted: its link count tells.
        struct stat st{};
        if (target.rfind(dir.string() + "/", 0) == 0 && target.ends_with(" (deleted)") &&
            ::stat(e.path().c_str(), &st) == 0 && st.st_nlink == 0)
            out.push_back(target);
    }
    return out;
}

void run_out_of_memory()
{
#if defined(VELM_ADDRESS_SANITIZER)
    // A handler must be installed by now, since get_new_handler returns null without one.
    std::get_new_handler()();
#else
    // The volatile pointer keeps the compiler from dropping the unused new and delete pair.
    void* volatile block = ::operator new(std::numeric_limits<size_t>::max() / 2);
    ::operator delete(block);
#endif
}
