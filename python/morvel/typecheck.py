"""The values of a component against its class's annotations: `type-mismatch`.

A value is flagged only where it cannot be what its parameter's annotation says, as far as
these annotations are understood: `str`, `int`, `float` (an int is fine), `complex`, `bool`,
`None` and `Optional`, `list[T]`, `tuple` and `Sequence` (a list, item by item), `dict[K, V]` and
`Mapping` (a table, entry by entry), `Literal`, unions, `Annotated`, `NewType`, `Path` and
`os.PathLike` (a text is fine), and a class (a value by `isinstance`).

An injected component is judged by its class, whose object composing makes (`made_of`: a class
that may make objects of another class is not judged): it is flagged only where no object of
that class can be what the annotation says (`fits_class`), so a `Widget` is never a `list[int]`
unless it subclasses `list`, never a `Literal[1]`, and no `Callable` without a `__call__`.

Annotations written as text (`from __future__ import annotations`), and the forward references
inside others, are evaluated in the class's module. An annotation that cannot be evaluated, or is
none of these (`Any`, a type variable, a protocol, ...), is not checked; neither is "logger",
whose value the Core gives.

Checking costs in proportion to the annotations there are: a class whose parameters carry none
is told so once, from its `__init__`'s own annotations where that is the signature it is called
with, and its components are not looked at; `typing` and `inspect` are not imported for it.
"""

from __future__ import annotations

import abc as abcs
import builtins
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
Names = abc.Callable[[str], object]  # a forward reference's text evaluated, or _UNKNOWN
_UNKNOWN = object()
_DEPTH = 8  # forward references resolved on one path through an annotation, at most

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


def fits(annotation: Any, value: object, names: Names | None = None, depth: int = 0) -> Verdict:
    """Whether a value read from a file can be what `annotation` says: True, False, or None
    where the annotation is not understood (`names` evaluates the forward references inside
    it, `depth` of them met on the way)."""
    if _is_any(annotation):
        return True
    if annotation is None or annotation is type(None):
        return value is None
    origin, args = _origin(annotation), _args(annotation)
    if origin is _special("Union") or origin is types.UnionType:
        verdicts = [fits(a, value, names, depth) for a in args]
        if True in verdicts:
            return True
        return None if None in verdicts else False
    if origin is _special("Literal"):
        if not all(isinstance(a, (str, int, bool, type(None))) for a in args):
            return None
        return any(type(a) is type(value) and a == value for a in args)
    if origin is _special("Annotated"):
        return fits(args[0], value, names, depth)
    if origin is None:
        origin = annotation
    if not isinstance(origin, type):
        if _is_new_type(annotation):
            return fits(annotation.__supertype__, value, names, depth)
        return _referred(fits, annotation, value, names, depth)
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
            return _all(fits(a, v, names, depth) for a, v in zip(args, value, strict=False))
        return _all(fits(args[0], v, names, depth) for v in value)
    if origin in MAPPINGS:
        if not isinstance(value, dict):
            return False
        if len(args) != 2:
            return True
        return _all(
            v
            for k, item in value.items()
            for v in (fits(args[0], k, names, depth), fits(args[1], item, names, depth))
        )
    if getattr(origin, "_is_protocol", False):
        return None
    try:
        belongs = isinstance(value, origin)
    except TypeError:
        return None
    return None if belongs and args else belongs  # the arguments of other generics are not told


def fits_class(annotation: Any, cls: type, names: Names | None = None, depth: int = 0) -> Verdict:
    """Whether an object whose class is exactly `cls` (an injected component, made by calling
    its class) can be what `annotation` says: False only where no object of that class can be
    (a `Widget` is never a `list[int]` unless it subclasses `list`, never a `Literal[1]`, never
    a `Callable` without a `__call__`), None where it might and the annotation does not tell
    (a protocol, a type variable, the arguments of a generic)."""
    if _is_any(annotation):
        return True
    if annotation is None or annotation is type(None):
        return False
    origin, args = _origin(annotation), _args(annotation)
    if origin is _special("Union") or origin is types.UnionType:
        verdicts = [fits_class(a, cls, names, depth) for a in args]
        if True in verdicts:
            return True
        return None if None in verdicts else False
    if origin is _special("Annotated"):
        return fits_class(args[0], cls, names, depth)
    if origin is _special("Literal"):
        # A literal is a value of its own type: an object of `cls` can only be one of them
        # where `cls` is (a subclass of) that type.
        return None if any(_subclass(cls, type(a)) is not False for a in args) else False
    if origin is None:
        origin = annotation
    if not isinstance(origin, type):
        if _is_new_type(annotation):
            return fits_class(annotation.__supertype__, cls, names, depth)
        return _referred(fits_class, annotation, cls, names, depth)
    if getattr(origin, "_is_protocol", False) or not _plain_checks(origin):
        return None
    accepted: type | tuple[type, ...] = origin
    if origin is float:
        accepted = (int, float)
    elif origin is complex:
        accepted = (int, float, complex)
    elif origin is os.PathLike or issubclass(origin, _pure_path()):
        accepted = (str, os.PathLike)
    belongs = _subclass(cls, accepted)
    return None if belongs and args else belongs  # the arguments of a generic are not told


def _subclass(cls: type, accepted: type | tuple[type, ...]) -> Verdict:
    try:
        return issubclass(cls, accepted)
    except Exception:
        return None


_INSTANCE_CHECKS = (type.__instancecheck__, abcs.ABCMeta.__instancecheck__)
_SUBCLASS_CHECKS = (type.__subclasscheck__, abcs.ABCMeta.__subclasscheck__)


def _plain_checks(origin: type) -> bool:
    """Whether `isinstance` with `origin` says what `issubclass` with the object's class says:
    not so where its metaclass checks instances its own way."""
    meta = type(origin)
    return meta.__instancecheck__ in _INSTANCE_CHECKS and meta.__subclasscheck__ in _SUBCLASS_CHECKS


def made_of(cls: object) -> bool:
    """Whether calling `cls` certainly gives an object whose class is `cls`, as far as the class
    alone tells: a class whose metaclass calls it as `type` does, whose `__new__` is `object`'s
    or a built-in type's, and that claims no other `__class__` for its objects."""
    if not isinstance(cls, type) or type(cls).__call__ is not type.__call__:
        return False
    new = getattr(cls, "__new__", None)
    owner = getattr(new, "__self__", None)
    if not (
        isinstance(owner, type)
        and getattr(builtins, owner.__name__, None) is owner
        and vars(owner).get("__new__") is new
    ):
        return False
    return all("__class__" not in vars(base) for base in cls.__mro__[:-1])


def _forward(annotation: object) -> bool:
    if isinstance(annotation, str):
        return True
    typing = _typing()
    return typing is not None and isinstance(annotation, typing.ForwardRef)


def _referred(
    check: abc.Callable[[Any, Any, Names | None, int], Verdict],
    annotation: Any,
    of: Any,
    names: Names | None,
    depth: int,
) -> Verdict:
    """The verdict of what a forward reference refers to (`names` evaluates its text), None
    for anything else, or one that cannot be evaluated; references to references end at
    `_DEPTH`."""
    if names is None or depth >= _DEPTH or not _forward(annotation):
        return None
    text = annotation if isinstance(annotation, str) else annotation.__forward_arg__
    referred = names(text) if isinstance(text, str) else _UNKNOWN
    return None if referred is _UNKNOWN else check(referred, of, names, depth + 1)


def _is_new_type(annotation: object) -> bool:
    typing = _typing()
    return typing is not None and isinstance(annotation, typing.NewType)


def describe(annotation: Any) -> str:
    """An annotation as its source would write it: `str`, `list[int] | None`, `app.Reader`."""
    if annotation is None or annotation is type(None):
        return "None"
    if _forward(annotation):
        return annotation if isinstance(annotation, str) else str(annotation.__forward_arg__)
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


def yaml_float(text: str) -> str | None:
    """The spelling of a number that YAML 1.1 (PyYAML's reading) reads as one, for a text that
    looks like a number with an exponent but that it reads as text (`1e-3`, `1.0e3`: its floats
    need a dot and a signed exponent): `1.0e-3`, `1.0e+3`. None for any other text."""
    import re

    found = re.fullmatch(r"([-+]?)([0-9]+)(?:\.([0-9]*))?[eE]([-+]?)([0-9]+)", text)
    if found is None:
        return None
    sign, whole, fraction, exponent_sign, exponent = found.groups()
    return f"{sign}{whole}.{fraction or 0}e{exponent_sign or '+'}{exponent}"


def _as_number(annotation: Any, value: object, names: Names | None) -> str:
    """What to say of a text that YAML read as text although it looks like a number the
    annotation takes: how to write it as a number."""
    if not isinstance(value, str):
        return ""
    spelling = yaml_float(value.strip())
    if spelling is None or _told(fits, annotation, float(spelling), names) is False:
        return ""
    return f"; YAML 1.1 reads {value.strip()} as text, not a number: write {spelling}"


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
    return _annotations_and_names(cls)[0]


def _annotations_and_names(cls: type) -> tuple[dict[str, Any], Names | None]:
    """`parameter_annotations`, and what evaluates the forward references left inside them
    (`Optional["Reader"]`) in the same namespace; None where there are no annotations."""
    found: dict[str, Any] = {}
    if _unannotated(cls):
        return found, None
    keywords = _keyword_annotations(cls)
    if keywords is None:
        return found, None
    init = getattr(cls, "__init__", None)
    namespace: dict[str, Any] = dict(getattr(init, "__globals__", None) or {})
    module = sys.modules.get(cls.__module__)
    if not namespace and module is not None:
        namespace = dict(vars(module))
    local = {cls.__name__: cls}

    def evaluated(text: str) -> object:
        try:
            return eval(text, namespace, local)  # noqa: S307 - the class's own annotation
        except (Exception, SystemExit):  # an annotation that calls sys.exit is not evaluated either
            return _UNKNOWN

    for name, annotation in keywords:
        if annotation is _EMPTY or name == LOGGER:
            continue
        if isinstance(annotation, str):
            annotation = evaluated(annotation)
            if annotation is _UNKNOWN:
                continue
        found[name] = annotation
    return found, evaluated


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


def _told(
    check: abc.Callable[[Any, Any, Names | None], Verdict], annotation: Any, of: Any, names: Names | None
) -> Verdict:
    """A verdict, or None where the annotation's own code fails while it is asked (a metaclass's
    checks, a forward reference's evaluation, an annotation nested past the recursion limit)."""
    try:
        return check(annotation, of, names)
    except (Exception, SystemExit):
        return None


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
        self.names: dict[type, Names | None] = {}
        self.made: dict[type, bool] = {}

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
            hints, self.names[cls] = _annotations_and_names(cls)
            self.hints[cls] = hints
        return hints

    def annotated(self, key: object) -> bool:
        """Whether the class that `key` names has a parameter whose annotation a value can
        fail (none of `Any` and `object`); looked up once per class."""
        cls = self.cls(key)
        return cls is not None and not all(map(_is_any, self.annotations(cls).values()))

    def made_of(self, cls: type) -> bool:
        made = self.made.get(cls)
        if made is None:
            made = self.made[cls] = made_of(cls)
        return made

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
        names = self.names.get(cls)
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
                if target is None or not self.made_of(target):
                    continue  # its objects' class is not told by the class alone
                if _told(fits_class, annotation, target, names) is False:
                    yield Mismatch(
                        name,
                        key,
                        f"{describe(cls)} takes {word!r} as {describe(annotation)}, and the component "
                        f"{key!r} injected here is a {describe(target)}",
                    )
            elif _told(fits, annotation, value, names) is False:
                yield Mismatch(
                    name,
                    key,
                    f"{describe(cls)} takes {word!r} as {describe(annotation)}, not {_kind(value)} "
                    f"({_short(value)})" + _as_number(annotation, value, names),
                )
