// Palette files written and loaded by the core (palette/pal_file.h,
// file/palette_load.h), and the lookup from colours to a palette's indices
// (palette/palette_lookup.h), for pixels given or decoded from a PNG file.
#include <pybind11/native_enum.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "file/palette_load.h"
#include "image/png_read.h"
#include "module/convert.h"
#include "module/core_call.h"
#include "module/tool_registrations.h"
#include "palette/pal_file.h"
#include "palette/palette_lookup.h"

namespace pykiv::module {

namespace {

using Color = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t>;

std::vector<PalF::Color> palette_colors(const std::vector<Color>& colors) {
    std::vector<PalF::Color> entries;
    entries.reserve(colors.size());
    for (const auto& [r, g, b, a] : colors) entries.push_back(PalF::Color{r, g, b, a});
    return entries;
}

py::list color_list(const std::vector<PalF::Color>& colors) {
    py::list out;
    for (const PalF::Color& c : colors) out.append(py::make_tuple(c.r, c.g, c.b, c.a));
    return out;
}

constexpr const char* map_buffers_needed =
    "map takes contiguous RGBA bytes and, for as many pixels, contiguous arrays of one byte, one byte and four "
    "bytes a pixel";

// The outputs of a lookup, requested writable and held while it runs:
// `count` entries each, of one byte, one byte and four bytes.
class MapOutputs {
public:
    MapOutputs(const py::buffer& indices, const py::buffer& painted, const py::buffer& kept, std::size_t count)
        : indices_(indices.request(true)), painted_(painted.request(true)), kept_(kept.request(true)) {
        if (!whole_buffer(indices_, 1) || !whole_buffer(painted_, 1) || !whole_buffer(kept_, 4) ||
            static_cast<std::size_t>(indices_.size) != count || static_cast<std::size_t>(painted_.size) != count ||
            static_cast<std::size_t>(kept_.size) != count) {
            throw py::value_error(map_buffers_needed);
        }
    }
    std::uint8_t* indices() const { return static_cast<std::uint8_t*>(indices_.ptr); }
    std::uint8_t* painted() const { return static_cast<std::uint8_t*>(painted_.ptr); }
    std::uint32_t* kept() const { return static_cast<std::uint32_t*>(kept_.ptr); }

private:
    py::buffer_info indices_, painted_, kept_;
};

// A height x width plane of `T` in memory of the core's own, handed to numpy
// without a copy: the array owns it.
template <typename T>
py::array_t<T> owned_plane(std::unique_ptr<T[]> values, std::uint32_t height, std::uint32_t width) {
    T* data = values.get();
    py::capsule owner(values.release(), [](void* held) { delete[] static_cast<T*>(held); });
    return py::array_t<T>({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)}, data, owner);
}

// The pixels of a PNG file the core decodes, mapped to palette indices as
// its rows are decoded: (indices, painted, kept, missing), as map gives
// them. The file's bytes are copied and the planes made in memory of the
// core's own, so that the decoding and mapping run without the
// interpreter's lock, holding no Python object: other threads can decode
// other frames meanwhile.
py::tuple map_png_planes(const PaletteLookup& lookup, const py::buffer& data) {
    std::vector<std::uint8_t> bytes;
    {
        const py::buffer_info info = contiguous_bytes(data);
        const auto* start = static_cast<const std::uint8_t*>(info.ptr);
        bytes.assign(start, start + info.size);
    }
    pykiv::image::PngLayout layout;
    std::unique_ptr<std::uint8_t[]> indices;
    std::unique_ptr<bool[]> painted;  // written as bytes 0 and 1, as numpy's bools are
    std::unique_ptr<std::uint32_t[]> kept;
    std::size_t missing = 0;
    bool decodable = true;
    try {
        py::gil_scoped_release unlocked;
        layout = pykiv::image::read_png_layout(bytes.data(), bytes.size());
        decodable = layout.decodable() && layout.still();
        if (decodable) {
            const auto count = static_cast<std::size_t>(layout.pixels());
            indices.reset(new std::uint8_t[count]);
            painted.reset(new bool[count]);
            kept.reset(new std::uint32_t[count]);
            missing = pykiv::image::map_png(bytes.data(), bytes.size(), layout, lookup, indices.get(),
                                            reinterpret_cast<std::uint8_t*>(painted.get()), kept.get());
        }
    } catch (const pykiv::image::PngError& error) {
        throw py::value_error(error.what());
    }
    if (!decodable) throw py::value_error("map_png takes a still PNG that the core decodes");
    return py::make_tuple(owned_plane(std::move(indices), layout.height, layout.width),
                          owned_plane(std::move(painted), layout.height, layout.width),
                          owned_plane(std::move(kept), layout.height, layout.width), missing);
}

}  // namespace

void register_palettes(py::module_& m) {
    def(
        m, "palette_bytes",
        [](const std::vector<Color>& colors) {
            const std::vector<std::uint8_t> written = palette_file_bytes(palette_colors(colors));
            return bytes_of(written.data(), written.size());
        },
        py::arg("colors"));

    using pykiv::file::PaletteLoad;
    using pykiv::file::PaletteOutcome;
    py::native_enum<PaletteOutcome>(m, "PaletteOutcome", "enum.Enum")
        .value("loaded", PaletteOutcome::loaded)
        .value("cannot_open", PaletteOutcome::cannot_open)
        .value("bad_color_count", PaletteOutcome::bad_color_count)
        .finalize();
    Bound<PaletteLoad>(m, "PaletteLoad")
        .def_readonly("outcome", &PaletteLoad::outcome)
        .def_property_readonly("colors", [](const PaletteLoad& p) { return color_list(p.colors); })
        .def_readonly("color_count", &PaletteLoad::color_count)
        .def_property_readonly("errors", [](const PaletteLoad& p) { return texts(p.errors); });
    def(m, "load_palette", &pykiv::file::load_palette_file, py::arg("path"));
    def(
        m, "read_palette",
        [](const py::buffer& data) {
            const py::buffer_info info = contiguous_bytes(data);
            return pykiv::file::load_palette_bytes(static_cast<const std::uint8_t*>(info.ptr),
                                                   static_cast<std::size_t>(info.size));
        },
        py::arg("data"));

    Bound<PaletteLookup>(m, "PaletteLookup")
        .def(py::init([](const std::vector<Color>& colors) { return PaletteLookup(palette_colors(colors)); }),
             py::arg("colors"))
        .def(
            "map",
            [](const PaletteLookup& lookup, const py::buffer& rgba, const py::buffer& indices,
               const py::buffer& painted, const py::buffer& kept) {
                // Every buffer is requested before the work and released
                // after it; nothing in between runs Python code.
                const py::buffer_info in = rgba.request();
                const auto count = static_cast<std::size_t>(in.size / 4);
                if (!whole_buffer(in, 1) || in.size % 4 != 0) throw py::value_error(map_buffers_needed);
                MapOutputs out(indices, painted, kept, count);
                return lookup.map(static_cast<const std::uint8_t*>(in.ptr), count, out.indices(), out.painted(),
                                  out.kept());
            },
            py::arg("rgba"), py::arg("indices"), py::arg("painted"), py::arg("kept"))
        .def("map_png", &map_png_planes, py::arg("data"));
}

}  // namespace pykiv::module
