#pragma once

#include "python.hpp"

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
    explicit Text(py::handle source);
    /// The argument conversion: false, with no Python error set, when `source` is not a text.
    static bool load(py::handle source, Text &out);

    std::string_view view() const { return view_; }
    std::string str() const { return std::string(view_); }
    const py::object &source() const { return source_; }
    /// The text as a Python `str`: the source itself when it is exactly a `str`, otherwise a new
    /// `str` decoded strictly from the bytes (a decoding failure raises `UnicodeDecodeError`).
    py::str as_str() const;

private:
    py::object source_;
    std::string_view view_;
};

/// A new `str` decoded strictly from UTF-8 bytes; raises the interpreter's `UnicodeDecodeError`.
py::str to_str(std::string_view bytes);

/// Throw pybind11's `import_error` / `value_error` with `message`. A message carries user text,
/// which may hold a NUL byte or bytes that are not UTF-8; such a message is raised with those
/// bytes escaped instead of being cut short or replaced by an empty one.
[[noreturn]] void throw_import_error(const std::string &message);
[[noreturn]] void throw_value_error(const std::string &message);

} // namespace morvel
