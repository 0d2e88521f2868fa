"""`dataclass` and `field` for the package's small record classes, without importing
`dataclasses` (which imports `inspect` and `typing`, a third of the command's start-up).

The records need only what `dataclasses` gives them: an `__init__` from the annotated fields
with their defaults (`field(default_factory=...)` included), `__repr__`, `__eq__` over the
compared fields, and, for `frozen=True`, `__hash__` and no assignment; `slots=True` gives the
class `__slots__`. Type checkers see `dataclasses` itself (the modules import it under
`TYPE_CHECKING`).
"""

from __future__ import annotations

TYPE_CHECKING = False

if TYPE_CHECKING:
    from typing import Any, TypeVar

    _R = TypeVar("_R")

_MISSING = object()


class FrozenInstanceError(AttributeError):
    """An assignment to a field of a frozen record."""


class _Field:
    __slots__ = ("default", "default_factory", "compare", "repr", "name")

    def __init__(self, default: object, default_factory: object, compare: bool, repr: bool) -> None:  # noqa: A002
        self.default = default
        self.default_factory = default_factory
        self.compare = compare
        self.repr = repr
        self.name = ""


def field(
    *,
    default: object = _MISSING,
    default_factory: object = _MISSING,
    compare: bool = True,
    repr: bool = True,  # noqa: A002
) -> object:
    return _Field(default, default_factory, compare, repr)


def _process(cls: type, frozen: bool, slots: bool) -> type:
    fields: list[_Field] = []
    for base in reversed(cls.__mro__[1:]):
        fields += getattr(base, "__record_fields__", ())
    for name in cls.__dict__.get("__annotations__", {}):
        value = cls.__dict__.get(name, _MISSING)
        found = value if isinstance(value, _Field) else _Field(value, _MISSING, True, True)
        found.name = name
        fields = [f for f in fields if f.name != name] + [found]
    namespace: dict[str, object] = {"_MISSING": _MISSING}
    parameters, lines = [], []
    for index, f in enumerate(fields):
        namespace[f"_default{index}"] = f.default
        namespace[f"_factory{index}"] = f.default_factory
        if f.default_factory is not _MISSING:
            parameters.append(f"{f.name}=_MISSING")
            value = f"_factory{index}() if {f.name} is _MISSING else {f.name}"
        elif f.default is not _MISSING:
            parameters.append(f"{f.name}=_default{index}")
            value = f.name
        else:
            parameters.append(f.name)
            value = f.name
        lines.append(f"    _set(self, {f.name!r}, {value})" if frozen else f"    self.{f.name} = {value}")
    namespace["_set"] = object.__setattr__
    source = f"def __init__(self, {', '.join(parameters)}):\n" + ("\n".join(lines) or "    pass") + "\n"
    made: type | None = None

    def __init__(self: object, *args: object, **kwargs: object) -> None:
        # Compiled when the first record of the class is made: most classes of a run make none,
        # and compiling each one's `__init__` at import was a tenth of the package's import.
        exec(source, namespace)  # noqa: S102 - made from the class's own field names
        real: Any = namespace["__init__"]
        real.__qualname__ = f"{cls.__qualname__}.__init__"
        if made is not None and made.__dict__.get("__init__") is __init__:
            made.__init__ = real  # type: ignore[misc]
        real(self, *args, **kwargs)

    namespace["__init__"] = __init__
    attributes = {k: v for k, v in cls.__dict__.items() if k not in ("__dict__", "__weakref__")}
    for f in fields:
        if isinstance(attributes.get(f.name), _Field) or slots:
            attributes.pop(f.name, None)
    compared = tuple(f.name for f in fields if f.compare)
    shown = tuple(f.name for f in fields if f.repr)

    def __repr__(self: object) -> str:
        inner = ", ".join(f"{name}={getattr(self, name)!r}" for name in shown)
        return f"{type(self).__qualname__}({inner})"

    def __eq__(self: object, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return all(getattr(self, n) == getattr(other, n) for n in compared)

    attributes.update(__init__=namespace["__init__"], __repr__=__repr__, __eq__=__eq__)
    attributes["__record_fields__"] = tuple(fields)
    attributes["__match_args__"] = tuple(f.name for f in fields)
    if frozen:

        def __setattr__(self: object, name: str, value: object) -> None:
            raise FrozenInstanceError(f"cannot assign to field {name!r}")

        def __hash__(self: object) -> int:
            return hash(tuple(getattr(self, n) for n in compared))

        attributes.update(__setattr__=__setattr__, __delattr__=__setattr__, __hash__=__hash__)
    else:
        attributes["__hash__"] = None
    if slots:
        attributes["__slots__"] = tuple(f.name for f in fields)
    made = type(cls)(cls.__name__, cls.__bases__, attributes)
    made.__qualname__ = cls.__qualname__
    return made


def dataclass(cls: type | None = None, /, *, frozen: bool = False, slots: bool = False) -> object:
    if cls is None:
        return lambda target: _process(target, frozen, slots)
    return _process(cls, frozen, slots)


def replace(record: _R, /, **changes: object) -> _R:
    """A copy of a record (of this module or of `dataclasses`) with some fields changed."""
    fields = {name: getattr(record, name) for name in type(record).__match_args__}  # type: ignore[attr-defined]
    fields.update(changes)
    return type(record)(**fields)
