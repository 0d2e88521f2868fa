"""Registering classes with the Cores that morvel runs, and finding the class of a class key.

A module marks its classes with `@component`. The decorator remembers each class under its
class key and registers it at once with every Core in use (`use`), so that a module imported
by a Core's lookup (import on demand) registers its classes with that very Core while the
import runs, as the Core expects. A module imported before a Core came into use has run its
decorators already: `resolve` registers the class it remembered with that Core.

A class needs no decorator when its class key is its module and its name (`app.io.Writer` for
class `Writer` of module `app.io`): `resolve` imports the module and registers the class it
finds there.
"""

from __future__ import annotations

import contextlib
import contextvars
import importlib
import inspect
import sys
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, TypeVar, overload

from .suggest import did_you_mean

if TYPE_CHECKING:
    import _morvel

C = TypeVar("C", bound=type)

_catalogue: dict[str, type] = {}
_in_use: contextvars.ContextVar[tuple[_morvel.Core, ...]] = contextvars.ContextVar("morvel_cores", default=())


def _register(key: str, name: str, cls: type) -> None:
    _catalogue[key] = cls
    for core in _in_use.get():
        core.register_class(name, cls)


@overload
def component(cls: C, /) -> C: ...
@overload
def component(name: str = "", /) -> Callable[[C], C]: ...
def component(target: type | str = "", /) -> type | Callable[[C], C]:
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
    """The classes registered with `@component` so far, by class key."""
    return dict(_catalogue)


@contextlib.contextmanager
def use(core: _morvel.Core) -> Iterator[_morvel.Core]:
    """Puts a Core in use for the block: every class that `@component` registers meanwhile (as
    an import on demand runs a module) is registered with it too."""
    token = _in_use.set(_in_use.get() + (core,))
    try:
        yield core
    finally:
        _in_use.reset(token)


class Unresolved(Exception):
    """A class key that names no class; the message says why, with a suggestion where one fits."""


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
    known = [k for k in _catalogue if k.rpartition(".")[0] == module_name]
    if module is not None:
        known += [
            f"{module_name}.{n}"
            for n, value in vars(module).items()
            if isinstance(value, type) and value.__module__ == module_name and n == value.__name__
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


def find(key: str) -> type:
    """The class of a class key, found without a Core: registered with `@component`, or a
    plain class of its module. Imports the module when needed; its import error passes."""
    module_name, dot, _ = key.rpartition(".")
    if not dot:
        raise Unresolved(f'class key "{key}" has no module part (write "<module>.<class>")')
    if key not in _catalogue:
        importlib.import_module(module_name)
    cls = _catalogue.get(key) or plain_class(key)
    if cls is None:
        raise _explain(key)
    return cls


def resolve(core: _morvel.Core, key: str) -> type:
    """The class that `core[key]` gives. When the Core's own lookup (which imports the key's
    module) finds none, the class `@component` registered under the key earlier, or else the
    plain class of the key's module, is registered with `core` first."""
    try:
        return core[key]
    except IndexError:
        pass
    cls = _catalogue.get(key) or plain_class(key)
    if cls is None:
        raise _explain(key) from None
    core.register_class(key[len(cls.__module__) + 1 :], cls)
    return core[key]


def signature(cls: type) -> inspect.Signature | None:
    """The signature the class is called with, or None where Python cannot tell."""
    try:
        return inspect.signature(cls)
    except (TypeError, ValueError):
        return None
