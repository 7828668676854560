// Files replaced, synced and read by the core (io/checked_replacement.h,
// io/file_sync.h, io/file_read.h), each failure raised as OSError naming
// the file.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/checked_replacement.h"
#include "io/file_read.h"
#include "io/file_sync.h"
#include "io/paths.h"
#include "module/convert.h"
#include "module/core_call.h"
#include "module/tool_registrations.h"

namespace pykiv::module {

namespace {

using pykiv::io::CheckedReplacement;

std::vector<std::uint8_t> contents_of(const py::bytes& data) {
    const std::string_view bytes = data;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void raise_if(const std::optional<pykiv::io::FileFailure>& failed) {
    if (failed) raise_os_error(*failed);
}

// Raises OSError naming the first file that could not be synced.
void sync_written(const std::vector<std::string>& paths) {
    std::vector<std::filesystem::path> files;
    files.reserve(paths.size());
    for (const std::string& path : paths) files.push_back(pykiv::io::path_from_utf8(path));
    const auto failed = pykiv::io::sync_written_files(files);
    if (failed) {
        raise_os_error(failed->second.error_number, failed->second.reason, pykiv::io::path_to_utf8(failed->first));
    }
}

py::bytes read_file(const std::string& path, const std::string& root, std::size_t limit) {
    const pykiv::io::FileRead read =
        pykiv::io::read_regular_file(pykiv::io::path_from_utf8(path), pykiv::io::path_from_utf8(root), limit);
    if (!read.bytes) raise_os_error(read.error_number, read.reason, path);
    return bytes_of(read.bytes->data(), read.bytes->size());
}

}  // namespace

void register_files(py::module_& m) {
    Bound<CheckedReplacement>(m, "FileReplacement")
        .def(py::init<const std::string&, const std::string&, bool>(), py::arg("path"), py::arg("root") = "",
             py::kw_only(), py::arg("synced") = true)
        .def(
            "write", [](CheckedReplacement& r, const py::bytes& data) { raise_if(r.write(contents_of(data))); },
            py::arg("data"))
        .def(
            "verify",
            [](CheckedReplacement& r, const py::function& check) {
                raise_if(r.verify([&check](const std::string& file) { check(text(file)); }));
            },
            py::arg("check"))
        .def("commit", [](CheckedReplacement& r) { raise_if(r.commit()); })
        .def("discard", &CheckedReplacement::discard)
        .def(
            "__enter__", [](CheckedReplacement& r) -> CheckedReplacement& { return r; },
            py::return_value_policy::reference)
        .def("__exit__", [](CheckedReplacement& r, const py::args&) {
            if (!r.committed()) r.discard();
        });
    def(
        m, "replace_file",
        [](const std::string& path, const py::bytes& data, const std::string& root) {
            raise_if(pykiv::io::replace_file(path, contents_of(data), root));
        },
        py::arg("path"), py::arg("data"), py::arg("root") = "");
    def(m, "sync_written", &sync_written, py::arg("paths"));
    def(m, "read_file", &read_file, py::arg("path"), py::arg("root") = "",
        py::arg("limit") = std::numeric_limits<std::size_t>::max());
}

}  // namespace pykiv::module
