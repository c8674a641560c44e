// The host directory drive: a host directory is the root, locations are host paths, and
// the DOS services create, write and delete there through the host's own calls.
#include "platform/dos_drive.h"

#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace {

class HostDrive : public Drive {
public:
    explicit HostDrive(std::string root_dir) : root_path(std::move(root_dir)) {}

    std::string root() const override { return root_path; }

    bool root_missing() const override
    {
        std::error_code ec;
        return !fs::exists(fs::symlink_status(root_path, ec));
    }

    std::string child(const std::string& dir, const std::string& name) const override
    {
        return (fs::path(dir) / name).string();
    }

    std::vector<std::string> list(const std::string& dir) const override
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        return names;
    }

    DriveStat stat(const std::string& location) const override
    {
        DriveStat s;
        struct stat st{};
        if (::stat(location.c_str(), &st) != 0) return s;
        s.exists = true;
        s.directory = S_ISDIR(st.st_mode);
        s.regular = S_ISREG(st.st_mode);
        if (s.regular) s.size_bytes = uint32_t(std::min<uint64_t>(uint64_t(st.st_size), 0xFFFFFFFFu));
        if (s.directory) s.attributes |= DOS_ATTR_DIRECTORY;
        if (!(st.st_mode & S_IWUSR)) s.attributes |= DOS_ATTR_READ_ONLY;
        return s;
    }

    bool host_files() const override { return true; }
    DosError write_access() const override { return DosError::NONE; }

    // The DOS services open host files themselves (host_files()), for reading and writing.
    DosResult<std::shared_ptr<DriveFile>> open(const std::string&) const override { return {DosError::ACCESS_DENIED}; }

private:
    std::string root_path;
};

}  // namespace

std::shared_ptr<Drive> make_host_drive(const std::string& root) { return std::make_shared<HostDrive>(root); }
