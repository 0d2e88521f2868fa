#pragma once

#include "python.hpp"

namespace morvel {

/// A thread that the interpreter ends at exit (a daemon thread, when it next asks for the
/// interpreter lock) unwinds its stack without holding the lock. Declared as the last local
/// before a call into Python code, an `ExitGuard` stops that unwinding where it enters the
/// module: the thread waits there for the process to end, as CPython 3.14 has such threads do,
/// instead of running the destructors of the module's frames, which would drop references (and
/// free objects) while another thread runs the interpreter.
class ExitGuard {
public:
    ExitGuard() : thread_(_PyThreadState_UncheckedGet()) {}
    ~ExitGuard() {
        if (_PyThreadState_UncheckedGet() != thread_) {
            wait_for_exit();
        }
    }
    ExitGuard(const ExitGuard &) = delete;
    ExitGuard &operator=(const ExitGuard &) = delete;

private:
    [[noreturn]] static void wait_for_exit();
    PyThreadState *thread_;
};

/// Drops the reference that `obj` holds, outside any destructor: a finaliser that it runs may
/// end the thread (see `ExitGuard`), and an unwind cannot leave a destructor.
inline void drop(py::object &obj) {
    PyObject *held = obj.release().ptr();
    if (held == nullptr || Py_REFCNT(held) > 1) {
        Py_XDECREF(held); // not the last reference: no Python code runs
        return;
    }
    ExitGuard guard;
    Py_DECREF(held);
}

/// Takes ownership of a new reference from the C API; null means a Python error is set.
inline py::object steal(PyObject *obj) {
    if (obj == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(obj);
}

/// `mapping[key]` by Python item access (a subclass's `__getitem__` runs).
inline py::object item(const py::handle &mapping, PyObject *key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        return steal(PyObject_GetItem(mapping.ptr(), key));
    }
    ExitGuard guard; // a subclass's __getitem__
    return steal(PyObject_GetItem(mapping.ptr(), key));
}

/// A `dict` (or subclass) as it is; anything else through `dict()`.
inline py::dict as_dict(py::object value) {
    if (PyDict_Check(value.ptr())) {
        return py::reinterpret_steal<py::dict>(value.release());
    }
    ExitGuard guard;
    return py::reinterpret_steal<py::dict>(
        steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), value.ptr())).release());
}

/// A `list` (or subclass) as it is; anything else through `list()`.
inline py::list as_list(py::object value) {
    if (PyList_Check(value.ptr())) {
        return py::reinterpret_steal<py::list>(value.release());
    }
    ExitGuard guard;
    return py::reinterpret_steal<py::list>(steal(PySequence_List(value.ptr())).release());
}

} // namespace morvel
