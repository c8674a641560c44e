// Where the drives written to and a finished installation lie on the host, and how to start
// the game from there.
#include "frontend/install_report.h"

#include "platform/cp437.h"
#include "dos/dos.h"
#include "frontend/emulator_config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string_view>

// Builds the closing messages as lines of text and prints them on stderr. report_installation
// takes the drive lines from drives_report, then the lines from installation_report, which
// resolves the destination on the machine as it is now and picks one way to play: the written
// configuration, a disk image, or a host directory. Host paths and command arguments pass through
// shell_word so that the example can be pasted into a shell, and DOS paths pass through dos_text
// to be readable in UTF-8.
std::string shell_word(const std::string& word)
{
    constexpr std::string_view PLAIN = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:=@%+,";
    // An empty word is not plain: unquoted it would vanish from the command line, so it goes on
    // and becomes a pair of double quotes.
    if (!word.empty() && word.find_first_not_of(PLAIN) == std::string::npos) return word;
    // In double quotes only $ ` " \ and ! mean something, and a backslash only before
    // $ ` " \ or the closing quote.
    bool double_quotable = word.find_first_of("$`\"!\n") == std::string::npos;
    for (size_t i = 0; double_quotable && i < word.size(); ++i)
        if (word[i] == '\\' && (i + 1 == word.size() || word[i + 1] == '\\')) double_quotable = false;
    if (double_quotable) return "\"" + word + "\"";
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: it's$5 becomes 'it'\''s$5'.
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string dos_text(const std::string& dos_path)
{
    std::string out;
    for (const char c : dos_path) append_cp437_utf8(out, uint8_t(c));
    return out;
}

std::vector<std::string> installation_report(const Machine& m, const std::optional<std::string>& destination,
                                             const std::string& emulator_config)
{
    if (!destination) return {};
    // The directory the files went to: "" and "X:" stand for a root there.
    const std::optional<DosLocation> where = dos_locate(m, (*destination + "\\").c_str());
    if (!where) return {};
    // Quoted once here; the lines below insert it as it is and must not quote it again.
    const std::string root = shell_word(dos_drive_root(m, where->drive));
    const std::string letter(1, char('A' + where->drive));
    const std::string stored = letter + ":" + where->dos_path;
    const auto same_letters = [](const std::string& a, const std::string& b) {
        // The sizes are compared first because this std::equal reads as many characters of b as a
        // has. The casts matter too: toupper is undefined for negative values, which a char above
        // 0x7F can be.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::toupper(uint8_t(x)) == std::toupper(uint8_t(y));
               });
    };
    // An empty destination (also "\\", its trailing separator dropped) is the current drive's root.
    const bool as_stored = destination->empty() || same_letters(*destination, stored);
    // With C:\VELM93 stored, a typed c:\velm93 adds nothing, but \VELM93 without its letter is
    // shown as typed.
    const std::string typed = as_stored ? "" : " (typed as " + dos_text(*destination) + ")";
    std::vector<std::string> lines{"velminst: the game is installed in " + dos_text(stored) + typed +
                                   (where->host.empty() ? ", in the disk image " + root
                                                        : ", the host directory " + shell_word(where->host))};
    if (!emulator_config.empty()) {
        lines.push_back("velminst: to play it: dosbox -conf " + shell_word(emulator_config));
        return lines;
    }
    if (where->host.empty()) {
        // The emulator mounts the image as the configuration would, on the same letter.
        const bool mounts = emulator_mounts(m, where->drive);
        lines.push_back("velminst: to play it, start a DOS emulator with that image as drive " + letter +
                        ": and run VL.BAT in " + dos_text(stored) + (mounts ? "; for example:" : ""));
        // The mount line holds its path in double quotes, so shell_word puts the whole line in
        // single quotes and the emulator still receives the inner ones.
        if (mounts)
            lines.push_back("velminst:   dosbox -c " + shell_word(emulator_mount_line(m, where->drive)) + " -c " +
                            letter + ": -c " + shell_word("cd " + dos_text(where->dos_path)) + " -c " +
                            shell_word("call VL.BAT") + " -c exit");
        return lines;
    }
    // Inside the emulator the destination's drive is C:.
    const std::string in_emulator = dos_text("C:" + where->dos_path);
    lines.push_back("velminst: to play it, start a DOS emulator with drive C: on " + root + " and run VL.BAT in " +
                    in_emulator + "; for example:");
    // The && keeps the emulator from starting when cd fails, as "mount c ." would then mount
    // whatever directory the shell was in.
    lines.push_back("velminst:   cd " + root + " && EMULATOR -c " + shell_word("mount c .") + " -c c: -c " +
                    shell_word("cd " + dos_text(where->dos_path)) + " -c vl");
    return lines;
}

std::vector<std::string> drives_report(const Machine& m)
{
    std::vector<std::string> lines;
    for (const uint8_t drive : dos_drives_written(m)) {
        const std::string root = std::string(1, char('A' + drive)) + ":\\";
        const std::optional<DosLocation> at = dos_locate(m, root.c_str());
        // A root that is located but has no host path lies in a disk image, the same test
        // installation_report makes.
        const bool image = at && at->host.empty();
        lines.push_back(std::string("velminst: drive ") + char('A' + drive) + (image ? ": is the disk image " : ": is the host directory ") +
                        shell_word(dos_drive_root(m, drive)));
    }
    return lines;
}

void report_installation(const Machine& m, const std::optional<std::string>& destination,
                         const std::string& emulator_config)
{
    // The drives are reported even without a destination, when installation_report gives no lines.
    for (const std::string& line : drives_report(m)) std::fprintf(stderr, "%s\n", line.c_str());
    for (const std::string& line : installation_report(m, destination, emulator_config))
        std::fprintf(stderr, "%s\n", line.c_str());
}
