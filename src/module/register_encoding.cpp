// Frames given as planes, encoded into an animation file by the core's
// encoder (codec/kiv_planes.h), and its limits checked from sizes alone.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/kiv_codec.h"
#include "codec/kiv_planes.h"
#include "module/convert.h"
#include "module/core_call.h"
#include "module/tool_registrations.h"

namespace pykiv::module {

namespace {

namespace codec = pykiv::kiv_codec;

struct PyFramePlanes {
    py::object painted;
    py::object indices;  // None for a shadow frame
    std::int64_t x_offset = 0;
    std::int64_t y_offset = 0;
    bool shadow = false;
};

// A plane as its buffer, held while the encoder reads it: two dimensions,
// rows without gaps, one byte a pixel.
py::buffer_info plane(const py::object& object, const char* what) {
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(object).request();
    if (info.ndim != 2 || info.itemsize != 1 || info.strides[1] != 1 || info.strides[0] != info.shape[1]) {
        throw py::value_error(std::string(what) +
                              " must be a height x width array of one byte a pixel, rows without gaps");
    }
    return info;
}

std::pair<std::int64_t, std::int64_t> plane_size(const py::object& painted) {
    py::buffer_info info = plane(painted, "painted");
    return {info.shape[1], info.shape[0]};
}

py::bytes encode(const std::vector<PyFramePlanes>& frames, std::int64_t speed, const std::string& location,
                 bool has_background, const std::vector<std::string>& names) {
    // The buffers are requested before the encoder runs and released after:
    // nothing in between runs Python code.
    std::vector<py::buffer_info> buffers;
    buffers.reserve(2 * frames.size());
    codec::AnimationPlanes animation;
    animation.names = names;
    animation.speed = speed;
    animation.location = location;
    animation.has_background = has_background;
    for (const PyFramePlanes& frame : frames) {
        codec::FramePlanes planes;
        buffers.push_back(plane(frame.painted, "painted"));
        const py::buffer_info& painted = buffers.back();
        planes.painted = static_cast<const std::uint8_t*>(painted.ptr);
        planes.shape = {painted.shape[1], painted.shape[0], frame.x_offset, frame.y_offset, frame.shadow};
        if (!frame.shadow) {
            if (frame.indices.is_none()) throw py::value_error("a frame that is not a shadow frame needs indices");
            buffers.push_back(plane(frame.indices, "indices"));
            if (buffers.back().shape != painted.shape) throw py::value_error("indices and painted differ in size");
            planes.indices = static_cast<const std::uint8_t*>(buffers.back().ptr);
        }
        animation.frames.push_back(planes);
    }
    const std::vector<std::uint8_t> out = codec::encode_planes(animation);
    return bytes_of(out.data(), out.size());
}

}  // namespace

void register_encoding(py::module_& m) {
    Bound<PyFramePlanes>(m, "FramePlanes")
        .def(py::init(
                 [](py::object painted, py::object indices, std::int64_t x_offset, std::int64_t y_offset, bool shadow) {
                     plane_size(painted);
                     return PyFramePlanes{std::move(painted), std::move(indices), x_offset, y_offset, shadow};
                 }),
             py::arg("painted"), py::arg("indices") = py::none(), py::arg("x_offset") = 0, py::arg("y_offset") = 0,
             py::arg("shadow") = false)
        .def_readonly("painted", &PyFramePlanes::painted)
        .def_readonly("indices", &PyFramePlanes::indices)
        .def_readonly("x_offset", &PyFramePlanes::x_offset)
        .def_readonly("y_offset", &PyFramePlanes::y_offset)
        .def_readonly("shadow", &PyFramePlanes::shadow)
        .def_property_readonly("width", [](const PyFramePlanes& f) { return plane_size(f.painted).first; })
        .def_property_readonly("height", [](const PyFramePlanes& f) { return plane_size(f.painted).second; });

    def(m, "encode", &encode, py::arg("frames"), py::kw_only(), py::arg("speed"), py::arg("location"),
        py::arg("has_background"), py::arg("names") = std::vector<std::string>{});
    def(
        m, "check_frames",
        [](const py::sequence& frames, const std::vector<std::string>& names) {
            // The count first, before a frame is looked at.
            const std::size_t count = py::len(frames);
            codec::check_frame_count(count);
            // The sequence may make each item when asked and drop it after,
            // and any attribute read runs Python code that may change the
            // sequence: each item is held by a reference of our own while
            // its fields are read into native values. Items are asked for
            // by index, up to the length the count check saw; a sequence
            // that then has fewer raises its own IndexError.
            std::vector<codec::FrameShape> shapes;
            for (std::size_t i = 0; i < count; ++i) {
                const py::object frame = frames[i];
                codec::FrameShape shape;
                shape.width = frame.attr("width").cast<std::int64_t>();
                shape.height = frame.attr("height").cast<std::int64_t>();
                shape.x_offset = frame.attr("x_offset").cast<std::int64_t>();
                shape.y_offset = frame.attr("y_offset").cast<std::int64_t>();
                shape.shadow = frame.attr("shadow").cast<bool>();
                shapes.push_back(shape);
            }
            codec::check_frame_shapes(shapes, names);
        },
        py::arg("frames"), py::arg("names") = std::vector<std::string>{});
}

}  // namespace pykiv::module
