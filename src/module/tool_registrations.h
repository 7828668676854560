// The registrations of kivtool's module, one for each area of the core it
// reaches (tool_module.cpp calls them, in this order).
#pragma once

#include <pybind11/pybind11.h>

namespace pykiv::module {

void register_limits(pybind11::module_& m);     // register_limits.cpp
void register_animation(pybind11::module_& m);  // register_animation.cpp
void register_encoding(pybind11::module_& m);   // register_encoding.cpp
void register_files(pybind11::module_& m);      // register_files.cpp
void register_palettes(pybind11::module_& m);   // register_palettes.cpp
void register_png(pybind11::module_& m);        // register_png.cpp

}  // namespace pykiv::module
