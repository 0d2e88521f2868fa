#include "core.hpp"

#include "handles.hpp"
#include "names.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace morvel {

namespace {

PyObject *intern(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (name == nullptr) {
        throw py::error_already_set();
    }
    return name;
}

PyObject *empty_tuple() {
    PyObject *tuple = PyTuple_New(0);
    if (tuple == nullptr) {
        throw py::error_already_set();
    }
    return tuple;
}

int narrow(std::size_t size) {
    // Two's-complement wrap of the low 32 bits, as the counts are documented to behave.
    return static_cast<int>(static_cast<std::uint32_t>(size));
}

} // namespace

const Names &names() {
    static const Names *const table = new Names{
        intern("debug"),    intern("warning"),    intern("__reference__"), intern("__compose__"), intern("__mirror__"),
        intern("logger"),   intern("logging"),    intern("getLogger"),     intern("__rule__"),    intern("__action__"),
        intern("__name__"), intern("__enable__"), intern("__dict__"),      intern("__return__"),  intern("__module__"),
        intern("mro"),      intern("__import__"), empty_tuple(),
    };
    return *table;
}

void ExitGuard::wait_for_exit() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

Core::Core() {
    // Every reference is a named local declared before the guard, which goes first on the way
    // out (see `ExitGuard`).
    py::object logging;
    auto settings = py::reinterpret_steal<py::dict>(py::handle());
    py::object basic_config;
    py::object configured;
    py::object get_logger;
    py::object name;
    ExitGuard guard;
    logging = steal(PyImport_ImportModule("logging"));
    settings = py::dict();
    settings["level"] = "INFO";
    settings["format"] = "(%(asctime)s)[%(levelname)s][%(process)d][%(thread)d][%(name)s]: %(message)s";
    basic_config = steal(PyObject_GetAttrString(logging.ptr(), "basicConfig"));
    configured = steal(PyObject_Call(basic_config.ptr(), names().no_args, settings.ptr()));
    get_logger = steal(PyObject_GetAttrString(logging.ptr(), "getLogger"));
    name = steal(PyUnicode_FromString("morvel::Core::Core"));
    logger = std::make_unique<py::object>(steal(PyObject_CallOneArg(get_logger.ptr(), name.ptr())));
}

Core::~Core() { release(); }

void Core::release() {
    // Move everything out first: dropping a reference may run Python code that reaches back
    // into this Core, and it must then see empty registries rather than maps being torn down.
    auto dropped_objects = std::move(objects);
    objects = ObjectRegistry();
    auto dropped_classes = std::move(classes);
    classes = ClassRegistry();
    auto dropped_logger = std::move(logger);
    py::object dropped_logging = std::move(logging_module_);
    py::object dropped_get_logger = std::move(get_logger_);
    dropped_objects = ObjectRegistry();
    dropped_classes = ClassRegistry();
    dropped_logger.reset();
    dropped_logging = py::object();
    dropped_get_logger = py::object();
}

int Core::traverse(visitproc visit, void *arg) const {
    if (logger) {
        Py_VISIT(logger->ptr());
    }
    Py_VISIT(logging_module_.ptr());
    Py_VISIT(get_logger_.ptr());
    int visited = 0;
    auto each = [&](std::string_view /*name*/, const py::handle &object) {
        if (visited == 0) {
            visited = visit(object.ptr(), arg);
        }
    };
    classes.for_each(each);
    objects.for_each(each);
    return visited;
}

std::string Core::compiler() const {
    std::ostringstream out;
#if defined(__clang__)
    out << "Clang" << ' ' << (__clang_major__ * 10000 + __clang_minor__ * 100 + __clang_patchlevel__);
#elif defined(__GNUC__)
    out << "GCC" << ' ' << (__GNUC__ * 10000 + __GNUC_MINOR__ * 100 + __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
    out << "MSVC" << ' ' << _MSC_FULL_VER;
#else
    out << "unknown" << ' ' << 0;
#endif
    out << ' ' << __DATE__ << ' ' << __TIME__;
    return out.str();
}

int Core::concurrency() const { return static_cast<int>(std::thread::hardware_concurrency()); }

int Core::class_count() const { return narrow(classes.size()); }

int Core::object_count() const { return narrow(objects.size()); }

void Core::log(PyObject *level, const std::string &message) {
    py::str text = to_str(message);
    // Looks the method up on every call (no bound method is made), then calls it with the text.
    PyObject *args[] = {logger->ptr(), text.ptr()};
    ExitGuard guard;
    auto result = py::reinterpret_steal<py::object>(
        PyObject_VectorcallMethod(level, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) {
        throw py::error_already_set();
    }
}

namespace {

std::string module_of(const py::object &cls) {
    ExitGuard guard;
    return Text(steal(PyObject_GetAttr(cls.ptr(), names().module))).str();
}

} // namespace

void Core::register_class(const Text &given, py::object cls) {
    if (!PyType_Check(cls.ptr())) {
        ExitGuard guard;
        auto repr = py::reinterpret_steal<py::object>(PyObject_Repr(cls.ptr()));
        if (!repr) {
            throw py::error_already_set();
        }
        log(names().warning, "Object " + Text(repr).str() + " is NOT a class");
        return;
    }
    std::string name = given.str();
    if (name.empty()) {
        ExitGuard guard;
        name = Text(steal(PyObject_GetAttr(cls.ptr(), names().name))).str();
    }
    // Plain appends rather than a string stream: registration is a hot path and the text is
    // the same.
    log(names().debug, "Register src/morvel\\core: " + module_of(cls) + "." + name + ".");
    auto type = py::reinterpret_borrow<py::type>(cls);
    // Read again: the key names the module that the class names now, after the notice's
    // handlers have run.
    std::string key = module_of(cls) + "." + name;
    log(names().debug, "Cast " + key + "to type.");
    // No Python code between the presence test and the insertion.
    if (classes.find(key) == nullptr) {
        classes.assign(key, std::move(type));
        return;
    }
    log(names().debug, "Composable \"" + key + "\" has been already registered.");
}

py::type Core::getitem(const Text &text) {
    const std::string_view key = text.view();
    const std::size_t dot = key.rfind('.');
    if (dot == std::string_view::npos) {
        std::ostringstream message;
        message << "Wrong reference \"" << key << "\" without a module.";
        throw_import_error(message.str());
    }
    if (const py::type *found = classes.find(text)) {
        return *found;
    }
    // Import by the full name: a NUL byte in the key must not cut the module name short.
    py::str module = to_str(key.substr(0, dot));
    ExitGuard guard;
    auto imported = py::reinterpret_steal<py::object>(PyImport_Import(module.ptr()));
    if (!imported) {
        throw py::error_already_set();
    }
    imported = py::object();
    // Search afresh: the import ran Python code that may have registered classes.
    if (const py::type *found = classes.find(text)) {
        return *found;
    }
    throw std::out_of_range("invalid map<K, T> key");
}

py::list Core::references() const {
    // The keys in the byte-wise order of std::string. All texts are made before the list: making
    // the list may start a garbage collection, whose finalisers may register classes and so move
    // the names that `keys` points into.
    std::vector<std::string_view> keys;
    keys.reserve(classes.size());
    classes.for_each([&](std::string_view name, const py::type & /*cls*/) { keys.push_back(name); });
    std::sort(keys.begin(), keys.end());
    std::vector<py::str> texts;
    texts.reserve(keys.size());
    for (std::string_view key : keys) {
        texts.push_back(to_str(key));
    }
    auto list = py::reinterpret_steal<py::list>(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) {
        throw py::error_already_set();
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), texts[i].release().ptr());
    }
    return list;
}

} // namespace morvel
