// PNG files read and written by the core (image/png_read.h,
// image/png_write.h).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "image/png_read.h"
#include "image/png_write.h"
#include "module/convert.h"
#include "module/core_call.h"
#include "module/tool_registrations.h"

namespace pykiv::module {

namespace {

// What read_png found: the header, the frame count, and the pixels as RGBA
// in a bytearray (writable, for numpy) when the core decodes this kind of
// PNG and the image is within the pixel limit; else None.
struct PngRead {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bit_depth = 0;
    std::uint8_t color_type = 0;
    std::uint8_t interlace = 0;
    std::uint32_t frames = 1;
    bool default_image = false;
    bool decodable = false;
    py::object pixels = py::none();
};

// ValueError with the cause for a damaged file. Nothing is decoded (and
// nothing allocated for the pixels) for an image of more than `max_pixels`
// or of more than one frame, which the caller refuses, nor without `decode`.
PngRead read_png(const py::buffer& data, std::uint64_t max_pixels, bool decode) {
    const py::buffer_info info = contiguous_bytes(data);
    const auto* bytes = static_cast<const std::uint8_t*>(info.ptr);
    const auto size = static_cast<std::size_t>(info.size);
    PngRead out;
    try {
        const pykiv::image::PngLayout layout = pykiv::image::read_png_layout(bytes, size);
        out.width = layout.width;
        out.height = layout.height;
        out.bit_depth = layout.bit_depth;
        out.color_type = layout.color_type;
        out.interlace = layout.interlace;
        out.frames = layout.frames;
        out.default_image = layout.default_image;
        out.decodable = layout.decodable();
        if (!decode || !out.decodable || layout.pixels() > max_pixels || !layout.still()) return out;
        const std::uint64_t rgba_bytes = layout.pixels() * 4;
        if (rgba_bytes > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) throw std::bad_alloc();
        PyObject* array = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rgba_bytes));
        if (array == nullptr) throw py::error_already_set();
        out.pixels = py::reinterpret_steal<py::object>(array);
        pykiv::image::decode_png(bytes, size, layout,
                                 reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(out.pixels.ptr())));
    } catch (const pykiv::image::PngError& error) {
        throw py::value_error(error.what());
    }
    return out;
}

// A PNG file of `pixels` (RGBA, or palette indices when `palette_rgb` is
// given). The pixels are copied into rows of the core's own while the lock
// is held, since another thread could resize the buffer; compression then
// runs without the lock, holding no Python object.
py::bytes png_file(const py::buffer& pixels, std::int64_t width, std::int64_t height, int level,
                   const std::string& palette_rgb, const std::string& palette_alpha,
                   const std::vector<std::pair<std::string, std::string>>& text) {
    if (width <= 0 || height <= 0 || width > std::numeric_limits<std::uint32_t>::max() ||
        height > std::numeric_limits<std::uint32_t>::max()) {
        throw py::value_error("a PNG image is 1 to 2^31 - 1 pixels a side");
    }
    pykiv::image::PngPalette palette;
    palette.rgb.assign(palette_rgb.begin(), palette_rgb.end());
    palette.alpha.assign(palette_alpha.begin(), palette_alpha.end());
    pykiv::image::PngRows rows;
    {
        const py::buffer_info info = pixels.request();
        if (info.itemsize != 1 || info.ndim != 1 || info.strides[0] != 1) {
            throw py::value_error("pixels must be contiguous bytes");
        }
        rows = pykiv::image::png_rows(static_cast<const std::uint8_t*>(info.ptr), static_cast<std::size_t>(info.size),
                                      static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                      !palette.rgb.empty());
    }
    std::vector<std::uint8_t> file;
    {
        py::gil_scoped_release unlocked;
        file = pykiv::image::png_file(rows, level, palette, text);
    }
    return bytes_of(file.data(), file.size());
}

}  // namespace

void register_png(py::module_& m) {
    Bound<PngRead>(m, "PngRead")
        .def_readonly("width", &PngRead::width)
        .def_readonly("height", &PngRead::height)
        .def_readonly("bit_depth", &PngRead::bit_depth)
        .def_readonly("color_type", &PngRead::color_type)
        .def_readonly("interlace", &PngRead::interlace)
        .def_readonly("frames", &PngRead::frames)
        .def_readonly("default_image", &PngRead::default_image)
        .def_readonly("decodable", &PngRead::decodable)
        .def_readonly("pixels", &PngRead::pixels);
    def(m, "read_png", &read_png, py::arg("data"), py::arg("max_pixels"), py::arg("decode") = true);
    def(m, "png_file", &png_file, py::arg("pixels"), py::arg("width"), py::arg("height"), py::kw_only(),
        py::arg("level") = 6, py::arg("palette_rgb") = std::string(), py::arg("palette_alpha") = std::string(),
        py::arg("text") = std::vector<std::pair<std::string, std::string>>{});
}

}  // namespace pykiv::module
