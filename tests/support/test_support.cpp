#include "support/test_support.h"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

TempDir::TempDir()
{
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "velm-test-XXXXXX").string();
    if (char* made = mkdtemp(pattern.data())) path = made;
}

TempDir::~TempDir()
{
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}
