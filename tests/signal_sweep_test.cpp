// An installation over an earlier one, ended by a signal, or by memory that runs out, at one
// DOS file call after another, for every call of the run, with the headless front end's own
// endings: the process ends by that signal (or with status 5), and what it leaves is either
// without a launcher and with no cut or foreign file, or a whole installation. Nothing
// outside the drive root changes.
#include "frontend/endings.h"
#include "frontend/headless.h"
#include "host/out_of_memory.h"
#include "dos/dos.h"
#include "support/sample_install.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string EARLIER_LAUNCHER = "vlexe.exe a\r\n";
const std::string NEW_LAUNCHER = "vlexe.exe\r\n";
// The earlier installation: one slot, ADLIB; the new one: one slot, NONE.
const std::vector<uint8_t> EARLIER_KEYS = answers(nullptr, "1", 12) + keys::ENTER;
const std::vector<uint8_t> NEW_KEYS = answers(nullptr, "1", 14) + keys::ENTER;

// How the ending comes: one signal, seen at the next safe point; or a second one at
// once, which the handler acts on itself; or no memory for an allocation.
enum class Delivery { ONCE, TWICE, NO_MEMORY };

struct Sweep {
    Install r;
    fs::path installed = r.c_root() / "VELM93";
    fs::path kept = r.dir.path / "kept";   // outside the root: the installation each run starts on
    TreeSnapshot outside_before;
    uint32_t calls = 0;                    // DOS file calls of a run over the installation

    Sweep()
    {
        fs::create_directories(r.dir.path / "outside");
        write_bytes(r.dir.path / "outside" / "keep.txt", keys::text("keep"));
        r.press(EARLIER_KEYS);
        EXPECT_EQ(r.run(), 0);
        fs::copy(installed, kept, fs::copy_options::recursive);
        outside_before = tree_snapshot(r.dir.path, r.c_root());
        r.restart();
        r.press(NEW_KEYS);
        EXPECT_EQ(r.run(), 0);
        expect_installed(installed, 1, NEW_LAUNCHER);
        calls = dos_faults(*r.machine).total_calls;
    }

    void start_state()
    {
        fs::remove_all(installed);
        fs::copy(kept, installed, fs::copy_options::recursive);
    }

    // Runs the installation in a child with the headless front end, raising `sig` when
    // DOS call `k` begins; returns the child's wait status.
    int run_child(uint32_t k, int sig, Delivery delivery)
    {
        start_state();
        r.restart();
        r.press(NEW_KEYS);
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child < 0) return -1;
        if (child == 0) {
            Machine& m = *r.machine;
            HeadlessFrontEnd front;
            front.input_fd = ::open("/dev/null", O_RDONLY);
            front.output_fd = ::open("/dev/null", O_WRONLY);
            headless_begin(m, front);
            on_out_of_memory(end_out_of_memory);
            uint32_t n = 0;
            const std::function<void()> front_end = m.hooks.dos_activity;
            m.hooks.dos_activity = [&, front_end] {
                if (++n == k) {
                    if (delivery == Delivery::NO_MEMORY) run_out_of_memory();
                    raise(sig);
                    if (delivery == Delivery::TWICE) raise(sig);
                }
                front_end();
            };
            try {
                r.run();
            } catch (...) {
                _exit(99);   // no exception may leave the run
            }
            _exit(headless_end(m, front) ? 0 : 1);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child) return -1;
        return status;
    }

    // What the run left: a whole installation, or no launcher and nothing cut.
    void check(const std::string& what)
    {
        SCOPED_TRACE(what);
        if (fs::exists(installed / "VL.BAT")) {
            EXPECT_EQ(full_installation_problems(installed), "");
            const std::vector<uint8_t> bat = read_bytes(installed / "VL.BAT");
            const std::string line(bat.begin(), bat.end());
            EXPECT_TRUE(line == NEW_LAUNCHER || line == EARLIER_LAUNCHER) << line;
        } else {
            EXPECT_EQ(foreign_files(installed), std::vector<std::string>{});
        }
        EXPECT_EQ(tree_changes(outside_before, tree_snapshot(r.dir.path, r.c_root())), "");
        std::set<std::string> in_root = Install::listing(r.c_root());
        EXPECT_EQ(in_root, (std::set<std::string>{"DIST", "VELM93"}));
        for (const auto& [name, bytes] : game().dist) EXPECT_TRUE(read_bytes(r.cwd_host() / name) == bytes) << name;
    }
};

void PrintTo(Delivery d, std::ostream* out)
{
    *out << (d == Delivery::ONCE ? "one signal" : d == Delivery::TWICE ? "two signals" : "no memory");
}

class SignalSweep : public testing::TestWithParam<Delivery> {};

TEST_P(SignalSweep, EveryCallEndsByTheSignalAndLeavesNoCutFile)
{
    const Delivery delivery = GetParam();
    Sweep s;
    ASSERT_GT(s.calls, 100u);
    const int signals[] = {SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGALRM};
    int failing_runs = 0;
    std::map<std::string, int> endings;   // what the runs left, for the summary
    for (uint32_t k = 1; k <= s.calls && failing_runs < 5; ++k) {
        const int sig = signals[k % std::size(signals)];
        const std::string what = "signal " + std::to_string(sig) + " at call " + std::to_string(k) + " of " +
                                 std::to_string(s.calls);
        const int failures_before =
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        const int status = s.run_child(k, sig, delivery);
        if (delivery == Delivery::NO_MEMORY)
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << what << ": wait status " << status;
        else
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << what << ": wait status " << status;
        s.check(what);
        ++endings[fs::exists(s.installed / "VL.BAT") ? "whole installation" : "no launcher"];
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failures_before)
            ++failing_runs;
    }
    for (const auto& [ending, count] : endings) std::printf("%s: %d runs\n", ending.c_str(), count);
}

std::string delivery_name(const testing::TestParamInfo<Delivery>& p)
{
    return p.param == Delivery::ONCE ? "AtTheNextSafePoint" : p.param == Delivery::TWICE ? "InTheHandler" : "OutOfMemory";
}

INSTANTIATE_TEST_SUITE_P(, SignalSweep, testing::Values(Delivery::ONCE, Delivery::TWICE, Delivery::NO_MEMORY),
                         delivery_name);

}  // namespace
