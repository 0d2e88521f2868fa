"""The one `Core` that the whole application shares.

Component modules decorate their classes with `component`, so importing a
module registers its classes under their class keys, "<module>.<class name>".
"""

from __future__ import annotations

from typing import TypeVar

import _morvel

# Creating the Core also sets up logging (level INFO) for the whole program.
core = _morvel.Core()

C = TypeVar("C", bound=type)


def component(cls: C) -> C:
    """Register `cls` with the shared Core under its own name."""
    core.register_class("", cls)
    return cls
