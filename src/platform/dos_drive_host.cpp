// The host directory drive: a host directory is the root, locations are host paths, and
// the DOS services create, write and delete there through the host's own calls.
#include "platform/dos_drive.h"

#include <dirent.h>
#include <filesystem>
#include <memory>
#include <string_view>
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
        // `name` is one component, never absolute: the directory, a separator, the name.
        if (dir.empty()) return name;
        std::string out;
        out.reserve(dir.size() + 1 + name.size());
        out += dir;
        if (dir.back() != '/') out += '/';
        out += name;
        return out;
    }

    std::vector<std::string> list(const std::string& dir) const override
    {
        // Plain directory entries: no path object for each name.
        std::vector<std::string> names;
        const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
        if (!d) return names;
        while (const dirent* e = readdir(d.get())) {
            const std::string_view name(e->d_name);
            if (name != "." && name != "..") names.emplace_back(name);
        }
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
