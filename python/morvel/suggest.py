"""Did-you-mean: the closest of a few known words to a misspelt one."""

from __future__ import annotations

from collections.abc import Iterable


def distance(a: str, b: str) -> int:
    """Edits (insertion, deletion, substitution, swap of neighbours) that turn `a` into `b`."""
    previous2: list[int] = []
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i] + [0] * len(b)
        for j, cb in enumerate(b, 1):
            current[j] = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb))
            if i > 1 and j > 1 and ca == b[j - 2] and a[i - 2] == cb:
                current[j] = min(current[j], previous2[j - 2] + 1)
        previous2, previous = previous, current
    return previous[-1]


def closest(word: str, candidates: Iterable[str]) -> str | None:
    """The candidate nearest to `word`, ignoring case, if it is near enough to be a slip: one
    edit in four letters, at least one for words of three letters or more (shorter ones only
    differ in case). Ties go to the first given."""
    best: str | None = None
    best_distance = 0
    folded = word.casefold()
    for candidate in candidates:
        if candidate == word:
            continue
        d = distance(folded, candidate.casefold())
        if d <= max(len(candidate) >= 3, len(candidate) // 4) and (best is None or d < best_distance):
            best, best_distance = candidate, d
    return best


def meant(word: str) -> str:
    """The wording of every suggestion the package makes."""
    return f'did you mean "{word}"?'


def did_you_mean(word: str, candidates: Iterable[str]) -> str | None:
    found = closest(word, candidates)
    return None if found is None else meant(found)
