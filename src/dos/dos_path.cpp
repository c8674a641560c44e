// DOS path names: parsing on the DOS side, lookup of each component on the drive.
#include "dos/dos_path.h"

#include "platform/cp437.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace {

constexpr std::string_view INVALID_NAME_CODES = "\"*+,:;<=>?[]|/\\";

bool is_separator(char c) { return c == '\\' || c == '/'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool refused_code(char ch)
{
    return uint8_t(ch) < 0x20 || INVALID_NAME_CODES.find(ch) != std::string_view::npos;
}

// A part of a name (base or extension) without dots; wildcards only when asked for.
bool valid_part(std::string_view part, bool wildcards)
{
    for (const char ch : part) {
        if (ch == '.') return false;
        if (wildcards && (ch == '*' || ch == '?')) continue;
        if (refused_code(ch)) return false;
    }
    return true;
}

std::string cut(std::string_view part, size_t width)
{
    std::string s(part.substr(0, width));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    for (char& c : s) c = upper(c);
    return s;
}

struct NameParts {
    std::string_view base, ext;
    bool has_second_dot = false;
};

NameParts split_name(std::string_view name)
{
    NameParts p;
    const size_t dot = name.find('.');
    p.base = name.substr(0, dot);
    if (dot != std::string_view::npos) {
        p.ext = name.substr(dot + 1);
        p.has_second_dot = p.ext.find('.') != std::string_view::npos;
    }
    return p;
}

// The character a code of a name stands for on the host.
char32_t name_unicode(uint8_t code) { return code < 0x80 ? code : code == 0xFF ? 0xA0 : CP437_UNICODE[code]; }

// The code of a name's character `u` on the host; -1 when the code page has none.
int name_code(char32_t u)
{
    if (u < 0x80) return int(u);
    if (u == 0xA0) return 0xFF;
    const int code = cp437_from_unicode(u);
    return code >= 0x80 ? code : -1;
}

// The characters of `part` that an alias keeps, upper-cased, at most `width` of them.
std::string alias_part(std::string_view part, size_t width)
{
    std::string out;
    for (const char c : part) {
        if (out.size() == width) break;
        if (c != '.' && c != ' ' && !refused_code(c)) out += upper(c);
    }
    return out;
}

// FCB form of one part: padded to `width`, `*` filling the rest with `?`.
void append_fcb_part(std::string& out, std::string_view part, size_t width)
{
    size_t n = 0;
    for (const char c : part) {
        if (n == width) break;
        if (c == '*') {
            out.append(width - n, '?');
            n = width;
            break;
        }
        out += upper(c);
        ++n;
    }
    out.append(width - n, ' ');
}

// Pieces of a path between separators; runs of separators count as one.
struct Pieces {
    std::vector<std::string_view> items;
    bool absolute = false;
    bool trailing_separator = false;
};

Pieces split_pieces(std::string_view rest)
{
    Pieces p;
    p.absolute = !rest.empty() && is_separator(rest.front());
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_separator(rest[i])) ++i;
        const size_t start = i;
        while (i < rest.size() && !is_separator(rest[i])) ++i;
        if (i > start) p.items.push_back(rest.substr(start, i - start));
    }
    p.trailing_separator = !p.items.empty() && is_separator(rest.back());
    return p;
}

// Finds the components on the drive: the directories above the final entry, then it.
void locate(const Drive& drive, DosPath& r)
{
    std::string host = drive.root();
    // A root that can be reached is there; one that cannot is missing unless a link of that
    // name is there (a dangling link is no directory, and is never made).
    DriveStat seen = drive.stat(host);   // of the current directory
    r.root_missing = !seen.exists && drive.root_missing();
    bool here = r.root_missing || seen.directory;   // current directory exists
    bool listable = !r.root_missing && here;        // and can be listed
    for (const std::string& d : r.dirs) {
        std::optional<DosEntry> entry;
        if (listable) entry = dos_find_entry(drive, host, seen, d);
        host = drive.child(host, entry ? entry->name : host_name_of(d));
        seen = !entry ? DriveStat{} : entry->stat ? *entry->stat : drive.stat(host);
        here = entry && seen.directory;
        listable = here;
    }
    r.host_dir = host;
    r.host_dir_stat = seen;
    r.dir_exists = here;
    if (r.name.empty()) {
        // The path is the root itself (the resolver never leaves a name empty otherwise).
        r.host = host;
        r.exists = !r.root_missing && here;
        return;
    }
    std::optional<DosEntry> entry;
    if (listable) entry = dos_find_entry(drive, host, seen, r.name);
    r.host = drive.child(host, entry ? entry->name : host_name_of(r.name));
    r.exists = entry.has_value();
    if (entry) r.host_stat = std::move(entry->stat);
}

}  // namespace

std::optional<std::string> dos_name_of(std::string_view component)
{
    if (component == "." || component == "..") return std::nullopt;
    const NameParts p = split_name(component);
    if (p.has_second_dot || !valid_part(p.base, false) || !valid_part(p.ext, false)) return std::nullopt;
    std::string base = cut(p.base, 8);
    if (base.empty()) return std::nullopt;
    const std::string ext = cut(p.ext, 3);
    return ext.empty() ? base : base + "." + ext;
}

std::string host_name_of(std::string_view dos_name)
{
    std::string out;
    out.reserve(dos_name.size());
    for (const char c : dos_name) append_utf8(out, name_unicode(uint8_t(c)));
    return out;
}

std::optional<std::string> cp437_name_of(std::string_view host_name)
{
    if (std::all_of(host_name.begin(), host_name.end(), [](char c) { return uint8_t(c) < 0x80; }))
        return std::string(host_name);
    std::string out;
    out.reserve(host_name.size());
    for (size_t at = 0; at < host_name.size();) {
        const std::optional<char32_t> u = next_utf8(host_name, at);
        const int code = u ? name_code(*u) : -1;
        if (code < 0) return std::nullopt;
        out += char(code);
    }
    return out;
}

std::optional<std::string> dos_name_as_is(std::string_view cp437_name)
{
    std::optional<std::string> name = dos_name_of(cp437_name);
    if (!name || !std::equal(name->begin(), name->end(), cp437_name.begin(), cp437_name.end(),
                             [](char a, char b) { return a == upper(b); }))
        return std::nullopt;
    return name;
}

DosAliasStem dos_alias_stem(std::string_view cp437_name)
{
    const size_t first = cp437_name.find_first_not_of('.');
    const std::string_view name = cp437_name.substr(std::min(first, cp437_name.size()));
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {alias_part(name, 6), ""};
    return {alias_part(name.substr(0, dot), 6), alias_part(name.substr(dot + 1), 3)};
}

std::optional<std::string> dos_alias(const DosAliasStem& stem, uint32_t n)
{
    std::string number(1, '~');
    number += std::to_string(n);
    if (n == 0 || number.size() > 8) return std::nullopt;
    std::string alias(stem.base, 0, std::min(stem.base.size(), 8 - number.size()));
    alias += number;
    if (!stem.ext.empty()) {
        alias += '.';
        alias += stem.ext;
    }
    return alias;
}

DosDevice dos_device_named(std::string_view dos_name)
{
    static constexpr std::array<std::pair<std::string_view, DosDevice>, 11> DEVICES{{
        {"CON", DosDevice::CON},   {"NUL", DosDevice::NUL},   {"PRN", DosDevice::PRN},
        {"AUX", DosDevice::AUX},   {"COM1", DosDevice::COM1}, {"COM2", DosDevice::COM2},
        {"COM3", DosDevice::COM3}, {"COM4", DosDevice::COM4}, {"LPT1", DosDevice::LPT1},
        {"LPT2", DosDevice::LPT2}, {"LPT3", DosDevice::LPT3},
    }};
    const std::string_view base = dos_name.substr(0, dos_name.find('.'));
    for (const auto& [name, device] : DEVICES)
        if (base == name) return device;
    return DosDevice::NONE;
}

std::string dos_fcb_form(std::string_view name)
{
    if (name == "." || name == "..") return std::string(name) + std::string(11 - name.size(), ' ');
    const NameParts p = split_name(name);
    std::string out;
    append_fcb_part(out, p.base, 8);
    append_fcb_part(out, p.ext, 3);
    return out;
}

bool dos_fcb_match(std::string_view pattern_fcb, std::string_view entry_fcb)
{
    if (pattern_fcb.size() != 11 || entry_fcb.size() != 11) return false;
    for (size_t i = 0; i < 11; ++i)
        if (pattern_fcb[i] != '?' && pattern_fcb[i] != entry_fcb[i]) return false;
    return true;
}

std::optional<DosEntry> dos_find_entry(const Drive& drive, const std::string& dir, const DriveStat& dir_stat,
                                       const std::string& dos_name)
{
    assert(dos_name_of(dos_name) == dos_name && "looked up by a name that is no DOS form");
    // The entry spelt exactly so wins over every other spelling: when it is there, the
    // directory need not be listed (and a host directory's listing kept need not be
    // trusted for it).
    std::string exact = host_name_of(dos_name);
    DriveStat st = drive.stat(drive.child(dir, exact));
    if (st.exists) return DosEntry{std::move(exact), st};
    const std::shared_ptr<const DriveListing> listing = drive.list(dir, dir_stat);
    if (const ListedName* found = listing->find(dos_name)) return DosEntry{found->name, std::nullopt};
    return std::nullopt;
}

DosPath dos_resolve(const DosState& dos, const char* path, PathUse use)
{
    DosPath r;
    std::string_view rest = path ? std::string_view(path) : std::string_view();

    r.drive = dos.current_drive;
    if (rest.size() >= 2 && rest[1] == ':') {
        const char letter = upper(rest[0]);
        if (letter < 'A' || letter > 'Z') {
            r.error = DosError::INVALID_DRIVE;
            return r;
        }
        r.drive = uint8_t(letter - 'A');
        rest.remove_prefix(2);
    }
    const DosDrive& drive = dos.drives[r.drive];
    if (!drive.kind) {
        r.error = DosError::INVALID_DRIVE;
        return r;
    }

    const Pieces pieces = split_pieces(rest);
    if (use == PathUse::FILE_NAME && (pieces.trailing_separator || (pieces.absolute && pieces.items.empty()))) {
        r.error = DosError::PATH_NOT_FOUND;   // a directory part with no file name after it
        return r;
    }
    if (use != PathUse::DIRECTORY && pieces.items.empty()) {
        r.error = DosError::FILE_NOT_FOUND;   // no name at all
        return r;
    }
    if (use == PathUse::PATTERN && pieces.trailing_separator) {
        r.error = DosError::FILE_NOT_FOUND;
        return r;
    }

    std::vector<std::string> comps;
    if (!pieces.absolute) comps = drive.cwd;
    const size_t last = pieces.items.size() - 1;   // wraps for an empty list: never reached
    for (size_t i = 0; i < pieces.items.size(); ++i) {
        const std::string_view piece = pieces.items[i];
        const bool final_piece = i == last;
        if (final_piece && use == PathUse::PATTERN) {
            const NameParts p = split_name(piece);
            const bool dots = piece == "." || piece == "..";
            if (!dots && (p.has_second_dot || !valid_part(p.base, true) || !valid_part(p.ext, true))) {
                r.error = DosError::FILE_NOT_FOUND;
                return r;
            }
            r.pattern_fcb = dos_fcb_form(piece);
            break;
        }
        if (piece == ".") continue;
        if (piece == "..") {
            if (comps.empty()) {
                r.error = DosError::PATH_NOT_FOUND;
                return r;
            }
            comps.pop_back();
            continue;
        }
        // "NUL:" names the device as "NUL" does.
        if (final_piece && piece.size() > 1 && piece.back() == ':') {
            const std::optional<std::string> dev = dos_name_of(piece.substr(0, piece.size() - 1));
            if (dev && dos_device_named(*dev) != DosDevice::NONE) {
                comps.push_back(*dev);
                continue;
            }
        }
        std::optional<std::string> name = dos_name_of(piece);
        if (!name) {
            r.error = final_piece && use == PathUse::FILE_NAME ? DosError::FILE_NOT_FOUND : DosError::PATH_NOT_FOUND;
            return r;
        }
        if (!final_piece && dos_device_named(*name) != DosDevice::NONE) {
            r.error = DosError::PATH_NOT_FOUND;   // a device is no directory
            return r;
        }
        comps.push_back(std::move(*name));
    }

    if (use == PathUse::PATTERN) {
        r.dirs = std::move(comps);
    } else if (!comps.empty()) {
        r.name = std::move(comps.back());
        comps.pop_back();
        r.dirs = std::move(comps);
        r.device = dos_device_named(r.name);
    }
    locate(*drive.kind, r);
    return r;
}

std::string dos_path_text(const DosPath& p)
{
    std::string path(1, char('A' + p.drive));
    path += ':';
    for (const std::string& d : p.dirs) path.append(1, '\\').append(d);
    if (!p.name.empty()) path.append(1, '\\').append(p.name);
    if (path.size() == 2) path.push_back('\\');
    return path;
}
