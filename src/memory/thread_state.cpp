// A thread's runtime state, made ahead (thread_state.h).
#include "memory/thread_state.h"

#include <exception>

namespace pykiv::memory {

namespace {

// Read on every entry: the first use in a thread makes the block of this
// library's thread-local variables, all of them at once (and a use after
// another library was loaded brings the thread's table of such blocks up to
// date). The runtime's exception state, once made, lasts as long as the
// thread.
thread_local volatile int prepared = 0;

}  // namespace

void prepare_thread() noexcept {
    if (prepared != 0) return;
    // Reading the exception state makes it. The runtime declares the read
    // free of effects: what it reads is stored, or the compiler would leave
    // the read out.
    prepared = std::uncaught_exceptions() + 1;
}

}  // namespace pykiv::memory
