"""What the command writes to a terminal or a pipe: its own lines made safe to show.

Names, keys and values in the command's messages come from the application file, which may
hold control characters (an escape sequence would be obeyed by the terminal) and lone
surrogates (legal in a JSON string, but no stream can encode them). The command's own lines
pass through `printable`, and its JSON documents through `json_text`; what the application's
components write is theirs and passes untouched.
"""

from __future__ import annotations

import codecs
import json
import re

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO

# C0 and C1 controls, DEL, and surrogates (which only stand alone in a str). The patterns are
# compiled when first needed (re keeps them): compiling one costs some 3.5M instructions,
# and most lines need none.
_UNSAFE = "[\x00-\x1f\x7f-\x9f\ud800-\udfff]"
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(match: re.Match[str]) -> str:
    char = match.group()
    if char in _NAMED:
        return _NAMED[char]
    code = ord(char)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def _is_utf(encoding: str | None) -> bool:
    if encoding is None:
        return True
    try:
        return codecs.lookup(encoding).name.startswith("utf")
    except LookupError:
        return False


def encoding_of(stream: IO[str]) -> str | None:
    return getattr(stream, "encoding", None)


def printable(text: str, encoding: str | None = None) -> str:
    """`text` as one line that shows as written: control characters and lone surrogates as
    Python escapes (\\x1b, \\n, \\ud800), and what `encoding` cannot encode as \\u escapes."""
    if not text.isprintable():  # spaces and format characters are not printable either
        text = re.sub(_UNSAFE, _escape, text)
    if not text.isascii() and not _is_utf(encoding):
        assert encoding is not None
        text = text.encode(encoding, "backslashreplace").decode(encoding)
    return text


def say(stream: IO[str], line: str) -> None:
    """Write one of the command's own lines."""
    stream.write(printable(line, encoding_of(stream)) + "\n")
    stream.flush()


_JSON_UNSAFE = "[\x7f-\x9f\ud800-\udfff]"


def _json_escape(match: re.Match[str]) -> str:
    return f"\\u{ord(match.group()):04x}"


def _json_escape_all(match: re.Match[str]) -> str:
    code = ord(match.group())
    if code < 0x10000:
        return f"\\u{code:04x}"
    code -= 0x10000
    return f"\\u{0xD800 + (code >> 10):04x}\\u{0xDC00 + (code & 0x3FF):04x}"


def _described(value: object) -> str:
    """What JSON cannot hold (a `bytes` name, say) as a short text."""
    try:
        text = repr(value)
    except Exception:
        text = f"<{type(value).__name__}>"
    return text if len(text) <= 200 else text[:197] + "..."


_SURROGATE = "[\ud800-\udfff]"


def has_surrogate(text: str) -> bool:
    return not text.isascii() and re.search(_SURROGATE, text) is not None


def json_escaped(text: str, encoding: str | None = None) -> str:
    """JSON text made safe to show as `json_text` makes it."""
    if text.isascii():
        return text
    if not _is_utf(encoding):
        return re.sub("[^\x00-\x7f]", _json_escape_all, text)
    return re.sub(_JSON_UNSAFE, _json_escape, text)


def json_text(document: object, encoding: str | None = None) -> str:
    """`document` as indented JSON that any terminal shows as written and `encoding` encodes:
    the characters that JSON leaves raw but a terminal obeys (DEL, C1) and lone surrogates,
    and whatever `encoding` lacks, are written as \\u escapes, which read back the same."""
    return json_escaped(json.dumps(document, indent=2, ensure_ascii=False, default=_described), encoding)


def columns(text: str) -> int:
    """How many terminal columns `text` (printable) takes: wide characters two, combining
    ones none."""
    if text.isascii():
        return len(text)
    return sum(_width(char) for char in text)


def _width(char: str) -> int:
    import unicodedata

    if unicodedata.combining(char) or unicodedata.category(char) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(char) in ("W", "F") else 1


def cut(text: str, width: int) -> str:
    """`text` cut to fit in `width` columns, with "..." where it was cut."""
    if columns(text) <= width:
        return text
    room = max(width - 3, 0)
    used = 0
    for index, char in enumerate(text):
        used += _width(char) if not char.isascii() else 1
        if used > room:
            return text[:index] + "..."[: max(width, 0)]
    return text
