"""Where the text comes from."""

from __future__ import annotations

import logging
from pathlib import Path

from .container import component

# The example's own folder, which holds its bundled data/.
EXAMPLE = Path(__file__).resolve().parent.parent


def locate(path: str) -> Path:
    """A path as given when it names a file (or is absolute); a relative one that names no
    file here is looked for in the example's folder, so that pipeline.json's bundled text
    ("data/gull_rock.txt") is found whatever the current directory, as with
    `morvel run examples/wordfreq/pipeline.json`."""
    given = Path(path)
    if given.is_absolute() or given.exists():
        return given
    bundled = EXAMPLE / given
    return bundled if bundled.exists() else given


@component
class TextFile:
    """Reads one text file when the plan runs it."""

    # Left on the object by the plan, from the dict that __call__ returns.
    text: str
    lines: int

    def __init__(self, path: str, logger: logging.Logger, encoding: str = "utf-8") -> None:
        self.path = locate(path)
        self.encoding = encoding
        self.logger = logger

    def __call__(self) -> dict[str, object]:
        text = self.path.read_text(encoding=self.encoding)
        lines = len(text.splitlines())
        self.logger.info("Read %d characters in %d lines from %s", len(text), lines, self.path)
        return {"text": text, "lines": lines}
