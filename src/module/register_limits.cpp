// The format's limits and the memory this process may use, as kivtool's
// module gives them.
#include <pybind11/pybind11.h>

#include "codec/kiv_limits.h"
#include "memory/physical_memory.h"
#include "module/core_call.h"
#include "module/tool_registrations.h"
#include "palette/pal_file.h"
#include "render/kiv_paint_runs.h"

namespace pykiv::module {

void register_limits(py::module_& m) {
    namespace codec = pykiv::kiv_codec;
    m.attr("SPEED_MAX") = codec::max_speed;
    m.attr("OFFSET_MIN") = codec::min_offset;
    m.attr("OFFSET_MAX") = codec::max_offset;
    m.attr("WIDTH_MAX") = codec::max_width;
    m.attr("PLAIN_HEIGHT_MAX") = codec::max_plain_height;
    m.attr("HEIGHT_FROM_SHADOW_MAX") = codec::max_height_from_shadow;
    m.attr("FRAMES_MAX") = codec::max_frames;
    m.attr("COLORS_MAX") = PalF::max_colors;
    m.attr("PALETTE_BYTES_MAX") = PalF::max_file_bytes;
    m.attr("SHADOW_COLOR") = py::make_tuple(shadow_color.r, shadow_color.g, shadow_color.b, shadow_color.a);
    def(m, "available_memory", &pykiv::memory::available_memory_bytes);
}

}  // namespace pykiv::module
