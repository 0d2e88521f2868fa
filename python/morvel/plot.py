"""A picture of a sweep's results: a stored value against a swept one, drawn with matplotlib
(the extra `morvel[plot]`), as PNG or SVG.

    found = morvel.results.read("multirun/2026-12-20/16-40-05")
    data = morvel.plot.draw(found, x="optimizer.lr", y="evaluator.metrics.accuracy", by="model.hidden")

One line per value of `by` (or one line), through the jobs that ran to the end and stored a
number at `y`: a line chart where every value of `x` is a number (in order, on a logarithmic
axis where they span two powers of ten or more and are all positive), a scatter chart over the
values as given otherwise. Where several jobs share a point (a seed swept beside), the point is
their mean, with a bar of their standard deviation. The title and the axes' labels are the places.
"""

from __future__ import annotations

import io
import math

from .overrides import OverrideError, parse_value
from .results import Results, ResultsError, mean_deviation, number

FORMATS = {".png": "png", ".svg": "svg"}


class PlotterMissing(ResultsError):
    """matplotlib is not installed."""


def _label(text: str) -> str:
    """A text as matplotlib draws it literally: no mathematics between dollar signs, no
    control characters."""
    from .terminal import printable

    return printable(text).replace("$", r"\$")


def _as_number(text: str | None) -> float | None:
    if text is None:
        return None
    try:
        value = parse_value(text)
    except (OverrideError, ValueError):
        return None
    return number(value)


def draw(results: Results, x: str, y: str, by: str | None = None, form: str = "png") -> bytes:
    """The picture, as the bytes of a PNG or SVG file; `ResultsError` for a key or a place the
    sweep does not have, or no job with a number to draw, `PlotterMissing` without matplotlib."""
    results.key(x, "--x")
    results.place(y, "--y")
    if by is not None:
        results.key(by, "--by")
    lines: dict[str | None, dict[str | None, list[float]]] = {}
    for job in results.jobs:
        value = number(job.values.get(y)) if job.status == "ok" else None
        if value is None:
            continue
        line = lines.setdefault(job.overrides.get(by) if by is not None else None, {})
        line.setdefault(job.overrides.get(x), []).append(value)
    if not lines:
        raise ResultsError(f"--y {y}: no job that ran to the end stored a number there")
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise PlotterMissing(
            "--plot needs matplotlib, which is not installed: pip install 'morvel[plot]'"
        ) from None
    xs = {key for line in lines.values() for key in line}
    numeric = all(_as_number(key) is not None for key in xs)
    order = {
        key: place
        for place, key in enumerate(dict.fromkeys(k for j in results.jobs for k in [j.overrides.get(x)]))
    }
    figure = Figure(figsize=(7, 4.5), dpi=100, layout="constrained")
    axes = figure.add_subplot()
    for name, line in lines.items():
        keys = (
            sorted(line, key=lambda k: _as_number(k) or 0.0)
            if numeric
            else sorted(line, key=lambda k: order.get(k, 0))
        )
        positions = [(_as_number(k) or 0.0) if numeric else float(order.get(k, 0)) for k in keys]
        stats = [mean_deviation(line[k]) for k in keys]
        means = [m if m is not None else math.nan for m, _ in stats]
        bars = [d or 0.0 for _, d in stats]
        label = None if by is None else _label(str(name))
        style = "-o" if numeric else "o"
        if any(bars):
            axes.errorbar(positions, means, yerr=bars, fmt=style, capsize=3, label=label)
        else:
            axes.plot(positions, means, style, label=label)
    if numeric:
        values = [v for v in (_as_number(k) for k in xs) if v is not None]
        if values and min(values) > 0 and max(values) / min(values) >= 100:
            axes.set_xscale("log")
    else:
        axes.set_xticks(sorted(order.values()), [_label(str(k)) for k in order])
    axes.set_xlabel(_label(x))
    axes.set_ylabel(_label(y))
    axes.set_title(_label(f"{y} against {x}" + (f", by {by}" if by else "")))
    axes.grid(True, alpha=0.3)
    if by is not None:
        axes.legend(title=_label(by))
    buffer = io.BytesIO()
    metadata = {"Date": None} if form == "svg" else {"Software": "morvel"}
    figure.savefig(buffer, format=form, metadata=metadata)
    return buffer.getvalue()


def check_target(path: object) -> str:
    """The format of `--plot FILE` from its extension; `ResultsError` for another."""
    from pathlib import Path

    suffix = Path(str(path)).suffix.lower()
    form = FORMATS.get(suffix)
    if form is None:
        raise ResultsError(f"--plot {path}: name a .png or .svg file")
    return form


__all__ = ["FORMATS", "PlotterMissing", "check_target", "draw"]
