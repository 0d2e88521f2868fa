"""Splitting a text into words and counting them."""

from __future__ import annotations

import logging
import re
import unicodedata
from collections import Counter
from collections.abc import Iterable
from typing import TYPE_CHECKING

from .container import component

if TYPE_CHECKING:  # components are wired by the configuration, not by imports
    from .sources import TextFile

APOSTROPHES = "'\u2019"


def charset(chars: Iterable[str]) -> str:
    """The body of a regular-expression class that matches exactly `chars`."""
    return "".join(re.escape(c) for c in sorted(chars))


def words_of(text: str) -> list[str]:
    """The words of `text`: runs of letters of any script (`str.isalpha`), with the combining marks
    that belong to them (the vowel signs of Devanagari, the accent of a decomposed "é") and inner
    apostrophes kept, so "keeper's" and "keeper\u2019s" are one word each."""
    # `re` has no class for "letter" or "mark": the classes are made of the characters this text holds.
    distinct = set(text)
    letters = charset(c for c in distinct if c.isalpha())
    if not letters:
        return []
    marks = charset(c for c in distinct if unicodedata.category(c).startswith("M"))
    part = f"[{letters}{marks}]"
    return re.findall(f"[{letters}]{part}*(?:[{APOSTROPHES}][{letters}]{part}*)*", text)


@component
class Tokenizer:
    """Splits the source's text into lower-case words and drops the uninteresting ones."""

    # Left on the object by the plan: __call__ returns a list, stored as "__return__".
    __return__: list[str]

    def __init__(
        self,
        source: TextFile,
        logger: logging.Logger,
        min_length: int = 1,
        stopwords: Iterable[str] = (),
    ) -> None:
        self.source = source
        self.logger = logger
        self.min_length = min_length
        self.stopwords = frozenset(stopwords)

    def __call__(self) -> list[str]:
        # Composed forms first, so that a decomposed "café" is the same word as a composed one.
        found = words_of(unicodedata.normalize("NFC", self.source.text).lower())
        kept = [w for w in found if len(w) >= self.min_length and w not in self.stopwords]
        self.logger.info(
            "Kept %d of %d words (%d stop words or shorter than %d letters)",
            len(kept),
            len(found),
            len(found) - len(kept),
            self.min_length,
        )
        return kept


@component
class WordCounter:
    """Counts the words that the tokenizer kept."""

    # Left on the object by the plan, from the dict that __call__ returns.
    counts: Counter[str]
    total: int
    distinct: int

    def __init__(self, words: Tokenizer, logger: logging.Logger) -> None:
        self.words = words
        self.logger = logger

    def __call__(self) -> dict[str, object]:
        counts = Counter(self.words.__return__)
        total = sum(counts.values())
        self.logger.info("Counted %d words, %d of them distinct", total, len(counts))
        return {"counts": counts, "total": total, "distinct": len(counts)}
