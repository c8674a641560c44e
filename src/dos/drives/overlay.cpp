// The overlay drive: the run's changes held in memory, by location, over a drive that is
// read but never written. A directory's listing is the drive's own while the run has
// changed nothing in it; once it has, the listing is made again from the stored names the
// drive lists there and those the run made or deleted, so the DOS names follow the same
// rules as on the drive itself.
#include "dos/drives/overlay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class HeldKind : uint8_t { FILE, DIRECTORY, GONE };

using HeldBytes = std::shared_ptr<std::vector<uint8_t>>;

// A place the run has changed.
struct HeldEntry {
    HeldKind kind = HeldKind::GONE;
    HeldBytes bytes;            // FILE: its bytes as the run left them
    uint8_t attributes = 0;     // FILE: DOS_ATTR_READ_ONLY when it was made so
    bool written = false;       // FILE: made, emptied or written (not only opened for writing)
    bool was_file = false;      // a regular file of the drive under was here
    uint64_t was_size = 0;      // and its size
    uint64_t order = 0;         // when the run last made, emptied, deleted or made a directory here
};

std::string reason_of(int e) { return std::strerror(e); }

class OverlayDrive;

// A file of the overlay: its bytes in memory, read, and written when it was opened so.
class HeldFile : public DriveFile {
public:
    HeldFile(std::shared_ptr<OverlayDrive> owner, std::string place, HeldBytes held)
        : drive(std::move(owner)), location(std::move(place)), bytes(std::move(held)) {}

    uint32_t size_bytes() const override { return uint32_t(std::min<uint64_t>(bytes->size(), 0xFFFFFFFFu)); }

    DriveResult<uint32_t> read_at(uint32_t offset, uint8_t* out, uint32_t count) override
    {
        if (offset >= bytes->size()) return {DosError::NONE, 0};
        const uint32_t n = uint32_t(std::min<uint64_t>(count, bytes->size() - offset));
        std::memcpy(out, bytes->data() + offset, n);
        return {DosError::NONE, n};
    }

    DriveResult<uint32_t> write_at(uint32_t offset, const uint8_t* in, uint32_t count, DriveTime when) override;

private:
    std::shared_ptr<OverlayDrive> drive;   // null: open for reading only
    std::string location;
    HeldBytes bytes;
};

class OverlayDrive : public Drive, public std::enable_shared_from_this<OverlayDrive> {
public:
    explicit OverlayDrive(std::shared_ptr<Drive> under) : base(std::move(under)), space(base->free_space())
    {
        if (space && space->unit_bytes == 0) space.reset();
    }

    std::string root() const override { return base->root(); }
    bool root_missing() const override { return base->root_missing() && !held.contains(base->root()); }
    std::string child(const std::string& dir, const std::string& name) const override { return base->child(dir, name); }

    std::shared_ptr<const DriveListing> list(const std::string& dir, const DriveStat& dir_stat) const override
    {
        const auto made = held.find(dir);
        const bool ours = made != held.end() && made->second.kind == HeldKind::DIRECTORY;
        if (!ours && !dir_stat.directory) return DriveListing::none();
        const auto changed = names_changed.find(dir);
        if (changed == names_changed.end()) return ours ? DriveListing::none() : base->list(dir, dir_stat);
        std::shared_ptr<const DriveListing> under = ours ? DriveListing::none() : base->list(dir, dir_stat);
        MergedListing& merged = listings[dir];
        if (merged.listing && merged.under == under) return merged.listing;
        std::set<std::string> names;
        for (const ListedName& e : under->entries()) names.insert(e.name);
        for (const std::string& name : changed->second) {
            const HeldEntry& e = held.at(base->child(dir, name));
            if (e.kind == HeldKind::GONE) names.erase(name);
            else names.insert(name);
        }
        merged.under = std::move(under);
        merged.listing = std::make_shared<const DriveListing>(std::vector<std::string>(names.begin(), names.end()));
        return merged.listing;
    }

    DriveStat stat(const std::string& location) const override
    {
        const auto it = held.find(location);
        if (it == held.end()) return base->stat(location);
        DriveStat s;
        const HeldEntry& e = it->second;
        if (e.kind == HeldKind::GONE) return s;
        s.exists = true;
        s.directory = e.kind == HeldKind::DIRECTORY;
        s.regular = e.kind == HeldKind::FILE;
        if (s.regular) s.size_bytes = uint32_t(std::min<uint64_t>(e.bytes->size(), 0xFFFFFFFFu));
        s.attributes = s.directory ? DOS_ATTR_DIRECTORY : e.attributes;
        return s;
    }

    DosError write_access() const override { return base->write_access(); }
    std::string commit() override { return ""; }

    std::optional<DriveSpace> free_space() const override
    {
        if (!space) return std::nullopt;
        const int64_t left = free_units() - used_units;
        return DriveSpace{left > 0 ? uint64_t(left) * space->unit_bytes : 0, space->unit_bytes};
    }

    DriveResult<std::shared_ptr<DriveFile>> open(const std::string& location) const override
    {
        const auto it = held.find(location);
        if (it == held.end()) return base->open(location);
        const HeldEntry& e = it->second;
        if (e.kind == HeldKind::GONE) return {DosError::FILE_NOT_FOUND, nullptr, reason_of(ENOENT)};
        if (e.kind == HeldKind::DIRECTORY) return {DosError::ACCESS_DENIED, nullptr, reason_of(EISDIR)};
        return {DosError::NONE, std::make_shared<HeldFile>(nullptr, location, e.bytes)};
    }

    DriveResult<std::shared_ptr<DriveFile>> create(const std::string& location, uint8_t attributes, DriveTime) override
    {
        if (const DosError e = write_access(); e != DosError::NONE) return {e, nullptr, reason_of(EROFS)};
        const DriveStat st = stat(location);
        if (st.exists && !st.regular)
            return {DosError::ACCESS_DENIED, nullptr, st.directory ? reason_of(EISDIR) : "is not a regular file"};
        std::string why;
        if (!st.exists && !in_directory(location, why)) return {DosError::PATH_NOT_FOUND, nullptr, why};
        if (const std::string refused = host_refusal(location, st.exists); !refused.empty())
            return {DosError::ACCESS_DENIED, nullptr, refused};
        if (!st.exists) make_missing_root();
        HeldEntry& e = change(location);
        e.kind = HeldKind::FILE;
        e.bytes = std::make_shared<std::vector<uint8_t>>();
        e.attributes = attributes & DOS_ATTR_READ_ONLY;
        e.written = true;
        return {DosError::NONE, std::make_shared<HeldFile>(shared_from_this(), location, e.bytes)};
    }

    DriveResult<std::shared_ptr<DriveFile>> open_writable(const std::string& location) override
    {
        if (const DosError e = write_access(); e != DosError::NONE) return {e, nullptr, reason_of(EROFS)};
        const DriveStat st = stat(location);
        if (!st.exists) return {DosError::FILE_NOT_FOUND, nullptr, reason_of(ENOENT)};
        if (!st.regular) return {DosError::ACCESS_DENIED, nullptr, st.directory ? reason_of(EISDIR) : "is not a regular file"};
        if (const std::string refused = host_refusal(location, true); !refused.empty())
            return {DosError::ACCESS_DENIED, nullptr, refused};
        if (const auto it = held.find(location); it != held.end())
            return {DosError::NONE, std::make_shared<HeldFile>(shared_from_this(), location, it->second.bytes)};
        // The file's bytes are taken into memory; it counts as written once it is.
        DriveResult<std::shared_ptr<DriveFile>> from = base->open(location);
        if (!from.ok()) return from;
        auto bytes = std::make_shared<std::vector<uint8_t>>(from.value->size_bytes());
        for (uint32_t at = 0; at < bytes->size();) {
            const DriveResult<uint32_t> r = from.value->read_at(at, bytes->data() + at, uint32_t(bytes->size() - at));
            if (!r.ok()) return {DosError::ACCESS_DENIED, nullptr, r.reason};
            if (r.value == 0) {
                bytes->resize(at);
                break;
            }
            at += r.value;
        }
        HeldEntry& e = held[location];
        e.order = ++changes_made;
        e.was_file = true;
        e.was_size = st.size_bytes;
        e.kind = HeldKind::FILE;
        e.bytes = std::move(bytes);
        e.attributes = st.attributes & DOS_ATTR_READ_ONLY;
        used_units += units(e.bytes->size()) - units(e.was_size);
        return {DosError::NONE, std::make_shared<HeldFile>(shared_from_this(), location, e.bytes)};
    }

    DosError make_directory(const std::string& location, DriveTime, std::string& why) override
    {
        if (const DosError e = write_access(); e != DosError::NONE) {
            why = reason_of(EROFS);
            return e;
        }
        if (stat(location).exists) {
            why = reason_of(EEXIST);
            return DosError::ACCESS_DENIED;
        }
        if (!in_directory(location, why)) return DosError::PATH_NOT_FOUND;
        why = host_refusal(location, false);
        if (!why.empty()) return DosError::ACCESS_DENIED;
        if (space && free_units() - used_units < 1) {
            why = reason_of(ENOSPC);
            return DosError::ACCESS_DENIED;
        }
        make_missing_root();
        change(location).kind = HeldKind::DIRECTORY;
        ++used_units;
        return DosError::NONE;
    }

    DosError remove(const std::string& location, std::string& why) override
    {
        if (const DosError e = write_access(); e != DosError::NONE) {
            why = reason_of(EROFS);
            return e;
        }
        const DriveStat st = stat(location);
        if (!st.exists) {
            why = reason_of(ENOENT);
            return DosError::FILE_NOT_FOUND;
        }
        if (!st.regular) {
            why = st.directory ? reason_of(EISDIR) : "is not a regular file";
            return DosError::ACCESS_DENIED;
        }
        why = host_refusal(location, false);
        if (!why.empty()) return DosError::ACCESS_DENIED;
        change(location).kind = HeldKind::GONE;
        return DosError::NONE;
    }

    // A write into the file held at `location`, as HeldFile gives it: within the room left.
    DriveResult<uint32_t> write(const std::string& location, const HeldBytes& bytes, uint32_t offset, const uint8_t* in,
                                uint32_t count)
    {
        count = uint32_t(std::min<uint64_t>(count, 0xFFFFFFFFu - offset));
        const auto it = held.find(location);
        // A file deleted or made again since it was opened is no longer on the drive: its
        // bytes take no room there.
        HeldEntry* e = it != held.end() && it->second.bytes == bytes ? &it->second : nullptr;
        const uint64_t size = bytes->size(), end = uint64_t(offset) + count;
        uint64_t reach = end;
        if (e && space && end > size) {
            const int64_t left = std::max<int64_t>(0, free_units() - used_units);
            reach = std::min<uint64_t>(end, (uint64_t(units(size)) + uint64_t(left)) * space->unit_bytes);
        }
        if (reach > size) bytes->resize(reach);
        if (reach > offset) std::memcpy(bytes->data() + offset, in, reach - offset);
        if (e) {
            used_units += units(bytes->size()) - units(size);
            e->written = true;
        }
        const uint32_t done = reach > offset ? uint32_t(reach - offset) : 0;
        if (done < count) return {DosError::NONE, done, reason_of(ENOSPC)};
        return {DosError::NONE, done};
    }

    const Drive& under() const { return *base; }

    HeldChanges changes() const
    {
        std::vector<std::pair<uint64_t, HeldChange>> made;
        for (const auto& [location, e] : held) {
            HeldChange c;
            c.location = location;
            if (e.kind == HeldKind::FILE && e.written) {
                c.kind = e.was_file ? DosChangeKind::REPLACE : DosChangeKind::CREATE;
                c.size_bytes = e.bytes->size();
            } else if (e.kind == HeldKind::DIRECTORY) {
                c.kind = DosChangeKind::MKDIR;
            } else if (e.kind == HeldKind::GONE && e.was_file) {
                c.kind = DosChangeKind::DELETE;
                c.size_bytes = e.was_size;
            } else {
                continue;
            }
            c.dos_path = dos_path_of(location);
            made.emplace_back(e.order, std::move(c));
        }
        std::sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        HeldChanges out;
        for (auto& [order, c] : made) out.changes.push_back(std::move(c));
        const uint32_t unit = space ? space->unit_bytes : 1;
        out.needed_bytes = used_units > 0 ? uint64_t(used_units) * unit : 0;
        if (space) out.free_bytes = space->free_bytes;
        out.unit_bytes = unit;
        return out;
    }

private:
    struct MergedListing {
        std::shared_ptr<const DriveListing> under;     // the drive's own listing it was made from
        std::shared_ptr<const DriveListing> listing;
    };

    // Units of room `bytes` take; without a known room, bytes.
    int64_t units(uint64_t bytes) const
    {
        const uint64_t unit = space ? space->unit_bytes : 1;
        return int64_t((bytes + unit - 1) / unit);
    }
    int64_t free_units() const { return int64_t(space->free_bytes / space->unit_bytes); }

    // The entry at `location`, about to be made, emptied or deleted: what was there gives
    // its room back, and its directory's listing is made again.
    HeldEntry& change(const std::string& location)
    {
        auto [it, first] = held.try_emplace(location);
        HeldEntry& e = it->second;
        if (first) {
            const DriveStat was = base->stat(location);
            e.was_file = was.regular;
            e.was_size = was.regular ? was.size_bytes : 0;
            if (e.was_file) used_units -= units(e.was_size);
        } else if (e.kind == HeldKind::FILE) {
            used_units -= units(e.bytes->size());
        }
        e.bytes.reset();
        e.written = false;
        e.order = ++changes_made;
        if (const auto [dir, name] = split_location(location); base->child(dir, name) == location) {
            names_changed[dir].insert(name);
            listings.erase(dir);
        }
        return e;
    }

    // Whether the directory of `location` is there (a missing root counts: it is made first).
    bool in_directory(const std::string& location, std::string& why) const
    {
        const auto [dir, name] = split_location(location);
        why = reason_of(ENOENT);
        if (base->child(dir, name) != location) return false;
        return stat(dir).directory || (dir == root() && root_missing());
    }

    void make_missing_root()
    {
        if (!root_missing()) return;
        HeldEntry& e = held[root()];
        e.kind = HeldKind::DIRECTORY;
        e.order = ++changes_made;
        ++used_units;
    }

    // On a host directory, what the host would refuse this process: writing the file at
    // `location` (`itself`), or making or deleting an entry of its directory. The first
    // place that is there on the host, from the directory up, decides (a directory the run
    // made is its own, and a missing root is made in the directory above). "" when allowed.
    std::string host_refusal(const std::string& location, bool itself) const
    {
        if (base->host_path(location).empty()) return "";
        std::string at = itself ? location : split_location(location).first;
        int mode = itself ? W_OK : W_OK | X_OK;
        for (;;) {
            const auto it = held.find(at);
            const bool ours = it != held.end() && it->second.kind == HeldKind::DIRECTORY;
            struct stat st{};
            if (!ours && ::stat(at.c_str(), &st) == 0) break;
            if (ours) return "";
            const std::string up = split_location(at).first;
            if (up.empty() || up == at) return "";
            at = up;
            mode = W_OK | X_OK;
        }
        if (::access(at.c_str(), mode) != 0) return reason_of(errno);
        return "";
    }

    // The DOS path of `location` from the root, each name as its directory lists it now.
    std::string dos_path_of(const std::string& location) const
    {
        std::vector<std::string> names;
        const std::string top = root();
        for (std::string at = location; at != top;) {
            const auto [dir, name] = split_location(at);
            if (dir == at || base->child(dir, name) != at) break;
            const ListedName* listed = list(dir, stat(dir))->named(name);
            names.push_back(listed && !listed->dos_name.empty() ? listed->dos_name : name);
            at = dir;
        }
        std::string out;
        for (auto it = names.rbegin(); it != names.rend(); ++it) out += "\\" + *it;
        return out.empty() ? "\\" : out;
    }

    std::shared_ptr<Drive> base;
    std::optional<DriveSpace> space;                            // of the drive under, as it was at the start
    std::map<std::string, HeldEntry> held;                      // by location
    std::map<std::string, std::set<std::string>> names_changed; // by directory location: the names changed in it
    mutable std::map<std::string, MergedListing> listings;      // by directory location
    int64_t used_units = 0;   // room the changes take, less what they give back
    uint64_t changes_made = 0;
};

DriveResult<uint32_t> HeldFile::write_at(uint32_t offset, const uint8_t* in, uint32_t count, DriveTime when)
{
    if (!drive) return DriveFile::write_at(offset, in, count, when);
    return drive->write(location, bytes, offset, in, count);
}

}  // namespace

std::shared_ptr<Drive> make_overlay_drive(std::shared_ptr<Drive> base)
{
    return std::make_shared<OverlayDrive>(std::move(base));
}

const Drive& overlay_base(const Drive& drive)
{
    const auto* overlay = dynamic_cast<const OverlayDrive*>(&drive);
    return overlay ? overlay->under() : drive;
}

std::optional<HeldChanges> held_changes(const Drive& drive)
{
    const auto* overlay = dynamic_cast<const OverlayDrive*>(&drive);
    if (!overlay) return std::nullopt;
    return overlay->changes();
}
