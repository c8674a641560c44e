// Builds a distribution set from an installed game: the manifest's files packed, the
// executable split into its two parts. Every file is checked before anything is written.
#include "velmpack/distribution.h"

#include "installer/manifest.h"
#include "transfer/lzw_host.h"
#include "transfer/transfer.h"

#include <cctype>
#include <fstream>
#include <system_error>

namespace {

struct Planned {
    std::string dist_name;            // name in the distribution set
    std::filesystem::path source;     // installed file it comes from
    uint64_t offset = 0;              // part of the source it holds
    uint64_t length = 0;
};

bool read_part(const std::filesystem::path& path, uint64_t offset, uint64_t length, std::vector<uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(std::streamoff(offset));
    out.resize(length);
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(length));
    return in.gcount() == std::streamsize(length);
}

// The game file of a manifest name, found case-insensitively: an installed game holds
// HISCORES where the manifest says hiscores.
std::filesystem::path find_game_file(const std::filesystem::path& game_dir, const std::string& name)
{
    std::error_code ec;
    const std::filesystem::path exact = game_dir / name;
    if (std::filesystem::exists(exact, ec)) return exact;
    auto lower = [](std::string t) {
        for (char& c : t) c = char(std::tolower(uint8_t(c)));
        return t;
    };
    std::filesystem::path found;
    for (const auto& entry : std::filesystem::directory_iterator(game_dir, ec)) {
        const std::string candidate = entry.path().filename().string();
        if (lower(candidate) == name && (found.empty() || candidate < found.filename().string())) found = entry.path();
    }
    return found.empty() ? exact : found;
}

}  // namespace

std::vector<std::string> distribution_names()
{
    std::vector<std::string> names;
    for (const ManifestEntry* e = INSTALL_MANIFEST; (*e)[0] != PREFIX_END; ++e) {
        const char code = (*e)[0];
        if (code == PREFIX_DISK || code == PREFIX_SUBDIR) continue;
        const bool prefixed = code == PREFIX_RAW || code == PREFIX_FIRST_PART || code == PREFIX_LAST_PART;
        names.emplace_back(prefixed ? *e + 1 : *e);
    }
    return names;
}

bool make_distribution(const std::filesystem::path& game_dir, const std::filesystem::path& dist_dir,
                       std::string* error)
{
    std::vector<Planned> plan;
    std::filesystem::path joined_source;
    uint64_t joined_bytes = 0;
    for (const ManifestEntry* e = INSTALL_MANIFEST; (*e)[0] != PREFIX_END; ++e) {
        const char code = (*e)[0];
        if (code == PREFIX_DISK || code == PREFIX_SUBDIR) continue;
        const bool prefixed = code == PREFIX_RAW || code == PREFIX_FIRST_PART || code == PREFIX_LAST_PART;
        const std::string name = prefixed ? *e + 1 : *e;
        if (code == PREFIX_LAST_PART) {
            // The second part is the rest of the file the first part began.
            const uint64_t first = first_part_bytes(joined_bytes);
            plan.push_back({name, joined_source, first, joined_bytes - first});
        } else {
            const std::filesystem::path source = find_game_file(game_dir, name);
            std::error_code ec;
            const auto status = std::filesystem::status(source, ec);
            if (status.type() == std::filesystem::file_type::not_found) {
                *error = source.string() + ": missing";
                return false;
            }
            if (ec || !std::filesystem::is_regular_file(status)) {
                *error = source.string() + ": " + (ec ? ec.message() : std::string("not a regular file"));
                return false;
            }
            const uint64_t size = std::filesystem::file_size(source, ec);
            if (ec) {
                *error = source.string() + ": " + ec.message();
                return false;
            }
            if (code == PREFIX_FIRST_PART) {
                joined_source = source;
                joined_bytes = size;
                plan.push_back({name, source, 0, first_part_bytes(size)});
            } else {
                plan.push_back({name, source, 0, size});
            }
        }
        if (plan.back().length > TRANSFER_BUFFER_SIZE) {
            *error = plan.back().source.string() + ": " + std::to_string(plan.back().length) +
                     " bytes for " + name + " do not fit the installer's " + std::to_string(TRANSFER_BUFFER_SIZE) +
                     "-byte transfer buffer";
            return false;
        }
    }

    std::error_code ec;
    std::filesystem::create_directories(dist_dir, ec);
    if (ec) {
        *error = dist_dir.string() + ": " + ec.message();
        return false;
    }
    std::vector<uint8_t> bytes;
    for (const Planned& p : plan) {
        if (!read_part(p.source, p.offset, p.length, bytes)) {
            *error = p.source.string() + ": cannot be read";
            return false;
        }
        const std::vector<uint8_t> packed = pack_bytes(bytes);
        const std::filesystem::path target = dist_dir / p.dist_name;
        const std::filesystem::path temporary = dist_dir / (p.dist_name + ".partial");
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(packed.data()), std::streamsize(packed.size()));
            out.close();
            if (!out) {
                *error = target.string() + ": cannot be written";
                std::filesystem::remove(temporary, ec);
                return false;
            }
        }
        std::filesystem::rename(temporary, target, ec);
        if (ec) {
            *error = target.string() + ": " + ec.message();
            std::filesystem::remove(temporary, ec);
            return false;
        }
    }
    return true;
}
