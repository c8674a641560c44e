// The settings table of the virtual PC: each variable's accepted values, and one line
// naming the variable when a value is not one of them.
#include "frontend/machine_config.h"

#include "platform/video_bios.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The value as it may be shown in one line: control codes written as \xNN.
std::string shown(std::string_view value)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char ch : value) {
        const auto c = uint8_t(ch);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string problem(const char* variable, std::string_view value, const std::string& why)
{
    return std::string("velminst: ") + variable + ": '" + shown(value) + "' " + why;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Digits only, no sign, no blanks. A value too large for any setting saturates.
std::optional<uint64_t> decimal(std::string_view s)
{
    constexpr uint64_t SATURATED = uint64_t(1) << 40;
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = std::min(SATURATED, v * 10 + uint64_t(c - '0'));
    }
    return v;
}

struct AdapterName {
    std::string_view name;
    Adapter adapter;
    std::string_view modes;   // for the message
};
constexpr std::array<AdapterName, 5> ADAPTERS{{
    {"vga", Adapter::VGA, "0-7, 13-19"},
    {"ega", Adapter::EGA, "0-7, 13-16"},
    {"cga", Adapter::CGA, "0-6"},
    {"mda", Adapter::MDA, "7"},
    {"hercules", Adapter::HERCULES, "7"},
}};

const AdapterName& adapter_name(Adapter a)
{
    for (const AdapterName& n : ADAPTERS)
        if (n.adapter == a) return n;
    return ADAPTERS[0];
}

// A drive root: absolute (taken from the host cwd when relative), without a trailing
// separator; a path that exists must be a directory.
std::string drive_root(const char* variable, std::string_view value, const std::string& host_cwd, std::string& error)
{
    fs::path p(value);
    if (p.is_relative()) p = fs::path(host_cwd) / p;
    std::string root = p.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::error_code ec;
    const fs::file_status st = fs::status(root, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        error = problem(variable, value, "cannot be used: " + ec.message());
    } else if (fs::exists(st) && !fs::is_directory(st)) {
        error = problem(variable, value, "is not a directory");
    }
    return root;
}

}  // namespace

uint32_t conventional_bytes_above(uint32_t program_bytes)
{
    const uint32_t total = uint32_t(CONVENTIONAL_END_SEGMENT - PROGRAM_DATA_SEGMENT) * 16;
    const uint64_t used = (uint64_t(program_bytes) + 15) / 16 * 16;
    return used >= total ? 0 : uint32_t(total - used);
}

SettingsResult read_host_settings(const EnvLookup& env, const std::string& host_cwd, uint32_t program_bytes)
{
    SettingsResult r;
    MachineConfig& m = r.settings.machine;
    m.host_cwd = host_cwd;
    const auto get = [&env](const char* name) -> std::optional<std::string_view> {
        const char* v = env ? env(name) : nullptr;
        if (!v || !*v) return std::nullopt;
        return std::string_view(v);
    };

    for (char letter = 'B'; letter <= 'Z'; ++letter) {
        const std::string variable = std::string("VELM_DRIVE_") + letter;
        std::optional<std::string_view> value = get(variable.c_str());
        std::string default_c;
        if (!value && letter == 'C') {
            const std::optional<std::string_view> home = get("HOME");
            if (!home) continue;   // no home: C: stays unmapped
            default_c = (fs::path(*home) / "dos" / "c").string();
            value = default_c;
        }
        if (!value) continue;
        m.drive_roots[size_t(letter - 'A')] = drive_root(variable.c_str(), *value, host_cwd, r.error);
        if (!r.ok()) return r;
    }

    if (const auto v = get("VELM_ADAPTER")) {
        const std::string name = lower(*v);
        const AdapterName* found = nullptr;
        for (const AdapterName& a : ADAPTERS)
            if (a.name == name) found = &a;
        if (!found) {
            r.error = problem("VELM_ADAPTER", *v, "is not one of vga, ega, cga, mda, hercules");
            return r;
        }
        m.adapter = found->adapter;
    }
    const AdapterName& adapter = adapter_name(m.adapter);

    if (const auto v = get("VELM_VIDEO_MODE")) {
        const std::optional<uint64_t> mode = decimal(*v);
        if (!mode || *mode > 0xFF || !mode_supported(m.adapter, uint8_t(*mode))) {
            r.error = problem("VELM_VIDEO_MODE", *v,
                              "is not a video mode of " + std::string(adapter.name) + " (" + std::string(adapter.modes) + ")");
            return r;
        }
        m.video_mode = uint8_t(*mode);
    }
    const bool mono = m.adapter == Adapter::MDA || m.adapter == Adapter::HERCULES;
    const uint8_t mode = m.video_mode.value_or(mono ? 7 : 3);

    if (const auto v = get("VELM_ROWS")) {
        const std::optional<uint64_t> rows = decimal(*v);
        if (!rows || (*rows != 25 && *rows != 43 && *rows != 50)) {
            r.error = problem("VELM_ROWS", *v, "is not one of 25, 43 (ega) or 50 (vga)");
            return r;
        }
        if (*rows == 43 && m.adapter != Adapter::EGA) {
            r.error = problem("VELM_ROWS", *v, "needs VELM_ADAPTER=ega");
            return r;
        }
        if (*rows == 50 && m.adapter != Adapter::VGA) {
            r.error = problem("VELM_ROWS", *v, "needs VELM_ADAPTER=vga");
            return r;
        }
        if (*rows != 25 && !mode_is_text(mode)) {
            r.error = problem("VELM_ROWS", *v, "needs a text mode (the video mode is " + std::to_string(mode) + ")");
            return r;
        }
        m.rows = uint16_t(*rows);
    }

    if (const auto v = get("VELM_MULTITASKER")) {
        if (*v != "1" && *v != "0") {
            r.error = problem("VELM_MULTITASKER", *v, "is not 1 or 0");
            return r;
        }
        m.multitasker = *v == "1";
    }

    if (const auto v = get("VELM_FREE_MEMORY")) {
        const uint32_t limit = conventional_bytes_above(program_bytes);
        const std::optional<uint64_t> bytes = decimal(*v);
        if (!bytes) {
            r.error = problem("VELM_FREE_MEMORY", *v, "is not a decimal number of bytes");
            return r;
        }
        if (*bytes > limit) {
            r.error = problem("VELM_FREE_MEMORY", *v,
                              "is more than the " + std::to_string(limit) + " bytes of conventional memory above the program");
            return r;
        }
        m.free_memory_bytes = uint32_t(*bytes);
    }

    if (const auto v = get("VELM_TRANSCRIPT")) {
        const std::string form = lower(*v);
        if (form == "text") {
            r.settings.transcript = TranscriptForm::TEXT;
        } else if (form == "cells") {
            r.settings.transcript = TranscriptForm::CELLS;
        } else {
            r.error = problem("VELM_TRANSCRIPT", *v, "is not one of text, cells");
            return r;
        }
    }
    return r;
}
