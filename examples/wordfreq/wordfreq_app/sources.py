"""Where the text comes from."""

from __future__ import annotations

import logging
from pathlib import Path

from .container import component


@component
class TextFile:
    """Reads one text file when the plan runs it."""

    # Left on the object by the plan, from the dict that __call__ returns.
    text: str
    lines: int

    def __init__(self, path: str, logger: logging.Logger, encoding: str = "utf-8") -> None:
        self.path = Path(path)
        self.encoding = encoding
        self.logger = logger

    def __call__(self) -> dict[str, object]:
        text = self.path.read_text(encoding=self.encoding)
        lines = len(text.splitlines())
        self.logger.info("Read %d characters in %d lines from %s", len(text), lines, self.path)
        return {"text": text, "lines": lines}
