#pragma once

#include "python.hpp"

namespace morvel {

/// Interned Python strings for the keys and attribute names used on every call, made once.
/// They are deliberately never released: the module lives until the interpreter ends, and
/// dropping them from a static destructor would run after the interpreter is gone.
struct Names {
    PyObject *debug;
    PyObject *warning;
    PyObject *reference; // "__reference__"
    PyObject *compose;   // "__compose__"
    PyObject *mirror;    // "__mirror__"
    PyObject *logger;
    PyObject *logging;
    PyObject *get_logger;
    PyObject *rule;   // "__rule__"
    PyObject *action; // "__action__"
    PyObject *name;   // "__name__"
    PyObject *enable; // "__enable__"
    PyObject *dict;   // "__dict__"
    PyObject *result; // "__return__"
    PyObject *module; // "__module__"
    PyObject *mro;
    PyObject *import;  // "__import__"
    PyObject *no_args; // the empty tuple
};

/// The interned names; the first call (at module import) creates them.
const Names &names();

} // namespace morvel
