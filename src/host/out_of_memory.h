// Memory that runs out is an ending of its own: operator new that finds no memory, and a
// std::bad_alloc that nothing catches, end the process through the program's own ending,
// which must allocate nothing (it may come from anywhere: deep inside a library, or while a
// record is half made) and never return.
#pragma once

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <typeinfo>
#include <unistd.h>

using MemoryEnding = void (*)();

struct OutOfMemoryState {
    MemoryEnding end = nullptr;
    std::terminate_handler before = nullptr;   // the terminate handler that was set: any other end
};
inline OutOfMemoryState out_of_memory_state;

// Writes `line` (a string literal) to stderr without allocating, as an ending may.
template <size_t N>
void write_ending_line(const char (&line)[N])
{
    const char* at = line;
    size_t left = N - 1;
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, at, left);
        if (n <= 0) return;
        at += n;
        left -= size_t(n);
    }
}

// A host call found no memory (ENOMEM from malloc inside the C library, or from the kernel):
// the same ending as operator new's, through the new handler the program set; a program that
// set none gets std::bad_alloc, as from operator new.
[[noreturn]] inline void memory_ran_out()
{
    if (const std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
}

// Makes `end` the ending for memory that runs out.
inline void on_out_of_memory(MemoryEnding end)
{
    out_of_memory_state.end = end;
    std::set_new_handler([] { out_of_memory_state.end(); });
    out_of_memory_state.before = std::set_terminate([] {
#if !defined(__EMSCRIPTEN__)   // WebAssembly builds throw nothing: no exception reaches here
        // The exception's type, looked at without rethrowing it (which would allocate).
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (type != nullptr && (*type == typeid(std::bad_alloc) || *type == typeid(std::bad_array_new_length)))
            out_of_memory_state.end();
#endif
        if (out_of_memory_state.before != nullptr) out_of_memory_state.before();
        std::abort();
    });
}
