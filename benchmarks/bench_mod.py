"""The components that the benchmarks compose, execute and register.

They live in a module of their own so that every column can name them the same way: the
`Core` by the class key ``bench_mod.Flat``, hydra-core by the ``_target_`` ``bench_mod.Flat``.
"""


class Flat:
    """A component with a few plain settings."""

    def __init__(self, a, b, c, logger):
        self.a = a
        self.b = b
        self.c = c
        self.logger = logger


class Node:
    """A component of the graph: a setting, its logger and the components injected into it."""

    def __init__(self, x, logger, **deps):
        self.x = x
        self.logger = logger
        self.deps = deps


class NoneStep(Flat):
    """An action whose call returns nothing."""

    def __call__(self):
        return None


class DictStep(Flat):
    """An action whose call returns a small dict, stored into the object."""

    def __call__(self):
        return {"count": 1, "state": "ok"}


class ValueStep(Flat):
    """An action whose call returns another value, stored under "__return__"."""

    def __call__(self):
        return self.a
