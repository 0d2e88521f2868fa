"""Splitting a text into words and counting them."""

from __future__ import annotations

import logging
import re
from collections import Counter
from collections.abc import Iterable
from typing import TYPE_CHECKING

from .container import component

if TYPE_CHECKING:  # components are wired by the configuration, not by imports
    from .sources import TextFile

# Letters, with inner apostrophes kept: "keeper's" is one word.
WORD = re.compile(r"[a-z]+(?:'[a-z]+)*")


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
        found = WORD.findall(self.source.text.lower())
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
