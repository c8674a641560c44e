// Where a finished installation lies on the host and how to start the game from there.
#include "frontend/install_report.h"

#include "platform/dos.h"

#include <cstdio>
#include <optional>
#include <string_view>

std::string shell_word(const std::string& word)
{
    constexpr std::string_view PLAIN = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:=@%+,";
    if (!word.empty() && word.find_first_not_of(PLAIN) == std::string::npos) return word;
    // In double quotes only $ ` " \ and ! mean something, and a backslash only before
    // $ ` " \ or the closing quote.
    bool double_quotable = word.find_first_of("$`\"!\n") == std::string::npos;
    for (size_t i = 0; double_quotable && i < word.size(); ++i)
        if (word[i] == '\\' && (i + 1 == word.size() || word[i + 1] == '\\')) double_quotable = false;
    if (double_quotable) return "\"" + word + "\"";
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::string> installation_report(const Machine& m, const std::optional<std::string>& destination)
{
    if (!destination) return {};
    // The directory the files went to: "" and "X:" stand for a root there.
    const std::optional<DosLocation> where = dos_locate(m, (*destination + "\\").c_str());
    if (!where) return {};
    const std::string root = dos_drive_root(m, where->drive);
    const std::string drive = std::string(1, char('A' + where->drive)) + ":";
    // Inside the emulator the destination's drive is C:.
    const std::string mount = "mount c " + (root.find_first_of(" \t") == std::string::npos ? root : "\"" + root + "\"");
    return {
        "velminst: the game is installed in the host directory " + where->host + " (" + drive + where->dos_path + ")",
        "velminst: to play it, start a DOS emulator with drive C: on " + root + " and run VL.BAT in C:" +
            where->dos_path + "; for example:",
        "velminst:   EMULATOR -c " + shell_word(mount) + " -c c: -c " + shell_word("cd " + where->dos_path) + " -c vl",
    };
}

void report_installation(const Machine& m, const std::optional<std::string>& destination)
{
    for (const std::string& line : installation_report(m, destination)) std::fprintf(stderr, "%s\n", line.c_str());
}
