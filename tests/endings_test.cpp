// The front end's endings by signal: which actions a run takes over, which it leaves as the
// caller set them, that it puts every one back and leaves the signal mask as it was, and the
// endings the handler acts on itself.
#include "frontend/endings.h"
#include "dos/dos.h"
#include "platform/machine.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

extern "C" void callers_handler(int) {}

using Handler = void (*)(int);

Handler handler_of(int sig)
{
    struct sigaction a {};
    sigaction(sig, nullptr, &a);
    return a.sa_handler;
}

void set_handler(int sig, Handler h)
{
    struct sigaction a {};
    a.sa_handler = h;
    sigemptyset(&a.sa_mask);
    sigaction(sig, &a, nullptr);
}

TEST(Endings, TakeOverTheEndingSignalsAndPutBackWhatTheCallerSet)
{
    enum class During { CALLERS, TAKEN, IGNORED };
    const struct {
        int sig;
        Handler before;
        During during;
    } cases[] = {
        {SIGHUP, SIG_IGN, During::CALLERS},   // ignored by the caller, as nohup does: stays so
        {SIGTERM, callers_handler, During::TAKEN},
        {SIGUSR1, SIG_DFL, During::TAKEN},
        {SIGRTMIN + 1, SIG_DFL, During::TAKEN},
        {SIGILL, SIG_DFL, During::TAKEN},     // a crash
        {SIGPIPE, SIG_DFL, During::IGNORED},  // asked for below
        {SIGXFSZ, SIG_DFL, During::IGNORED},  // a file-size limit is a failed write
    };
    for (const auto& c : cases) set_handler(c.sig, c.before);
    sigset_t callers_mask, mask;
    sigemptyset(&callers_mask);
    sigaddset(&callers_mask, SIGUSR2);
    sigprocmask(SIG_SETMASK, &callers_mask, nullptr);

    Machine m;
    endings_begin(m, EndingFrontEnd{}, PipeSignal::IGNORED);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        const Handler now = handler_of(c.sig);
        switch (c.during) {
        case During::CALLERS: EXPECT_EQ(now, c.before); break;
        case During::TAKEN: EXPECT_TRUE(now != c.before && now != SIG_DFL && now != SIG_IGN); break;
        case During::IGNORED: EXPECT_EQ(now, SIG_IGN); break;
        }
    }
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGUSR2));
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
    EXPECT_FALSE(sigismember(&mask, SIGHUP));

    endings_end();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        EXPECT_EQ(handler_of(c.sig), c.before);
        set_handler(c.sig, SIG_DFL);
    }
    sigemptyset(&mask);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// Endings the handler acts on itself, with no safe point to come: a second ending signal, a
// crash, and an ending the run does not reach a safe point for within the grace time. The
// files being created go, and the process ends by the signal; a file created and closed,
// and a file opened rather than created, stay as they were written.
TEST(Endings, InTheHandlerTheFilesBeingCreatedGo)
{
    enum class How { SECOND_SIGNAL, CRASH, NO_SAFE_POINT };
    const struct {
        const char* name;
        How how;
        int sig;
    } cases[] = {
        {"a second SIGTERM", How::SECOND_SIGNAL, SIGTERM},
        {"a second SIGHUP", How::SECOND_SIGNAL, SIGHUP},
        {"SIGABRT", How::CRASH, SIGABRT},
        {"SIGILL", How::CRASH, SIGILL},
        {"SIGUSR1 and no safe point", How::NO_SAFE_POINT, SIGUSR1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::filesystem::path root = tmp.path / "c";
        std::filesystem::create_directory(root);
        std::ofstream(root / "KEEP.DAT") << "kept";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            MachineConfig config;
            config.drive_roots[2] = root.string();
            config.host_cwd = root.string();
            Machine m(config);
            attach_machine(&m);
            endings_begin(m, EndingFrontEnd{}, PipeSignal::ENDS);
            const FarPtr buffer{0x2000, 0};
            const DosResult<uint16_t> done = dos_create("C:\\DONE.DAT", 0);
            const DosResult<uint16_t> cut = dos_create("C:\\CUT.DAT", 0);
            const DosResult<uint16_t> second = dos_create("C:\\SECOND.DAT", 0);
            const DosResult<uint16_t> kept = dos_open("C:\\KEEP.DAT", 2);
            if (!done.ok() || !cut.ok() || !second.ok() || !kept.ok()) _exit(90);
            for (uint16_t h : {done.value, cut.value, second.value, kept.value})
                if (dos_write(h, buffer, 10).value != 10) _exit(91);
            if (dos_close(done.value) != DosError::NONE) _exit(92);
            switch (c.how) {
            case How::SECOND_SIGNAL: raise(c.sig); raise(c.sig); break;
            case How::CRASH: raise(c.sig); break;
            case How::NO_SAFE_POINT:
                raise(c.sig);
                sleep(ENDING_GRACE_SECONDS * 5);   // the grace time ends the sleep
                break;
            }
            _exit(93);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "wait status " << status;
        EXPECT_FALSE(std::filesystem::exists(root / "CUT.DAT"));
        EXPECT_FALSE(std::filesystem::exists(root / "SECOND.DAT"));
        EXPECT_EQ(std::filesystem::file_size(root / "DONE.DAT"), 10u);
        EXPECT_EQ(std::filesystem::file_size(root / "KEEP.DAT"), 10u);
    }
}

}  // namespace
