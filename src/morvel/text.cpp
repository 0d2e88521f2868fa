/*
 * Holds the less common paths of `Text` and the raising of errors. `load_other` leaves a view into
 * the source object's own bytes plus a reference that keeps them valid, and `code_other` and
 * `as_str` work from that pair. Error messages are tested first, then take one of two routes to
 * the same Python exception type.
 */
#include "text.hpp"

namespace morvel {

namespace {

// NUL is valid UTF-8 and would pass the decode, hence the separate search. The probe's error is
// cleared because the caller goes on to raise its own.
bool clean_message(const std::string &message) {
    if (message.find('\0') != std::string::npos) {
        return false;
    }
    PyObject *probe = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), nullptr);
    if (probe == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(probe);
    return true;
}

// A stray byte 0xFF becomes the four characters \xff, while a NUL decodes as itself. The error
// must be set before the throw, since `error_already_set` picks up the pending one.
[[noreturn]] void raise_escaped(PyObject *type, const std::string &message) {
    auto text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
    if (!text) {
        throw py::error_already_set();
    }
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

} // namespace

// pybind11's own text for a failed conversion to std::string (release build), kept word for word
// so that callers see the same RuntimeError whichever path refused the object.
void Text::refuse(py::handle source) {
    throw py::cast_error("Unable to cast Python instance of type " +
                         py::str(py::type::handle_of(source)).cast<std::string>() +
                         " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in "
                         "debug mode for details)");
}

bool Text::load_other(py::handle source, Text &out) {
    PyObject *obj = source.ptr();
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(obj, &size);
        if (data == nullptr) { // a lone surrogate: not encodable
            PyErr_Clear();
            return false;
        }
        out.view_ = std::string_view(data, static_cast<std::size_t>(size));
    } else if (PyBytes_Check(obj)) {
        out.view_ = std::string_view(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    } else {
        return false;
    }
    out.source_ = py::reinterpret_borrow<py::object>(source);
    return true;
}

std::uint64_t Text::code_other() const {
    PyObject *obj = source_.ptr();
    // Both hash their bytes exactly as `name_code` does and keep the result; neither runs
    // Python code or fails.
    if (obj != nullptr && ((PyUnicode_CheckExact(obj) && PyUnicode_IS_ASCII(obj)) || PyBytes_CheckExact(obj))) {
        return static_cast<std::uint64_t>(PyObject_Hash(obj));
    }
    // A non-ASCII `str` hashes its internal storage, not its UTF-8 form, and a subclass may define
    // its own `__hash__`. Hashing the view gives "é" and the bytes C3 A9 the same code.
    return name_code(view_);
}

py::str Text::as_str() const {
    // Needs a loaded `Text`: the type check reads through `source_`, which is null after default
    // construction.
    if (PyUnicode_CheckExact(source_.ptr())) {
        return py::reinterpret_borrow<py::str>(source_);
    }
    return to_str(view_);
}

py::str to_str(std::string_view bytes) {
    PyObject *obj = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (obj == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(obj);
}

void throw_import_error(const std::string &message) {
    if (clean_message(message)) {
        throw py::import_error(message);
    }
    raise_escaped(PyExc_ImportError, message);
}

void throw_value_error(const std::string &message) {
    if (clean_message(message)) {
        throw py::value_error(message);
    }
    // Does not return either, which the `[[noreturn]]` declaration relies on.
    raise_escaped(PyExc_ValueError, message);
}

} // namespace morvel
