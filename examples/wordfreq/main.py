"""Word-frequency report: the _morvel example application.

    python main.py [FILE] [--top N]

Reads pipeline.json, composes the "report" component (which pulls in the
components it needs), runs the plan and prints what the components left behind.
Without FILE it reads the bundled data/gull_rock.txt.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Any

# Only the shared Core is imported here: the component modules are imported by
# the Core itself, when composing meets their class keys in the configuration.
from wordfreq_app.container import core

if TYPE_CHECKING:
    from wordfreq_app.report import Report

HERE = Path(__file__).resolve().parent


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Count the words of a text file and list the most frequent.")
    parser.add_argument(
        "path", nargs="?", type=Path, help="text file to read (default: the bundled data/gull_rock.txt)"
    )
    parser.add_argument("--top", type=int, help="how many words to list (default: as in the configuration)")
    parser.add_argument(
        "--config", type=Path, default=HERE / "pipeline.json", help="components and plan (JSON)"
    )
    args = parser.parse_args(argv)
    if args.path is not None and not args.path.is_file():
        parser.error(f"no such file: {args.path}")
    if args.top is not None and args.top < 1:
        parser.error("--top must be at least 1")
    return args


def describe(value: object) -> str:
    """A short account of a stored result."""
    if isinstance(value, str):
        return f"str of {len(value):,} characters"
    if isinstance(value, (list, dict)):
        return f"{type(value).__name__} of {len(value):,} items"
    return repr(value)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    pipeline = json.loads(args.config.read_text(encoding="utf-8"))
    components: dict[str, dict[str, Any]] = pipeline["components"]
    plan: dict[str, Any] = pipeline["plan"]

    # Point the source at the user's file, or at the bundled text (relative to the configuration).
    source = components["source"]
    source["file"] = str(args.path if args.path is not None else args.config.parent / source["file"])
    if args.top is not None:
        components["report"]["top"] = args.top

    # Composing "report" composes "counts" and "source" for it ("__compose__"), "counts"
    # composes "words", and so on; each class key imports its module the first time.
    modules_before = set(sys.modules)
    classes_before = core.class_count
    report: Report = core.compose("report", components)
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

    core.execute(plan)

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
    return 0


if __name__ == "__main__":
    sys.exit(main())
