// How the Python modules enter the core: every function, method, constructor
// and property they bind is a core call, which first makes the calling
// thread ready for the core's work (memory/thread_state.h), and every object
// they make for Python reports memory that ran out as MemoryError. Shared by
// the modules that bind the core; each registration binds through Bound and
// def below, never through pybind11's class_ and module_::def directly.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "memory/thread_state.h"

namespace pykiv::module {

namespace py = pybind11;

// Made before each bound call runs (after its arguments are converted), in
// the calling thread.
struct CoreCall {
    CoreCall() noexcept { pykiv::memory::prepare_thread(); }
};

using core_call = py::call_guard<CoreCall>;

// pybind11 makes each Python object of a bound class with the type's
// tp_alloc and goes on without checking what it returned: with memory
// exhausted, it would write through a null pointer. A bound class allocates
// through allocate_checked instead, which turns the failure into
// std::bad_alloc. The code in between is pybind11's C++, which passes the
// exception on, to the call that raises it as MemoryError; the one way in
// from Python's own C code is the type's tp_new, which new_checked replaces
// to catch it there.
inline PyObject* allocate_checked(PyTypeObject* type, Py_ssize_t items) {
    PyObject* self = PyType_GenericAlloc(type, items);
    if (self == nullptr) {
        PyErr_Clear();  // raised again, as MemoryError, from the exception
        throw std::bad_alloc();
    }
    return self;
}

// The tp_new of a bound class: pybind11's, which makes the object as a cast
// does, with what it throws raised here.
inline PyObject* new_checked(PyTypeObject* type, PyObject*, PyObject*) {
    try {
        return py::detail::make_new_instance(type);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

// A class's __new__, which Python looks up where the class's tp_new was
// set: each bound class gets its own beside new_checked, as Python gives
// every class it makes in C (its checks are Python's own), so that
// `Class.__new__(Class)` and a subclass's `super().__new__(cls)` work as
// they did with pybind11's tp_new.
inline PyObject* new_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* type = reinterpret_cast<PyTypeObject*>(self);
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(): not enough arguments", type->tp_name);
        return nullptr;
    }
    PyObject* first = PyTuple_GET_ITEM(args, 0);
    if (!PyType_Check(first)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(X): X is not a type object (%s)", type->tp_name,
                     Py_TYPE(first)->tp_name);
        return nullptr;
    }
    auto* subtype = reinterpret_cast<PyTypeObject*>(first);
    if (!PyType_IsSubtype(subtype, type)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", type->tp_name, subtype->tp_name,
                     subtype->tp_name, type->tp_name);
        return nullptr;
    }
    PyObject* rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
    if (rest == nullptr) return nullptr;
    PyObject* made = type->tp_new(subtype, rest, kwargs);
    Py_DECREF(rest);
    return made;
}

inline void check_allocations(py::handle bound_class) {
    static PyMethodDef new_def = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(new_method)),
                                  METH_VARARGS | METH_KEYWORDS, "Create and return a new object."};
    auto* type = reinterpret_cast<PyTypeObject*>(bound_class.ptr());
    type->tp_alloc = allocate_checked;
    type->tp_new = new_checked;
    // Into the class's own namespace: setting the attribute would make
    // tp_new call it.
    const py::object method =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&new_def, bound_class.ptr(), nullptr));
    if (!method || PyDict_SetItemString(type->tp_dict, "__new__", method.ptr()) != 0) throw py::error_already_set();
    PyType_Modified(type);
}

// pybind11 reports a Python object it could not make (a tuple, a list) as
// a RuntimeError naming the object, over the MemoryError Python set: the
// MemoryError is what happened. A C++ exception that ends a call while
// Python's MemoryError is pending leaves that MemoryError to the caller.
inline void keep_memory_errors() {
    py::register_local_exception_translator([](std::exception_ptr raised) {
        if (PyErr_Occurred() == nullptr || !PyErr_ExceptionMatches(PyExc_MemoryError)) {
            std::rethrow_exception(raised);
        }
    });
}

// A class bound as pybind11's class_ binds it, with CoreCall on every
// method, constructor and property and its objects allocated as above.
// Properties take a getter (a lambda or a member function) or a data
// member; each is made into a guarded function here. A data member that is
// a number is read and written without CoreCall: that converts a number and
// calls nothing that could throw, and it is what a loop over a frame table
// calls most.
template <typename T, typename... Options>
class Bound : public py::class_<T, Options...> {
    using Base = py::class_<T, Options...>;

public:
    template <typename... Args>
    explicit Bound(Args&&... args) : Base(std::forward<Args>(args)...) {
        check_allocations(*this);
    }

    template <typename... Args>
    Bound& def(Args&&... args) {
        Base::def(std::forward<Args>(args)..., core_call());
        return *this;
    }

    template <typename Func, typename... Extra>
    Bound& def_static(const char* name, Func&& f, const Extra&... extra) {
        Base::def_static(name, std::forward<Func>(f), extra..., core_call());
        return *this;
    }

    template <typename Getter>
    Bound& def_property_readonly(const char* name, const Getter& get) {
        static_assert(!std::is_base_of<py::handle, Getter>::value, "a getter, to be guarded here");
        Base::def_property_readonly(name, py::cpp_function(py::method_adaptor<T>(get), core_call()),
                                    py::return_value_policy::reference_internal);
        return *this;
    }

    template <typename C, typename D>
    Bound& def_readonly(const char* name, const D C::* member) {
        Base::def_property_readonly(name, getter(member), py::return_value_policy::reference_internal);
        return *this;
    }

    template <typename C, typename D>
    Bound& def_readwrite(const char* name, D C::* member) {
        const auto set = [member](T& self, const D& value) { self.*member = value; };
        Base::def_property(name, getter(member), member_function<D>(set), py::return_value_policy::reference_internal);
        return *this;
    }

private:
    template <typename C, typename D>
    py::cpp_function getter(const D C::* member) {
        return member_function<D>([member](const T& self) -> const D& { return self.*member; });
    }

    template <typename D, typename Func>
    py::cpp_function member_function(const Func& f) {
        if constexpr (std::is_arithmetic<D>::value) {
            return py::cpp_function(f, py::is_method(*this));
        } else {
            return py::cpp_function(f, py::is_method(*this), core_call());
        }
    }
};

// A module-level function, bound with CoreCall.
template <typename Func, typename... Extra>
void def(py::module_& m, const char* name, Func&& f, const Extra&... extra) {
    m.def(name, std::forward<Func>(f), extra..., core_call());
}

}  // namespace pykiv::module

namespace pybind11::detail {

// The caster of an object the core shares with Python (a type bound with
// std::shared_ptr as its holder): each module specialises type_caster for
// its shared types as this. pybind11 marks the new Python object as the
// owner of the object itself before it has taken its share; when memory
// runs out in between (while the new object is recorded), the object is
// deleted with it, though the core still holds it: freed twice. Marked as a
// reference, it owns only its share, and deletes nothing before it has one.
template <typename T>
struct shared_object_caster : copyable_holder_caster<T, std::shared_ptr<T>> {
    static handle cast(const std::shared_ptr<T>& src, return_value_policy, handle) {
        const typename type_caster_base<T>::cast_sources sources(src.get());
        return type_caster_generic::cast(sources, return_value_policy::reference, {}, nullptr, nullptr, &src);
    }
};

}  // namespace pybind11::detail
