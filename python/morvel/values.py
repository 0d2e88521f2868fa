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


SHORT_TEXT = 40  # a text of at most this many characters is shown as it is


def describe(value: object) -> str:
    """A short account of a stored value: "'ok'" (a short text, quoted), "str of 1,200
    characters", "list of 3 items", "5", "ndarray of shape (3, 4), float64", "DataFrame of
    shape (10, 2), int64 and float64", "a Report". Arrays, tensors and data frames are told by
    what they have (`shape`, `dtype` or `dtypes`), without importing their libraries."""
    try:
        if isinstance(value, str):
            if len(value) <= SHORT_TEXT:
                return short(value, SHORT_TEXT + 20)
            return f"str of {len(value):,} characters"
        if isinstance(value, (list, tuple, dict, set, frozenset)):
            return f"{type(value).__name__} of {len(value):,} items"
        if value is None or isinstance(value, (bool, int, float)):
            return short(value, 40)
        shaped = _shaped(value)
        if shaped is not None:
            return shaped
    except Exception:
        pass
    return _article(type(value).__name__)


def _shape(value: object) -> tuple[int, ...] | None:
    """The `shape` of an array, a tensor or a data frame: a tuple (or `torch.Size`) of ints."""
    shape = getattr(value, "shape", None)
    if not isinstance(shape, tuple) or len(shape) > 32:
        return None
    if not all(isinstance(n, int) and not isinstance(n, bool) for n in shape):
        return None
    return tuple(int(n) for n in shape)


def _shaped(value: object) -> str | None:
    """ "ndarray of shape (3, 4), float64", a 0-d array or NumPy scalar as its number, a data
    frame with its column types; None for a value that has no shape."""
    shape = _shape(value)
    if shape is None:
        return None
    kind = type(value).__name__
    dtype = getattr(value, "dtype", None)
    if dtype is not None:
        if shape == () and callable(getattr(value, "item", None)):
            item = value.item()  # type: ignore[attr-defined]
            if isinstance(item, (bool, int, float, complex)):
                return short(item, 40)
        return f"{kind} of shape {_shape_text(shape)}, {cut(str(dtype), 30)}"
    dtypes = getattr(value, "dtypes", None)
    if dtypes is not None:
        # A data frame: its columns' types, each told once, the first few.
        found: list[str] = []
        values = getattr(dtypes, "values", dtypes)
        for index, each in enumerate(values):
            if index >= 1000 or len(found) > 3:
                break
            text = cut(str(each), 30)
            if text not in found:
                found.append(text)
        shown = ", ".join(found[:3]) + (" ..." if len(found) > 3 else "")
        return f"{kind} of shape {_shape_text(shape)}" + (f", {shown}" if shown else "")
    return None


def _shape_text(shape: tuple[int, ...]) -> str:
    return "(" + ", ".join(str(n) for n in shape) + ("," if len(shape) == 1 else "") + ")"


# Stored values kept as JSON in a run's account.

VALUE_LIMIT = 64 * 1024  # characters of JSON, about, that an account keeps of one value
ARRAY_LIMIT = 10_000  # elements of an array or tensor that an account keeps as a list
_DEPTH = 50


class NotKept(Exception):
    """A value that an account keeps only as its description; the message says why."""


def as_json(value: object, limit: int = VALUE_LIMIT) -> object:
    """`value` as a JSON value: None, booleans, numbers, texts, lists (from lists and tuples)
    and tables (dicts whose keys are texts or integers, which become texts), with NumPy scalars
    and arrays and tensors of at most `ARRAY_LIMIT` elements as numbers and lists (read by
    their `item` and `tolist`). Raises `NotKept` for anything else, for NaN and infinities,
    for a value holding itself or nested deeper than 50 levels, and for one whose JSON would
    be longer than about `limit` characters."""
    room = [limit]

    def spend(size: int) -> None:
        room[0] -= size
        if room[0] < 0:
            raise NotKept(f"larger than the {limit // 1024} KiB an account keeps of a value")

    def convert(item: object, depth: int, path: set[int]) -> object:
        if depth > _DEPTH:
            raise NotKept(f"nested deeper than {_DEPTH} levels")
        if item is None or isinstance(item, bool):
            spend(5)
            return item
        if isinstance(item, int):
            if item.bit_length() > 4 * limit:
                spend(limit + 1)
            spend(item.bit_length() // 3 + 2)
            return int(item)
        if isinstance(item, float):
            if item != item or item in (float("inf"), float("-inf")):
                raise NotKept(f"{float(item)!r}, which JSON has not")
            spend(20)
            return float(item)
        if isinstance(item, str):
            spend(len(item) + 2)
            return str(item)
        if isinstance(item, (list, tuple, dict)):
            if id(item) in path:
                raise NotKept("it holds itself")
            path.add(id(item))
            spend(2)
            try:
                if isinstance(item, dict):
                    table: dict[str, object] = {}
                    for key, each in item.items():
                        if isinstance(key, bool) or not isinstance(key, (str, int)):
                            raise NotKept(f"a key that JSON cannot hold ({describe(key)})")
                        text = str(key) if isinstance(key, str) else str(int(key))
                        if text in table:
                            raise NotKept(f"the keys {short(text)} and {short(key)} are one text in JSON")
                        spend(len(text) + 4)
                        table[text] = convert(each, depth + 1, path)
                    return table
                listed: list[object] = []
                for each in item:
                    spend(1)
                    listed.append(convert(each, depth + 1, path))
                return listed
            finally:
                path.discard(id(item))
        shape = _shape(item)
        if shape is not None and getattr(item, "dtype", None) is not None:
            if shape == () and callable(getattr(item, "item", None)):
                return convert(item.item(), depth + 1, path)  # type: ignore[attr-defined]
            count = 1
            for n in shape:
                count *= n
            if count > ARRAY_LIMIT:
                raise NotKept(
                    f"an array of {count:,} elements, more than the {ARRAY_LIMIT:,} an account keeps"
                )
            if callable(getattr(item, "tolist", None)):
                return convert(item.tolist(), depth + 1, path)  # type: ignore[attr-defined]
        raise NotKept(f"{describe(item)} is no JSON value")

    try:
        return convert(value, 0, set())
    except NotKept:
        raise
    except RecursionError:
        raise NotKept(f"nested deeper than {_DEPTH} levels") from None
    except Exception as error:  # a value whose len, item or tolist raises
        raise NotKept(f"reading it raised {type(error).__name__}") from None


def shown_key(key: object) -> str:
    """An attribute's name as text, whatever the key is."""
    if isinstance(key, str):
        return key
    return short(key)


def cut(text: str, limit: int = 500) -> str:
    """A text cut to `limit` characters."""
    return text if len(text) <= limit else text[: limit - 3] + "..."
