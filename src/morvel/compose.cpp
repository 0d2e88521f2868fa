// Composition: builds a component from its configuration, composing the components that its
// marked entries need on demand. The walk keeps its own stack of compositions under way instead
// of recursing, so a chain of any depth composes without exhausting the C stack.
#include "core.hpp"

#include "handles.hpp"
#include "names.hpp"
#include "reading.hpp"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <utility>

namespace morvel {

namespace {

bool contains(const py::dict &mapping, PyObject *key) {
    const int found = PyDict_Contains(mapping.ptr(), key);
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

void set_item(const py::dict &mapping, const py::handle &key, const py::handle &value) {
    if (PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

/// The keyword as a `str`. A keyword still in bytes (an entry's `bytes` key that no mirror
/// renamed) is decoded only here, when it is stored, so that a failing decode comes after the
/// entry's other checks.
py::object keyword_str(const py::object &keyword) {
    if (PyBytes_Check(keyword.ptr())) {
        return to_str(Text(keyword).view());
    }
    return keyword;
}

bool is_marker(const py::handle &value) {
    // Only a str counts; bytes with the same bytes are an ordinary argument.
    return PyUnicode_Check(value.ptr()) && Text(value).view() == marker;
}

} // namespace

void Core::UnderWay::push(std::string_view name) {
    if (size_ < scanned) {
        shallow_[size_++] = {name.data(), name.size()};
        return;
    }
    deep_names_.push_back(name);
    ++size_;
    ++deep_[name];
}

void Core::UnderWay::pop() {
    if (size_ > scanned) {
        auto found = deep_.find(deep_names_.back());
        if (--found->second == 0) {
            deep_.erase(found);
        }
        deep_names_.pop_back();
    }
    --size_;
}

bool Core::UnderWay::contains(std::string_view name) const {
    const std::size_t shallow = std::min(size_, scanned);
    for (std::size_t i = 0; i < shallow; ++i) {
        if (std::string_view(shallow_[i].data, shallow_[i].size) == name) {
            return true;
        }
    }
    return deep_.count(name) != 0;
}

void Core::UnderWay::circular(std::string_view name) const {
    std::size_t first = size_;
    while (first > 0 && at(first - 1) != name) {
        --first;
    }
    std::ostringstream message;
    message << "Circular composition: ";
    for (std::size_t i = first - 1; i < size_; ++i) {
        message << '"' << at(i) << "\" -> ";
    }
    message << '"' << name << "\".";
    throw_value_error(message.str());
}

/// Drops what a finished frame holds. Its keyword arguments are often the last references to
/// their values, whose finalisers then run here rather than in a destructor.
void Core::drop_frame(Frame &frame) {
    drop(frame.kwargs);
    drop(frame.component);
    frame.cls = py::object(); // the registry holds the class too
}

/// Lends the Core's spare frame storage to one compose call and takes it back, emptied, at the
/// end; whichever storage is larger is kept.
class StackLease {
public:
    explicit StackLease(Core &core) : core_(core) { stack.swap(core.spare_stack_); }
    ~StackLease() {
        stack.clear(); // may run Python code, even a compose that borrows the spare meanwhile
        if (stack.capacity() > core_.spare_stack_.capacity()) {
            stack.swap(core_.spare_stack_);
        }
    }
    StackLease(const StackLease &) = delete;
    StackLease &operator=(const StackLease &) = delete;

    Core::Stack stack;

private:
    Core &core_;
};

py::object Core::compose(const Text &name, py::dict config) {
    StackLease lease(*this);
    Stack &stack = lease.stack;
    // Declared after the lease, so that it goes first on the way out: its names point into the
    // frames.
    UnderWay under_way;
    begin(stack, under_way, name, config);
    while (true) {
        Frame &frame = stack.back();
        if (!walk(frame)) {
            // The walk met a marked entry whose component is not composed yet: compose it first.
            begin(stack, under_way, Text(frame.pending_key), config);
            continue;
        }
        py::object composed = finish(frame);
        under_way.pop();
        drop_frame(frame);
        stack.pop_back();
        if (stack.empty()) {
            return composed;
        }
        Frame &parent = stack.back();
        set_item(parent.kwargs, keyword_str(parent.pending_keyword), composed);
        parent.pending_key = py::object();
        parent.pending_keyword = py::object();
    }
}

void Core::begin(Stack &stack, UnderWay &under_way, Text name, const py::dict &config) {
    // Frames may move inside the stack; the names' bytes stay put in their Python objects.
    Frame &frame = stack.emplace_back();
    frame.name = std::move(name);
    frame.under_way = &under_way;
    under_way.push(frame.name.view());

    frame.kwargs = py::dict();
    py::str key = frame.name.as_str();
    frame.component = as_dict(item(config, key.ptr()));
    frame.reference = Text(item(frame.component, names().reference));

    if (contains(frame.component, names().compose)) {
        py::list marked = as_list(item(frame.component, names().compose));
        // Index by index against the current length: storing a marker can run Python code
        // (hashing, a dict subclass's __setitem__) that changes the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(marked.ptr()); ++i) {
            auto element = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(marked.ptr(), i));
            py::object value =
                steal(PyUnicode_FromStringAndSize(marker.data(), static_cast<Py_ssize_t>(marker.size())));
            ExitGuard guard;
            if (PyObject_SetItem(frame.component.ptr(), element.ptr(), value.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
    }
    frame.cls = getitem(frame.reference);
}

bool Core::walk(Frame &frame) {
    PyObject *raw_key = nullptr;
    PyObject *raw_value = nullptr;
    // The dict's own storage, by position: safe whatever Python code run meanwhile does to it.
    while (PyDict_Next(frame.component.ptr(), &frame.position, &raw_key, &raw_value)) {
        auto key = py::reinterpret_borrow<py::object>(raw_key);
        auto value = py::reinterpret_borrow<py::object>(raw_value);
        const Text key_text(key);
        if (reserved(key_text.view())) {
            continue;
        }
        if (!compose_parameter(frame, key_text, value)) {
            return false;
        }
    }
    return true;
}

bool Core::compose_parameter(Frame &frame, const Text &key, const py::handle &value) {
    py::object keyword = mirror_name(key, frame.component);
    if (!is_marker(value)) {
        set_item(frame.kwargs, keyword_str(keyword), value);
        return true;
    }
    // Looked up by the entry's own key, not by its keyword.
    if (const py::object *found = objects.find(key)) {
        set_item(frame.kwargs, keyword_str(keyword), *found);
        return true;
    }
    if (frame.under_way->contains(key.view())) {
        frame.under_way->circular(key.view());
    }
    frame.pending_key = key.source();
    frame.pending_keyword = std::move(keyword);
    return false;
}

py::object Core::mirror_name(const Text &text, const py::dict &component) {
    const py::handle key = text.source();
    const std::string_view key_text = text.view();
    const bool exact = PyUnicode_CheckExact(key.ptr());
    if (contains(component, names().mirror)) {
        py::dict mirror = as_dict(item(component, names().mirror));
        py::object lookup = exact ? py::reinterpret_borrow<py::object>(key) : to_str(key_text);
        if (contains(mirror, lookup.ptr())) {
            py::object renamed = item(mirror, lookup.ptr());
            if (!PyUnicode_Check(renamed.ptr())) {
                ExitGuard guard;
                renamed = steal(PyObject_Str(renamed.ptr()));
            }
            const Text keyword(renamed);
            return keyword.as_str();
        }
        return lookup;
    }
    if (exact || PyBytes_Check(key.ptr())) {
        return py::reinterpret_borrow<py::object>(key); // a bytes key is decoded when stored
    }
    return to_str(key_text);
}

py::object Core::finish(Frame &frame) {
    const std::string_view name = frame.name.view();
    if (objects.find(frame.name) != nullptr) {
        std::ostringstream message;
        message << "Name \"" << name << "\" is composed twice, old instance will be replaced.";
        log(names().warning, message.str());
    }
    py::object get_logger = logging_get_logger();
    py::str key = frame.reference.as_str();
    py::object logger;
    {
        ExitGuard guard;
        logger = steal(PyObject_CallOneArg(get_logger.ptr(), key.ptr()));
    }
    // Set last, so that no entry (however renamed) can stand in for the component's logger.
    set_item(frame.kwargs, names().logger, logger);

    py::object composed;
    {
        // Called as `cls(**kwargs)` is: a class without a vectorcall entry gets the dict as it is.
        ExitGuard guard;
        composed = steal(PyObject_Call(frame.cls.ptr(), names().no_args, frame.kwargs.ptr()));
    }

    // Searched afresh: the class call may have composed or replaced entries.
    py::object previous = objects.assign(frame.name, composed);
    drop(previous);
    return composed;
}

namespace {

// Every change to a dict gives it a new version tag, unique in the process.
std::uint64_t version(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }

/// The C function behind the interpreter's own `builtins.__import__`, read from the builtins
/// module's definition, so that a hook installed before this module was imported counts as one.
PyCFunction interpreter_import() {
    static const PyCFunction found = [] {
        PyObject *builtins = PyImport_AddModule("builtins"); // borrowed
        PyModuleDef *definition = builtins != nullptr ? PyModule_GetDef(builtins) : nullptr;
        PyErr_Clear(); // without it, every import counts as hooked: slower, never wrong
        for (PyMethodDef *method = definition != nullptr ? definition->m_methods : nullptr;
             method != nullptr && method->ml_name != nullptr; ++method) {
            if (std::string_view(method->ml_name) == "__import__") {
                return method->ml_meth;
            }
        }
        return static_cast<PyCFunction>(nullptr);
    }();
    return found;
}

} // namespace

bool Core::import_hooked() {
    // The builtins of the running frame, where an import statement looks `__import__` up.
    PyObject *builtins = PyEval_GetBuiltins();
    if (builtins == nullptr || PyDict_CheckExact(builtins) == 0) {
        return true;
    }
    if (builtins_version_ != 0 && version(builtins) == builtins_version_) {
        return false;
    }
    PyObject *function = PyDict_GetItemWithError(builtins, names().import);
    if (function == nullptr) {
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        return true;
    }
    if (PyCFunction_Check(function) == 0 || interpreter_import() == nullptr ||
        PyCFunction_GET_FUNCTION(function) != interpreter_import()) {
        return true;
    }
    builtins_version_ = version(builtins);
    return false;
}

py::object Core::logging_get_logger() {
    if (import_hooked()) {
        // Through the hook, as an import statement would go, with its errors; nothing is kept.
        py::object logging;
        ExitGuard guard;
        logging = steal(PyImport_Import(names().logging));
        return steal(PyObject_GetAttr(logging.ptr(), names().get_logger));
    }
    // While neither the table of loaded modules nor the module's own namespace has changed, a
    // fresh lookup would find the very same function: hand that one back. Not while the
    // interpreter shuts down, when the table may be gone (and asking for it would abort).
    PyObject *modules = _Py_IsFinalizing() != 0 ? nullptr : PyImport_GetModuleDict();
    const bool plain = modules != nullptr && PyDict_CheckExact(modules) != 0;
    if (get_logger_ && plain && version(modules) == modules_version_ &&
        Py_IS_TYPE(logging_module_.ptr(), &PyModule_Type) &&
        version(PyModule_GetDict(logging_module_.ptr())) == logging_version_) {
        return get_logger_;
    }
    get_logger_ = py::object();
    py::object logging = logging_module(modules);
    // Taken before the attribute lookup: should that lookup run Python code that changes either
    // table, the next call looks again.
    const std::uint64_t modules_version = plain ? version(modules) : 0;
    bool cacheable = plain && Py_IS_TYPE(logging.ptr(), &PyModule_Type);
    const std::uint64_t logging_version = cacheable ? version(PyModule_GetDict(logging.ptr())) : 0;
    py::object function;
    {
        ExitGuard guard;
        function = steal(PyObject_GetAttr(logging.ptr(), names().get_logger));
    }
    // Only what the namespace itself holds is kept: anything else (a module `__getattr__`) is
    // asked again every time.
    if (cacheable) {
        PyObject *held = PyDict_GetItemWithError(PyModule_GetDict(logging.ptr()), names().get_logger);
        if (held == nullptr && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        cacheable = held == function.ptr();
    }
    if (cacheable) {
        get_logger_ = function;
        modules_version_ = modules_version;
        logging_version_ = logging_version;
    }
    return function;
}

py::object Core::logging_module(PyObject *modules) {
    // The interpreter's table of loaded modules first. The same module object as last time was
    // complete then and is still the one an import would return.
    if (logging_module_ && modules != nullptr && PyDict_CheckExact(modules)) {
        PyObject *found = PyDict_GetItemWithError(modules, names().logging);
        if (found == logging_module_.ptr()) {
            return logging_module_;
        }
        if (found == nullptr && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
    }
    // A full lookup, which also waits for a module still being imported by another thread.
    py::object logging;
    ExitGuard guard;
    logging = py::reinterpret_steal<py::object>(PyImport_GetModule(names().logging));
    if (!logging || logging.is_none()) { // missing, or blocked by None: the import says which
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        logging = steal(PyImport_Import(names().logging));
    }
    logging_module_ = logging;
    return logging;
}

} // namespace morvel
