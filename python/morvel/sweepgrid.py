"""The grammar of a swept value and the combinations of a sweep's values: `a,b` and
`range(start,stop[,step])` in a `--set` item (`split_values`, `Values`, `Range`), the items that
`--zip` moves together, and every combination made one at a time (`combinations`, `count_jobs`).
`morvel.sweep` makes its jobs from them."""

from __future__ import annotations

import decimal
import math
import re
from collections.abc import Iterator, Sequence

from .launchers.base import SweepError
from .suggest import did_you_mean


def split_values(text: str) -> list[str]:
    """The values of a `--set` value: split at each comma that stands outside brackets (`[]`,
    `{}`), parentheses and quotes (`'...'`, `"..."`, with backslash escapes in double quotes).
    `a,b` is two values, `[1,2],[3]` two lists, `'a,b'` and `"a,b"` one text each, and
    `range(1,5)` one value (which `values` expands). A value without such a comma is a list of
    one. An empty value in a list of several is refused."""
    values: list[str] = []
    depth = 0
    quote = ""
    start = 0
    escaped = False
    for place, char in enumerate(text):
        if quote:
            if escaped:
                escaped = False
            elif char == "\\" and quote == '"':
                escaped = True
            elif char == quote:
                quote = ""
        elif char in "'\"":
            quote = char
        elif char in "[{(":
            depth += 1
        elif char in "]})":
            depth = max(depth - 1, 0)
        elif char == "," and depth == 0:
            values.append(text[start:place])
            start = place + 1
    values.append(text[start:])
    if len(values) > 1 and any(value.strip() == "" for value in values):
        raise SweepError(f"{text!r}: an empty value in a list of values (quote an empty text: '')")
    return values


RANGE_LIMIT = 10**15  # the values a range may hold: far more than any sweep runs, and countable
_RANGE = re.compile(r"\s*range\((?P<arguments>[^()]*)\)\s*")


class Range(Sequence[str]):
    """`range(start, stop[, step])` in a swept value: the numbers from `start` up to `stop`
    (not included) by `step` (default 1; `range(stop)` starts at 0), as Python's `range` has
    them, and for decimal numbers too (`range(0.1,0.5,0.1)`: 0.1 to 0.4, counted exactly in
    decimal). Held as its count, each value made when asked for."""

    def __init__(self, text: str) -> None:
        found = _RANGE.fullmatch(text)
        assert found is not None
        parts = [part.strip() for part in found["arguments"].split(",")]
        if not 1 <= len(parts) <= 3 or not all(parts):
            raise SweepError(
                f"{text.strip()}: a range is range(stop), range(start,stop) or range(start,stop,step)"
            )
        numbers: list[decimal.Decimal] = []
        for part in parts:
            try:
                number = decimal.Decimal(part)
            except decimal.InvalidOperation:
                number = decimal.Decimal("nan")
            if not number.is_finite() or len(part) > 100:
                raise SweepError(f"{text.strip()}: {part!r} is no number (a range counts in numbers)")
            numbers.append(number)
        if len(numbers) == 1:
            numbers.insert(0, decimal.Decimal(0))
        if len(numbers) == 2:
            numbers.append(decimal.Decimal(1))
        self.start, self.stop, self.step = numbers
        if self.step == 0:
            raise SweepError(f"{text.strip()}: its step is 0")
        self.integral = all(not any(c in part for c in ".eE") for part in parts)
        with decimal.localcontext() as context:
            context.prec = 200
            count = (self.stop - self.start) / self.step
            self.size = max(int(count.to_integral_value(rounding=decimal.ROUND_CEILING)), 0)
        if self.size == 0:
            raise SweepError(
                f"{text.strip()}: holds no value (start {'above' if self.step > 0 else 'below'} stop)"
            )
        if self.size > RANGE_LIMIT:
            raise SweepError(f"{text.strip()}: {self.size:.3g} values, more than a sweep can run")
        self.text = text.strip()

    def __len__(self) -> int:
        return self.size

    def __getitem__(self, index: int) -> str:  # type: ignore[override]
        if not -self.size <= index < self.size:
            raise IndexError(index)
        index %= self.size
        with decimal.localcontext() as context:
            context.prec = 200
            number = self.start + self.step * index
        if self.integral:
            return str(int(number))
        shown = str(number.normalize())
        return shown if any(c in shown for c in ".E") else shown + ".0"


class Values(Sequence[str]):
    """The overrides that one `--set` item stands for in a sweep, made when asked for:
    `report.top=5,10` stands for `report.top=5` and `report.top=10`, `lr=range(1,4)` for three;
    an item without a list of values stands for itself."""

    def __init__(self, item: str) -> None:
        self.item = item
        head, equals, value = item.partition("=")
        self.key = head.lstrip("+~")
        self.head = head
        self.parts: list[str | Range] = []
        if not equals:
            self.parts = [item]
            self.head = ""
            return
        for part in split_values(value):
            self.parts.append(Range(part) if _RANGE.fullmatch(part) else part)
        self.size = sum(len(part) if isinstance(part, Range) else 1 for part in self.parts)

    def __len__(self) -> int:
        return self.size if self.head else 1

    def __getitem__(self, index: int) -> str:  # type: ignore[override]
        if not self.head:
            if index not in (0, -1):
                raise IndexError(index)
            return self.item
        if not -len(self) <= index < len(self):
            raise IndexError(index)
        index %= len(self)
        for part in self.parts:
            size = len(part) if isinstance(part, Range) else 1
            if index < size:
                return f"{self.head}={part[index] if isinstance(part, Range) else part}"
            index -= size
        raise IndexError(index)


def expand(item: str) -> list[str]:
    """The overrides that one `--set` item stands for in a sweep (`Values`), as a list."""
    return list(Values(item))


def _units(values: Sequence[Values], zips: Sequence[Sequence[str]]) -> list[list[int]]:
    """The items that vary as one, in the order they vary, the first slowest: each item alone,
    but those of a `--zip` group, which move together, at the place of the group's first.
    Raises `SweepError` for a zipped key that no item sweeps, a key in two groups, or a group
    whose items have different numbers of values."""
    by_key: dict[str, int] = {}
    for place, found in enumerate(values):
        if found.head:
            by_key.setdefault(found.key, place)
    group_of: dict[int, int] = {}
    for number, group in enumerate(zips):
        shown = ",".join(group)
        places = []
        for key in group:
            if key not in by_key:
                hint = did_you_mean(key, by_key)
                raise SweepError(
                    f"--zip {shown}: no --set item sweeps {key!r}" + (f"; {hint}" if hint else "")
                )
            place = by_key[key]
            if place in group_of:
                raise SweepError(f"--zip {shown}: {key!r} is zipped twice (a key moves with one group)")
            group_of[place] = number
            places.append(place)
        counts = {values[place].key: len(values[place]) for place in places}
        if len(set(counts.values())) > 1:
            told = ", ".join(f"{key} {count}" for key, count in counts.items())
            raise SweepError(
                f"--zip {shown}: zipped keys move together and take as many values each ({told})"
            )
    units: list[list[int]] = []
    placed: dict[int, list[int]] = {}
    for place in range(len(values)):
        grouped = group_of.get(place)
        if grouped is None:
            units.append([place])
        elif grouped in placed:
            placed[grouped].append(place)
        else:
            placed[grouped] = [place]
            units.append(placed[grouped])
    return units


def _combos(values: Sequence[Values], units: list[list[int]]) -> Iterator[tuple[str, ...]]:
    """Every combination, one at a time, the first unit varying slowest."""
    sizes = [len(values[unit[0]]) for unit in units]
    if any(size == 0 for size in sizes):
        return
    digits = [0] * len(units)
    while True:
        combo: list[str] = [""] * len(values)
        for unit, digit in zip(units, digits, strict=True):
            for place in unit:
                combo[place] = values[place][digit]
        yield tuple(combo)
        for position in range(len(units) - 1, -1, -1):
            digits[position] += 1
            if digits[position] < sizes[position]:
                break
            digits[position] = 0
        else:
            return


def combinations(items: Sequence[str], zips: Sequence[Sequence[str]] = ()) -> list[tuple[str, ...]]:
    """Every combination of the items' values, the first item varying slowest; the items of a
    `zips` group move together."""
    values = [Values(item) for item in items]
    return list(_combos(values, _units(values, zips)))


def count_jobs(items: Sequence[str], zips: Sequence[Sequence[str]] = ()) -> int:
    """The number of combinations of the items' values, told without making them."""
    values = [Values(item) for item in items]
    return math.prod(len(values[unit[0]]) for unit in _units(values, zips))
