"""The rules about the components, each asked about the reading of its part, in the order
composing reads a component: the `components` table's names; a `ComponentReading` (its table,
class key and "__compose__"); a `KeyReading` for each of its own keys; its `MirrorReading`
("__mirror__") and a `RenameReading` for each entry that holds; an `EntryReading` for each
entry composing walks; and a `MarkedReading` for each marked one.

The rules of the parts that a plain component's walk passes over declare their triggers (see
`morvel.rulebook`); those about marked entries are asked of every component.
"""

from __future__ import annotations

import json
from collections.abc import Iterator, Mapping

from .plan_rules import reserved_hint
from .problems import Place, Problem, a_kind, shown_name, why
from .rulebook import also, rule
from .rules import (
    COMPONENT_KEYS,
    COMPOSE,
    LOGGER,
    MARKER,
    MIRROR,
    REFERENCE,
    NotText,
    as_dict,
    as_list,
    is_marker,
    is_text,
    renamed,
    reserved,
    reserved_str,
    text,
    walked,
)
from .suggest import closest, did_you_mean
from .values import cut, short

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Protocol

    class Composing(Protocol):
        """What the rules about marked entries ask of the walk that follows composition."""

        @property
        def components(self) -> Mapping[Any, Any]: ...
        @property
        def under_way(self) -> list[str]: ...
        @property
        def on_path(self) -> dict[str, int]: ...
        def name_hint(self, word: str) -> str | None: ...


_ABSENT: Any = object()


def _hashable(value: object) -> bool:
    try:
        hash(value)
    except TypeError:
        return False
    return True


# -- the components table ---------------------------------------------------------------------


class ComponentsReading:
    """The components table, and whether all its names are `str` (told at once)."""

    __slots__ = ("table", "all_str")

    def __init__(self, table: Mapping[Any, Any], all_str: bool) -> None:
        self.table = table
        self.all_str = all_str


@rule("component-name", "error", "components", on="components")
def component_name(components: ComponentsReading) -> Iterator[Problem]:
    """A component's name is no `str` (a YAML or TOML key that is a number, say): the Core
    looks components up by `str`, so nothing can compose or run it.

    Bad::

        components:
          1: {__reference__: app.Source, file: data.txt}

    Good::

        components:
          "1": {__reference__: app.Source, file: data.txt}
    """
    if components.all_str:
        return
    for key in components.table:
        if not isinstance(key, str):
            kind = "bytes" if isinstance(key, bytes) else type(key).__name__
            yield Problem(
                "component-name",
                "error",
                ("components", shown_name(key)),
                f"a component's name must be a str, not {kind}: the Core looks components up by str, "
                "so nothing can compose or run this one",
                f'name it "{key.decode("utf-8", "replace") if isinstance(key, bytes) else key}"',
            )


# -- a component ------------------------------------------------------------------------------


class ComponentReading:
    """A component configuration as composing reads it: as a table (or why it cannot be), its
    "__compose__" as a list (or why it cannot be), and the entries composing walks, in its
    order ("__compose__" applied, `rules.walked`). An element that cannot be a key ends the
    reading of the list there (composing fails on it): then the entries are the table's own.

    `spelled` are the entries that a "__compose__" string adds, one per character;
    `mirror_at` the place where "__compose__" names "__mirror__"; `later` the problems that
    only a later compose of the configuration meets, which the walk reports after this one."""

    __slots__ = (
        "name",
        "raw",
        "where",
        "components",
        "table",
        "error",
        "compose",
        "elements",
        "elements_error",
        "elements_read",
        "entries",
        "spelled",
        "mirror_at",
        "later",
    )

    def __init__(self, name: str, raw: object, where: Place, components: Mapping[Any, Any]) -> None:
        self.name = name
        self.raw = raw
        self.where = where
        self.components = components
        self.table: dict[Any, Any] | None = None
        self.error: Exception | None = None
        self.compose: Any = _ABSENT
        self.elements: list[Any] | None = None
        self.elements_error: Exception | None = None
        self.elements_read = 0  # the elements read, the one that ends the reading included
        self.entries: list[tuple[Any, Any]] = []
        self.spelled: set[Any] = set()
        self.mirror_at: Place | None = None
        self.later: list[Problem] = []
        try:
            table = self.table = as_dict(raw)
        except Exception as error:
            self.error = error
            return
        self.entries = list(table.items())
        if COMPOSE not in table:
            return
        self.compose = table[COMPOSE]
        try:
            elements = self.elements = as_list(self.compose)
        except Exception as error:
            self.elements_error = error
            return
        for position, element in enumerate(elements):
            self.elements_read = position + 1
            if not _hashable(element):
                return
            if isinstance(element, str) and element == MIRROR:
                self.mirror_at = (*where, COMPOSE, position)
        self.entries = walked(table, elements)
        if isinstance(self.compose, str):
            self.spelled = {e for e in elements if e not in table}


@rule("component-not-mapping", "error or warning", "component", on="component", triggers=("no table",))
def component_not_mapping(component: ComponentReading) -> Iterator[Problem]:
    """A component configuration is no table: an error when composing cannot read it as one,
    a warning when it can (a list of pairs).

    Bad::

        {"components": {"s": "app.Source"}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    raw = component.raw
    if isinstance(raw, dict):
        return
    if component.error is not None:
        yield Problem(
            "component-not-mapping",
            "error",
            component.where,
            f"a component configuration must be a table, not {a_kind(raw)} ({why(component.error)})",
        )
        return
    yield Problem(
        "component-not-mapping",
        "warning",
        component.where,
        f"the component configuration is {a_kind(raw)}, read as the table {short(component.table)}",
        "write a table",
    )


@rule("missing-reference", "error", "component", on="component", triggers=("no class key",))
def missing_reference(component: ComponentReading) -> Iterator[Problem]:
    """A component has no "__reference__", the class key of its class.

    Bad::

        {"components": {"s": {"__refrence__": "app.Source", "file": "data.txt"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    table = component.table
    if table is not None and REFERENCE not in table:
        meant = [k for k in table if isinstance(k, str) and closest(k.strip("_"), ["reference"])]
        yield Problem(
            "missing-reference",
            "error",
            component.where,
            f'the component has no "{REFERENCE}", the class key of its class',
            f'rename "{meant[0]}" to "{REFERENCE}"' if meant else None,
        )


@rule("reference-not-text", "error", "component", on="component", triggers=("odd class key",))
def reference_not_text(component: ComponentReading) -> Iterator[Problem]:
    """A component's "__reference__" is no text.

    Bad::

        {"components": {"s": {"__reference__": ["app.Source"], "file": "data.txt"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    table = component.table
    if table is not None and REFERENCE in table:
        try:
            text(table[REFERENCE]).decode("utf-8")
        except (NotText, UnicodeDecodeError) as error:
            yield Problem(
                "reference-not-text",
                "error",
                (*component.where, REFERENCE),
                f"a class key must be text, not {why(error)}",
            )


@rule("compose-not-list", "error or warning", "component", on="component", triggers=("odd compose",))
def compose_not_list(component: ComponentReading) -> Iterator[Problem]:
    """A component's "__compose__" is no list: an error when composing cannot read it as
    one, a warning when it can (a string is read as the list of its characters, each a
    marked entry).

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"},
                        "r": {"__reference__": "app.Report", "top": 3, "__compose__": "source"}}}

    Good::

        {"components": {"source": {"__reference__": "app.Source", "file": "data.txt"},
                        "r": {"__reference__": "app.Report", "top": 3, "__compose__": ["source"]}}}
    """
    marked = component.compose
    if marked is _ABSENT:
        return
    place: Place = (*component.where, COMPOSE)
    if component.elements_error is not None:
        yield Problem(
            "compose-not-list",
            "error",
            place,
            f'"{COMPOSE}" must be a list of entry names, not {a_kind(marked)} '
            f"({why(component.elements_error)})",
        )
    elif not isinstance(marked, list):
        suggestion = f"write [{cut(json.dumps(marked), 80)}]" if isinstance(marked, str) else None
        yield Problem(
            "compose-not-list",
            "warning",
            place,
            f'"{COMPOSE}" is {a_kind(marked)}, read as the list {short(component.elements)}'
            + (": it marks one entry per character" if isinstance(marked, str) else ""),
            suggestion,
        )


@rule(
    "compose-element",
    "error or warning",
    "component",
    on="component",
    triggers=("odd compose", "reserved key"),
)
def compose_element(component: ComponentReading) -> Iterator[Problem]:
    """An element of "__compose__" that composing cannot mark as meant: one that is no name
    (an error), or a reserved key, which composing marks (storing the marker text under it)
    but never fills: a warning, or an error where that breaks composing this configuration
    again or reading its "__mirror__".

    An error that only composing the configuration again meets goes to `component.later`;
    "__mirror__" itself is told about once the component's entries are known (`marked_mirror`).

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt",
                              "__compose__": ["__note__"]}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt",
                              "__compose__": []}}}
    """
    if component.elements is None:
        return
    components = component.components
    for position in range(component.elements_read):
        element = component.elements[position]
        place: Place = (*component.where, COMPOSE, position)
        if not _hashable(element):
            yield Problem(
                "compose-element", "error", place, f"an entry name must be text, not {a_kind(element)}"
            )
            return
        for problem in _marked_reserved(components, component.raw, element, place):
            # A reserved key marked: composing this configuration again is what fails.
            if problem.severity == "error":
                component.later.append(problem)
            else:
                yield problem


def _marked_reserved(
    components: Mapping[Any, Any], raw: object, element: object, place: Place
) -> Iterator[Problem]:
    if element.__class__ is str:
        reserved_element = is_text(element) and reserved_str(element)
    else:
        reserved_element = is_text(element) and reserved(text(element))
    if not reserved_element or (isinstance(element, str) and element == MIRROR):
        return  # "__mirror__" is read as the table for the first entry passed: asked again then
    kept = isinstance(raw, dict)  # the caller's own table, written
    if kept and isinstance(element, str) and element == REFERENCE:
        yield Problem(
            "compose-element",
            "error",
            place,
            f'"{REFERENCE}" is a reserved key: composing stores the marker text under it, so '
            f'composing this configuration again fails (Wrong reference "{MARKER}" without a '
            "module.)",
            f'remove "{REFERENCE}" from the list',
        )
        return
    if kept and isinstance(element, str) and element == COMPOSE:
        letters = [c for c in dict.fromkeys(MARKER) if c not in components]
        if letters:
            yield Problem(
                "compose-element",
                "error",
                place,
                f'"{COMPOSE}" is a reserved key: composing replaces the list with the marker '
                "text, so composing this configuration again marks one entry per character "
                f'and fails ("{letters[0]}" names no component)',
                f'remove "{COMPOSE}" from the list',
            )
            return
    yield Problem(
        "compose-element",
        "warning",
        place,
        f'"{short(element)[1:-1] if isinstance(element, str) else short(element)}" is a reserved key: '
        "it is marked, but composition never fills it",
    )


# -- a component's own keys -------------------------------------------------------------------


class KeyReading:
    """A key of a component's own table that is text: its bytes, and whether it is reserved."""

    __slots__ = ("component", "key", "text", "reserved")

    def __init__(self, component: ComponentReading, key: object, key_text: bytes) -> None:
        self.component = component
        self.key = key
        self.text = key_text
        self.reserved = reserved(key_text)


@also("ignored-key", on="key", triggers=("reserved key",))
def ignored_component_key(key: KeyReading) -> Iterator[Problem]:
    """`ignored-key` in a component: a reserved key that composing does not read."""
    if not key.reserved or key.key in COMPONENT_KEYS:
        return
    table = key.component.table
    assert table is not None
    where = key.component.where
    shown = key.text.decode("utf-8", "replace")
    meant = reserved_hint(shown, COMPONENT_KEYS, table)
    if meant is not None:
        yield Problem(
            "ignored-key",
            "warning",
            (*where, shown_name(key.key)),
            "composition ignores this key (it begins or ends with two underscores)",
            meant,
        )
    elif not (shown.startswith("__") and shown.endswith("__")):
        bare = shown.strip("_")
        yield Problem(
            "ignored-key",
            "warning",
            (*where, shown_name(key.key)),
            "composition ignores this key: a key of four bytes or more that begins or ends "
            'with "__" is reserved',
            f'write "{bare}" to pass it, or "__{bare}__" for a comment' if bare else None,
        )


@rule("logger-entry", "warning", "component", on="key", triggers=("logger",))
def logger_entry(key: KeyReading) -> Iterator[Problem]:
    """An entry named "logger", or one that "__mirror__" passes as "logger": it never reaches
    the class, since every component receives its own logger under that keyword.

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt", "logger": "x"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    table = key.component.table
    assert table is not None
    if not key.reserved and key.text == LOGGER.encode() and MIRROR not in table:
        yield Problem(
            "logger-entry",
            "warning",
            (*key.component.where, shown_name(key.key)),
            'an entry named "logger" never reaches the class: every component receives '
            "its own logger under that keyword",
        )


# -- "__mirror__" -----------------------------------------------------------------------------


class MirrorReading:
    """A component's "__mirror__" as composing reads it, for the first entry it passes: the
    marker text where "__compose__" names it, read as a table (or why it cannot be); `walked`
    the keys of the entries composing passes, `names` their texts.

    `pending` holds what reading it fails on when there is an entry to pass, which the walk
    reports where composing meets it: at the first entry passed."""

    __slots__ = (
        "component",
        "where",
        "marked_at",
        "present",
        "raw",
        "table",
        "error",
        "walked",
        "names",
        "pending",
    )

    def __init__(self, component: ComponentReading) -> None:
        self.component = component
        self.where = component.where
        self.marked_at = component.mirror_at
        table = component.table
        self.present = table is not None and (MIRROR in table or self.marked_at is not None)
        self.raw: Any = None
        self.table: dict[Any, Any] | None = None
        self.error: Exception | None = None
        self.walked: list[Any] = []
        self.names: set[str] = set()
        self.pending: list[Problem] = []
        if not self.present:
            return
        assert table is not None
        self.raw = MARKER if self.marked_at is not None else table[MIRROR]
        self.walked = [k for k, _ in component.entries if is_text(k) and not reserved(text(k))]
        try:
            self.table = as_dict(self.raw)
        except Exception as error:
            self.error = error
            return
        self.names = {text(k).decode("utf-8", "replace") for k in self.walked}


@also("compose-element", on="mirror", triggers=("reserved key",))
def marked_mirror(mirror: MirrorReading) -> Iterator[Problem]:
    """`compose-element` for "__mirror__": composing stores the marker text under it, then
    reads that text as the table for the first entry it passes, and fails; a warning when
    there is none."""
    if mirror.marked_at is None or mirror.error is None:
        return
    if not mirror.walked:
        yield Problem(
            "compose-element",
            "warning",
            mirror.marked_at,
            f'"{MIRROR}" is a reserved key: composing stores the marker text under it, which '
            "is never read here, since the component has no entry to pass",
        )
        return
    mirror.pending.append(
        Problem(
            "compose-element",
            "error",
            mirror.marked_at,
            f'"{MIRROR}" is a reserved key: composing stores the marker text under it, then '
            f'reads that text as the "{MIRROR}" table and fails ({why(mirror.error)})',
            f'remove "{MIRROR}" from the list',
        )
    )


@rule("mirror-not-dict", "error or warning", "component", on="mirror", triggers=("mirror",))
def mirror_not_dict(mirror: MirrorReading) -> Iterator[Problem]:
    """A component's "__mirror__" is no table: an error when composing reads it (for the
    first entry it passes) and cannot read it as one, a warning when it can (a list of pairs)
    or never reads it.

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "path": "data.txt",
                              "__mirror__": "path"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "path": "data.txt",
                              "__mirror__": {"path": "file"}}}}
    """
    if not mirror.present or (mirror.marked_at is not None and mirror.error is not None):
        return
    place: Place = (*mirror.where, MIRROR)
    raw = mirror.raw
    if mirror.error is not None:
        if mirror.walked:
            mirror.pending.append(
                Problem(
                    "mirror-not-dict",
                    "error",
                    place,
                    f'"{MIRROR}" must be a table of entry -> keyword, not {a_kind(raw)} '
                    f"({why(mirror.error)})",
                )
            )
        else:
            yield Problem(
                "mirror-not-dict",
                "warning",
                place,
                f'"{MIRROR}" is {a_kind(raw)}, which is no table (composing never reads it here, '
                "since the component has no entry to pass)",
            )
    elif not isinstance(raw, dict):
        yield Problem(
            "mirror-not-dict",
            "warning",
            place,
            f'"{MIRROR}" is {a_kind(raw)}, read as the table {short(mirror.table)}',
            "write a table",
        )


class RenameReading:
    """An entry of a "__mirror__" read as a table: the key it renames, and the keyword."""

    __slots__ = ("mirror", "key", "renamed")

    def __init__(self, mirror: MirrorReading, key: object, renamed: object) -> None:
        self.mirror = mirror
        self.key = key
        self.renamed = renamed


@rule("mirror-unused", "warning", "component", on="rename", triggers=("mirror",))
def mirror_unused(rename: RenameReading) -> Iterator[Problem]:
    """The component's "__mirror__" renames a key that is no entry of the component
    (`names` are its entries), so it renames nothing.

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "path": "data.txt",
                              "__mirror__": {"pth": "file"}}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "path": "data.txt",
                              "__mirror__": {"path": "file"}}}}
    """
    key, names = rename.key, rename.mirror.names
    if key not in names:
        yield Problem(
            "mirror-unused",
            "warning",
            (*rename.mirror.where, MIRROR, shown_name(key)),
            f"renames {short(key)}, which is no entry of the component",
            did_you_mean(str(key), sorted(names)),
        )


@also("logger-entry", on="rename", triggers=("mirror",))
def logger_renamed(rename: RenameReading) -> Iterator[Problem]:
    """`logger-entry` for an entry that "__mirror__" passes as "logger"."""
    given = rename.renamed
    if rename.key in rename.mirror.names and (given if isinstance(given, str) else str(given)) == LOGGER:
        yield Problem(
            "logger-entry",
            "warning",
            (*rename.mirror.where, MIRROR, shown_name(rename.key)),
            f'passes {short(rename.key)} as "logger", which never reaches the class: every component '
            "receives its own logger under that keyword",
        )


# -- the entries composing walks --------------------------------------------------------------


class EntryReading:
    """An entry composing walks, as it reads it: its key as text (or why it cannot be; an
    entry whose key is no text is `passed` over), the keyword it passes the entry under
    ("__mirror__" applied; or why it cannot tell), and whether its value is the marker (or
    why it cannot tell). `read` gives none for an entry of a reserved key, which composing
    passes over without reading more."""

    __slots__ = (
        "where",
        "key",
        "value",
        "text",
        "passed",
        "key_error",
        "keyword",
        "keyword_error",
        "marker",
        "value_error",
    )

    def __init__(self, where: Place, key: Any, value: object) -> None:
        self.where = where
        self.key = key
        self.value = value
        self.text = b""  # the key's bytes, when it is no ASCII `str`
        self.passed = False
        self.key_error: Exception | None = None
        self.keyword: str | None = None
        self.keyword_error: Exception | None = None
        self.marker = False
        self.value_error: Exception | None = None

    @classmethod
    def read(
        cls, where: Place, key: Any, value: Any, mirror: Mapping[Any, Any] | None
    ) -> EntryReading | None:
        entry = cls(where, key, value)
        if key.__class__ is str and key.isascii():  # the usual key: no reading can fail
            if reserved_str(key):
                return None
            name: str = key
        else:
            try:
                key_text = entry.text = text(key)
            except NotText as error:
                entry.key_error = error
                return entry
            if reserved(key_text):
                return None
            try:
                name = key_text.decode("utf-8")
            except UnicodeDecodeError as error:
                entry.key_error = error
                name = ""
        entry.passed = True
        if entry.key_error is None:
            if mirror is None or name not in mirror:
                entry.keyword = name
            else:
                try:
                    entry.keyword = renamed(name, mirror)
                except Exception as error:
                    entry.keyword, entry.keyword_error = name, error
        try:
            entry.marker = is_marker(value)
        except NotText as error:
            entry.value_error = error
        return entry

    @property
    def target(self) -> str:
        """The component a marked entry names."""
        found: str = self.key if not self.text else self.text.decode("utf-8", "replace")
        return found


@rule("key-not-text", "error", "entry", on="entry", triggers=("odd key",))
def key_not_text(entry: EntryReading) -> Iterator[Problem]:
    """A component's key is no text: neither `str` nor `bytes`, or bytes that are no UTF-8.

    Bad::

        components:
          s: {__reference__: app.Source, file: data.txt, 2: x}

    Good::

        components:
          s: {__reference__: app.Source, file: data.txt}
    """
    error = entry.key_error
    if error is None:
        return
    if isinstance(error, UnicodeDecodeError):
        yield Problem(
            "key-not-text",
            "error",
            (*entry.where, shown_name(entry.key)),
            "the key's bytes are no UTF-8 text",
        )
    else:
        yield Problem(
            "key-not-text",
            "error",
            (*entry.where, shown_name(entry.key)),
            f"a key must be text, not {why(error)}",
        )


@rule("keyword-not-text", "error", "entry", on="entry", triggers=("mirror",))
def keyword_not_text(entry: EntryReading) -> Iterator[Problem]:
    """The keyword that "__mirror__" gives an entry is no text (a `str` that is no UTF-8,
    say).

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "path": "data.txt",
                              "__mirror__": {"path": "\\ud800"}}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "path": "data.txt",
                              "__mirror__": {"path": "file"}}}}
    """
    if entry.keyword_error is not None:
        yield Problem(
            "keyword-not-text",
            "error",
            (*entry.where, MIRROR, entry.keyword or ""),
            f"the keyword it gives must be text, not {why(entry.keyword_error)}",
        )


@rule("value-not-text", "error", "entry", on="entry", triggers=("odd value",))
def value_not_text(entry: EntryReading) -> Iterator[Problem]:
    """An entry's value is a `str` that is no UTF-8 text (it holds a lone surrogate), which
    composing cannot compare with the marker.

    Bad::

        {"components": {"s": {"__reference__": "app.Source", "file": "\\ud800"}}}

    Good::

        {"components": {"s": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    if entry.value_error is not None:
        yield Problem(
            "value-not-text",
            "error",
            (*entry.where, shown_name(entry.key)),
            f"the value is {why(entry.value_error)}",
        )


# -- marked entries ---------------------------------------------------------------------------


class MarkedReading:
    """A marked entry: its key, the component it names (`target`), and how composing stands
    when it meets it (`composing`: the components under way and the configuration's);
    `note` adds to a message about it."""

    __slots__ = ("key", "target", "where", "note", "composing")

    def __init__(self, key: object, target: str, where: Place, composing: Composing, note: str = "") -> None:
        self.key = key
        self.target = target
        self.where = where
        self.composing = composing
        self.note = note


@rule(
    "cycle",
    "error",
    "entry",
    on="marked",
)
def cycle(marked: MarkedReading) -> Iterator[Problem]:
    """A marked entry names a component that is being composed already: composing fails
    with the Core's "Circular composition" error, naming the path from it to itself (`path`).

    Bad::

        {"components": {"a": {"__reference__": "app.A", "b": "__compose__"},
                        "b": {"__reference__": "app.B", "a": "__compose__"}},
         "plan": {"__rule__": "linear", "__action__": []}}

    Good::

        {"components": {"a": {"__reference__": "app.A", "b": "__compose__"},
                        "b": {"__reference__": "app.B", "a": 1}},
         "plan": {"__rule__": "linear", "__action__": []}}
    """
    composing, target = marked.composing, marked.target
    at = composing.on_path.get(target)
    if at is not None:
        shown = " -> ".join(f'"{n}"' for n in [*composing.under_way[at:], target])
        yield Problem(
            "cycle", "error", (*marked.where, shown_name(marked.key)), f"Circular composition: {shown}."
        )


@rule(
    "missing-component",
    "error",
    "entry",
    on="marked",
)
def missing_component(marked: MarkedReading) -> Iterator[Problem]:
    """A marked entry names no component of the configuration.

    Bad::

        {"components": {"r": {"__reference__": "app.Report", "top": 3, "source": "__compose__"}}}

    Good::

        {"components": {"r": {"__reference__": "app.Report", "top": 3, "source": "__compose__"},
                        "source": {"__reference__": "app.Source", "file": "data.txt"}}}
    """
    composing, target = marked.composing, marked.target
    if target not in composing.components:
        yield Problem(
            "missing-component",
            "error",
            (*marked.where, shown_name(marked.key)),
            f'the marked entry "{target}" names no component{marked.note}',
            composing.name_hint(target),
        )
