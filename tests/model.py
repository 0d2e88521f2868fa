"""A pure-Python model of ``_morvel.Core``.

The model does what the extension module does, step for step, with the same
observable results: the same return values, the same exceptions (type and
message), the same log records in the same order, and the same writes into the
caller's dictionaries.  It serves two purposes:

* the differential tests run random scenarios against both and compare them;
* the benchmarks use it as the pure-Python baseline.

Internally every text is ``bytes``, as the module keeps every text as a C++
``std::string``; both registries are dicts keyed by ``bytes`` and are sorted
when listed, which gives the byte-wise order of ``std::map<std::string, ...>``.

On-demand composition (an entry marked ``"__compose__"`` whose component is not
composed yet) does not recurse in Python: ``Core._compose`` keeps an explicit
stack of compositions under way, so acyclic chains thousands of components
deep compose without reaching the interpreter's recursion limit.  (A class
whose constructor calls ``compose`` itself still nests Python frames, as it
does with the module.)

The argument checks that pybind11 does before a member runs are emulated with
``TypeError``; their messages are not pybind11's.  Not modelled: compositions
under way on other threads (the module keeps them apart per thread; the model
has one list), instances cleared by the garbage collector, and the build
information text, which is only plausible here.
"""

import builtins
import os
import sys
import time
from itertools import islice

__all__ = ["Core"]

_MISSING = object()
_MARKER = "__compose__"
_CORE_LOGGER = "morvel::Core::Core"
_LOG_FORMAT = "(%(asctime)s)[%(levelname)s][%(process)d][%(thread)d][%(name)s]: %(message)s"
_UNINITIALISED = "Core instance is not initialised: create it with Core()"
_BAD_MAP_KEY = "invalid map<K, T> key"
_BAD_RULE = "Please select a schedule rule in linear (or default)."
_COMPILER = "CPython {} {}".format(sys.hexversion, time.strftime("%b %e %Y %H:%M:%S", time.localtime()))


def _cast_error(obj):
    return RuntimeError(
        "Unable to cast Python instance of type "
        + str(type(obj))
        + " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
    )


def _text(obj):
    """Convert ``obj`` to bytes the way the module converts a Python value
    to ``std::string``: a ``str`` (or subclass) as strict UTF-8, a ``bytes``
    (or subclass) byte for byte, anything else is a cast error."""
    t = type(obj)
    if t is str:
        try:
            return obj.encode("utf-8")
        except UnicodeEncodeError:
            raise _cast_error(obj) from None
    if t is bytes:
        return obj
    if issubclass(t, str):
        try:
            return str.encode(obj, "utf-8")
        except UnicodeEncodeError:
            raise _cast_error(obj) from None
    if issubclass(t, bytes):
        return bytes.__getitem__(obj, slice(None))
    raise _cast_error(obj)


def _arg_text(obj, what):
    """A text argument of a bound member: refused with TypeError."""
    try:
        return _text(obj)
    except RuntimeError:
        raise TypeError(
            "incompatible function arguments: " + what + " takes a str, got " + str(type(obj))
        ) from None


def _exc(cls, message):
    """An ImportError or ValueError raised with a text of the module's own:
    the whole text (a NUL byte included), bytes that are not UTF-8 escaped."""
    return cls(message.decode("utf-8", "backslashreplace"))


def _is_dict(obj):
    t = type(obj)
    return t is dict or issubclass(t, dict)


def _is_list(obj):
    t = type(obj)
    return t is list or issubclass(t, list)


def _import_module(name):
    """The interpreter's absolute import of a module by its full name
    (PyImport_ImportModule): ``__import__`` for its side effect, then the
    module from ``sys.modules``."""
    builtins.__import__(name, None, None, [], 0)
    return sys.modules[name]


def _import_is_original():
    """Whether ``builtins.__import__`` is still the interpreter's own function,
    so that an import statement may read ``sys.modules`` directly."""
    function = builtins.__dict__.get("__import__")
    return (
        type(function) is type(len)
        and getattr(function, "__self__", None) is builtins
        and function.__name__ == "__import__"
    )


def _live_items(d):
    """Key/value pairs of a dict's own storage, walked live: entries added
    during the walk are visited, a value replaced before its turn is seen
    with its new value (as PyDict_Next does, provided nothing is deleted)."""
    it = iter(dict.items(d))
    pos = 0
    while True:
        try:
            item = next(it)
        except StopIteration:
            return
        except RuntimeError:
            # the dict grew: resume at the same position in its new storage
            it = iter(dict.items(d))
            next(islice(it, pos, pos), None)
            continue
        pos += 1
        yield item


def _is_marker(value):
    """Only a str (or subclass) whose text is "__compose__"; testing it
    converts it, so a str that is no UTF-8 text is refused."""
    t = type(value)
    if t is str:
        if value == _MARKER:
            return True
        if not value.isascii():
            _text(value)
        return False
    if issubclass(t, str):
        return _text(value) == b"__compose__"
    return False


class _CoreType(type):
    """Refuses a derived class whose ``__init__`` does not call ``Core.__init__``."""

    def __call__(cls, *args, **kwargs):
        self = type.__call__(cls, *args, **kwargs)
        try:
            object.__getattribute__(self, "_classes")
        except AttributeError:
            raise TypeError("_morvel.Core.__init__() must be called when overriding __init__") from None
        return self


class Core(metaclass=_CoreType):
    """A composition container: a class registry, an object registry, and
    an action-plan runner."""

    __slots__ = ("_logger", "_classes", "_objects", "_sorted")

    def __init__(self, /):
        logging_module = _import_module("logging")
        logging_module.basicConfig(level="INFO", format=_LOG_FORMAT)
        logger = logging_module.getLogger(_CORE_LOGGER)
        setattr_ = object.__setattr__
        setattr_(self, "_logger", logger)
        setattr_(self, "_classes", {})
        setattr_(self, "_objects", {})
        setattr_(self, "_sorted", None)

    def __setattr__(self, name, value):
        if type(self) is not Core:
            return object.__setattr__(self, name, value)
        raise AttributeError("'_morvel.Core' object has no attribute " + repr(name))

    def __delattr__(self, name):
        if type(self) is not Core:
            return object.__delattr__(self, name)
        raise AttributeError("'_morvel.Core' object has no attribute " + repr(name))

    def _initialised(self):
        try:
            return self._classes
        except AttributeError:
            raise TypeError(_UNINITIALISED) from None

    # -- logging ----------------------------------------------------------

    def _log(self, level, message):
        text = message.decode("utf-8")
        getattr(self._logger, level)(text)

    # -- build information and counts -------------------------------------

    @property
    def compiler(self):
        self._initialised()
        return _COMPILER

    @property
    def concurrency(self):
        self._initialised()
        return os.cpu_count() or 0

    @property
    def class_count(self):
        try:
            return len(self._classes)
        except AttributeError:
            raise TypeError(_UNINITIALISED) from None

    @property
    def object_count(self):
        try:
            return len(self._objects)
        except AttributeError:
            raise TypeError(_UNINITIALISED) from None

    # -- class registry -----------------------------------------------------

    def register_class(self, name, cls, /):
        name = _arg_text(name, "register_class()")
        try:
            classes = self._classes
        except AttributeError:
            raise TypeError(_UNINITIALISED) from None
        if not issubclass(type(cls), type):
            text = _text(repr(cls))
            self._log("warning", b"Object " + text + b" is NOT a class")
            return None
        if not name:
            name = _text(cls.__name__)
        module = _text(cls.__module__)
        self._log("debug", b"Register src/morvel\\core: " + module + b"." + name + b".")
        key = _text(cls.__module__) + b"." + name  # read again, after the notice's handlers
        self._log("debug", b"Cast " + key + b"to type.")
        if key in classes:
            self._log("debug", b'Composable "' + key + b'" has been already registered.')
        else:
            classes[key] = cls
            object.__setattr__(self, "_sorted", None)
        return None

    def __getitem__(self, key, /):
        key = _arg_text(key, "__getitem__()")
        self._initialised()
        return self._lookup(key)

    def _lookup(self, key):
        dot = key.rfind(b".")
        if dot < 0:
            raise _exc(ImportError, b'Wrong reference "' + key + b'" without a module.')
        classes = self._classes
        if key not in classes:
            _import_module(key[:dot].decode("utf-8"))
        cls = classes.get(key)
        if cls is None:
            raise IndexError(_BAD_MAP_KEY)
        return cls

    @property
    def references(self):
        try:
            classes = self._classes
        except AttributeError:
            raise TypeError(_UNINITIALISED) from None
        keys = self._sorted
        if keys is None:
            keys = [key.decode("utf-8") for key in sorted(classes)]
            object.__setattr__(self, "_sorted", keys)
        return list(keys)

    # -- composition --------------------------------------------------------

    def compose(self, name, config, /):
        name = _arg_text(name, "compose()")
        if not _is_dict(config):
            raise TypeError(
                "incompatible function arguments: compose() takes a dict, got " + str(type(config))
            )
        self._initialised()
        return self._compose(name, config)

    def _compose(self, name, config):
        """Compose ``name`` and, on demand, the components that its marked
        entries need, keeping the compositions under way on an explicit stack.
        The names under way belong to this call alone: a compose made by class
        code is a composition of its own."""
        under_way = _UnderWay()
        objects = self._objects
        suspended = []
        frame = self._begin(name, config, under_way)
        while True:
            comp, kwargs, items = frame[1], frame[2], frame[5]
            child = None
            for key, value in items:
                key_bytes = _text(key)
                if len(key_bytes) >= 4 and (key_bytes[:2] == b"__" or key_bytes[-2:] == b"__"):
                    continue  # reserved
                keyword = None
                if dict.__contains__(comp, "__mirror__"):
                    keyword = self._mirror_name(key_bytes, comp)
                if _is_marker(value):
                    value = objects.get(key_bytes, _MISSING)
                    if value is _MISSING:
                        if key_bytes in under_way.counts:
                            raise under_way.cycle(key_bytes)
                        frame[6] = (keyword, key, key_bytes)
                        suspended.append(frame)
                        child = self._begin(key_bytes, config, under_way)
                        break
                kwargs[_keyword_text(keyword, key, key_bytes)] = value
            if child is not None:
                frame = child
                continue
            obj = self._finish(frame)
            under_way.leave()
            if not suspended:
                return obj
            frame = suspended.pop()
            keyword, key, key_bytes = frame[6]
            frame[2][_keyword_text(keyword, key, key_bytes)] = obj

    def _begin(self, name, config, under_way):
        """Steps of a composition up to its class: returns the frame
        [name, component, kwargs, class, class key, walk, pending entry]."""
        under_way.enter(name)
        kwargs = {}
        entry = config[name.decode("utf-8")]
        comp = entry if _is_dict(entry) else dict(entry)
        reference = _text(comp["__reference__"])
        if dict.__contains__(comp, "__compose__"):
            marked = comp["__compose__"]
            if not _is_list(marked):
                marked = list(marked)
            for element in list.__iter__(marked):
                comp[element] = _MARKER
        cls = self._lookup(reference)
        return [name, comp, kwargs, cls, reference, _live_items(comp), None]

    def _finish(self, frame):
        name, kwargs, cls, reference = frame[0], frame[2], frame[3], frame[4]
        if name in self._objects:
            self._log(
                "warning",
                b'Name "' + name + b'" is composed twice, old instance will be replaced.',
            )
        logging_module = sys.modules.get("logging") if _import_is_original() else None
        if logging_module is None:
            logging_module = _import_module("logging")
        kwargs["logger"] = logging_module.getLogger(reference.decode("utf-8"))
        obj = cls(**kwargs)
        self._objects[name] = obj
        return obj

    @staticmethod
    def _mirror_name(key, comp):
        """The keyword for ``key`` as bytes, or None when it is ``key`` itself;
        ``comp`` holds a "__mirror__" entry."""
        mirror = comp["__mirror__"]
        if not _is_dict(mirror):
            mirror = dict(mirror)
        text = key.decode("utf-8")
        if not dict.__contains__(mirror, text):
            return None
        value = mirror[text]
        if issubclass(type(value), str):
            return _text(value)
        return _text(str(value))

    # -- execution ------------------------------------------------------------

    def execute(self, plan, /):
        if not _is_dict(plan):
            raise TypeError("incompatible function arguments: execute() takes a dict, got " + str(type(plan)))
        try:
            objects = self._objects
        except AttributeError:
            raise TypeError(_UNINITIALISED) from None
        rule = plan["__rule__"]
        rule = _text(rule if issubclass(type(rule), str) else str(rule))
        actions = plan["__action__"]
        if not _is_list(actions):
            actions = list(actions)
        if rule != b"linear" and rule != b"default":
            raise ImportError(_BAD_RULE)
        for action in list.copy(actions):
            if not _is_dict(action):
                action = dict(action)
            name = _text(action["__name__"])
            if not action["__enable__"]:
                continue
            obj = objects.get(name, _MISSING)
            if obj is _MISSING:
                raise _exc(ImportError, b'Please compose "' + name + b'" before execute it.')
            if not callable(obj):
                message = [b'Composed "', name, b'" is not a executable, mro: ']
                for cls in type(obj).mro():
                    message.append(_text(str(cls)))
                    message.append(b" ")
                raise _exc(ValueError, b"".join(message))
            result = obj()
            if result is None:
                continue
            if _is_dict(result):
                for key, value in _live_items(result):
                    obj.__dict__[key] = value
            else:
                obj.__dict__["__return__"] = result
        return None


class _UnderWay:
    """The names whose composition one compose call has begun and not finished."""

    __slots__ = ("names", "counts")

    def __init__(self):
        self.names = []
        self.counts = {}

    def enter(self, name):
        self.names.append(name)
        self.counts[name] = self.counts.get(name, 0) + 1

    def leave(self):
        name = self.names.pop()
        left = self.counts[name] - 1
        if left:
            self.counts[name] = left
        else:
            del self.counts[name]

    def cycle(self, name):
        names = self.names
        start = len(names) - 1 - names[::-1].index(name)
        path = b" -> ".join(b'"' + n + b'"' for n in names[start:] + [name])
        return _exc(ValueError, b"Circular composition: " + path + b".")


def _keyword_text(keyword, key, key_bytes):
    if keyword is None:
        return key if type(key) is str else key_bytes.decode("utf-8")
    return keyword.decode("utf-8")
