// A thread's state of the C++ runtime and of this library, made before the
// work that may need it.
//
// What a thread needs to throw an exception (the runtime's exception state)
// and the thread-local variables of a library loaded at run time (as the
// Python modules over the core are) are made by the system's C library the
// first time the thread uses them, from the heap. When that first use is
// the throw of std::bad_alloc after the heap ran out, the C library cannot
// make them and ends the process ("cannot allocate memory for thread-local
// data"), where the caller was to see an allocation failure. So each entry
// into the core makes them first, while there is memory.
#pragma once

namespace pykiv::memory {

// Makes the calling thread's exception state and this library's
// thread-local variables, where they do not exist yet. Cheap when they do:
// call it at the start of every entry into the core, before anything large
// is allocated.
void prepare_thread() noexcept;

}  // namespace pykiv::memory
