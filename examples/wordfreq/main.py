"""Word-frequency report: the _morvel example application.

    python main.py [FILE] [--top N] [--config PIPELINE]

Reads pipeline.json, composes the "report" component (which pulls in the
components it needs), runs the plan and prints what the components left behind.
Without FILE it reads the bundled data/gull_rock.txt.

A problem with a file is one line on stderr naming the file: exit status 2 when
an argument names no file (a missing path, a directory), 1 when a file cannot be
read or holds the wrong thing (not text in its encoding, not a pipeline, no words).
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Any, NoReturn

# Only the shared Core is imported here: the component modules are imported by
# the Core itself, when composing meets their class keys in the configuration.
from wordfreq_app.container import core

if TYPE_CHECKING:
    from wordfreq_app.report import Report

HERE = Path(__file__).resolve().parent
PROG = "main.py"
USAGE, BAD_FILE = 2, 1


class Failure(Exception):
    """A problem to report in one line, and the exit status it gives."""

    def __init__(self, path: Path, problem: str, status: int = BAD_FILE) -> None:
        super().__init__(f"{path}: {problem}")
        self.status = status


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Count the words of a text file and list the most frequent."
    )
    parser.add_argument(
        "path", nargs="?", type=Path, help="text file to read (default: the bundled data/gull_rock.txt)"
    )
    parser.add_argument("--top", type=int, help="how many words to list (default: as in the configuration)")
    parser.add_argument(
        "--config", type=Path, default=HERE / "pipeline.json", help="components and plan (JSON)"
    )
    args = parser.parse_args(argv)
    if args.top is not None and args.top < 1:
        parser.error("--top must be at least 1")
    return args


def require_file(path: Path) -> None:
    """Refuse a path that names no file, as a usage error."""
    if path.is_dir():
        raise Failure(path, "is a directory, not a file", USAGE)
    if not path.exists():
        raise Failure(path, "no such file", USAGE)


def undecodable(path: Path, error: UnicodeDecodeError) -> Failure:
    byte = error.object[error.start : error.start + 1].hex()
    return Failure(
        path,
        f"not {error.encoding} text (byte 0x{byte} at offset {error.start}): "
        "a binary file, or text in another encoding",
    )


def unreadable(path: Path, error: OSError) -> Failure:
    return Failure(path, f"cannot be read: {error.strerror or error}")


def load_pipeline(path: Path) -> tuple[dict[str, dict[str, Any]], dict[str, Any]]:
    """The components and the plan of a pipeline file."""
    require_file(path)
    try:
        text = path.read_text(encoding="utf-8")
    except UnicodeDecodeError as error:
        raise undecodable(path, error) from None
    except OSError as error:
        raise unreadable(path, error) from None
    if not text.strip():
        raise Failure(path, 'is empty, expected a JSON object with "components" and "plan"')
    try:
        pipeline = json.loads(text)
    except json.JSONDecodeError as error:
        raise Failure(
            path, f"not valid JSON: {error.msg} at line {error.lineno}, column {error.colno}"
        ) from None
    if not isinstance(pipeline, dict):
        raise Failure(
            path, f'expected a JSON object with "components" and "plan", not {type(pipeline).__name__}'
        )
    for key in ("components", "plan"):
        if not isinstance(pipeline.get(key), dict):
            raise Failure(path, f'has no "{key}" object')
    components: dict[str, dict[str, Any]] = pipeline["components"]
    for name in ("source", "report"):
        if not isinstance(components.get(name), dict):
            raise Failure(path, f'has no component "{name}" in "components"')
    return components, pipeline["plan"]


def describe(value: object) -> str:
    """A short account of a stored result."""
    if isinstance(value, str):
        return f"str of {len(value):,} characters"
    if isinstance(value, (list, dict)):
        return f"{type(value).__name__} of {len(value):,} items"
    return repr(value)


def run(args: argparse.Namespace) -> None:
    components, plan = load_pipeline(args.config)

    # Point the source at the user's file, or at the bundled text (relative to the configuration).
    source = components["source"]
    if args.path is not None:
        path = args.path
    elif isinstance(source.get("file"), str):
        path = args.config.parent / source["file"]
    else:
        raise Failure(args.config, 'component "source" has no "file" to read, and no FILE was given')
    require_file(path)
    source["file"] = str(path)
    if args.top is not None:
        components["report"]["top"] = args.top

    # Composing "report" composes "counts" and "source" for it ("__compose__"), "counts"
    # composes "words", and so on; each class key imports its module the first time.
    modules_before = set(sys.modules)
    classes_before = core.class_count
    try:
        report: Report = core.compose("report", components)
    except (ImportError, LookupError, TypeError, ValueError, RuntimeError) as error:
        raise Failure(args.config, f'cannot compose "report": {type(error).__name__}: {error}') from None
    imported = [
        name for name in sys.modules if name not in modules_before and name.startswith("wordfreq_app.")
    ]

    # The report holds the components it was given; through them we reach the others.
    composed: dict[str, object] = {
        "source": report.source,
        "words": report.counts.words,
        "counts": report.counts,
        "report": report,
    }
    attributes_before = {name: set(vars(obj)) for name, obj in composed.items()}

    # The source reads the file when the plan runs it: that is where a file that is not text fails.
    try:
        core.execute(plan)
    except UnicodeDecodeError as error:
        raise undecodable(path, error) from None
    except OSError as error:
        raise unreadable(path, error) from None
    except (ImportError, LookupError, TypeError, ValueError, RuntimeError) as error:
        raise Failure(args.config, f"cannot run the plan: {type(error).__name__}: {error}") from None
    if report.counts.total == 0:
        if not report.source.text.strip():
            raise Failure(path, "is empty: no words to count")
        shortest = report.counts.words.min_length
        raise Failure(
            path, f"no words to count: no word of {shortest} letters or more that is not a stop word"
        )

    print(report.__return__)
    print()
    ran = [action["__name__"] for action in plan["__action__"] if action["__enable__"]]
    print(f"The plan ({plan['__rule__']}) ran {' -> '.join(ran)}; each left its result on itself:")
    width = max(len(name) for name in ran)
    key_width = max(len(components[name]["__reference__"]) for name in ran)
    for name in ran:
        obj = composed[name]
        left = {key: value for key, value in vars(obj).items() if key not in attributes_before[name]}
        results = ", ".join(f"{key} = {describe(value)}" for key, value in left.items())
        print(f"  {name:<{width}}  {components[name]['__reference__']:<{key_width}}  {results}")
    print()
    print(f"Imported on demand while composing: {', '.join(imported)}")
    print(f"Classes registered: {classes_before} before composing, {core.class_count} after")
    shared = "the same object" if report.source is report.counts.words.source else "different objects"
    print(f'Components composed: {core.object_count}; "words" and "report" were given {shared} as "source"')


def fail(failure: Failure) -> NoReturn:
    print(f"{PROG}: error: {failure}", file=sys.stderr)
    sys.exit(failure.status)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        run(args)
    except Failure as failure:
        fail(failure)
    return 0


if __name__ == "__main__":
    sys.exit(main())
