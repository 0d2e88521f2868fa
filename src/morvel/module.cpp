// The entry point and the binding of Core: the only file that knows how Python sees the class.
#include "core.hpp"
#include "handles.hpp"
#include "names.hpp"
#include "text.hpp"

#include <exception>

namespace morvel {
/// The instance a member is called on; null when it has no constructed Core behind it.
struct Self {
    Core *core = nullptr;
};
} // namespace morvel

namespace pybind11::detail {

// Text parameters take `str` and `bytes` only; pybind11's std::string conversion would also take
// a `bytearray`.
template <> struct type_caster<morvel::Text> {
    PYBIND11_TYPE_CASTER(morvel::Text, const_name("str"));
    bool load(handle source, bool /*convert*/) { return morvel::Text::load(source, value); }
};

namespace {
const type_info *core_type_info = nullptr;
} // namespace

/// The Core behind an instance of Core (or a subclass), or null when it was never constructed.
inline morvel::Core *constructed_core(PyObject *source) {
    auto *inst = reinterpret_cast<instance *>(source);
    // Core and its Python subclasses have pybind11's simple layout, read here without a look-up
    // of the instance's type: for a class that pybind11 has not seen yet (one just assigned to
    // the instance's `__class__`) that look-up fills its type cache, which can start a collection
    // whose visit of this instance would find the cache still empty.
    if (inst->simple_layout) {
        return inst->simple_holder_constructed ? static_cast<morvel::Core *>(inst->simple_value_holder[0]) : nullptr;
    }
    // The collector may visit an instance between its allocation and pybind11's allocation of
    // its layout (the first instance of a new subclass fills pybind11's type cache in between,
    // which can start a collection): there is nothing to look at then.
    if (inst->nonsimple.values_and_holders == nullptr) {
        return nullptr;
    }
    auto v_h = inst->get_value_and_holder(core_type_info, false);
    return v_h && v_h.holder_constructed() ? v_h.value_ptr<morvel::Core>() : nullptr;
}

// `self` of every member. pybind11's own conversion would hand an instance that was never
// initialised (`Core.__new__(Core)`, or a copy) a freshly allocated, unconstructed Core;
// this one gives a null pointer instead, which the members turn into a TypeError.
template <> struct type_caster<morvel::Self> {
    PYBIND11_TYPE_CASTER(morvel::Self, const_name<morvel::Core>());
    bool load(handle source, bool /*convert*/) {
        PyTypeObject *type = Py_TYPE(source.ptr());
        if (type != core_type_info->type && PyType_IsSubtype(type, core_type_info->type) == 0) {
            return false;
        }
        value.core = constructed_core(source.ptr());
        return true;
    }
};

} // namespace pybind11::detail

namespace {

using morvel::Core;
using morvel::Self;
using morvel::Text;

// `Core.__new__(Core)` (or copy, or a subclass's __new__) makes an instance with no Core behind
// it; garbage collection may have cleared one. Either must fail cleanly, not touch memory.
Core &initialised(Self self) {
    if (self.core == nullptr) {
        throw py::type_error("Core instance is not initialised: create it with Core()");
    }
    if (!self.core->alive()) {
        throw py::type_error("Core instance was cleared by the garbage collector");
    }
    return *self.core;
}

Core *core_of(PyObject *self) { return py::detail::constructed_core(self); }

int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (Core *core = core_of(self)) {
        return core->traverse(visit, arg);
    }
    return 0;
}

int clear(PyObject *self) {
    if (Core *core = core_of(self)) {
        core->release();
    }
    return 0;
}

destructor pybind11_dealloc = nullptr;

void dealloc(PyObject *self) {
    // Out of the collector's sight before any Python code runs: a weak-reference callback or a
    // finaliser that collects would otherwise find this dying instance and free it a second
    // time. (A subclass's dealloc tracks it again before it calls this one.)
    PyObject_GC_UnTrack(self);
    // Weak references go before the Core does: otherwise a finaliser run while the Core's objects
    // are dropped could revive the dying instance through one.
    if (reinterpret_cast<py::detail::instance *>(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    pybind11_dealloc(self);
}

/// pybind11 takes the interpreter lock (to free a Python error that it caught, for one) through
/// its own record of the thread's state or, when it has none, through the state that the
/// interpreter made for the thread first. On a thread that runs a subinterpreter, that is a
/// state of another interpreter, and pybind11 waits for ever for the lock that the thread itself
/// holds. While a `CurrentThreadState` lives, the thread's current state is pybind11's record, so
/// that its taking of the lock changes nothing, as on the main interpreter.
class CurrentThreadState {
public:
    CurrentThreadState() : current_(_PyThreadState_UncheckedGet()) {
        recorded_ = PYBIND11_TLS_GET_VALUE(internals->tstate);
        if (recorded_ == current_ || (recorded_ == nullptr && PyGILState_GetThisThreadState() == current_)) {
            current_ = nullptr; // pybind11 finds this state already
            return;
        }
        // pybind11 deletes a state whose count it brings to zero, which must not happen to this one
        ++current_->gilstate_counter;
        PYBIND11_TLS_REPLACE_VALUE(internals->tstate, current_);
    }
    ~CurrentThreadState() {
        if (current_ != nullptr) {
            PYBIND11_TLS_REPLACE_VALUE(internals->tstate, recorded_);
            --current_->gilstate_counter;
        }
    }
    CurrentThreadState(const CurrentThreadState &) = delete;
    CurrentThreadState &operator=(const CurrentThreadState &) = delete;

    static inline py::detail::internals *internals = nullptr;

private:
    PyThreadState *current_;
    void *recorded_ = nullptr;
};

/// Runs `body` for a C entry point of the module: a C++ exception becomes the Python error that
/// pybind11 translates it to, and `failed` is returned. The unwind of a thread that the
/// interpreter ends at exit is not an error and goes on.
template <class Result, class Body> Result translated(Result failed, Body &&body) {
    std::exception_ptr error;
    try {
        return body();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind &) {
        throw;
#endif
    } catch (...) {
        error = std::current_exception();
    }
    // Freeing a caught Python error takes the lock, so both happen with the thread state current.
    const CurrentThreadState state;
    py::detail::translate_exception(error);
    error = nullptr;
    return failed;
}

// pybind11's common base of bound instances and its metaclass, which every pybind11 module of
// the process shares, can be asked to create an instance of a type that no bound class stands
// behind: the base itself (which is what pickling by protocols 0 and 1 does, calling the base
// with the instance), or a Python class derived from the base directly. pybind11 then throws a
// C++ exception through the interpreter, which aborts the process. Both ways in, the call of a
// class and the base's `__new__`, refuse such a type with the interpreter's TypeError instead;
// every other type is created by pybind11 as before.
ternaryfunc metaclass_call = nullptr;
PyObject *base_new = nullptr;

/// True, with a TypeError set, when `type` is a class that no bound class stands behind.
bool unbound(PyObject *type) {
    if (!PyType_Check(type)) {
        return false;
    }
    auto *cls = reinterpret_cast<PyTypeObject *>(type);
    // -1: pybind11 failed to look the type up, and its error is set.
    const int bound = translated(-1, [cls] { return py::detail::all_type_info(cls).empty() ? 0 : 1; });
    if (bound != 0) {
        return bound < 0;
    }
    PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances", cls->tp_name);
    return true;
}

PyObject *checked_call(PyObject *type, PyObject *args, PyObject *kwargs) {
    return unbound(type) ? nullptr : metaclass_call(type, args, kwargs);
}

PyObject *checked_new(PyObject * /*base*/, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) > 0 && unbound(PyTuple_GET_ITEM(args, 0))) {
        return nullptr;
    }
    return PyObject_Call(base_new, args, kwargs); // which checks its arguments as before
}

PyMethodDef checked_new_def = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(checked_new)),
                               METH_VARARGS | METH_KEYWORDS,
                               "Create and return a new object.  See help(type) for accurate signature."};

/// Installs both checks once per process, however many modules of this build load.
void guard_instance_base(PyTypeObject *base) {
    PyTypeObject *metaclass = Py_TYPE(base);
    if (metaclass->tp_call != checked_call) {
        metaclass_call = metaclass->tp_call;
        metaclass->tp_call = checked_call;
    }
    PyObject *current = PyDict_GetItemWithError(base->tp_dict, py::str("__new__").ptr());
    if (current == nullptr) {
        throw py::error_already_set();
    }
    if (PyCFunction_Check(current) && PyCFunction_GET_FUNCTION(current) == checked_new_def.ml_meth) {
        return;
    }
    // Into the type's dictionary directly: setting the attribute would also replace the
    // allocation slot that every bound class inherited, and Python then refuses
    // `Cls.__new__(Cls)` for them as unsafe. The new function is bound to the base, as the
    // original is, which is what pickling looks for.
    auto checked = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&checked_new_def, reinterpret_cast<PyObject *>(base), nullptr));
    if (!checked) {
        throw py::error_already_set();
    }
    Py_INCREF(current);
    base_new = current;
    if (PyDict_SetItemString(base->tp_dict, "__new__", checked.ptr()) < 0) {
        throw py::error_already_set();
    }
    PyType_Modified(base);
}

PyCFunctionWithKeywords pybind11_dispatcher = nullptr;

// pybind11's dispatcher, which converts the arguments, calls the member and frees any error
// that it caught, in a call of the module with its thread state current (see above).
PyObject *dispatcher(PyObject *record, PyObject *args, PyObject *kwargs) {
    const CurrentThreadState state;
    return pybind11_dispatcher(record, args, kwargs);
}

/// Has each bound function of `cls` (methods and property getters) called through `dispatcher`.
void guard_dispatch(py::handle cls) {
    PyObject *dict = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        PyObject *function = value;
        py::object getter;
        if (PyObject_TypeCheck(value, &PyProperty_Type)) {
            getter = py::getattr(value, "fget");
            function = getter.ptr();
        } else if (PyInstanceMethod_Check(value)) {
            function = PyInstanceMethod_GET_FUNCTION(value);
        }
        if (!PyCFunction_Check(function)) {
            continue;
        }
        PyMethodDef *def = reinterpret_cast<PyCFunctionObject *>(function)->m_ml;
        auto *meth = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth));
        if (meth == dispatcher) {
            continue;
        }
        pybind11_dispatcher = meth; // the same for every function that pybind11 binds
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatcher));
    }
}

binaryfunc bound_subscript = nullptr;

// `core[key]` without the trip through the generic slot and pybind11's argument dispatch: the
// same operation on the same converted key. Anything unusual (a key that is not a text, an
// instance with no Core) takes the bound `__getitem__`, so its errors read exactly the same.
PyObject *subscript(PyObject *self, PyObject *key) {
    Core *core = core_of(self);
    Text text;
    if (core == nullptr || !core->alive() || !Text::load(key, text)) {
        return bound_subscript(self, key);
    }
    return translated<PyObject *>(nullptr, [&] { return core->getitem(text).release().ptr(); });
}

// The hot methods skip pybind11's generic argument dispatch when the call is the plain one
// (positional arguments of the right types on an initialised Core); every other call takes
// the dispatcher, so its conversions and error texts stay pybind11's own. The plain call
// arrives by vectorcall, so the interpreter packs no argument tuple for it.
template <class Fast> struct FastPath {
    using Entry = PyObject *(*)(PyObject *, PyObject *, PyObject *);
    static inline Entry bound = nullptr;

    /// The Core behind `self` when it is a live, initialised instance of Core; null otherwise.
    static Core *plain_core(PyObject *self) {
        PyTypeObject *type = Py_TYPE(self);
        PyTypeObject *core_type = py::detail::core_type_info->type;
        if (type != core_type && PyType_IsSubtype(type, core_type) == 0) {
            return nullptr;
        }
        Core *core = core_of(self);
        return core != nullptr && core->alive() ? core : nullptr;
    }

    // The entry for a vectorcall, which is how the interpreter calls a method.
    static PyObject *vectorcall(PyObject *function, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) {
        const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
        // The same guard as the interpreter's own call of a C function.
        if (Py_EnterRecursiveCall(" while calling a Python object") != 0) {
            return nullptr;
        }
        PyObject *result = nullptr;
        if (Core *core = kwnames == nullptr && count == Fast::arity + 1 ? plain_core(args[0]) : nullptr) {
            result = translated<PyObject *>(nullptr, [&] { return Fast::run(*core, args); });
        }
        if (result == nullptr && PyErr_Occurred() == nullptr) {
            result = dispatch(PyCFunction_GET_SELF(function), args, count, kwnames);
        }
        Py_LeaveRecursiveCall();
        return result;
    }

    // pybind11's dispatcher, given the arguments packed as the interpreter packs them.
    static PyObject *dispatch(PyObject *record, PyObject *const *args, Py_ssize_t count, PyObject *kwnames) {
        PyObject *tuple = PyTuple_New(count);
        if (tuple == nullptr) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(tuple, i, args[i]);
        }
        auto packed = py::reinterpret_steal<py::object>(tuple);
        py::object kwargs;
        if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
            kwargs = py::reinterpret_steal<py::object>(PyDict_New());
            if (!kwargs) {
                return nullptr;
            }
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
                if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, i), args[count + i]) < 0) {
                    return nullptr;
                }
            }
        }
        morvel::ExitGuard guard;
        return bound(record, packed.ptr(), kwargs.ptr());
    }

    /// Gives the bound method's function object the vectorcall entry; a call through its
    /// argument-tuple entry still goes straight to pybind11's dispatcher.
    static void install(py::handle cls, const char *name) {
        py::object method = py::getattr(cls, name);
        PyObject *function =
            PyInstanceMethod_Check(method.ptr()) ? PyInstanceMethod_GET_FUNCTION(method.ptr()) : method.ptr();
        auto *object = reinterpret_cast<PyCFunctionObject *>(function);
        bound = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(object->m_ml->ml_meth));
        object->vectorcall = &vectorcall;
    }
};

// Each `run` takes the arguments with self first and returns a new reference, or null (with no
// error set) to hand the call to the dispatcher when an argument is not of the plain kind.
struct ComposeCall {
    static constexpr Py_ssize_t arity = 2;
    static PyObject *run(Core &core, PyObject *const *args) {
        Text name;
        PyObject *config = args[2];
        if (!Text::load(args[1], name) || !PyDict_Check(config)) {
            return nullptr;
        }
        return core.compose(name, py::reinterpret_borrow<py::dict>(config)).release().ptr();
    }
};

struct ExecuteCall {
    static constexpr Py_ssize_t arity = 1;
    static PyObject *run(Core &core, PyObject *const *args) {
        PyObject *plan = args[1];
        if (!PyDict_Check(plan)) {
            return nullptr;
        }
        core.execute(py::reinterpret_borrow<py::dict>(plan));
        Py_RETURN_NONE;
    }
};

struct RegisterCall {
    static constexpr Py_ssize_t arity = 2;
    static PyObject *run(Core &core, PyObject *const *args) {
        Text name;
        if (!Text::load(args[1], name)) {
            return nullptr;
        }
        core.register_class(name, py::reinterpret_borrow<py::object>(args[2]));
        Py_RETURN_NONE;
    }
};

int concurrency(Core &core) { return core.concurrency(); }
std::string compiler(Core &core) { return core.compiler(); }
int class_count(Core &core) { return core.class_count(); }
int object_count(Core &core) { return core.object_count(); }
py::list references(Core &core) { return core.references(); }

template <class Result> py::cpp_function property_getter(py::handle scope, Result (*read)(Core &)) {
    return py::cpp_function([read](Self self) { return read(initialised(self)); }, py::is_method(scope));
}

/// False, with an ImportError set, when the module is initialised in a subinterpreter. pybind11's
/// first-time set-up takes the interpreter lock through the main interpreter's thread state,
/// which the thread in a subinterpreter can never get: the import would hang. Once the main
/// interpreter has imported the module, a subinterpreter's import copies the module as it is and
/// does not initialise it again, so this refuses only a first import.
bool in_main_interpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
        return true;
    }
    PyErr_SetString(PyExc_ImportError,
                    "_morvel cannot be imported first in a subinterpreter: import it in the main interpreter first");
    return false;
}

} // namespace

// The module macro's step that attaches to pybind11's shared state, with the check above first
// (after the macro's check of the interpreter's version).
#undef PYBIND11_ENSURE_INTERNALS_READY
#define PYBIND11_ENSURE_INTERNALS_READY                                                                                \
    if (!in_main_interpreter()) {                                                                                      \
        return nullptr;                                                                                                \
    }                                                                                                                  \
    pybind11::detail::get_internals();

PYBIND11_MODULE(_morvel, m) {
    morvel::names();
    CurrentThreadState::internals = &py::detail::get_internals();

    py::class_<Core> core(m, "Core", py::custom_type_setup([](PyHeapTypeObject *heap_type) {
                              auto *type = &heap_type->ht_type;
                              type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                              type->tp_traverse = traverse;
                              type->tp_clear = clear;
                              // Left to be inherited by PyType_Ready: pybind11's instance dealloc lives on the base.
                              pybind11_dealloc = type->tp_base->tp_dealloc;
                              type->tp_dealloc = dealloc;
                              // One unused pointer past pybind11's instance, so that no class derived from the
                              // instance base directly has Core's layout: the interpreter then refuses to assign
                              // such a class to a Core's `__class__` (its dealloc would skip ours and find no
                              // bound type behind the instance). Core and its Python subclasses share the layout,
                              // so assignment between them stays allowed.
                              type->tp_basicsize += static_cast<Py_ssize_t>(sizeof(void *));
                          }));
    py::detail::core_type_info = py::detail::get_type_info(typeid(Core));
    core.def(py::init<>());
    core.def("register_class", [](Self self, const Text &name, py::object cls) {
        initialised(self).register_class(name, std::move(cls));
    });
    core.def("compose", [](Self self, const Text &name, py::dict config) {
        return initialised(self).compose(name, std::move(config));
    });
    core.def_property_readonly("concurrency", property_getter(core, concurrency));
    core.def("__getitem__", [](Self self, const Text &key) { return initialised(self).getitem(key); });
    core.def("execute", [](Self self, py::dict plan) { initialised(self).execute(std::move(plan)); });
    core.def_property_readonly("compiler", property_getter(core, compiler));
    core.def_property_readonly("class_count", property_getter(core, class_count));
    core.def_property_readonly("object_count", property_getter(core, object_count));
    core.def_property_readonly("references", property_getter(core, references));

    // Binding `__getitem__` filled the mapping slot with the generic caller; only Core's own
    // slot is replaced, so subclasses and a reassigned `__getitem__` behave as Python says.
    auto *type = reinterpret_cast<PyTypeObject *>(core.ptr());
    bound_subscript = type->tp_as_mapping->mp_subscript;
    type->tp_as_mapping->mp_subscript = subscript;
    guard_instance_base(type->tp_base);
    guard_dispatch(core);
    FastPath<RegisterCall>::install(core, "register_class");
    FastPath<ComposeCall>::install(core, "compose");
    FastPath<ExecuteCall>::install(core, "execute");
}
