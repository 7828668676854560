// kivtool._core: the command-line tool's own view of the C++ core. The tool
// reaches animation files through one object, Animation (the core's
// pykiv::file::Animation, file/kiv_animation.h), and encodes, replaces and
// reads palettes and PNG files through the rest, instead of keeping copies
// of what the core knows. It is private to the tool; each registration
// converts and calls, and the work is the core's.
//
// Nothing here calls into Python while native work holds records: Python
// arguments are turned into native values first, the work runs, and its
// results are turned into Python values afterwards. The calls into Python
// during work are FileReplacement.verify's check, which runs while only the
// core's own copy of the new contents is held, and the digest's hashlib,
// which reads the animation's own bytes through a view released before it
// returns. Error lines are collected in native memory while a load runs and
// handed back as values.
#include <pybind11/pybind11.h>

#include "module/core_call.h"
#include "module/tool_registrations.h"

PYBIND11_MODULE(_core, m) {
    m.doc() = "kivtool's private view of the pykiv core";
    pykiv::module::keep_memory_errors();
    pykiv::module::register_limits(m);
    pykiv::module::register_animation(m);
    pykiv::module::register_encoding(m);
    pykiv::module::register_files(m);
    pykiv::module::register_palettes(m);
    pykiv::module::register_png(m);
}
