// Conversions between Python's values and the core's, shared by the
// registrations of kivtool's module (tool_module.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io/checked_replacement.h"

namespace pykiv::module {

namespace py = pybind11;

// Text from files and paths may be any bytes: what is not UTF-8 is shown as
// backslash escapes instead of failing.
inline py::str text(const std::string& bytes) {
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

inline py::list texts(const std::vector<std::string>& lines) {
    PyObject* list = PyList_New(0);
    if (list == nullptr) throw py::error_already_set();
    py::list out = py::reinterpret_steal<py::list>(list);
    for (const std::string& line : lines) out.append(text(line));
    return out;
}

inline py::bytes bytes_of(const std::uint8_t* data, std::size_t size) {
    return py::bytes(reinterpret_cast<const char*>(data), size);
}

// A bytes object of `size` bytes for native code to fill.
inline std::pair<py::bytes, std::uint8_t*> new_bytes(std::size_t size) {
    PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (object == nullptr) throw py::error_already_set();
    return {py::reinterpret_steal<py::bytes>(object), reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object))};
}

// A tuple of `size` items, all None until set (MemoryError when it cannot be
// made).
inline py::tuple new_tuple(std::size_t size) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(size));
    if (tuple == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(tuple);
}

// OSError (or the subclass the error number makes, such as
// FileNotFoundError) for `path`.
[[noreturn]] inline void raise_os_error(int error_number, const std::string& reason, const std::string& path) {
    PyObject* error = PyObject_CallFunction(PyExc_OSError, "isN", error_number, reason.c_str(),
                                            PyUnicode_DecodeFSDefaultAndSize(path.data(), path.size()));
    if (error == nullptr) throw py::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    throw py::error_already_set();
}

[[noreturn]] inline void raise_os_error(const pykiv::io::FileFailure& failed) {
    raise_os_error(failed.failure.error_number, failed.failure.reason, failed.path);
}

// One block of memory of items of `item` bytes, rows without gaps.
inline bool whole_buffer(const py::buffer_info& info, py::ssize_t item) {
    py::ssize_t stride = item;
    for (py::ssize_t d = info.ndim; d-- > 0;) {
        if (info.strides[d] != stride) return false;
        stride *= info.shape[d];
    }
    return info.itemsize == item;
}

// The bytes of a file, held while the core reads them: one contiguous block
// of bytes.
inline py::buffer_info contiguous_bytes(const py::buffer& data) {
    py::buffer_info info = data.request();
    if (info.itemsize != 1 || info.ndim != 1 || info.strides[0] != 1) {
        throw py::value_error("data must be contiguous bytes");
    }
    return info;
}

}  // namespace pykiv::module
