// velminst in a real terminal: runs the built program in tmux (a private server per test),
// reads the pane back with its colours, and checks the picture, the keys, a window too
// small for the display, and that every ending gives the terminal back as it was.
#include "velmpack/distribution.h"
#include "transfer/lzw_host.h"
#include "host/sanitizer.h"
#include "frontend/terminal.h"
#include "platform/cp437.h"
#include "sample_game.h"
#include "support/sample_install.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- The pane read back: one cell per character, with its SGR attributes ----

struct PaneCell {
    char32_t ch = U' ';
    int fg = -1;   // -1: the terminal's default; 0-255 otherwise
    int bg = -1;
    bool bold = false, underline = false, blink = false, reverse = false, hidden = false;
};

struct Pane {
    std::vector<std::vector<PaneCell>> rows;

    PaneCell at(int row, int column) const
    {
        if (row < 0 || size_t(row) >= rows.size() || column < 0 || size_t(column) >= rows[size_t(row)].size())
            return PaneCell{};
        return rows[size_t(row)][size_t(column)];
    }
    // The row's characters as UTF-8.
    std::string text(int row) const
    {
        std::string out;
        if (row < 0 || size_t(row) >= rows.size()) return out;
        for (const PaneCell& c : rows[size_t(row)]) append_utf8(out, c.ch);
        return out;
    }
    std::string all_text() const
    {
        std::string out;
        for (size_t r = 0; r < rows.size(); ++r) out += text(int(r)) + "\n";
        return out;
    }
    bool contains(const std::string& s) const { return all_text().find(s) != std::string::npos; }
};

void apply_sgr(const std::vector<int>& params, PaneCell& pen)
{
    if (params.empty()) {
        pen = PaneCell{};
        return;
    }
    for (size_t i = 0; i < params.size(); ++i) {
        const int p = params[i];
        if (p == 0) {
            const char32_t keep = pen.ch;
            pen = PaneCell{};
            pen.ch = keep;
        } else if (p == 1) pen.bold = true;
        else if (p == 4) pen.underline = true;
        else if (p == 5) pen.blink = true;
        else if (p == 7) pen.reverse = true;
        else if (p == 8) pen.hidden = true;
        else if (p == 22) pen.bold = false;
        else if (p == 24) pen.underline = false;
        else if (p == 25) pen.blink = false;
        else if (p == 27) pen.reverse = false;
        else if (p == 28) pen.hidden = false;
        else if (p >= 30 && p <= 37) pen.fg = p - 30;
        else if (p == 39) pen.fg = -1;
        else if (p >= 40 && p <= 47) pen.bg = p - 40;
        else if (p == 49) pen.bg = -1;
        else if (p >= 90 && p <= 97) pen.fg = p - 90 + 8;
        else if (p >= 100 && p <= 107) pen.bg = p - 100 + 8;
        else if ((p == 38 || p == 48) && i + 2 < params.size() && params[i + 1] == 5) {
            (p == 38 ? pen.fg : pen.bg) = params[i + 2];
            i += 2;
        } else if ((p == 38 || p == 48) && i + 4 < params.size() && params[i + 1] == 2) {
            (p == 38 ? pen.fg : pen.bg) = 1000;   // direct colour: not used by the front end
            i += 4;
        }
    }
}

// A character of the VT100 line-drawing set, which the terminal shows after SO or ESC ( 0,
// as the glyph it stands for.
char32_t line_drawing_glyph(unsigned char c)
{
    const std::string_view letters = "jklmnqtuvwxah0fgyz{}~`,+.-";
    const std::u32string_view glyphs = U"┘┐┌└┼─├┤┴┬│▒░█°±≤≥π£·◆←→↓↑";
    const size_t at = letters.find(char(c));
    return at == std::string_view::npos ? char32_t(c) : glyphs[at];
}

Pane parse_capture(const std::string& s)
{
    Pane pane;
    pane.rows.emplace_back();
    PaneCell pen;
    bool line_drawing = false;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            pane.rows.emplace_back();
            ++i;
        } else if (c == 0x0E || c == 0x0F) {   // SO, SI: the line-drawing set in and out
            line_drawing = c == 0x0E;
            ++i;
        } else if (c == 0x1B && i + 2 < s.size() && s[i + 1] == '(') {
            line_drawing = s[i + 2] == '0';
            i += 3;
        } else if (c == 0x1B && i + 1 < s.size() && s[i + 1] == '[') {
            size_t j = i + 2;
            std::vector<int> params;
            int value = -1;
            while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == ':')) {
                if (s[j] == ';' || s[j] == ':') {
                    params.push_back(value < 0 ? 0 : value);
                    value = -1;
                } else {
                    value = (value < 0 ? 0 : value * 10) + (s[j] - '0');
                }
                ++j;
            }
            if (value >= 0) params.push_back(value);
            if (j < s.size() && s[j] == 'm') apply_sgr(params, pen);
            i = j + 1;
        } else if (c == 0x1B) {
            i += 2;   // another escape: skip it
        } else {
            char32_t u = c;
            size_t len = 1;
            if (c >= 0xF0) { u = c & 0x07; len = 4; }
            else if (c >= 0xE0) { u = c & 0x0F; len = 3; }
            else if (c >= 0xC0) { u = c & 0x1F; len = 2; }
            for (size_t k = 1; k < len && i + k < s.size(); ++k) u = (u << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            PaneCell cell = pen;
            cell.ch = line_drawing && len == 1 ? line_drawing_glyph(c) : u;
            pane.rows.back().push_back(cell);
            i += len;
        }
    }
    return pane;
}

std::string quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string read_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool tmux_available() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

// Polls until `done` holds, at most `timeout`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct Snapshot {
    std::string kind;
    int cursor_row = 0, cursor_column = 0;
    unsigned shape = 0;
    std::vector<uint16_t> cells;   // 25 x 80
};

// The snapshots of a transcript in cells form.
std::vector<Snapshot> parse_transcript(const std::string& text)
{
    std::vector<Snapshot> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("=== ", 0) == 0) {
            Snapshot s;
            char kind[16] = {};
            unsigned n = 0, mode = 0, rows = 0;
            std::sscanf(line.c_str(), "=== %u %15s mode=%x rows=%u cursor=%d,%d shape=%x", &n, kind, &mode, &rows,
                        &s.cursor_row, &s.cursor_column, &s.shape);
            s.kind = kind;
            out.push_back(s);
        } else if (!out.empty()) {
            std::istringstream cells(line);
            std::string cell;
            while (cells >> cell) out.back().cells.push_back(uint16_t(std::stoul(cell, nullptr, 16)));
        }
    }
    return out;
}

// Where the pane differs from a snapshot: glyph, colours and blink of every cell, and the
// cursor; empty when it shows the snapshot exactly.
std::string difference(const Pane& p, const Snapshot& s, bool cursor_shown, int cursor_row, int cursor_column)
{
    for (int row = 0; row < 25; ++row)
        for (int col = 0; col < 80; ++col) {
            const uint16_t cell = s.cells[size_t(row) * 80 + size_t(col)];
            const PaneCell got = p.at(row, col);
            const int fg = curses_colour(cell >> 8 & 0x0F);
            const int bg = curses_colour(cell >> 12 & 0x07);
            const bool blink = (cell & 0x8000) != 0;
            if (got.ch != CP437_UNICODE[cell & 0xFF] || got.fg != fg || got.bg != bg || got.blink != blink ||
                got.bold || got.reverse) {
                std::ostringstream msg;
                msg << "cell " << row << ',' << col << ": want " << std::hex << cell << ", got U+" << uint32_t(got.ch)
                    << std::dec << " fg " << got.fg << " bg " << got.bg << " blink " << got.blink;
                return msg.str();
            }
        }
    const bool want_cursor = (s.shape & 0x2000) == 0 && (s.shape >> 8 & 0x1F) <= (s.shape & 0x1F);
    if (want_cursor != cursor_shown) return "cursor shown " + std::to_string(cursor_shown);
    if (want_cursor && (cursor_row != s.cursor_row || cursor_column != s.cursor_column))
        return "cursor at " + std::to_string(cursor_row) + "," + std::to_string(cursor_column);
    return "";
}

// A private tmux server with one window running a plain shell in a scratch directory.
class TmuxTerminal : public testing::Test {
protected:
    void SetUp() override
    {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
        // Drive C: is the default one below HOME, not made until something is written there.
        drive_c_ = dir_.path / "dos" / "c";
        dist_ = dir_.path / "dist";
        fs::create_directories(dist_);
        for (const auto& [name, bytes] : game().dist) write_bytes(dist_ / name, bytes);
        std::ofstream(dir_.path / "tmux.conf") << "set -g default-terminal tmux-256color\n"
                                                  "set -g escape-time 0\n"
                                                  "set -g status off\n";
    }

    void TearDown() override
    {
        if (started_) tmux("kill-server");
    }

    // Runs a tmux command on this test's server; returns its standard output.
    std::string tmux(const std::string& args, int* status = nullptr)
    {
        const std::string command =
            "tmux -L " + socket_ + " -f " + quote((dir_.path / "tmux.conf").string()) + " " + args + " 2>/dev/null";
        std::string out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            const int rc = pclose(p);
            if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        } else if (status) {
            *status = -1;
        }
        return out;
    }

    // A shell in a window of the given size, on a server of its own (a server that is
    // going away keeps its socket for a moment).
    void start_shell(int columns, int rows)
    {
        if (started_) tmux("kill-server");
        started_ = false;
        static int counter = 0;
        socket_ = "velm-term-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        const std::string shell = "env -i PATH=" + quote(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") +
                                  " HOME=" + quote(dir_.path.string()) + " TERM=\"$TERM\" LANG=C.UTF-8 PS1='$ ' sh";
        int status = -1;
        tmux("new-session -d -s velm -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " -c " +
                 quote(dir_.path.string()) + " " + quote(shell),
             &status);
        ASSERT_EQ(status, 0) << "tmux did not start";
        started_ = true;
        ASSERT_TRUE(wait_until([&] { return capture().contains("$"); })) << capture().all_text();
    }

    void type_line(const std::string& line)
    {
        tmux("send-keys -t velm -l " + quote(line));
        tmux("send-keys -t velm Enter");
    }
    void keys(const std::string& names) { tmux("send-keys -t velm " + names); }

    Pane capture() { return parse_capture(tmux("capture-pane -p -e -N -t velm")); }
    std::string pane_flags() { return tmux("display-message -p -t velm '#{alternate_on} #{cursor_flag} #{keypad_cursor_flag} #{keypad_flag}'"); }

    // Starts velminst from the shell with the given extra environment and arguments, in
    // `work_dir` (the distribution set's directory when empty); the shell notes the terminal
    // settings before and after, the exit status, and the program's stderr.
    void start_velminst(const std::string& extra_env = "", const fs::path& work_dir = {}, const std::string& args = "")
    {
        for (const char* name : {"before.stty", "after.stty", "velm.pid", "velm.err"}) {
            std::error_code ec;
            fs::remove(dir_.path / name, ec);
        }
        const std::string d = dir_.path.string() + "/";
        std::ofstream(dir_.path / "run.sh")
            << "stty -g > " << quote(d + "before.stty") << "\n"
            << "echo marker-before\n"
            << "cd " << quote(work_dir.empty() ? dist_.string() : work_dir.string()) << "\n"
            << "sh -c 'echo $$ > " << d << "velm.pid; exec env " << extra_env
            << " " << VELMINST_EXE << " " << args << "' 2> " << quote(d + "velm.err") << "\n"
            << "echo status=$?\n"
            << "stty -g > " << quote(d + "after.tmp") << " && mv " << quote(d + "after.tmp") << " "
            << quote(d + "after.stty") << "\n";
        type_line("sh run.sh");
    }

    bool shows_main_screen() { return capture().text(1).find("VELMARSH `93 INSTALL") != std::string::npos; }

    // The run has ended: the shell printed the status line.
    std::string wait_for_status()
    {
        std::string status;
        wait_until([&] {
            const std::string text = capture().all_text();
            const size_t at = text.find("status=");
            if (at == std::string::npos) return false;
            status = text.substr(at + 7, text.find('\n', at) - at - 7);
            while (!status.empty() && status.back() == ' ') status.pop_back();
            return true;
        });
        return status;
    }

    // After the program: the terminal's settings, modes and former contents are back, and
    // the shell still takes commands.
    void expect_terminal_restored()
    {
        ASSERT_TRUE(wait_until([&] { return fs::exists(dir_.path / "after.stty"); }));
        EXPECT_EQ(read_text(dir_.path / "after.stty"), read_text(dir_.path / "before.stty"));
        // Main screen, cursor shown, cursor keys and keypad in normal mode.
        EXPECT_EQ(pane_flags(), "0 1 0 0\n");
        const Pane after = capture();
        EXPECT_TRUE(after.contains("marker-before")) << after.all_text();
        type_line("echo ok-$((40+2))");
        EXPECT_TRUE(wait_until([&] { return capture().contains("ok-42"); })) << capture().all_text();
        // Nothing of the installer's colours is left on the shell's lines.
        const Pane shell = capture();
        for (size_t r = 0; r < shell.rows.size(); ++r)
            for (size_t col = 0; col < shell.rows[r].size(); ++col) {
                const PaneCell& c = shell.rows[r][col];
                const bool plain = c.fg == -1 && c.bg == -1 && !c.bold && !c.reverse && !c.blink && !c.underline;
                ASSERT_TRUE(plain) << "attributes at " << r << ',' << col << "\n" << shell.all_text();
            }
    }

    int velminst_pid() { return std::atoi(read_text(dir_.path / "velm.pid").c_str()); }

    struct PaneCursor {
        bool shown = false;
        int row = -1, column = -1;
    };
    PaneCursor cursor()
    {
        std::istringstream in(tmux("display-message -p -t velm '#{cursor_flag} #{cursor_y} #{cursor_x}'"));
        int flag = 0;
        PaneCursor c;
        in >> flag >> c.row >> c.column;
        c.shown = flag == 1;
        return c;
    }

    struct KeyStep {
        const char* tmux_keys;
        std::vector<uint8_t> codes;
    };
    // The transcript snapshots of a headless real run of the steps' keys from C:\VELMDIST of
    // drive `c`; its stderr in headless.err.
    std::vector<Snapshot> headless_snapshots(const std::vector<KeyStep>& steps, const fs::path& c)
    {
        std::string codes;
        for (const KeyStep& step : steps) codes.append(step.codes.begin(), step.codes.end());
        std::ofstream(dir_.path / "keys", std::ios::binary) << codes;
        const std::string headless = "cd " + quote((c / "VELMDIST").string()) + " && VELM_DRIVE_C=" + quote(c.string()) +
                                     " VELM_TRANSCRIPT=cells " + quote(VELMINST_EXE) + " < " +
                                     quote((dir_.path / "keys").string()) + " > " +
                                     quote((dir_.path / "transcript").string()) + " 2> " +
                                     quote((dir_.path / "headless.err").string());
        EXPECT_EQ(std::system(headless.c_str()), 0);
        return parse_transcript(read_text(dir_.path / "transcript"));
    }
    // Presses each step's keys once the pane shows its snapshot, cell for cell and the cursor.
    void press_on_each_snapshot(const std::vector<KeyStep>& steps, const std::vector<Snapshot>& snapshots)
    {
        ASSERT_EQ(snapshots.size(), steps.size() + 1);
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "before key " << i + 1 << " (" << steps[i].tmux_keys << ")");
            ASSERT_EQ(snapshots[i].kind, "key");
            ASSERT_EQ(snapshots[i].cells.size(), 25u * 80u);
            std::string diff;
            const bool same = wait_until([&] {
                const PaneCursor c = cursor();
                diff = difference(capture(), snapshots[i], c.shown, c.row, c.column);
                return diff.empty();
            });
            ASSERT_TRUE(same) << diff << "\n" << capture().all_text();
            keys(steps[i].tmux_keys);
        }
    }

    TempDir dir_;
    fs::path drive_c_;
    fs::path dist_;   // the distribution set, where velminst starts
    std::string socket_;
    bool started_ = false;
};

constexpr int BLACK = 0, BLUE = 4, RED = 1, GREEN = 2, WHITE = 7, BRIGHT = 8;

TEST_F(TmuxTerminal, MainScreenInSixteenColours)
{
    ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
    start_velminst();
    ASSERT_TRUE(wait_until([&] { return shows_main_screen(); })) << capture().all_text();
    const Pane p = capture();
    EXPECT_EQ(p.at(0, 0).ch, U'╔');
    EXPECT_EQ(p.at(0, 79).ch, U'╗');
    EXPECT_EQ(p.at(24, 0).ch, U'╚');
    EXPECT_EQ(p.at(24, 79).ch, U'╝');
    EXPECT_EQ(p.at(0, 1).ch, U'═');
    EXPECT_NE(p.text(24).find("ALT X to exit"), std::string::npos);
    const struct {
        int row, column;
        char32_t ch;
        int fg, bg;
    } cells[] = {
        {0, 0, U'╔', BRIGHT + WHITE, BLUE},
        {5, 5, U' ', BRIGHT + WHITE, BLUE},
        {1, 25, U'V', BRIGHT + RED, BLUE},
        {1, 44, U'L', BRIGHT + RED, BLUE},
        {24, 4, U'A', BRIGHT + RED, BLUE},
    };
    for (const auto& c : cells) {
        SCOPED_TRACE(testing::Message() << c.row << ',' << c.column);
        const PaneCell got = p.at(c.row, c.column);
        EXPECT_EQ(got.ch, c.ch);
        EXPECT_EQ(got.fg, c.fg);
        EXPECT_EQ(got.bg, c.bg);
        EXPECT_FALSE(got.bold);
    }
    // The cursor is hidden while the installer shows its screen, on the alternate screen.
    EXPECT_EQ(pane_flags().substr(0, 3), "1 0");
}

TEST_F(TmuxTerminal, EightColoursAndNoColour)
{
    // TERM=screen has eight colours: bright foregrounds come through bold.
    ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
    start_velminst("TERM=screen");
    ASSERT_TRUE(wait_until([&] { return shows_main_screen(); })) << capture().all_text();
    Pane p = capture();
    EXPECT_EQ(p.at(1, 25).fg, RED);
    EXPECT_EQ(p.at(1, 25).bg, BLUE);
    EXPECT_TRUE(p.at(1, 25).bold);
    EXPECT_EQ(p.at(0, 0).fg, WHITE);
    EXPECT_TRUE(p.at(0, 0).bold);
    keys("M-x");
    EXPECT_EQ(wait_for_status(), "4");
    expect_terminal_restored();

    type_line("clear");
    start_velminst("NO_COLOR=1");
    ASSERT_TRUE(wait_until([&] { return shows_main_screen(); })) << capture().all_text();
    p = capture();
    EXPECT_EQ(p.at(1, 25).fg, -1);
    EXPECT_EQ(p.at(1, 25).bg, -1);
    EXPECT_TRUE(p.at(1, 25).bold);
    EXPECT_EQ(p.at(0, 0).ch, U'╔');
    keys("M-x");
    EXPECT_EQ(wait_for_status(), "4");
}

TEST_F(TmuxTerminal, AltXEndsAndGivesTheTerminalBack)
{
    for (const char* alt_x : {"Escape x", "M-x"}) {
        SCOPED_TRACE(alt_x);
        ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
        start_velminst();
        ASSERT_TRUE(wait_until([&] { return shows_main_screen(); })) << capture().all_text();
        keys(alt_x);
        EXPECT_EQ(wait_for_status(), "4");
        expect_terminal_restored();
        // Nothing was written: no drive to report, and no drive root made.
        EXPECT_EQ(read_text(dir_.path / "velm.err"), "");
        EXPECT_FALSE(fs::exists(drive_c_));
    }
}

TEST_F(TmuxTerminal, UnusableTerminalIsRefused)
{
    const struct {
        const char* term;
        const char* message;
    } cases[] = {
        {"dumb", "velminst: the terminal type \"dumb\" cannot place the cursor; use velminst --headless for a "
                 "transcript instead\n"},
        {"no-such-terminal", "velminst: cannot use the terminal type \"no-such-terminal\"; use velminst --headless "
                             "for a transcript instead\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
        start_velminst(std::string("TERM=") + c.term);
        EXPECT_EQ(wait_for_status(), "2");
        expect_terminal_restored();
        EXPECT_EQ(read_text(dir_.path / "velm.err"), c.message);
    }
}

TEST_F(TmuxTerminal, EscapeAloneAndCtrlCAreKeys)
{
    ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
    start_velminst();
    ASSERT_TRUE(wait_until([&] { return capture().contains("Install to"); })) << capture().all_text();
    // Esc, then x well after the escape delay: two keys the menu ignores, not Alt-X. Ctrl-C
    // is the key 3, which the menu ignores too. Down, read after them, still moves the bar.
    keys("Escape");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    keys("x C-c Down");
    EXPECT_TRUE(wait_until([&] {
        const Pane p = capture();
        return p.at(14, 30).bg == GREEN && p.at(13, 30).bg == BLACK;
    })) << capture().all_text();
    keys("M-x");
    EXPECT_EQ(wait_for_status(), "4");
}

TEST_F(TmuxTerminal, SmallWindowAsksForTheSizeAndKeepsKeys)
{
    ASSERT_NO_FATAL_FAILURE(start_shell(60, 20));
    start_velminst();
    ASSERT_TRUE(wait_until([&] { return capture().contains("80 columns by 25 rows"); })) << capture().all_text();
    Pane p = capture();
    EXPECT_TRUE(p.contains("This one is 60 by 20: make the window larger, or press Alt-X")) << p.all_text();
    EXPECT_TRUE(p.contains("to leave.")) << p.all_text();
    // The message is centred.
    int message_row = -1;
    for (int r = 0; r < 20; ++r)
        if (p.text(r).find("columns by 25 rows") != std::string::npos) message_row = r;
    EXPECT_GE(message_row, 7);
    EXPECT_LE(message_row, 11);
    EXPECT_EQ(pane_flags().substr(0, 3), "1 0");

    tmux("resize-window -t velm -x 70 -y 25");
    ASSERT_TRUE(wait_until([&] { return capture().contains("This one is 70 by 25"); })) << capture().all_text();

    tmux("resize-window -t velm -x 80 -y 25");
    ASSERT_TRUE(wait_until([&] { return shows_main_screen(); })) << capture().all_text();
    EXPECT_EQ(capture().at(1, 25).fg, BRIGHT + RED);

    // Keys typed while the window is too small are kept, and acted on once it fits: Down
    // moves the bar from OK to CHANGE.
    ASSERT_TRUE(wait_until([&] { return capture().at(13, 30).bg == GREEN; })) << capture().all_text();
    tmux("resize-window -t velm -x 60 -y 20");
    ASSERT_TRUE(wait_until([&] { return capture().contains("This one is 60 by 20"); })) << capture().all_text();
    keys("Down");
    tmux("resize-window -t velm -x 80 -y 25");
    EXPECT_TRUE(wait_until([&] { return capture().at(14, 30).bg == GREEN && capture().at(13, 30).bg == BLACK; }))
        << capture().all_text();

    // Alt-X, which the message offers, leaves at once, without the window growing: nothing
    // was installed (status 4), nothing is made on drive C:.
    tmux("resize-window -t velm -x 60 -y 20");
    ASSERT_TRUE(wait_until([&] { return capture().contains("This one is 60 by 20"); })) << capture().all_text();
    keys("M-x");
    EXPECT_EQ(wait_for_status(), "4");
    expect_terminal_restored();
    EXPECT_EQ(read_text(dir_.path / "velm.err"), "");
    EXPECT_FALSE(fs::exists(drive_c_));
}

// Alt-X at the request for a larger window ends a dry run with its account all the same.
TEST_F(TmuxTerminal, AltXAtTheSizeRequestEndsADryRunWithItsAccount)
{
    ASSERT_NO_FATAL_FAILURE(start_shell(60, 20));
    start_velminst("", {}, "--dry-run > " + quote((dir_.path / "account").string()));
    ASSERT_TRUE(wait_until([&] { return capture().contains("This one is 60 by 20"); })) << capture().all_text();
    keys("M-x");
    EXPECT_EQ(wait_for_status(), "4");
    expect_terminal_restored();
    EXPECT_EQ(read_text(dir_.path / "account"), "=== dry run: nothing was written\nstatus\t4\n");
}

// Standard output redirected from a terminal session: the installer is drawn on the
// terminal itself, keys are read from it, and stderr says how to get a transcript instead.
TEST_F(TmuxTerminal, OutputThatIsNoTerminalDrawsOnTheTerminal)
{
    ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
    const fs::path out = dir_.path / "out.txt";
    start_velminst("", {}, "> " + out.string());
    ASSERT_TRUE(wait_until([&] { return shows_main_screen(); })) << capture().all_text();
    EXPECT_EQ(capture().at(0, 0).ch, U'╔');
    EXPECT_EQ(pane_flags().substr(0, 3), "1 0");
    keys("Down");
    EXPECT_TRUE(wait_until([&] { return capture().at(14, 30).bg == GREEN; })) << capture().all_text();
    keys("M-x");
    EXPECT_EQ(wait_for_status(), "4");
    expect_terminal_restored();
    EXPECT_EQ(read_text(dir_.path / "velm.err"),
              "velminst: standard output is not a terminal: drawing on /dev/tty (velminst --headless writes a "
              "transcript to standard output instead)\n");
    EXPECT_EQ(read_text(out), "");
}

// A locale whose character set is not UTF-8: the frames in the terminal's own line-drawing
// set (double lines as single ones), text as it is, and no byte of UTF-8 sent.
TEST_F(TmuxTerminal, LocaleWithoutUtf8DrawsWithTheTerminalsLineDrawingSet)
{
    ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
    tmux("pipe-pane -t velm -o " + quote("cat > " + quote((dir_.path / "sent").string())));
    start_velminst("LC_ALL=C");
    ASSERT_TRUE(wait_until([&] { return shows_main_screen(); })) << capture().all_text();
    ASSERT_TRUE(wait_until([&] { return capture().contains("Install to"); })) << capture().all_text();
    const Pane p = capture();
    const struct {
        int row, column;
        char32_t ch;
    } cells[] = {
        {0, 0, U'┌'}, {0, 1, U'─'}, {0, 79, U'┐'}, {1, 0, U'│'}, {24, 0, U'└'}, {24, 79, U'┘'},   // the double frame
        {10, 24, U'┌'}, {10, 25, U'─'}, {15, 65, U'┘'},                                           // the dialog box
        {1, 25, U'V'},
    };
    for (const auto& c : cells) {
        SCOPED_TRACE(testing::Message() << c.row << ',' << c.column);
        EXPECT_EQ(p.at(c.row, c.column).ch, c.ch);
    }
    EXPECT_EQ(p.at(1, 25).fg, BRIGHT + RED);
    EXPECT_NE(p.text(24).find("ALT X to exit"), std::string::npos) << p.text(24);
    keys("M-x");
    EXPECT_EQ(wait_for_status(), "4");
    expect_terminal_restored();
    tmux("pipe-pane -t velm");
    const std::string sent = read_text(dir_.path / "sent");
    EXPECT_NE(sent.find("VELMARSH"), std::string::npos);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](char c) { return uint8_t(c) >= 0x80; }), 0);
}

// Every signal whose default action ends the process, as sent from outside.
TEST_F(TmuxTerminal, TerminatingSignalsGiveTheTerminalBack)
{
    const std::pair<const char*, int> endings[] = {
        {"TERM", SIGTERM}, {"HUP", SIGHUP},       {"INT", SIGINT},   {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
        {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},     {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"XCPU", SIGXCPU},
        {"POLL", SIGPOLL}, {"PWR", SIGPWR},       {"SYS", SIGSYS},   {"TRAP", SIGTRAP}, {"RTMIN", SIGRTMIN},
    };
    for (const auto& [name, sig] : endings) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
        start_velminst();
        ASSERT_TRUE(wait_until([&] { return shows_main_screen(); })) << capture().all_text();
        const int pid = velminst_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, sig), 0);
        // The program ends as the signal ends it.
        EXPECT_EQ(wait_for_status(), std::to_string(128 + sig));
        expect_terminal_restored();
    }
}

TEST_F(TmuxTerminal, MenuBarAndPathInput)
{
    ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
    start_velminst();
    ASSERT_TRUE(wait_until([&] { return capture().contains("Install to"); })) << capture().all_text();
    // The highlighted bar (OK) red on green across columns 25-54; CHANGE in the box's colours.
    auto bar_is = [&](int row, int fg, int bg) {
        const Pane p = capture();
        for (int col = 25; col <= 54; ++col)
            if (p.at(row, col).fg != fg || p.at(row, col).bg != bg) return false;
        return p.at(row, 24).bg == BLACK && p.at(row, 55).fg == BRIGHT + WHITE;
    };
    EXPECT_TRUE(bar_is(13, RED, GREEN)) << capture().all_text();
    EXPECT_TRUE(bar_is(14, BRIGHT + WHITE, BLACK));
    EXPECT_FALSE(cursor().shown);
    keys("Down");
    EXPECT_TRUE(wait_until([&] { return bar_is(14, RED, GREEN); }));
    EXPECT_TRUE(bar_is(13, BRIGHT + WHITE, BLACK));
    keys("Up");
    EXPECT_TRUE(wait_until([&] { return bar_is(13, RED, GREEN); }));
    keys("Up");   // from the first bar round to the last
    EXPECT_TRUE(wait_until([&] { return bar_is(14, RED, GREEN); }));

    // CHANGE: the path input shows the cursor where the text goes, and echoes what is typed
    // in the attribute found under the cursor at start (grey on black).
    keys("Enter");
    ASSERT_TRUE(wait_until([&] { return capture().contains("Input pathname"); })) << capture().all_text();
    EXPECT_TRUE(wait_until([&] { return cursor().shown; }));
    EXPECT_EQ(cursor().row, 12);
    EXPECT_EQ(cursor().column, 29);
    tmux("send-keys -t velm -l " + quote("d:\\games"));
    ASSERT_TRUE(wait_until([&] { return capture().text(12).find("d:\\games") != std::string::npos; }))
        << capture().all_text();
    Pane p = capture();
    EXPECT_EQ(p.at(12, 29).ch, U'd');
    EXPECT_EQ(p.at(12, 29).fg, WHITE);
    EXPECT_EQ(p.at(12, 29).bg, BLACK);
    EXPECT_TRUE(wait_until([&] { return cursor().column == 37; }));
    keys("BSpace");
    EXPECT_TRUE(wait_until([&] { return cursor().column == 36; }));
    EXPECT_EQ(capture().at(12, 36).ch, U' ');
    // A character of the code page is typed as its code and shown as its glyph.
    tmux("send-keys -t velm -l " + quote("\u00e9"));
    EXPECT_TRUE(wait_until([&] { return capture().at(12, 36).ch == U'\u00e9'; })) << capture().all_text();
    EXPECT_EQ(cursor().row, 12);
    EXPECT_EQ(cursor().column, 37);

    // Ctrl-G, code 7, rings the terminal's bell and moves nothing.
    EXPECT_EQ(tmux("display-message -p -t velm '#{window_bell_flag}'"), "0\n");
    keys("C-g");
    EXPECT_TRUE(wait_until([&] { return tmux("display-message -p -t velm '#{window_bell_flag}'") == "1\n"; }));
    EXPECT_EQ(cursor().column, 37);

    keys("Enter");
    ASSERT_TRUE(wait_until([&] { return capture().contains("Copy to d:\\game\u00e9?"); })) << capture().all_text();
    EXPECT_FALSE(cursor().shown);
    keys("M-x");
    EXPECT_EQ(wait_for_status(), "4");
    expect_terminal_restored();
    EXPECT_FALSE(fs::exists(drive_c_));
}

TEST_F(TmuxTerminal, MonochromeAdapterAttributes)
{
    ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
    start_velminst("VELM_ADAPTER=mda");
    ASSERT_TRUE(wait_until([&] { return capture().contains("Install to"); })) << capture().all_text();
    const Pane p = capture();
    // 0x1F and 0x1C: intensity; 0x24, the selected bar: normal; no colours anywhere.
    EXPECT_EQ(p.at(0, 0).ch, U'╔');
    EXPECT_TRUE(p.at(0, 0).bold);
    EXPECT_TRUE(p.at(1, 25).bold);
    EXPECT_FALSE(p.at(13, 37).bold);
    EXPECT_TRUE(p.at(14, 37).bold);
    for (const auto& row : p.rows)
        for (const PaneCell& c : row) {
            EXPECT_EQ(c.fg, -1);
            EXPECT_EQ(c.bg, -1);
        }
    keys("M-x");
    EXPECT_EQ(wait_for_status(), "4");
}

TEST_F(TmuxTerminal, CrashGivesTheTerminalBack)
{
    for (const auto& [name, sig] : {std::pair{"SEGV", SIGSEGV}, std::pair{"ABRT", SIGABRT}}) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
        start_velminst();
        ASSERT_TRUE(wait_until([&] { return shows_main_screen(); })) << capture().all_text();
        ASSERT_EQ(kill(velminst_pid(), sig), 0);
        EXPECT_NE(wait_for_status(), "0");
        expect_terminal_restored();
    }
}

// Endings that come in quick succession, a second while the first is being handled: the
// terminal is given back whole all the same.
TEST_F(TmuxTerminal, SignalsInQuickSuccessionGiveTheTerminalBack)
{
    const struct {
        const char* name;
        int first, second;
    } cases[] = {
        {"SEGV, SEGV", SIGSEGV, SIGSEGV}, {"SEGV, ABRT", SIGSEGV, SIGABRT}, {"ABRT, ABRT", SIGABRT, SIGABRT},
        {"ABRT, TERM", SIGABRT, SIGTERM}, {"TERM, SEGV", SIGTERM, SIGSEGV}, {"TERM, TERM", SIGTERM, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(VELM_ADDRESS_SANITIZER)
        // The sanitizer reports SIGSEGV itself.
        if (c.first == SIGSEGV || c.second == SIGSEGV) continue;
#endif
        ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
        start_velminst();
        ASSERT_TRUE(wait_until([&] { return shows_main_screen(); })) << capture().all_text();
        const int pid = velminst_pid();
        ASSERT_GT(pid, 0);
        // One after another as fast as they can be sent, until the process is gone.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (kill(pid, c.first) == 0 && kill(pid, c.second) == 0 && std::chrono::steady_clock::now() < end) {
        }
        EXPECT_NE(wait_for_status(), "0");
        expect_terminal_restored();
    }
}

// --headless on a terminal: keys come from standard input as bytes and the transcript goes
// to standard output, the terminal's modes and screen untouched.
TEST_F(TmuxTerminal, HeadlessOptionOnATerminal)
{
    ASSERT_NO_FATAL_FAILURE(start_shell(100, 60));
    start_velminst("", {}, "--headless --transcript=text");
    ASSERT_TRUE(wait_until([&] { return capture().contains("=== 1 key mode=03 rows=25 cursor=1,0 shape=2000"); }))
        << capture().all_text();
    EXPECT_TRUE(capture().contains("VELMARSH `93 INSTALL"));
    EXPECT_EQ(pane_flags(), "0 1 0 0\n");   // no alternate screen, cursor shown, keypad normal
    // The line discipline is the shell's: the end of input (Ctrl-D at the start of a line)
    // ends the key wait.
    keys("C-d");
    EXPECT_EQ(wait_for_status(), "3");
    expect_terminal_restored();
    EXPECT_EQ(read_text(dir_.path / "velm.err"), "velminst: input ended while waiting for a key\n");
    EXPECT_FALSE(fs::exists(drive_c_));
}

namespace {

std::vector<std::pair<std::string, std::string>> directory_files(const fs::path& dir)
{
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) files.emplace_back(e.path().filename().string(), read_text(e.path()));
    std::sort(files.begin(), files.end());
    return files;
}

// The sample game written to `game` and its distribution set made in `dist`.
void lay_out_distribution(const fs::path& game, const fs::path& dist)
{
    std::error_code ec;
    ASSERT_TRUE(write_sample_game(game, ec)) << ec.message();
    std::string error;
    ASSERT_TRUE(make_distribution(game, dist, &error)) << error;
}

// The distribution set in C:\VELMDIST of the terminal's drive `drive_c` and of a drive
// `headless_c` of a headless run beside it.
void lay_out_for_both(const fs::path& game, const fs::path& drive_c, const fs::path& headless_c)
{
    ASSERT_NO_FATAL_FAILURE(lay_out_distribution(game, drive_c / "VELMDIST"));
    std::error_code ec;
    fs::create_directories(headless_c, ec);
    fs::copy(drive_c / "VELMDIST", headless_c / "VELMDIST", ec);
    ASSERT_FALSE(ec) << ec.message();
}

}  // namespace

// A whole installation with the keys alone: at every key wait the pane shows, cell for cell,
// what the headless transcript of the same keys holds, and the same files are installed.
TEST_F(TmuxTerminal, InstallationMatchesTheHeadlessTranscript)
{
    const fs::path headless_c = dir_.path / "headless" / "c";
    ASSERT_NO_FATAL_FAILURE(lay_out_for_both(dir_.path / "game", drive_c_, headless_c));

    // OK; Up to YES, Enter; 3 save slots; NONE; a key at the closing box.
    const std::vector<KeyStep> steps = {
        {"Enter", {13}}, {"Up", {0, 72}}, {"Enter", {13}}, {"-l 3", {'3'}}, {"Enter", {13}}, {"Enter", {13}}, {"Enter", {13}},
    };
    const std::vector<Snapshot> snapshots = headless_snapshots(steps, headless_c);
    EXPECT_EQ(read_text(dir_.path / "headless.err"), "");

    ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
    start_velminst("", drive_c_ / "VELMDIST");
    ASSERT_NO_FATAL_FAILURE(press_on_each_snapshot(steps, snapshots));
    EXPECT_EQ(wait_for_status(), "0");
    expect_terminal_restored();

    // Where the drive and the game lie, and how to start it; the headless run says none of it.
    const std::string c = drive_c_.string();
    EXPECT_EQ(read_text(dir_.path / "velm.err"),
              "velminst: drive C: is the host directory " + c + "\n" +
                  "velminst: the game is installed in C:\\VELM93, the host directory " + c + "/VELM93\n" +
                  "velminst: to play it, start a DOS emulator with drive C: on " + c +
                  " and run VL.BAT in C:\\VELM93; for example:\n" + "velminst:   cd " + c +
                  " && EMULATOR -c \"mount c .\" -c c: -c \"cd \\VELM93\" -c vl\n");
    const auto installed = directory_files(drive_c_ / "VELM93");
    EXPECT_EQ(installed.size(), 44u);
    EXPECT_TRUE(installed == directory_files(headless_c / "VELM93"));
}

// An installation into a floppy image in the terminal: the closing words give the emulator's
// command line that mounts the image as the run had it; with --emulator-config, the one
// command that plays the game.
TEST_F(TmuxTerminal, ClosingWordsForAnImageGiveTheEmulatorsCommandLine)
{
    const fs::path image = dir_.path / "d.img";
    const std::string make = "mkfs.fat -C " + quote(image.string()) + " 2880 >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.fat is not installed";
    const fs::path config = dir_.path / "velm.conf";
    // The options go through a shell's single quotes: no quotes of their own.
    const std::string answers = " --destination D:\\\\VELM93 --saves 1 --sound adlib --yes";
    const struct {
        std::string args;
        std::string want;   // the last line on stderr
    } cases[] = {
        {"", "velminst:   dosbox -c 'imgmount D \"" + image.string() +
                 "\" -t floppy' -c D: -c \"cd \\VELM93\" -c \"call VL.BAT\" -c exit"},
        {" --emulator-config " + config.string(), "velminst: to play it: dosbox -conf " + config.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));   // a pane of its own: one status line
        start_velminst("", dist_, "--drive D=" + image.string() + answers + c.args);
        // Every answer given: the run ends at its closing box by itself.
        ASSERT_EQ(wait_for_status(), "0") << capture().all_text() << read_text(dir_.path / "velm.err");
        std::string err = read_text(dir_.path / "velm.err");
        // The lines of a reinstallation's kept copies come after the closing words.
        const size_t kept = err.find("velminst: kept ");
        if (kept != std::string::npos) err.erase(kept);
        EXPECT_TRUE(err.ends_with(c.want + "\n")) << err;
        EXPECT_NE(err.find("velminst: the game is installed in D:\\VELM93, in the disk image " + image.string()),
                  std::string::npos)
            << err;
    }
    EXPECT_TRUE(fs::exists(config));
}

// A dry run in the terminal: at every key wait the pane shows what the headless transcript
// of the real run holds; nothing is written, nothing is said on stderr, and the account on
// standard output (a file here) lists what the real run installed.
TEST_F(TmuxTerminal, DryRunShowsTheRealRunsScreensAndWritesNothing)
{
    const fs::path headless_c = dir_.path / "headless" / "c";
    ASSERT_NO_FATAL_FAILURE(lay_out_for_both(dir_.path / "game", drive_c_, headless_c));
    const std::vector<KeyStep> steps = {
        {"Enter", {13}}, {"Up", {0, 72}}, {"Enter", {13}}, {"-l 2", {'2'}}, {"Enter", {13}}, {"Down", {0, 80}},
        {"Enter", {13}}, {"Enter", {13}},
    };
    const std::vector<Snapshot> snapshots = headless_snapshots(steps, headless_c);
    const TreeSnapshot before = tree_snapshot(drive_c_);
    ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
    start_velminst("", drive_c_ / "VELMDIST", "--dry-run > " + (dir_.path / "account").string());
    ASSERT_NO_FATAL_FAILURE(press_on_each_snapshot(steps, snapshots));
    EXPECT_EQ(wait_for_status(), "0");
    expect_terminal_restored();
    // No word of an installed game: only where the drawing went, as standard output is the account's file.
    EXPECT_EQ(read_text(dir_.path / "velm.err"), "velminst: standard output is not a terminal: drawing on /dev/tty "
                                                 "(velminst --headless writes a transcript to standard output instead)\n");
    EXPECT_EQ(tree_changes(before, tree_snapshot(drive_c_)), "");

    std::string want = "=== dry run: nothing was written\nmkdir\tC:\\VELM93\t-\t" + (drive_c_ / "VELM93").string() + "\n";
    const std::string account = read_text(dir_.path / "account");
    for (const auto& [name, bytes] : directory_files(headless_c / "VELM93")) {
        const std::string line = "create\tC:\\VELM93\\" + name + "\t" + std::to_string(bytes.size()) + "\t" +
                                 (drive_c_ / "VELM93" / name).string() + "\n";
        EXPECT_NE(account.find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(account.starts_with(want)) << account;
    EXPECT_TRUE(account.ends_with("\nstatus\t0\n")) << account;
}

// Answers on the command line in the terminal: the installation runs to its end with no
// key pressed, and installs what the headless run of the same keys installs.
TEST_F(TmuxTerminal, AnsweredInstallationNeedsNoKey)
{
    const fs::path headless_c = dir_.path / "headless" / "c";
    ASSERT_NO_FATAL_FAILURE(lay_out_for_both(dir_.path / "game", drive_c_, headless_c));
    std::vector<uint8_t> codes = answers("c:\\vm", "5", 13);
    codes.push_back(13);
    std::ofstream(dir_.path / "keys", std::ios::binary) << std::string(codes.begin(), codes.end());
    const std::string headless = "cd " + quote((headless_c / "VELMDIST").string()) + " && VELM_DRIVE_C=" +
                                 quote(headless_c.string()) + " " + quote(VELMINST_EXE) + " < " +
                                 quote((dir_.path / "keys").string()) + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(headless.c_str()), 0);

    ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
    start_velminst("VELM_SAVES=5", drive_c_ / "VELMDIST", "--destination=c:\\\\vm --sound roland --yes");
    EXPECT_EQ(wait_for_status(), "0") << read_text(dir_.path / "velm.err") << read_text(dir_.path / "run.sh");
    expect_terminal_restored();
    const auto installed = directory_files(drive_c_ / "VM");
    EXPECT_EQ(installed.size(), 60u);
    EXPECT_TRUE(installed == directory_files(headless_c / "VM"));
}

// A hang-up while the files are copied over an earlier installation: the terminal comes
// back, the process ends by the signal, and no launcher stays beside a cut file.
TEST_F(TmuxTerminal, HangUpDuringTheCopyLeavesNoLauncher)
{
    ASSERT_NO_FATAL_FAILURE(lay_out_distribution(dir_.path / "game", drive_c_ / "VELMDIST"));
    // The earlier installation, headless: OK, YES, 1 slot, ADLIB, the closing box.
    std::vector<uint8_t> codes = answers(nullptr, "1", 12);
    codes.push_back(13);
    std::ofstream(dir_.path / "keys", std::ios::binary) << std::string(codes.begin(), codes.end());
    const std::string earlier = "cd " + quote((drive_c_ / "VELMDIST").string()) + " && HOME=" + quote(dir_.path.string()) +
                                " VELM_DRIVE_C=" + quote(drive_c_.string()) + " " + quote(VELMINST_EXE) + " < " +
                                quote((dir_.path / "keys").string()) + " > /dev/null";
    ASSERT_EQ(std::system(earlier.c_str()), 0);
    const fs::path installed = drive_c_ / "VELM93";
    ASSERT_TRUE(fs::exists(installed / "VL.BAT"));
    // The new run writes the same bytes: a file that differs from the earlier one is cut.
    std::vector<std::pair<std::string, std::string>> earlier_files = directory_files(installed);
    std::erase_if(earlier_files, [](const auto& f) { return f.first == "VL.BAT"; });

    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 10) << "the copy run was never caught under way";
        ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
        start_velminst("", drive_c_ / "VELMDIST");
        ASSERT_TRUE(wait_until([&] { return capture().contains("Install to"); })) << capture().all_text();
        keys("Enter");
        ASSERT_TRUE(wait_until([&] { return capture().contains("YES"); })) << capture().all_text();
        keys("Up Enter");
        ASSERT_TRUE(wait_until([&] { return capture().contains("Enter Saves"); })) << capture().all_text();
        keys("-l 1");
        keys("Enter");
        ASSERT_TRUE(wait_until([&] { return capture().contains("Sound required"); })) << capture().all_text();
        const int pid = velminst_pid();
        ASSERT_GT(pid, 0);
        keys("Enter");
        // The earlier launcher goes before the first file is stored: the copy has begun.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fs::exists(installed / "VL.BAT") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        kill(pid, SIGSTOP);
        const bool under_way = !fs::exists(installed / "VL.BAT");
        kill(pid, SIGHUP);
        kill(pid, SIGCONT);
        const std::string status = wait_for_status();
        expect_terminal_restored();
        if (!under_way || status == "0") {   // the copy had finished: put the earlier one back, again
            ASSERT_EQ(std::system(earlier.c_str()), 0);
            continue;
        }
        EXPECT_EQ(status, std::to_string(128 + SIGHUP));
        EXPECT_FALSE(fs::exists(installed / "VL.BAT"));
        // What stays is whole: the files not yet replaced and those written completely.
        for (const auto& file : directory_files(installed))
            EXPECT_TRUE(std::find(earlier_files.begin(), earlier_files.end(), file) != earlier_files.end())
                << file.first << " is cut or foreign";
        break;
    }
}

// Each ending of the installer has its exit status in the terminal too, and the lines on
// stderr after it: why an error box was shown, where the replaced files are kept.
TEST_F(TmuxTerminal, EachEndingHasItsStatusAndLines)
{
    ASSERT_NO_FATAL_FAILURE(lay_out_distribution(dir_.path / "game", drive_c_ / "VELMDIST"));
    const fs::path installed = drive_c_ / "VELM93";
    const auto install_earlier_and_change = [&] {
        std::vector<uint8_t> codes = answers(nullptr, "1", 12);
        codes.push_back(13);
        std::ofstream(dir_.path / "keys", std::ios::binary) << std::string(codes.begin(), codes.end());
        const std::string earlier = "cd " + quote((drive_c_ / "VELMDIST").string()) + " && HOME=" +
                                    quote(dir_.path.string()) + " VELM_DRIVE_C=" + quote(drive_c_.string()) + " " +
                                    quote(VELMINST_EXE) + " < " + quote((dir_.path / "keys").string()) + " > /dev/null";
        ASSERT_EQ(std::system(earlier.c_str()), 0);
        std::ofstream(installed / "HISCORES", std::ios::binary) << "ANN 9999";
    };
    const fs::path replaced = dir_.path / ".local" / "state" / "velminst" / "replaced";
    const struct {
        const char* what;
        std::function<void()> prepare;
        std::vector<std::string> keys;   // tmux key names, or "-l TEXT"
        const char* status;
        std::string err;                 // the last line on stderr ("" for none at all)
    } cases[] = {
        {"NO at the confirmation", nullptr, {"Enter", "Enter"}, "4", ""},
        {"a destination whose parent is missing", nullptr,
         {"Down", "Enter", "-l c:\\nope\\game", "Enter", "Up", "Enter", "-l 1", "Enter", "Enter", "Enter"}, "5",
         "velminst: cannot make the directory C:\\NOPE\\GAME (" + (drive_c_ / "NOPE" / "GAME").string() +
             "): No such file or directory"},
        {"a reinstallation over a changed high score", install_earlier_and_change,
         {"Enter", "Up", "Enter", "-l 1", "Enter", "Down", "Enter", "Enter"}, "0",
         "velminst: 1 file that this run replaced is kept as it was in " + replaced.string() + "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.prepare) {
            ASSERT_NO_FATAL_FAILURE(c.prepare());
        }
        ASSERT_NO_FATAL_FAILURE(start_shell(80, 25));
        start_velminst("", drive_c_ / "VELMDIST");
        ASSERT_TRUE(wait_until([&] { return capture().contains("Install to"); })) << capture().all_text();
        for (const std::string& k : c.keys) keys(k.starts_with("-l ") ? "-l " + quote(k.substr(3)) : k);
        EXPECT_EQ(wait_for_status(), c.status) << capture().all_text();
        expect_terminal_restored();
        const std::string err = read_text(dir_.path / "velm.err");
        if (c.err.empty()) {
            EXPECT_EQ(err, "");
        } else {
            const size_t last = err.rfind('\n', err.size() - 2);
            const std::string last_line = err.substr(last == std::string::npos ? 0 : last + 1);
            EXPECT_EQ(last_line.rfind(c.err, 0), 0u) << err;
        }
    }
    // The high score as the player had it.
    std::error_code ec;
    bool kept = false;
    for (const auto& run : fs::directory_iterator(replaced, ec))
        kept = kept || read_text(run.path() / "C" / "VELM93" / "HISCORES") == "ANN 9999";
    EXPECT_TRUE(kept);
}

}  // namespace

// velmpack writes no packed or unpacked bytes to a terminal, named as standard output or as
// the terminal's device, unless -f insists; a file or pipe takes them as ever.
TEST_F(TmuxTerminal, VelmpackRefusesToWriteToATerminal)
{
    ASSERT_NO_FATAL_FAILURE(start_shell(120, 30));
    const std::string d = dir_.path.string() + "/";
    write_bytes(dir_.path / "plain", std::vector<uint8_t>(200, 'v'));
    write_bytes(dir_.path / "plain.pak", pack_bytes(std::vector<uint8_t>(60, 'w')));
    const std::string pack = std::string(VELMPACK_EXE) + " pack " + quote(d + "plain");
    const std::string unpack = std::string(VELMPACK_EXE) + " unpack " + quote((dist_ / "hiscores").string());
    const struct {
        std::string command;
        std::string status;
        std::string err;   // the line on stderr ("" for none)
    } cases[] = {
        {pack + " -", "1", "velmpack: standard output: is a terminal: packed bytes are not written there (-f, --force "
                           "writes them)"},
        {unpack + " -", "1", "velmpack: standard output: is a terminal: unpacked bytes are not written there (-f, "
                             "--force writes them)"},
        {unpack + " \"$(tty)\"", "1", "is a terminal: unpacked bytes are not written there"},
        // -f insists: the unpacked bytes are on the terminal.
        {std::string(VELMPACK_EXE) + " unpack -f " + quote(d + "plain.pak") + " -", "0", ""},
        {unpack + " - --force | cat >/dev/null", "0", ""},
        {pack + " - > " + quote(d + "packed"), "0", ""},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A mark of its own for each run: "end3=STATUS", not in the typed line itself.
        const std::string mark = "end" + std::to_string(++run) + "=";
        type_line("clear; " + c.command + " 2>" + quote(d + "err" + std::to_string(run)) + "; echo \"end\"" +
                  std::to_string(run) + "=$?");
        std::string status;
        ASSERT_TRUE(wait_until([&] {
            const std::string text = capture().all_text();
            const size_t at = text.find(mark);
            if (at == std::string::npos) return false;
            status = text.substr(at + mark.size(), 1);
            return true;
        })) << capture().all_text();
        EXPECT_EQ(status, c.status);
        const std::string err = read_text(dir_.path / ("err" + std::to_string(run)));
        if (c.err.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.err.empty() ? 0 : 1) << err;
        EXPECT_EQ(capture().contains(std::string(60, 'w')), c.command.find(" -f ") != std::string::npos)
            << capture().all_text();
    }
    std::vector<uint8_t> unpacked;
    EXPECT_EQ(unpack_bytes(read_bytes(dir_.path / "packed"), unpacked).status, LzwStatus::OK);
    EXPECT_EQ(unpacked, std::vector<uint8_t>(200, 'v'));
}

// On a terminal the dry run's account is a table to read: sizes in KiB, columns aligned;
// with no transcript it runs headless, so answers alone make the whole run.
TEST_F(TmuxTerminal, DryRunAccountIsATableOnATerminal)
{
    ASSERT_NO_FATAL_FAILURE(start_shell(160, 50));
    start_velminst("", {}, "--dry-run --transcript none --destination 'C:\\VM93' --saves 1 --sound none --yes");
    EXPECT_EQ(wait_for_status(), "0");
    const Pane pane = capture();
    const std::string text = pane.all_text();
    EXPECT_TRUE(pane.contains("=== dry run: nothing was written")) << text;
    EXPECT_FALSE(pane.contains("=== 1 key")) << text;
    // The size column ends at one place on every create line.
    size_t end = 0;
    int creates = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("create  ")) continue;
        ++creates;
        const size_t unit = line.find(" KiB  ") != std::string::npos ? line.find(" KiB  ") : line.find(" B  ");
        ASSERT_NE(unit, std::string::npos) << line;
        const size_t at = unit + (line.compare(unit, 5, " KiB ") == 0 ? 4 : 2);
        if (end == 0) end = at;
        EXPECT_EQ(at, end) << line;
    }
    EXPECT_GT(creates, 20) << text;
    EXPECT_TRUE(pane.contains("space   C:  needs ")) << text;
    EXPECT_TRUE(pane.contains("status  0")) << text;
    EXPECT_FALSE(fs::exists(drive_c_ / "VM93"));

    // Headless on the terminal: its keys are the bytes typed, so the end of input ends it.
    type_line("clear");
    ASSERT_TRUE(wait_until([&] { return !capture().contains("status="); }));
    start_velminst("", {}, "--transcript none");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_.path / "velm.pid"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(shows_main_screen()) << capture().all_text();
    keys("C-d");
    EXPECT_EQ(wait_for_status(), "3");
    EXPECT_EQ(read_text(dir_.path / "velm.err"), "velminst: input ended while waiting for a key\n");
}
