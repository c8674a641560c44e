// How velminst ends on a signal. While the installer runs, every catchable signal whose
// default action ends the process is caught. SIGXFSZ is ignored, so that a file-size limit
// is a failed write; SIGPIPE too where the front end asks (headless: a closed transcript
// pipe is a failed write). An ending signal is noted and acted on at the next safe point,
// a DOS file service or a key wait (ending_check): the files being created are removed, the
// front end gives back what it holds, and the process ends by that signal. When no safe
// point comes within ENDING_GRACE_SECONDS, when a second ending signal comes, and for a
// crash, the handler does the same itself with async-signal-safe calls only. Memory that runs
// out ends the run the same way, with status 5 (end_out_of_memory).
#pragma once

#include "host/ending_signals.h"
#include "platform/machine.h"

#include <array>
#include <csignal>

constexpr unsigned ENDING_GRACE_SECONDS = 2;

// What the front end gives back on an ending.
struct EndingFrontEnd {
    void* context = nullptr;
    // At a safe point: gives the terminal back in order (any call may be used).
    void (*leave)(void* context) = nullptr;
    // From a handler, async-signal-safe: puts the terminal's modes back.
    void (*emergency)(void* context) = nullptr;
    // From a handler, async-signal-safe: ends a wait for input, so the ending is seen.
    void (*wake)(void* context) = nullptr;
};

enum class PipeSignal : uint8_t { ENDS, IGNORED };

// Takes over the ending signals for the run on `m` (a signal the caller ignores, as nohup
// does, stays ignored). Real-time signals are endings too.
void endings_begin(Machine& m, const EndingFrontEnd& front, PipeSignal pipe);
// Puts the signals back as endings_begin found them. A noted ending stays noted.
void endings_end();
// A safe point: when an ending signal was noted, removes the files being created, lets the
// front end leave, and ends the process by that signal.
void ending_check();
// Memory ran out: the files being created are removed, the terminal's modes come back, one
// line on stderr says so, and the process ends with status 5, the status of an installation
// that could not be done. Allocates nothing and calls only async-signal-safe functions, so it
// may come from anywhere: the new handler, an uncaught std::bad_alloc, a library that found
// no memory.
[[noreturn]] void end_out_of_memory();
// Ends the process as `sig` ends it (its default action), also from a handler that has it
// blocked.
[[noreturn]] void die_by_signal(int sig);
