"""The classes that the guide's examples name by class key: app.Source, app.Report, app.Save,
app.Store, app.Writer, app.Sample (whose keyword has an annotation), app.A and app.B.

The morvel command needs nothing more: it registers a class whose class key is its module and its
name. The guide's Python examples make a Core of their own, `core`, in the script they run: for
them, the last lines register the classes with that Core when its lookup imports this module.
"""

from collections import Counter

import _morvel

import __main__


class Source:
    """Reads a text file."""

    def __init__(self, file, logger):
        self.file = file
        self.logger = logger

    def __call__(self):
        with open(self.file, encoding="utf-8") as handle:
            return {"text": handle.read()}


class Report:
    """The `top` most frequent words of its source, one "word: count" line each."""

    def __init__(self, source, top, logger):
        self.source = source
        self.top = top

    def __call__(self):
        counts = Counter(self.source.text.lower().split())
        return "\n".join(f"{word}: {n}" for word, n in counts.most_common(self.top))


class Save:
    """Writes its report's text to a file."""

    def __init__(self, report, path, logger):
        self.report = report
        self.path = path

    def __call__(self):
        with open(self.path, "w", encoding="utf-8") as handle:
            handle.write(self.report.__return__ + "\n")


class Store:
    def __init__(self, path, logger):
        self.path = path


class Writer:
    def __init__(self, store, mode, logger):
        self.store = store
        self.mode = mode


class Sample:
    def __init__(self, size: int, logger):
        self.size = size


class A:
    def __init__(self, b, logger):
        self.b = b


class B:
    def __init__(self, a, logger):
        self.a = a


core = getattr(__main__, "core", None)
if isinstance(core, _morvel.Core):
    for cls in (Source, Report, Save, Store, Writer, Sample, A, B):
        core.register_class("", cls)
