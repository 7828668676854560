// A thread's runtime state, made ahead (thread_state.h).
#include "memory/thread_state.h"

#include <exception>

namespace pykiv::memory {

namespace {

// Written on every entry: the first write in a thread makes the block of
// this library's thread-local variables, all of them at once. What is
// written is read from the exception state, which makes that too (the
// runtime declares the read free of effects: a result left unused would
// let the compiler leave out the read).
thread_local volatile int uncaught_on_entry = 0;

}  // namespace

void prepare_thread() noexcept { uncaught_on_entry = std::uncaught_exceptions(); }

}  // namespace pykiv::memory
