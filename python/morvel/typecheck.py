"""The values of a component against its class's annotations: `type-mismatch`.

A value is flagged only where it cannot be what its parameter's annotation says, as far as
these annotations are understood: `str`, `int`, `float` (an int is fine), `complex`, `bool`,
`None` and `Optional`, `list[T]`, `tuple` and `Sequence` (a list, item by item), `dict[K, V]` and
`Mapping` (a table, entry by entry), `Literal`, unions, `Annotated`, `Path` and `os.PathLike` (a
text is fine), and a class (an injected component by its class, a value by `isinstance`).
Annotations written as text (`from __future__ import annotations`) are evaluated in the
class's module. An annotation that cannot be evaluated, or is none of these (`Any`, a type
variable, a protocol, `Callable`, ...), is not checked; neither is "logger", whose value the
Core gives.
"""

from __future__ import annotations

import collections.abc as abc
import inspect
import os
import pathlib
import reprlib
import sys
import types
import typing
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import Any

from . import registry
from .rules import LOGGER, MARKER, REFERENCE, keyword, reserved, text, with_markers

Verdict = bool | None  # True fits, False cannot fit, None not told

SEQUENCES = (abc.Sequence, abc.MutableSequence, abc.Collection, abc.Iterable, abc.Container, abc.Reversible)
MAPPINGS = (dict, abc.Mapping, abc.MutableMapping)


def _all(verdicts: Iterator[Verdict]) -> Verdict:
    told: Verdict = True
    for verdict in verdicts:
        if verdict is False:
            return False
        if verdict is None:
            told = None
    return told


def fits(annotation: Any, value: object) -> Verdict:
    """Whether a value read from a file can be what `annotation` says: True, False, or None
    where the annotation is not understood."""
    if annotation is Any or annotation is object:
        return True
    if annotation is None or annotation is type(None):
        return value is None
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if origin is typing.Union or origin is types.UnionType:
        verdicts = [fits(a, value) for a in args]
        if True in verdicts:
            return True
        return None if None in verdicts else False
    if origin is typing.Literal:
        if not all(isinstance(a, (str, int, bool, type(None))) for a in args):
            return None
        return any(type(a) is type(value) and a == value for a in args)
    if origin is typing.Annotated:
        return fits(args[0], value)
    if origin is None:
        origin = annotation
    if not isinstance(origin, type):
        return None
    if origin is float:
        return isinstance(value, (int, float))
    if origin is complex:
        return isinstance(value, (int, float, complex))
    if origin is os.PathLike or issubclass(origin, pathlib.PurePath):
        return isinstance(value, (str, os.PathLike))
    if origin is list or origin is tuple or origin in SEQUENCES:
        if origin in SEQUENCES:
            if not isinstance(value, origin):
                return False
        elif not isinstance(value, (list, tuple)) or (origin is list and isinstance(value, tuple)):
            return False
        if not isinstance(value, (list, tuple)) or not args:
            return True
        if origin is tuple and not (len(args) == 2 and args[1] is Ellipsis):
            if args == ((),):
                return not value
            if len(args) != len(value):
                return False
            return _all(fits(a, v) for a, v in zip(args, value, strict=False))
        return _all(fits(args[0], v) for v in value)
    if origin in MAPPINGS:
        if not isinstance(value, dict):
            return False
        if len(args) != 2:
            return True
        return _all(v for k, item in value.items() for v in (fits(args[0], k), fits(args[1], item)))
    if getattr(origin, "_is_protocol", False):
        return None
    try:
        belongs = isinstance(value, origin)
    except TypeError:
        return None
    return None if belongs and args else belongs  # the arguments of other generics are not told


def fits_class(annotation: Any, cls: type) -> Verdict:
    """Whether an object of class `cls` (an injected component) can be what `annotation` says."""
    if annotation is Any or annotation is object:
        return True
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if origin is typing.Union or origin is types.UnionType:
        verdicts = [fits_class(a, cls) for a in args]
        if True in verdicts:
            return True
        return None if None in verdicts else False
    if origin is typing.Annotated:
        return fits_class(args[0], cls)
    if annotation is None or annotation is type(None):
        return False
    if not isinstance(annotation, type) or getattr(annotation, "_is_protocol", False):
        return None
    try:
        return issubclass(cls, annotation)
    except TypeError:
        return None


def describe(annotation: Any) -> str:
    """An annotation as its source would write it: `str`, `list[int] | None`, `app.Reader`."""
    if annotation is None or annotation is type(None):
        return "None"
    origin = typing.get_origin(annotation)
    if origin is typing.Union or origin is types.UnionType:
        return " | ".join(describe(a) for a in typing.get_args(annotation))
    if isinstance(annotation, type) and typing.get_origin(annotation) is None:
        return (
            annotation.__qualname__
            if annotation.__module__ == "builtins"
            else (f"{annotation.__module__}.{annotation.__qualname__}")
        )
    return repr(annotation).replace("typing.", "")


_SHORT = reprlib.Repr()
_SHORT.maxlevel, _SHORT.maxlist, _SHORT.maxdict, _SHORT.maxstring, _SHORT.maxother = 3, 4, 4, 40, 40


def _short(value: object) -> str:
    """A cut repr: a few items, a few levels, long texts shortened."""
    shown = _SHORT.repr(value)
    return shown if len(shown) <= 60 else shown[:57] + "..."


def _kind(value: object) -> str:
    kind = {dict: "table", list: "list", type(None): "null"}.get(type(value), type(value).__name__)
    return ("an " if kind[:1] in "aeiou" else "a ") + kind


def parameter_annotations(cls: type) -> dict[str, Any]:
    """The evaluated annotations of the keyword parameters the class is called with; a
    parameter whose annotation cannot be evaluated is left out."""
    found: dict[str, Any] = {}
    signature = registry.signature(cls)
    if signature is None:
        return found
    init = getattr(cls, "__init__", None)
    namespace: dict[str, Any] = dict(getattr(init, "__globals__", None) or {})
    module = sys.modules.get(cls.__module__)
    if not namespace and module is not None:
        namespace = dict(vars(module))
    local = {cls.__name__: cls}
    for parameter in signature.parameters.values():
        if parameter.kind not in (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY):
            continue
        annotation = parameter.annotation
        if annotation is inspect.Parameter.empty or parameter.name == LOGGER:
            continue
        if isinstance(annotation, str):
            try:
                annotation = eval(annotation, namespace, local)  # noqa: S307 - the class's own annotation
            except Exception:
                continue
        found[parameter.name] = annotation
    return found


@dataclass(frozen=True)
class Mismatch:
    """A value that cannot be what its parameter's annotation says."""

    component: str
    key: str | int
    message: str


class TypeChecker:
    """Checks components against their classes' annotations; classes are looked up once."""

    def __init__(self, components: Mapping[Any, Any]) -> None:
        self.components = components
        self.classes: dict[str, type | None] = {}
        self.hints: dict[type, dict[str, Any]] = {}

    def cls(self, key: object) -> type | None:
        if not isinstance(key, str):
            return None
        if key not in self.classes:
            try:
                self.classes[key] = registry.find(key)
            except Exception:
                self.classes[key] = None
        return self.classes[key]

    def class_of(self, name: str) -> type | None:
        component = self.components.get(name)
        return self.cls(component.get(REFERENCE)) if isinstance(component, dict) else None

    def component(self, name: str) -> Iterator[Mismatch]:
        """The mismatches of one component (a table with a class key that names a class)."""
        component = self.components.get(name)
        if not isinstance(component, dict):
            return
        cls = self.cls(component.get(REFERENCE))
        if cls is None:
            return
        hints = self.hints.get(cls)
        if hints is None:
            hints = self.hints[cls] = parameter_annotations(cls)
        if not hints:
            return
        passed: dict[str, tuple[Any, Any]] = {}
        try:
            for key, value in with_markers(component):
                if not isinstance(key, str) or reserved(text(key)):
                    continue
                passed[keyword(key, component)] = (key, value)
        except Exception:
            return  # what composing refuses here, the checker reports
        for word, (key, value) in passed.items():
            if word not in hints:
                continue
            annotation = hints[word]
            if isinstance(value, str) and value == MARKER:
                target = self.class_of(key)
                if target is None or getattr(target, "__new__", None) is not object.__new__:
                    continue  # its objects' class is not told by the class alone
                if fits_class(annotation, target) is False:
                    yield Mismatch(
                        name,
                        key,
                        f"{describe(cls)} takes {word!r} as {describe(annotation)}, and the component "
                        f"{key!r} injected here is a {describe(target)}",
                    )
            elif fits(annotation, value) is False:
                yield Mismatch(
                    name,
                    key,
                    f"{describe(cls)} takes {word!r} as {describe(annotation)}, not {_kind(value)} "
                    f"({_short(value)})",
                )
