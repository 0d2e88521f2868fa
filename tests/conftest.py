import importlib
import logging
import os
import sys
import textwrap
import uuid

import _morvel
import pytest

LOGGER = "morvel::Core::Core"


def pytest_collection_modifyitems(config, items):
    """Tests marked serial measure their own process's memory, which a pytest-xdist worker shares
    with the thread that talks to the controller: they skip there and run in a serial pass."""
    if "PYTEST_XDIST_WORKER" not in os.environ:
        return
    skip = pytest.mark.skip(reason="measures this process's memory: run without -n (`-m serial`)")
    for item in items:
        if item.get_closest_marker("serial"):
            item.add_marker(skip)


@pytest.fixture
def core():
    return _morvel.Core()


class Records(logging.Handler):
    """Collects (logger name, level name, message) of what the module logs."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.name, record.levelname, record.getMessage()))

    @property
    def messages(self):
        return [message for _, _, message in self.records]

    def clear(self):
        self.records.clear()


@pytest.fixture
def records():
    """Log records of the Core's logger, debug notices included."""
    logger = logging.getLogger(LOGGER)
    handler = Records()
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(old_level)


@pytest.fixture
def root_records():
    """Every record that reaches the root logger."""
    handler = Records()
    root = logging.getLogger()
    root.addHandler(handler)
    yield handler
    root.removeHandler(handler)


class Calling(logging.Handler):
    """Calls `action(message)` for each record of the Core's logger while attached."""

    def __init__(self, action):
        super().__init__(logging.DEBUG)
        self.action = action

    def emit(self, record):
        self.action(record.getMessage())


@pytest.fixture
def handler(records):
    """`handler(action)` attaches a handler that runs `action(message)` for every record."""
    logger = logging.getLogger(LOGGER)
    attached = []

    def attach(action):
        h = Calling(action)
        logger.addHandler(h)
        attached.append(h)
        return h

    yield attach
    for h in attached:
        logger.removeHandler(h)


@pytest.fixture
def make_module(tmp_path, monkeypatch):
    """Writes a uniquely named module (or package path) to an import path; returns its name.

    `make_module("src", name=None)` -> module name. A dotted name creates the packages around it.
    """
    monkeypatch.syspath_prepend(str(tmp_path))
    created = []

    def make(source, name=None):
        name = name or f"mod_{uuid.uuid4().hex[:12]}"
        parts = name.split(".")
        folder = tmp_path
        for package in parts[:-1]:
            folder = folder / package
            folder.mkdir(exist_ok=True)
            init = folder / "__init__.py"
            if not init.exists():
                init.write_text("")
        (folder / f"{parts[-1]}.py").write_text(textwrap.dedent(source))
        importlib.invalidate_caches()
        created.append(parts[0])
        return name

    yield make
    for top in created:
        for loaded in [m for m in sys.modules if m == top or m.startswith(top + ".")]:
            del sys.modules[loaded]
