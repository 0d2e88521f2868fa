#pragma once

#include "python.hpp"
#include "schedule.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvel {

/// The composition container: a class registry filled by registration, an object registry
/// filled by composition, and the logger through which both report.
class Core {
public:
    Core();
    ~Core();
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    std::string compiler() const;
    int concurrency() const;
    int class_count() const;
    int object_count() const;

    void register_class(const Text &name, py::object cls);
    /// The class registered under `key`; an unregistered key imports its module first.
    py::type getitem(const Text &key);
    py::list references() const;

    py::object compose(const Text &name, py::dict config);
    void execute(py::dict plan);

    /// Sends a finished message to the logger's method named `level` (looked up on every call).
    void log(PyObject *level, const std::string &message);

    /// False once `release` has run (garbage collection cleared this Core).
    bool alive() const { return static_cast<bool>(logger); }
    /// Drops the objects, then the classes, then the logger. The registries are emptied before
    /// any reference is dropped, so a finaliser that reaches this Core finds it empty, not
    /// half-destroyed.
    void release();
    /// Visits every Python object this Core holds (for the garbage collector).
    int traverse(visitproc visit, void *arg) const;

    std::unique_ptr<py::object> logger;
    ClassRegistry classes;
    ObjectRegistry objects;

private:
    // The names whose composition one compose call has begun and not finished, in the order they
    // began: a marked entry that leads back to one of them is a cycle. They belong to that call
    // alone (a compose made by class code is a composition of its own), so neither threads nor
    // re-entrant calls share them. The views point into the frames' name objects.
    class UnderWay {
    public:
        void push(std::string_view name);
        void pop();
        bool contains(std::string_view name) const;
        [[noreturn]] void circular(std::string_view name) const;

    private:
        std::string_view at(std::size_t i) const {
            return i < scanned ? std::string_view(shallow_[i].data, shallow_[i].size) : deep_names_[i - scanned];
        }

        // Shallow compositions, the usual case, are kept in place and searched by a scan, so a
        // compose call allocates nothing for them; names deeper than this go to the heap and into
        // a hash table too, which keeps the search flat for chains of any depth.
        static constexpr std::size_t scanned = 32;
        // Plain pairs, so that the array is left unset until it is used.
        struct Shallow {
            const char *data;
            std::size_t size;
        };
        Shallow shallow_[scanned];
        std::size_t size_ = 0;
        std::vector<std::string_view> deep_names_;
        std::unordered_map<std::string_view, std::size_t> deep_; // counts of the deep names
    };

    /// One composition under way: the component's configuration, the keyword arguments gathered
    /// so far and the walk's place in the configuration.
    struct Frame {
        Text name;
        UnderWay *under_way = nullptr;
        // Null until the composition begins: a default `py::dict` would allocate a dict only to
        // drop it again.
        py::dict component = py::reinterpret_steal<py::dict>(py::handle());
        py::dict kwargs = py::reinterpret_steal<py::dict>(py::handle());
        Text reference; // the class key
        py::object cls;
        Py_ssize_t position = 0;
        // While an on-demand composition runs for this frame: the entry's key, which names the
        // component to compose, and the keyword that receives it.
        py::object pending_key;
        py::object pending_keyword;
    };
    using Stack = std::vector<Frame>;

    void begin(Stack &stack, UnderWay &under_way, Text name, const py::dict &config);
    bool walk(Frame &frame);
    bool compose_parameter(Frame &frame, const Text &key, const py::handle &value);
    /// The keyword for an entry: a `str`, or the entry's own `bytes` key when no mirror renames
    /// it (decoded only when stored).
    py::object mirror_name(const Text &key, const py::dict &component);
    py::object finish(Frame &frame);
    static void drop_frame(Frame &frame);
    /// `logging.getLogger`, as looking it up afresh would find it.
    py::object logging_get_logger();
    /// True when `builtins.__import__`, as an import statement here would find it, is no longer
    /// the interpreter's own function, so that an import must go through it.
    bool import_hooked();
    /// The `logging` module as an import of it would give it; `modules` is the interpreter's
    /// table of loaded modules, or null when it must not be read.
    py::object logging_module(PyObject *modules);

    // The `logging` module last found by a full lookup, so that later compositions need only
    // check that the table of loaded modules still holds this very module.
    py::object logging_module_;
    // `getLogger` as last looked up on that module, with the version tags of the table of loaded
    // modules and of the module's namespace at that time.
    py::object get_logger_;
    std::uint64_t modules_version_ = 0;
    std::uint64_t logging_version_ = 0;
    // The version tag of the builtins namespace when it last held the interpreter's own
    // `__import__`; tags are unique across all dicts of the process.
    std::uint64_t builtins_version_ = 0;
    // Frame storage kept between compose calls, so that a composition allocates no stack of its
    // own; a re-entrant call finds it lent out and uses a fresh one.
    Stack spare_stack_;

    friend class StackLease;
};

} // namespace morvel
