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

Checking costs in proportion to the annotations there are: a class whose parameters carry none
is told so once, from its `__init__`'s own annotations where that is the signature it is called
with, and its components are not looked at; `typing` and `inspect` are not imported for it.
"""

from __future__ import annotations

import collections.abc as abc
import os
import sys
import types
from collections.abc import Iterator, Mapping

from . import registry
from .rules import LOGGER, REFERENCE, NotText, is_marker, keyword, reserved_name, with_markers

TYPE_CHECKING = False
if TYPE_CHECKING:
    import reprlib
    from dataclasses import dataclass
    from typing import Any
else:
    from ._record import dataclass

Verdict = bool | None  # True fits, False cannot fit, None not told

SEQUENCES = (abc.Sequence, abc.MutableSequence, abc.Collection, abc.Iterable, abc.Container, abc.Reversible)
MAPPINGS = (dict, abc.Mapping, abc.MutableMapping)


def _typing() -> Any:
    """The `typing` module where it is imported: an annotation made with it (`Optional[int]`,
    `Literal["a"]`) can only come from a module that imported it, so it is never imported here
    for annotations that do not need it (`int`, `list[str]`, `str | None`)."""
    return sys.modules.get("typing")


def _origin(annotation: Any) -> Any:
    typing = _typing()
    if typing is not None:
        return typing.get_origin(annotation)
    if isinstance(annotation, types.GenericAlias):
        return annotation.__origin__
    if isinstance(annotation, types.UnionType):
        return types.UnionType
    return None


def _args(annotation: Any) -> tuple[Any, ...]:
    typing = _typing()
    if typing is not None:
        return typing.get_args(annotation)  # type: ignore[no-any-return]
    if isinstance(annotation, (types.GenericAlias, types.UnionType)):
        return annotation.__args__
    return ()


def _is_any(annotation: Any) -> bool:
    typing = _typing()
    return annotation is object or (typing is not None and annotation is typing.Any)


def _special(name: str) -> Any:
    """`typing.Union`, `typing.Literal`, `typing.Annotated`, or a marker that no origin is when
    `typing` was never imported."""
    typing = _typing()
    return getattr(typing, name) if typing is not None else _NO_ORIGIN


_NO_ORIGIN = object()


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
    if _is_any(annotation):
        return True
    if annotation is None or annotation is type(None):
        return value is None
    origin, args = _origin(annotation), _args(annotation)
    if origin is _special("Union") or origin is types.UnionType:
        verdicts = [fits(a, value) for a in args]
        if True in verdicts:
            return True
        return None if None in verdicts else False
    if origin is _special("Literal"):
        if not all(isinstance(a, (str, int, bool, type(None))) for a in args):
            return None
        return any(type(a) is type(value) and a == value for a in args)
    if origin is _special("Annotated"):
        return fits(args[0], value)
    if origin is None:
        origin = annotation
    if not isinstance(origin, type):
        return None
    if origin is float:
        return isinstance(value, (int, float))
    if origin is complex:
        return isinstance(value, (int, float, complex))
    if origin is os.PathLike or issubclass(origin, _pure_path()):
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
    if _is_any(annotation):
        return True
    origin, args = _origin(annotation), _args(annotation)
    if origin is _special("Union") or origin is types.UnionType:
        verdicts = [fits_class(a, cls) for a in args]
        if True in verdicts:
            return True
        return None if None in verdicts else False
    if origin is _special("Annotated"):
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
    origin = _origin(annotation)
    if origin is _special("Union") or origin is types.UnionType:
        return " | ".join(describe(a) for a in _args(annotation))
    if isinstance(annotation, type) and _origin(annotation) is None:
        return (
            annotation.__qualname__
            if annotation.__module__ == "builtins"
            else (f"{annotation.__module__}.{annotation.__qualname__}")
        )
    return repr(annotation).replace("typing.", "")


def _pure_path() -> type:
    from pathlib import PurePath

    return PurePath


_SHORT: reprlib.Repr | None = None


def _short(value: object) -> str:
    """A cut repr: a few items, a few levels, long texts shortened."""
    global _SHORT
    if _SHORT is None:
        import reprlib

        _SHORT = reprlib.Repr()
        _SHORT.maxlevel, _SHORT.maxlist, _SHORT.maxdict, _SHORT.maxstring, _SHORT.maxother = 3, 4, 4, 40, 40
    shown: str = _SHORT.repr(value)
    return shown if len(shown) <= 60 else shown[:57] + "..."


def _marker(value: object) -> bool:
    """Whether composing fills the entry with a component; a value that is no text, on which
    composing fails, is checked as it is."""
    try:
        return is_marker(value)
    except NotText:
        return False


def _kind(value: object) -> str:
    kind = {dict: "table", list: "list", type(None): "null"}.get(type(value), type(value).__name__)
    return ("an " if kind[:1] in "aeiou" else "a ") + kind


def parameter_annotations(cls: type) -> dict[str, Any]:
    """The evaluated annotations of the keyword parameters the class is called with; a
    parameter whose annotation cannot be evaluated is left out."""
    found: dict[str, Any] = {}
    if _unannotated(cls):
        return found
    keywords = _keyword_annotations(cls)
    if keywords is None:
        return found
    init = getattr(cls, "__init__", None)
    namespace: dict[str, Any] = dict(getattr(init, "__globals__", None) or {})
    module = sys.modules.get(cls.__module__)
    if not namespace and module is not None:
        namespace = dict(vars(module))
    local = {cls.__name__: cls}
    for name, annotation in keywords:
        if annotation is _EMPTY or name == LOGGER:
            continue
        if isinstance(annotation, str):
            try:
                annotation = eval(annotation, namespace, local)  # noqa: S307 - the class's own annotation
            except Exception:
                continue
        found[name] = annotation
    return found


_EMPTY = object()
_unannotated = registry.unannotated  # also what the check's closing step asks first


def _keyword_annotations(cls: type) -> list[tuple[str, object]] | None:
    """The keyword parameters the class is called with, each with its annotation (`_EMPTY`
    for none), or None where Python cannot tell: a plain Python class's from its `__init__`,
    without `inspect`; any other's from its signature."""
    keyword_kinds = (registry.POSITIONAL_OR_KEYWORD, registry.KEYWORD_ONLY)
    plain = registry.plain_parameters(cls)
    if plain is not None:
        init = getattr(cls, "__init__", None)
        annotations: dict[str, object] = getattr(init, "__annotations__", None) or {}
        return [(name, annotations.get(name, _EMPTY)) for name, kind, _ in plain if kind in keyword_kinds]
    signature = registry.signature(cls)
    if signature is None:
        return None
    empty = signature.empty
    return [
        (p.name, _EMPTY if p.annotation is empty else p.annotation)
        for p in signature.parameters.values()
        if int(p.kind) in keyword_kinds
    ]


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

    def annotations(self, cls: type) -> dict[str, Any]:
        hints = self.hints.get(cls)
        if hints is None:
            hints = self.hints[cls] = parameter_annotations(cls)
        return hints

    def annotated(self, key: object) -> bool:
        """Whether the class that `key` names has a parameter whose annotation a value can
        fail (none of `Any` and `object`); looked up once per class."""
        cls = self.cls(key)
        return cls is not None and not all(map(_is_any, self.annotations(cls).values()))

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
        hints = self.annotations(cls)
        if not hints:
            return
        passed: dict[str, tuple[Any, Any]] = {}
        try:
            for key, value in with_markers(component):
                if not isinstance(key, str) or reserved_name(key):
                    continue
                passed[keyword(key, component)] = (key, value)
        except Exception:
            return  # what composing refuses here, the checker reports
        for word, (key, value) in passed.items():
            if word not in hints:
                continue
            annotation = hints[word]
            if _marker(value):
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
