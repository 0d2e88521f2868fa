"""The rules about the classes (with imports), each asked about the reading of its part: the
`class key` a component names, looked up (`ClassLookup`); the `class` call composing makes of
it (`ClassCall`: the `ClassReading` of the class, with the keywords passed and whether the plan
runs the component); and the class's `signature`, said once per class key.
"""

from __future__ import annotations

from collections.abc import Collection, Iterator, Mapping

from . import registry
from .problems import Place, Problem, shown_name, why
from .rulebook import rule
from .rules import COMPOSE, LOGGER, MIRROR, REFERENCE
from .suggest import did_you_mean
from .values import short

TYPE_CHECKING = False
if TYPE_CHECKING:
    import inspect


class Shown:
    """A class key with its class's signature, read and made into text only when a problem
    shows it."""

    def __init__(self, key: str, cls: type) -> None:
        self.key = key
        self.cls = cls

    def __format__(self, format_spec: str) -> str:
        signature = registry.signature(self.cls)
        assert signature is not None
        return self.key + short_signature(signature)


def short_signature(signature: inspect.Signature) -> str:
    """A signature as keyword messages show it: names, kinds and short defaults, no
    annotations: `(source, top=10, *, logger)`."""
    import inspect

    kind = inspect.Parameter
    parts: list[str] = []
    previous = None
    for parameter in signature.parameters.values():
        if previous is kind.POSITIONAL_ONLY and parameter.kind is not kind.POSITIONAL_ONLY:
            parts.append("/")
        if parameter.kind is kind.KEYWORD_ONLY and previous not in (kind.KEYWORD_ONLY, kind.VAR_POSITIONAL):
            parts.append("*")
        shown = parameter.name
        if parameter.kind is kind.VAR_POSITIONAL:
            shown = "*" + shown
        elif parameter.kind is kind.VAR_KEYWORD:
            shown = "**" + shown
        if parameter.default is not kind.empty:
            shown += "=" + short(parameter.default, 12)
        parts.append(shown)
        previous = parameter.kind
    if previous is kind.POSITIONAL_ONLY:
        parts.append("/")
    return "(" + ", ".join(parts) + ")"


class ClassLookup:
    """A class key as composing looks it up: `error` is what looking it up raised, the first
    time (with imports)."""

    __slots__ = ("key", "where", "error")

    def __init__(self, key: str, where: Place, error: Exception | None = None) -> None:
        self.key = key
        self.where = where
        self.error = error


@rule("reference-without-module", "error", "class", on="class key")
def reference_without_module(lookup: ClassLookup) -> Iterator[Problem]:
    """A class key has no module part, and composing refuses it.

    Bad::

        {"components": {"s": {"__reference__": "Source", "file": "data.txt"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    key = lookup.key
    if "." not in key:
        yield Problem(
            "reference-without-module",
            "error",
            (*lookup.where, REFERENCE),
            f'the class key "{key}" has no module part (composing raises: Wrong reference "{key}" '
            "without a module.)",
            'write "<module>.<class>"',
        )


@rule("unresolved-class", "error", "class", on="class key")
def unresolved_class(lookup: ClassLookup) -> Iterator[Problem]:
    """A class key names no class (its module cannot be imported, or has no such class).

    Bad::

        {"components": {"s": {"__reference__": "app.Sorce", "file": "data.txt"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    key, error = lookup.key, lookup.error
    if error is None:
        return
    place: Place = (*lookup.where, REFERENCE)
    if isinstance(error, registry.Unresolved):
        yield Problem("unresolved-class", "error", place, f'"{key}" names no class: {why(error)}')
    else:
        raised = "SystemExit" if isinstance(error, registry.ExitedAtImport) else type(error).__name__
        yield Problem(
            "unresolved-class",
            "error",
            place,
            f'"{key}" names no class: importing its module raised {raised}: {why(error)}',
            registry.alias_hint(key),
        )


class ClassReading:
    """A class with what its call takes, from its signature (None where Python cannot tell)."""

    def __init__(self, key: str, cls: type) -> None:
        self.key = key
        self.cls = cls
        self.callable = any("__call__" in vars(k) for k in cls.__mro__)
        self.parameters = registry.parameters(cls)
        parameters = self.parameters or ()
        keyword_kinds = (registry.POSITIONAL_OR_KEYWORD, registry.KEYWORD_ONLY)
        self.takes_any = any(kind == registry.VAR_KEYWORD for _, kind, _ in parameters)
        self.named = {name: None for name, kind, _ in parameters if kind in keyword_kinds}
        needed = [(name, kind) for name, kind, default in parameters if not default]
        self.positional = [name for name, kind in needed if kind == registry.POSITIONAL_ONLY]
        self.required = [name for name, kind in needed if kind in keyword_kinds]
        # Takes any keywords composing can pass: nothing to tell about them.
        self.open = self.parameters is None or (self.takes_any and not self.required and not self.positional)
        self.needed = frozenset(n for n in self.required if n != LOGGER)  # those entries can give
        # Those a plain component's own entries give when its table holds them all (none of
        # them its class key or its marker; of a class that needs one, no table tells it so).
        self.entries_needed = self.needed if not self.needed & {REFERENCE, COMPOSE} else {None}
        # The verdict for plain components that leave no required keyword missing, by
        # whether the plan runs them (for a class that takes any keywords).
        self.complete: list[tuple[Problem, ...] | None] = [None, None]
        self.told = False  # whether its unknown signature was told

    def depends(self, keywords: tuple[str, ...]) -> Collection[str]:
        """What of these keywords the class rules' verdict depends on: none for a class that
        takes any keywords and needs none; the required ones missing for one that takes any;
        all of them otherwise."""
        if self.open:
            return ()
        if self.takes_any:
            return self.needed.difference(keywords)
        return keywords

    @property
    def shown(self) -> Shown:
        return Shown(self.key, self.cls)


class ClassCall:
    """The call composing makes of a class: its reading, the keywords it passes (each with its
    entry's key), whether the plan runs the component, and the component's place."""

    __slots__ = ("cls", "keywords", "runs", "where")

    def __init__(self, cls: ClassReading, keywords: Mapping[str, object], runs: bool, where: Place) -> None:
        self.cls = cls
        self.keywords = keywords
        self.runs = runs
        self.where = where


@rule("not-callable", "error", "class", on="class")
def not_callable(call: ClassCall) -> Iterator[Problem]:
    """The plan runs a component whose objects cannot be called (its class has no
    `__call__`).

    Bad::

        {"components": {"store": {"__reference__": "app.Store", "path": "out"}}}

    Good::

        {"components": {"store": {"__reference__": "app.Store", "path": "out"}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    cls = call.cls
    if call.runs and not cls.callable:
        yield Problem(
            "not-callable",
            "error",
            call.where,
            f"the plan runs this component, but {cls.key} objects cannot be called (they have no __call__)",
        )


@rule("signature-unknown", "warning", "class", on="signature")
def signature_unknown(call: ClassCall) -> Iterator[Problem]:
    """A class whose signature Python cannot read (a class written in C, say), so the
    keywords composing passes it are not checked; said once per class key.

    Bad::

        {"components": {"n": {"__reference__": "builtins.int"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"n": {"__reference__": "app.Store", "path": "out"}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    cls = call.cls
    if cls.parameters is None and not cls.told:
        cls.told = True
        yield Problem(
            "signature-unknown",
            "warning",
            call.where,
            f"the signature of {cls.key} cannot be read, so the keywords composing passes it are not checked",
        )


@rule("unknown-keyword", "error", "class", on="class")
def unknown_keyword(call: ClassCall) -> Iterator[Problem]:
    """An entry (or a marked entry) passes a keyword that the class's signature does not
    take.

    Bad::

        {"components": {"s": {"__reference__": "app.Store", "pth": "out"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"s": {"__reference__": "app.Store", "path": "out"}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    cls, keywords = call.cls, call.keywords
    if cls.open or cls.takes_any:
        return
    named = cls.named
    free = [n for n in named if n not in keywords and n != LOGGER]
    for keyword, key in keywords.items():
        if keyword in named or keyword == LOGGER:  # the Core's logger, given to a class that takes it
            continue
        entry = shown_name(key)
        renamed = f" (renamed from {entry!r} by {MIRROR})" if entry != keyword else ""
        yield Problem(
            "unknown-keyword",
            "error",
            (*call.where, entry),
            f"{cls.shown} takes no keyword {keyword!r}{renamed}",
            did_you_mean(keyword, free),
        )


@rule("missing-keyword", "error", "class", on="class")
def missing_keyword(call: ClassCall) -> Iterator[Problem]:
    """The class needs a keyword that no entry gives (or a positional argument, which
    composing never passes).

    Bad::

        {"components": {"s": {"__reference__": "app.Store"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"s": {"__reference__": "app.Store", "path": "out"}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    cls, keywords = call.cls, call.keywords
    if cls.open:
        return
    for n in cls.positional:
        yield Problem(
            "missing-keyword",
            "error",
            call.where,
            f"{cls.shown} needs the positional argument {n!r}, and composing passes keywords only",
        )
    for n in cls.required:
        if n not in keywords and n != LOGGER:
            yield Problem(
                "missing-keyword",
                "error",
                call.where,
                f"{cls.shown} needs the keyword {n!r}",
                f'add "{n}": ...',
            )
