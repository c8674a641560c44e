// The front end's endings by signal: which actions a run takes over, which it leaves as the
// caller set them, and that it puts every one back and leaves the signal mask as it was.
#include "frontend/endings.h"
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <csignal>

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

}  // namespace
