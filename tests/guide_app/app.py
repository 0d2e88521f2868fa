"""The application that tests/test_guide.py runs the guide's examples on: the classes that the
guide's blocks name by class key (`app.Source`, `app.Report`, `app.Store`, `app.Writer`, `app.A`,
`app.B`, and `app.Sample`, whose keyword has an annotation).

The morvel command finds them by their class keys, "app." and the class's name. For the blocks
that use a `Core` of their own, the module registers its classes, when a lookup imports it, with
the `core` of the script that runs (`__main__.core`), as a module sharing one Core does.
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
    for cls in (Source, Report, Store, Writer, Sample, A, B):
        core.register_class("", cls)
