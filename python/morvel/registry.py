"""Registering classes with the Cores that morvel runs, and finding the class of a class key.

A module marks its classes with `@component`. The decorator remembers each class under its
class key and registers it at once with every Core in use (`use`), so that a module imported
by a Core's lookup (import on demand) registers its classes with that very Core while the
import runs, as the Core expects. A module imported before a Core came into use has run its
decorators already: the run registers the class it remembered with its Core before composing
the components that need it.

A class needs no decorator when its class key is its module and its name (`app.io.Writer` for
class `Writer` of module `app.io`): while a Core is in use, a module that is imported registers
its plain classes with it as its import ends, and the run registers the plain classes of
modules imported earlier.

`find` is the one answer to "which class does this key name" for the check and the run: a
class that `@component` registered (unless the module that registered it failed to import), a
plain class of the key's module, and otherwise what importing the key's module, as the Core's
lookup does, gives.
"""

from __future__ import annotations

import contextlib
import contextvars
import importlib
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from types import FunctionType

from .rules import LOGGER
from .suggest import did_you_mean

TYPE_CHECKING = False
if TYPE_CHECKING:
    import inspect
    from types import ModuleType
    from typing import Any, TypeVar, overload

    import _morvel

if TYPE_CHECKING:
    C = TypeVar("C", bound=type)
else:

    def overload(function: object) -> object:
        return function


# class key -> (class, the module object that `sys.modules` held for its module when it was
# registered). A registration counts while that module is still the one loaded: a module whose
# import failed has left `sys.modules`, and its registrations with it.
_catalogue: dict[str, tuple[type, object]] = {}
# The Cores in use, each with the class keys it wants served (None: every plain class).
_in_use: contextvars.ContextVar[tuple[tuple[_morvel.Core, frozenset[str] | None], ...]] = (
    contextvars.ContextVar("morvel_cores", default=())
)


def _register(key: str, name: str, cls: type) -> None:
    _catalogue[key] = (cls, sys.modules.get(cls.__module__))
    for core, _ in _in_use.get():
        core.register_class(name, cls)


def _remembered(key: str) -> type | None:
    entry = _catalogue.get(key)
    if entry is None:
        return None
    cls, module = entry
    if sys.modules.get(cls.__module__) is not module:
        del _catalogue[key]  # registered by an import that failed, or by an older module
        return None
    return cls


@overload
def component(cls: C, /) -> C: ...
@overload
def component(name: str = "", /) -> Callable[[C], C]: ...  # noqa: F811
def component(target: type | str = "", /) -> type | Callable[[C], C]:  # noqa: F811
    """Registers a class under the class key "<its module>.<name>", `name` being its own name
    unless one is given: `@component` or `@component("Alias")`. Returns the class unchanged."""
    if isinstance(target, type):
        _register(f"{target.__module__}.{target.__name__}", "", target)
        return target
    if not isinstance(target, str):
        raise TypeError(f"component() takes a class or a registration name, not {type(target).__name__}")
    name = target

    def decorate(cls: C) -> C:
        if not isinstance(cls, type):
            raise TypeError(f"@component({name!r}) decorates a class, not {type(cls).__name__}")
        _register(f"{cls.__module__}.{name or cls.__name__}", name, cls)
        return cls

    return decorate


def registered() -> dict[str, type]:
    """The classes registered with `@component` so far, by class key (those of modules whose
    import failed left out)."""
    return {key: cls for key in list(_catalogue) if (cls := _remembered(key)) is not None}


def _plain_classes(module: ModuleType) -> Iterator[type]:
    name = module.__name__
    for attribute, value in list(vars(module).items()):
        if isinstance(value, type) and value.__module__ == name and value.__name__ == attribute:
            yield value


class _Loader:
    """A module's loader, which registers the module's plain classes with the Cores in use
    once the module's code has run."""

    def __init__(self, loader: Any) -> None:
        self._loader = loader

    def __getattr__(self, name: str) -> Any:
        return getattr(self._loader, name)

    def create_module(self, spec: Any) -> Any:
        create = getattr(self._loader, "create_module", None)
        return create(spec) if create is not None else None

    def exec_module(self, module: ModuleType) -> None:
        try:
            self._loader.exec_module(module)
        finally:
            # The module keeps the loader it was found with.
            with contextlib.suppress(Exception):
                module.__loader__ = self._loader
                if module.__spec__ is not None:
                    module.__spec__.loader = self._loader
        for core, wanted in _in_use.get():
            registered = set(core.references)
            for cls in _plain_classes(module):
                key = f"{cls.__module__}.{cls.__name__}"
                if wanted is None or key in wanted:
                    _serve_key(core, key, cls, registered)
            # The keys wanted that name a class the module exports (defined elsewhere).
            for key in wanted or ():
                if key not in registered and key.rpartition(".")[0] == module.__name__:
                    exported = exported_class(key)
                    if exported is not None:
                        _serve_key(core, key, exported, registered)


class _Finder:
    """First on `sys.meta_path` while a Core is in use: finds modules as the finders after it
    do, and gives the module's loader a `_Loader` around it."""

    def find_spec(self, fullname: str, path: Any, target: Any = None) -> Any:
        if not _in_use.get():
            return None
        for finder in sys.meta_path:
            if finder is self:
                continue
            find = getattr(finder, "find_spec", None)
            if find is None:
                continue
            spec = find(fullname, path, target)
            if spec is None:
                continue
            loader = spec.loader
            if (
                loader is not None
                and hasattr(loader, "exec_module")
                and spec.origin not in (None, "built-in")
            ):
                spec.loader = _Loader(loader)
            return spec
        return None


_finder = _Finder()
_finder_users = 0
_finder_lock = threading.Lock()


@contextlib.contextmanager
def use(core: _morvel.Core) -> Iterator[_morvel.Core]:
    """Puts a Core in use for the block: every class that `@component` registers meanwhile (as
    an import on demand runs a module) is registered with it too, and so are the plain classes
    of every module imported meanwhile. The classes `@component` registered before the block
    are registered with it at once."""
    registered = set(core.references)
    for key in list(_catalogue):
        cls = _remembered(key)
        if cls is not None:
            _serve_key(core, key, cls, registered)
    with serving(core, None):
        yield core


@contextlib.contextmanager
def serving(core: _morvel.Core, wanted: frozenset[str] | None) -> Iterator[None]:
    """`use` for a run: of the plain classes of modules imported meanwhile, only those of the
    keys `wanted` (all when None) are registered with `core`."""
    global _finder_users
    token = _in_use.set(_in_use.get() + ((core, wanted),))
    with _finder_lock:
        if _finder_users == 0 and _finder not in sys.meta_path:
            sys.meta_path.insert(0, _finder)
        _finder_users += 1
    try:
        yield
    finally:
        _in_use.reset(token)
        with _finder_lock:
            _finder_users -= 1
            if _finder_users == 0:
                with contextlib.suppress(ValueError):
                    sys.meta_path.remove(_finder)


def _serve_key(core: _morvel.Core, key: str, cls: type, registered: set[str]) -> None:
    """Registers a class under its key unless `registered` (the Core's keys) holds it: the
    class itself, or what the Core can call for it (`core_class`). The Core is not asked by
    lookup, which would import the key's module on a miss."""
    if key not in registered:
        called = core_class(key, cls)
        core.register_class(key[len(called.__module__) + 1 :], called)
        registered.add(key)


def register(core: _morvel.Core, key: str, cls: type) -> None:
    """Registers `cls` with `core` under `key`, as a run does (`core_class`)."""
    _serve_key(core, key, cls, set(core.references))


def takes_logger(cls: type) -> bool:
    """Whether composing may pass the class the "logger" keyword: it names it, takes any
    keywords, or has a signature Python cannot read (which is left to the class)."""
    found = parameters(cls)
    if found is None:
        return True
    return any(
        kind == VAR_KEYWORD or (name == LOGGER and kind in (POSITIONAL_OR_KEYWORD, KEYWORD_ONLY))
        for name, kind, _ in found
    )


def core_class(key: str, cls: type) -> type:
    """What the Core is given to call for the class of `key`: the class itself when its own
    key is `key` and it takes a logger; otherwise a class of the key's module and name that
    makes an instance of `cls` (a library's class named by its public path, one that takes
    no logger: the logger composing passes is then left out)."""
    module, _, name = key.rpartition(".")
    logger = takes_logger(cls)
    if logger and key.startswith(f"{cls.__module__}."):  # registered under a name of its module
        return cls

    def __new__(made: type, /, *args: object, **keywords: object) -> object:
        import logging

        # The Core's logger is left out; an entry renamed to "logger" is the class's to refuse.
        if not logger and isinstance(keywords.get(LOGGER), logging.Logger):
            del keywords[LOGGER]
        return cls(*args, **keywords)

    made = type(name, (), {"__new__": __new__, "__module__": module, "__doc__": cls.__doc__})
    made.__qualname__ = name
    made.__wrapped__ = cls  # type: ignore[attr-defined]
    return made


def prepare(core: _morvel.Core, keys: Iterable[str]) -> None:
    """Registers with `core` the classes of these class keys that can be found without
    importing anything (remembered from `@component`, or plain classes of modules loaded
    already). Never raises: a key found so is one the Core's lookup then finds, and any other
    key is left to that lookup, which imports its module."""
    registered = set(core.references)
    for key in keys:
        try:
            cls = known_class(key)
            if cls is not None:
                _serve_key(core, key, cls, registered)
        except Exception:
            continue


class Unresolved(Exception):
    """A class key that names no class; the message says why, with a suggestion where one fits."""


def exported_class(key: str) -> type | None:
    """The class that a module (imported already) holds under the key's name, wherever it
    was defined: a library's class by its public path (`sklearn.linear_model.LogisticRegression`,
    defined in a private module of that package)."""
    module_name, _, name = key.rpartition(".")
    module = sys.modules.get(module_name)
    found = getattr(module, name, None) if module is not None and name else None
    return found if isinstance(found, type) else None


def known_class(key: str) -> type | None:
    """The class of a key found without importing anything: registered with `@component`, a
    plain class of its module, or a class its module exports under that name."""
    return _remembered(key) or plain_class(key) or exported_class(key)


def plain_class(key: str) -> type | None:
    """The class that a class key names by its module and its name, if the module (imported
    already) defines one: `app.io.Writer` for a class `Writer` whose `__module__` is `app.io`."""
    module_name, _, name = key.rpartition(".")
    module = sys.modules.get(module_name)
    found = getattr(module, name, None) if module is not None else None
    if isinstance(found, type) and found.__module__ == module_name and found.__name__ == name:
        return found
    return None


def _explain(key: str) -> Unresolved:
    module_name, _, name = key.rpartition(".")
    module = sys.modules.get(module_name)
    known = [k for k in registered() if k.rpartition(".")[0] == module_name]
    if module is not None:
        known += [f"{module_name}.{cls.__name__}" for cls in _plain_classes(module)]
        known += [
            f"{module_name}.{attribute}"
            for attribute, value in list(vars(module).items())
            if isinstance(value, type) and not attribute.startswith("_")
        ]
    hint = did_you_mean(key, known)
    found = getattr(module, name, None)
    if isinstance(found, type):
        why = (
            f"module {module_name} has a class {name}, but its class key is "
            f'"{found.__module__}.{found.__name__}"; register it under this key with @morvel.component'
        )
    else:
        why = f"module {module_name} registers no class {name!r} and defines none"
    return Unresolved(why + (f"; {hint}" if hint else ""))


def unfound(key: str) -> str | None:
    """Why a key whose module is loaded names no class, None when it names one; imports
    nothing."""
    if known_class(key) is not None:
        return None
    return str(_explain(key))


def alias_hint(key: str) -> str | None:
    """For a key whose module part did not import: the module that registers a class under
    it with a dotted name, where one has (while the key's own module was being imported)."""
    cls = _remembered(key)
    if cls is None:
        return None
    module = cls.__module__
    return (
        f"module {module} registers it as {key[len(module) + 1 :]!r}, but the Core imports "
        f"{key.rpartition('.')[0]} for this key: compose a component of another class of {module} "
        "first, or register the class under a name without a dot"
    )


def find(key: str) -> type:
    """The class of a class key, as a run's Core finds it: registered with `@component`, or a
    plain class of its module; otherwise the key's module is imported, as the Core's lookup
    imports it (its import error passes), and looked at again."""
    module_name, dot, _ = key.rpartition(".")
    if not dot:
        raise Unresolved(f'class key "{key}" has no module part (write "<module>.<class>")')
    cls = known_class(key)
    if cls is not None:
        return cls
    announce = _announce.get()
    if announce is not None and module_name not in sys.modules:
        announce(module_name)
    began = time.perf_counter()
    try:
        with _printing_aside():
            importlib.import_module(module_name)
    except SystemExit as error:
        # A module that ends the interpreter as it is imported is a module that fails to
        # import: the lookup's caller tells it, and goes on.
        raise ExitedAtImport(error.code) from None
    finally:
        _imported[0] += time.perf_counter() - began
    cls = known_class(key)
    if cls is None:
        raise _explain(key)
    return cls


# The seconds `find` has spent importing modules in this process, and who is told of each
# module it is about to import (the live line of the command).
_imported = [0.0]
_announce: contextvars.ContextVar[Callable[[str], None] | None] = contextvars.ContextVar(
    "morvel_announce", default=None
)


def import_seconds() -> float:
    """The seconds that `find` has spent importing modules so far, in this process."""
    return _imported[0]


@contextlib.contextmanager
def announcing(told: Callable[[str], None] | None) -> Iterator[None]:
    """While in it, `told` is called with the name of each module `find` is about to import."""
    token = _announce.set(told)
    try:
        yield
    finally:
        _announce.reset(token)


class ExitedAtImport(Exception):
    """A module that called `sys.exit` (raised `SystemExit`) as it was imported, with its code."""

    def __init__(self, code: object) -> None:
        super().__init__(code)
        self.code = code

    def __str__(self) -> str:
        return str(self.code)


# Where text that modules print as they are imported goes while the command's standard output
# holds a document (JSON), which it would spoil: whether it goes to standard error.
_aside: contextvars.ContextVar[bool] = contextvars.ContextVar("_aside", default=False)


@contextlib.contextmanager
def printing_aside() -> Iterator[None]:
    """While in it, what a module that `find` imports prints to `sys.stdout` goes to
    `sys.stderr` instead."""
    token = _aside.set(True)
    try:
        yield
    finally:
        _aside.reset(token)


@contextlib.contextmanager
def _printing_aside() -> Iterator[None]:
    if not _aside.get():
        yield
        return
    with contextlib.redirect_stdout(sys.stderr):
        yield


def resolve(core: _morvel.Core, key: str) -> type:
    """The class that `core[key]` gives once the class `find` names is registered with it."""
    cls = find(key)
    _serve_key(core, key, cls, set(core.references))
    return core[key]


# The kinds of a parameter, as `inspect.Parameter`'s kinds number them.
POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD, VAR_POSITIONAL, KEYWORD_ONLY, VAR_KEYWORD = range(5)

# A parameter the class is called with: its name, its kind, and whether it has a default.
Parameter = tuple[str, int, bool]

_CO_VARARGS, _CO_VARKEYWORDS = 0x04, 0x08
_ABSENT = object()


def parameters(cls: type) -> tuple[Parameter, ...] | None:
    """The parameters the class is called with, as its signature has them, or None where
    Python cannot tell. A plain Python class is read from its `__init__`'s code without
    importing `inspect`; any other through its signature."""
    found = plain_parameters(cls)
    if found is not None:
        return found
    read = signature(cls)
    if read is None:
        return None
    empty = read.empty
    return tuple((p.name, int(p.kind), p.default is not empty) for p in read.parameters.values())


def plain_parameters(cls: type) -> tuple[Parameter, ...] | None:
    """The parameters of a class called with the signature of its own Python `__init__` (no
    metaclass, no `__new__` but object's, nothing that stands for its signature), read from
    the function's code as `inspect.signature` reads them; None for any other class."""
    new: object = cls.__new__
    if type(cls) is not type or new is not object.__new__ or "__new__" in cls.__dict__:
        return None
    init: object = getattr(cls, "__init__", None)
    if init is object.__init__:
        # No `__init__` but object's: called with no arguments, unless a class's docstring
        # gives a text signature.
        if any(getattr(k, "__text_signature__", None) for k in cls.__mro__[:-1]):
            return None
        return ()
    if not isinstance(init, FunctionType):
        return None
    for name in ("__signature__", "__wrapped__", "_partialmethod", "__code__"):
        if getattr(cls, name, _ABSENT) is not _ABSENT:
            return None
    for name in ("__signature__", "__wrapped__", "_partialmethod"):
        if getattr(init, name, _ABSENT) is not _ABSENT:
            return None
    code = init.__code__
    defaults: tuple[object, ...] = init.__defaults__ or ()
    kwdefaults: dict[str, object] = init.__kwdefaults__ or {}
    names, count, posonly = code.co_varnames, code.co_argcount, code.co_posonlyargcount
    kwonly, flags = code.co_kwonlyargcount, code.co_flags
    first_default = count - len(defaults)
    found: list[Parameter] = []
    for index in range(count):
        kind = POSITIONAL_ONLY if index < posonly else POSITIONAL_OR_KEYWORD
        found.append((names[index], kind, index >= first_default))
    if flags & _CO_VARARGS:
        found.append((names[count + kwonly], VAR_POSITIONAL, False))
    for name in names[count : count + kwonly]:
        found.append((name, KEYWORD_ONLY, name in kwdefaults))
    if flags & _CO_VARKEYWORDS:
        found.append((names[count + kwonly + bool(flags & _CO_VARARGS)], VAR_KEYWORD, False))
    # The call binds the first parameter to the new object (or a `*args` takes it); a
    # function that cannot take it so is left to `inspect`, which tells what such a class takes.
    if found and found[0][1] == VAR_POSITIONAL:
        return tuple(found)
    if not found or found[0][1] not in (POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD):
        return None
    return tuple(found[1:])


def signature(cls: type) -> inspect.Signature | None:
    """The signature the class is called with, or None where Python cannot tell: read from
    the class (its `__init__`, `__new__`, or a `__text_signature__`)."""
    import inspect

    try:
        return inspect.signature(cls)
    except Exception:  # a signature that cannot be read, however reading it fails
        pass
    text = getattr(cls, "__text_signature__", None)
    if isinstance(text, str) and text:
        try:
            # The reading inspect gives a C function's text signature.
            return inspect._signature_fromstr(inspect.Signature, cls, text)  # type: ignore[attr-defined,no-any-return]
        except Exception:
            return None
    return None


def unannotated(cls: type) -> bool:
    """Whether the class is called with the signature of its own Python `__init__` (or takes
    no arguments at all), whose parameters carry no annotation but maybe "logger"'s: what
    `inspect.signature` would read, told without it."""
    meta: object = type(cls)
    new: object = cls.__new__
    if meta is not type or new is not object.__new__:
        return False
    if getattr(cls, "__signature__", None) is not None or getattr(cls, "__wrapped__", None) is not None:
        return False
    init: object = getattr(cls, "__init__", None)
    if init is object.__init__:
        return True
    if not isinstance(init, FunctionType):
        return False
    if getattr(init, "__wrapped__", None) is not None or getattr(init, "__signature__", None) is not None:
        return False
    annotations = init.__annotations__
    return not annotations or all(name in ("return", LOGGER) for name in annotations)
