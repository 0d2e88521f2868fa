#pragma once

#include "python.hpp"

namespace morvel {

/// Takes ownership of a new reference from the C API; null means a Python error is set.
inline py::object steal(PyObject *obj) {
    if (obj == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(obj);
}

/// `mapping[key]` by Python item access (a subclass's `__getitem__` runs).
inline py::object item(const py::handle &mapping, PyObject *key) { return steal(PyObject_GetItem(mapping.ptr(), key)); }

/// A `dict` (or subclass) as it is; anything else through `dict()`.
inline py::dict as_dict(py::object value) {
    if (PyDict_Check(value.ptr())) {
        return py::reinterpret_steal<py::dict>(value.release());
    }
    return py::reinterpret_steal<py::dict>(
        steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), value.ptr())).release());
}

/// A `list` (or subclass) as it is; anything else through `list()`.
inline py::list as_list(py::object value) {
    if (PyList_Check(value.ptr())) {
        return py::reinterpret_steal<py::list>(value.release());
    }
    return py::reinterpret_steal<py::list>(steal(PySequence_List(value.ptr())).release());
}

} // namespace morvel
