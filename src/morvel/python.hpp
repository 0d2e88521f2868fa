// Include this first: pybind11 (which brings Python.h) and the short namespace alias.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;
