/*
 * Runs a plan dict: the rule text is checked, then the listed actions are walked in order, each
 * enabled one looked up by name in the registry and called without arguments. What a call returns
 * is written into the called object's `__dict__`. An exception ends the run at once, and results
 * stored by earlier actions stay in place.
 */
#include "schedule.hpp"

#include "core.hpp"
#include "handles.hpp"
#include "names.hpp"

#include <sstream>

namespace morvel {

namespace {

void store(const py::handle &target, PyObject *key, const py::handle &value) {
    // Straight into the instance dictionary: setattr hooks and properties take no part.
    py::object attributes;
    // Declared after `attributes`, so the guard ends before that reference is released.
    ExitGuard guard;
    attributes = steal(PyObject_GetAttr(target.ptr(), names().dict));
    if (PyObject_SetItem(attributes.ptr(), key, value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// None stores nothing, so a result from an earlier run stays. A dict is spread out: {"a": 1, "b":
// 2} sets `a` and `b`, while 5 is stored whole under `names().result`.
void store_result(const py::handle &target, const py::object &result) {
    if (result.is_none()) {
        return;
    }
    if (!PyDict_Check(result.ptr())) {
        store(target, names().result, result);
        return;
    }
    // The dict's own storage order, whatever a subclass's iteration says; "__dict__" is fetched
    // anew for every item.
    Py_ssize_t position = 0;
    PyObject *raw_key = nullptr;
    PyObject *raw_value = nullptr;
    while (PyDict_Next(result.ptr(), &position, &raw_key, &raw_value)) {
        // `PyDict_Next` only lends its references; owning them keeps key and value alive while
        // `store` may run Python code.
        auto key = py::reinterpret_borrow<py::object>(raw_key);
        auto value = py::reinterpret_borrow<py::object>(raw_value);
        store(target, key.ptr(), value);
    }
}

[[noreturn]] void not_executable(std::string_view name, const py::handle &target) {
    std::ostringstream message;
    message << "Composed \"" << name << "\" is not a executable, mro: ";
    py::object mro = py::type::handle_of(target).attr(names().mro)();
    for (py::handle base : mro) {
        message << Text(steal(PyObject_Str(base.ptr()))).view() << " ";
    }
    throw_value_error(message.str());
}

} // namespace

void LinearSchedule::execute(ObjectRegistry &objects, py::list actions) {
    auto entries = py::reinterpret_steal<py::list>(steal(PyList_GetSlice(actions.ptr(), 0, PY_SSIZE_T_MAX)).release());
    const Py_ssize_t count = PyList_GET_SIZE(entries.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        auto entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(entries.ptr(), i));
        py::dict action = as_dict(entry);
        const Text name(item(action, names().name));
        py::object enable = item(action, names().enable);
        // Only True and False themselves skip the truth test, which yields 1, 0, or -1 for a
        // raised exception: an empty list disables the action, the string "no" enables it.
        int enabled = enable.ptr() == Py_True ? 1 : 0;
        if (!PyBool_Check(enable.ptr())) {
            ExitGuard guard; // the truth test may run Python code
            enabled = PyObject_IsTrue(enable.ptr());
        }
        if (enabled < 0) {
            throw py::error_already_set();
        }
        // Comes before the lookup, so a disabled action may name an object that was never
        // composed; its name must still be a text.
        if (enabled == 0) {
            continue;
        }
        const py::object *found = objects.find(name);
        if (found == nullptr) {
            std::ostringstream message;
            message << "Please compose \"" << name.view() << "\" before execute it.";
            throw_import_error(message.str());
        }
        // Our own reference: the call may replace the registry entry.
        py::object target = *found;
        if (PyCallable_Check(target.ptr()) == 0) {
            not_executable(name.view(), target);
        }
        py::object result;
        {
            ExitGuard guard;
            result = steal(PyObject_CallNoArgs(target.ptr()));
        }
        store_result(target, result);
        drop(result);
    }
}

void Core::execute(py::dict plan) {
    py::object rule_value = item(plan, names().rule);
    if (!PyUnicode_Check(rule_value.ptr())) {
        ExitGuard guard;
        rule_value = steal(PyObject_Str(rule_value.ptr()));
    }
    const std::string rule = Text(rule_value).str();
    py::list actions = as_list(item(plan, names().action));
    // The match is exact, so "Linear" is refused, and it is made before any action runs.
    if (rule != "linear" && rule != "default") {
        throw py::import_error("Please select a schedule rule in linear (or default).");
    }
    LinearSchedule schedule;
    schedule.execute(objects, actions);
}

} // namespace morvel
