"""The package's modules in layers, lowest first: a module imports from its own layer and the
layers below it, never from a higher one, and nothing but the command layer imports the command
layer. tests/test_layers.py holds every module's imports (inside functions and under
`TYPE_CHECKING` too) to this table and finds import circles; nothing imports it at run time.

Modules are named by their dotted name inside the package (`__init__` is the package itself);
a sub-package's name stands for all its modules, but those listed on their own.
"""

from __future__ import annotations

LAYERS: tuple[tuple[str, tuple[str, ...]], ...] = (
    # Helpers that know nothing of applications.
    ("base", ("_layers", "_record", "_version", "suggest", "values", "writing")),
    # The Core's reading rules, and the one reading of an application's tables.
    ("reading", ("_scan", "rules", "model", "duplicates")),
    # Application files: formats, merging, overrides, interpolation, the plan options.
    ("loading", ("overrides", "interpolation", "app", "files", "planning")),
    # The class lookup; the check: its records, the registry of its rules, the rules by part,
    # the walk that asks them, what it adds at its end, and its face.
    (
        "checking",
        (
            "registry",
            "typecheck",
            "problems",
            "rulebook",
            "plan_rules",
            "component_rules",
            "class_rules",
            "walk",
            "positions",
            "findings",
            "checker",
        ),
    ),
    # What the command shows: documents, schemas, drawings, safe text.
    ("output", ("show", "schema", "graph", "terminal")),
    ("running", ("runner",)),
    # A run's and a check's report as the command writes it: the problem formats, the account,
    # the reporters that follow a run.
    ("reporting", ("writers", "reporting")),
    # Sweeps: the grammar, the jobs and their launch loop, the launchers, the live table.
    ("sweeping", ("launchers", "sweepgrid", "sweepfiles", "sweep", "progress")),
    # A sweep's results read back: the table of its jobs, and their picture.
    ("results", ("results", "plot")),
    # The public face: it imports from the layers below it (graph and sweep when asked for).
    ("library", ("__init__",)),
    # The command and its processes.
    ("commands", ("options", "streams", "completion", "cli_sweep", "cli", "_job", "__main__")),
)

COMMANDS = "commands"
