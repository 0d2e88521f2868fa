#pragma once

#include "python.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace morvel {

/// A text taken from Python the way the module takes every text: a `str` (or subclass) as its
/// strict UTF-8 form, a `bytes` (or subclass) byte for byte, nothing else (no `bytearray`).
/// Keeps the source object, so the bytes are borrowed from it rather than copied.
class Text {
public:
    Text() = default;
    /// Throws pybind11's cast error (Python `RuntimeError`) when `source` is not a text.
    explicit Text(py::handle source) {
        if (!load(source, *this)) {
            refuse(source);
        }
    }
    /// The argument conversion: false, with no Python error set, when `source` is not a text.
    static bool load(py::handle source, Text &out) {
        PyObject *obj = source.ptr();
        // Most texts are plain ASCII strings, whose bytes are already their UTF-8 form.
        if (PyUnicode_CheckExact(obj) && PyUnicode_IS_COMPACT_ASCII(obj)) {
            out.view_ = std::string_view(static_cast<const char *>(PyUnicode_DATA(obj)),
                                         static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)));
            out.source_ = py::reinterpret_borrow<py::object>(source);
            return true;
        }
        return load_other(source, out);
    }

    std::string_view view() const { return view_; }
    std::string str() const { return std::string(view_); }
    const py::object &source() const { return source_; }
    /// The text as a Python `str`: the source itself when it is exactly a `str`, otherwise a new
    /// `str` decoded strictly from the bytes (a decoding failure raises `UnicodeDecodeError`).
    py::str as_str() const;
    /// The code under which the name tables file this text: the interpreter's hash of its bytes,
    /// which a plain ASCII `str` or a `bytes` object has cached already.
    std::uint64_t code() const {
        PyObject *obj = source_.ptr();
        if (obj != nullptr && PyUnicode_CheckExact(obj) && PyUnicode_IS_ASCII(obj)) {
            const Py_hash_t cached = reinterpret_cast<PyASCIIObject *>(obj)->hash;
            if (cached != -1) {
                return static_cast<std::uint64_t>(cached);
            }
        }
        return code_other();
    }

private:
    static bool load_other(py::handle source, Text &out);
    std::uint64_t code_other() const;
    [[noreturn]] static void refuse(py::handle source);

    py::object source_;
    std::string_view view_;
};

/// The name tables' code for `bytes`: equal to `Text::code()` of any text with these bytes.
inline std::uint64_t name_code(std::string_view bytes) {
    return static_cast<std::uint64_t>(_Py_HashBytes(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

/// A new `str` decoded strictly from UTF-8 bytes; raises the interpreter's `UnicodeDecodeError`.
py::str to_str(std::string_view bytes);

/// Throw pybind11's `import_error` / `value_error` with `message`. A message carries user text,
/// which may hold a NUL byte or bytes that are not UTF-8; such a message is raised with those
/// bytes escaped instead of being cut short or replaced by an empty one.
[[noreturn]] void throw_import_error(const std::string &message);
[[noreturn]] void throw_value_error(const std::string &message);

} // namespace morvel
