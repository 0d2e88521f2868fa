"""The table of the most frequent words."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING

from .container import component

if TYPE_CHECKING:  # components are wired by the configuration, not by imports
    from .sources import TextFile
    from .text import WordCounter


@component
class Report:
    """Renders the most frequent words as a table with bars."""

    # Left on the object by the plan: __call__ returns a str, stored as "__return__".
    __return__: str

    def __init__(
        self,
        counts: WordCounter,
        source: TextFile,
        logger: logging.Logger,
        top: int = 10,
        bar_width: int = 30,
    ) -> None:
        self.counts = counts
        self.source = source
        self.logger = logger
        self.top = top
        self.bar_width = bar_width

    def ranked(self) -> list[tuple[str, int]]:
        """The `top` most frequent words, most frequent first, ties in alphabetical order."""
        items = sorted(self.counts.counts.items(), key=lambda item: (-item[1], item[0]))
        return items[: self.top]

    def __call__(self) -> str:
        ranked = self.ranked()
        highest = ranked[0][1] if ranked else 1
        width = max((len(word) for word, _ in ranked), default=4)
        lines = [
            f"Word frequencies in {self.source.path.name}",
            f"  {self.source.lines:,} lines, {self.counts.total:,} words counted, "
            f"{self.counts.distinct:,} distinct; the top {len(ranked)}:",
            "",
        ]
        for rank, (word, count) in enumerate(ranked, 1):
            bar = "#" * max(1, round(count / highest * self.bar_width))
            lines.append(f"  {rank:>3}  {word:<{width}}  {count:>5}  {bar}")
        self.logger.info("Ranked the top %d of %d distinct words", len(ranked), self.counts.distinct)
        return "\n".join(lines)
