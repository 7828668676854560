// The animation object of kivtool's module: the core's pykiv::file::Animation
// (file/kiv_animation.h), with the frame table as one tuple and the digest
// of its bytes, made once; the palette search; and the digest of any bytes.
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codec/kiv_codec.h"
#include "file/kiv_animation.h"
#include "file/kiv_file.h"
#include "io/paths.h"
#include "memory/physical_memory.h"
#include "module/convert.h"
#include "module/core_call.h"
#include "module/tool_registrations.h"

namespace pykiv::module {

namespace {

// The digest of an animation file's bytes, by which the tool knows them
// again: SHA-256, in hex, from Python's hashlib. `data` is any object of
// contiguous bytes.
py::str digest(const py::handle& data) {
    return py::module_::import("hashlib").attr("sha256")(data).attr("hexdigest")();
}

// The bytes an animation is made from (bytes, or any contiguous buffer of
// bytes such as a memoryview slice or a mapped file), copied into memory of
// the core's own while the interpreter's lock is held: the decoder's frames
// keep them.
pykiv::io::FileBytes file_bytes_of(const py::buffer& data, bool keep_trailing) {
    const py::buffer_info info = data.request();
    if (info.itemsize != 1 || (info.ndim == 1 && info.strides[0] != 1) || info.ndim > 1) {
        throw py::value_error("data must be contiguous bytes");
    }
    return pykiv::file::animation_bytes(static_cast<const std::uint8_t*>(info.ptr), static_cast<std::size_t>(info.size),
                                        keep_trailing);
}

constexpr const char* words_needed = "first_difference takes the frame's pixels as contiguous four-byte words";

// The core's animation with what Python asks of it more than once, made
// once: the frame table as one tuple, and the digest of the bytes.
class PyAnimation {
public:
    PyAnimation(const std::string& path, const py::buffer& data, const std::string& palette, bool keep_trailing) {
        // Rendering is refused beyond what this process may use, not only
        // beyond the machine's memory: a container's limit kills instead.
        core_ = std::make_unique<pykiv::file::Animation>(path, file_bytes_of(data, keep_trailing), palette,
                                                         KivLimits{{}, pykiv::memory::available_memory_bytes()});
        py::tuple frames = new_tuple(core_->frames().size());
        for (std::size_t i = 0; i < core_->frames().size(); ++i) frames[i] = py::cast(core_->frames()[i]);
        frames_ = std::move(frames);
    }

    const pykiv::file::Animation& core() const { return *core_; }
    pykiv::file::Animation& core() { return *core_; }
    const py::tuple& frames() const { return frames_; }

    // Made when first asked for (`kivtool info` never asks, and importing
    // hashlib costs its start). hashlib reads the core's bytes through a
    // view that is released before this returns, so nothing Python holds
    // points into them afterwards.
    const std::string& file_digest() {
        if (!digest_) {
            const pykiv::io::FileBytes& bytes = core_->bytes();
            py::memoryview view = py::memoryview::from_memory(bytes.data(), static_cast<py::ssize_t>(bytes.size()));
            py::str hex;
            try {
                hex = digest(view);
            } catch (...) {
                view.attr("release")();
                throw;
            }
            view.attr("release")();
            digest_ = hex.cast<std::string>();
        }
        return *digest_;
    }

    py::bytes rgba(std::size_t index) const {
        const KivFrameBufferObject& frame = rendered(index);
        return bytes_of(frame.pixels.data(), frame.pixels.size());
    }

    // `pixels`: the same number of RGBA words as the frame, in one block.
    std::int64_t first_difference(std::size_t index, const py::buffer& pixels) const {
        const KivFrameBufferObject& frame = rendered(index);
        const py::buffer_info info = pixels.request();
        if (!whole_buffer(info, 4) || static_cast<std::size_t>(info.size) * 4 != frame.pixels.size()) {
            throw py::value_error(words_needed);
        }
        return core_->first_difference(index, static_cast<const std::uint8_t*>(info.ptr));
    }

    py::tuple indices(std::size_t index) const {
        if (index >= core_->frames().size()) throw py::index_error("frame index out of range");
        const pykiv::file::FrameFacts& frame = core_->frames()[index];
        const std::size_t size = static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height);
        auto [indices, index_bytes] = new_bytes(size);
        auto [painted, painted_bytes] = new_bytes(size);
        core_->indices(index, index_bytes, painted_bytes);
        return py::make_tuple(indices, painted);
    }

    py::bytes patched(std::int64_t speed, const std::vector<std::pair<std::int64_t, std::int64_t>>& offsets) const {
        const std::vector<std::uint8_t> out = core_->patched(speed, offsets);
        return bytes_of(out.data(), out.size());
    }

private:
    const KivFrameBufferObject& rendered(std::size_t index) const {
        try {
            return core_->rgba(index);
        } catch (const std::out_of_range& error) {
            throw py::index_error(error.what());
        } catch (const std::logic_error& error) {
            throw py::value_error(error.what());
        }
    }

    std::unique_ptr<pykiv::file::Animation> core_;
    py::tuple frames_;
    std::optional<std::string> digest_;
};

}  // namespace

void register_animation(py::module_& m) {
    py::native_enum<KivLoadStatus>(m, "LoadOutcome", "enum.Enum")
        .value("loaded", KivLoadStatus::loaded)
        .value("cannot_open", KivLoadStatus::cannot_open)
        .value("no_frames", KivLoadStatus::no_frames)
        .value("palette_missing", KivLoadStatus::palette_missing)
        .value("palette_invalid", KivLoadStatus::palette_invalid)
        .value("no_colors", KivLoadStatus::no_colors)
        .finalize();

    using pykiv::file::FrameFacts;
    Bound<FrameFacts>(m, "Frame")
        .def_readonly("width", &FrameFacts::width)
        .def_readonly("height", &FrameFacts::height)
        .def_readonly("x_offset", &FrameFacts::x_offset)
        .def_readonly("y_offset", &FrameFacts::y_offset)
        .def_readonly("is_shadow", &FrameFacts::is_shadow)
        .def_readonly("runs", &FrameFacts::runs)
        .def_readonly("record_offset", &FrameFacts::record_offset);

    Bound<PyAnimation>(m, "Animation")
        .def(py::init<const std::string&, const py::buffer&, const std::string&, bool>(), py::arg("path"),
             py::arg("data"), py::arg("palette") = "", py::kw_only(), py::arg("keep_trailing") = true)
        .def_static(
            "records_end",
            [](const py::buffer& data) {
                const py::buffer_info info = contiguous_bytes(data);
                return pykiv::kiv_codec::records_end(static_cast<const std::uint8_t*>(info.ptr),
                                                     static_cast<std::size_t>(info.size));
            },
            py::arg("data"))
        .def_property_readonly("outcome", [](const PyAnimation& a) { return a.core().outcome(); })
        .def_property_readonly("errors", [](const PyAnimation& a) { return texts(a.core().errors()); })
        .def_property_readonly("palette_tried",
                               [](const PyAnimation& a) { return text(a.core().report().palette_tried); })
        .def_property_readonly("palette_used", [](const PyAnimation& a) { return text(a.core().palette_used()); })
        .def_property_readonly("palette_folder",
                               [](const PyAnimation& a) { return text(a.core().report().palette_folder); })
        .def_property_readonly("speed", [](const PyAnimation& a) { return a.core().speed(); })
        .def_property_readonly("frame_count", [](const PyAnimation& a) { return a.core().frame_count(); })
        .def_property_readonly("has_background", [](const PyAnimation& a) { return a.core().has_background(); })
        .def_property_readonly("location", [](const PyAnimation& a) { return text(a.core().report().location); })
        .def_property_readonly("frames", &PyAnimation::frames)
        .def_property_readonly("cut_short", [](const PyAnimation& a) { return a.core().report().cut_short; })
        .def_property_readonly("trailing_bytes", [](const PyAnimation& a) { return a.core().report().trailing_bytes; })
        .def_property_readonly("max_index", [](const PyAnimation& a) { return a.core().max_index(); })
        .def_property_readonly("color_count", [](const PyAnimation& a) { return a.core().color_count(); })
        .def_property_readonly("colors",
                               [](const PyAnimation& a) {
                                   py::list out;
                                   for (const PalF::Color& c : a.core().colors()) {
                                       out.append(py::make_tuple(c.r, c.g, c.b, c.a));
                                   }
                                   return out;
                               })
        .def_property_readonly("digest", &PyAnimation::file_digest)
        .def_property_readonly("render_bytes", [](const PyAnimation& a) { return a.core().render_bytes(); })
        .def_property_readonly("rendered", [](const PyAnimation& a) { return a.core().rendered(); })
        .def("render", [](PyAnimation& a) { a.core().render(); })
        .def("rgba", &PyAnimation::rgba, py::arg("index"))
        .def("first_difference", &PyAnimation::first_difference, py::arg("index"), py::arg("pixels"))
        .def("indices", &PyAnimation::indices, py::arg("index"))
        .def("patched", &PyAnimation::patched, py::arg("speed"), py::arg("offsets"));

    def(
        m, "find_palette",
        [](const std::string& animation_path, const std::string& location) {
            return text(pykiv::io::path_to_utf8(
                KivF::find_palette(pykiv::io::path_from_utf8(animation_path), std::nullopt, location)));
        },
        py::arg("animation_path"), py::arg("location"));

    def(m, "digest", [](const py::buffer& data) { return digest(data); }, py::arg("data"));
}

}  // namespace pykiv::module
