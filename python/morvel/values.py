"""Values described for people, bounded: a stored value, a value in a message.

A description never runs without limit and never fails: a value is shown by a cut `repr` of
its outer levels only (so values that share their parts, as YAML aliases make them, are never
expanded), and a value whose `len()` or `repr()` raises is described by its kind.
"""

from __future__ import annotations

import reprlib

LIMIT = 60


def _article(kind: str) -> str:
    return ("an " if kind[:1].lower() in "aeiou" else "a ") + kind


class _Short(reprlib.Repr):
    def __init__(self) -> None:
        super().__init__()
        self.maxlevel = 2
        self.maxlist = self.maxtuple = self.maxdict = self.maxset = self.maxfrozenset = 4
        self.maxstring = self.maxother = LIMIT

    def repr_instance(self, x: object, level: int) -> str:
        try:
            shown = repr(x)
        except Exception:
            return f"<{_article(type(x).__name__)}>"
        return shown if len(shown) <= self.maxother else shown[: self.maxother - 3] + "..."


_short = _Short()


def short(value: object, limit: int = LIMIT) -> str:
    """A `repr` cut to about `limit` characters, nested values cut too."""
    try:
        shown = _short.repr(value)
    except Exception:
        shown = f"<{_article(type(value).__name__)}>"
    return shown if len(shown) <= limit else shown[: limit - 3] + "..."


def describe(value: object) -> str:
    """A short account of a stored value: "str of 12 characters", "list of 3 items", "5", "a
    Report"."""
    try:
        if isinstance(value, str):
            return f"str of {len(value):,} characters"
        if isinstance(value, (list, tuple, dict, set, frozenset)):
            return f"{type(value).__name__} of {len(value):,} items"
        if value is None or isinstance(value, (bool, int, float)):
            return short(value, 40)
    except Exception:
        pass
    return _article(type(value).__name__)


def shown_key(key: object) -> str:
    """An attribute's name as text, whatever the key is."""
    if isinstance(key, str):
        return key
    return short(key)


def cut(text: str, limit: int = 500) -> str:
    """A text cut to `limit` characters."""
    return text if len(text) <= limit else text[: limit - 3] + "..."
