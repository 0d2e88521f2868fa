"""`morvel.check` and `morvel check`: every problem at once, each with its place and a suggestion.

The cases list the whole report they expect (code, severity, place, in order), so that a problem
reported where there is none fails them as surely as a problem missed.
"""

from __future__ import annotations

import json
import sys
from typing import Any

import pytest
from test_cli_support import (
    HOSTILE_MODULES,
    PIPELINE,
    app_of,
    codes,
    command,
    hostile_app,
    morvel,
    plan_of,
    report,
    write_app,
)

REF = "mvapp.Part"


def part(**entries: Any) -> dict[str, Any]:
    return {"__reference__": REF, **entries}


# (components, plan, expected problems, {place: suggestion} for those that carry one)
CASES = [
    pytest.param(
        {"source": part(), "report": part(source="__compose__", top=5, __note__="a comment")},
        plan_of("source", "report"),
        [],
        {},
        id="clean, with a comment key",
    ),
    pytest.param(
        {"source": {"__refrence__": REF, "file": "x"}},
        plan_of("source"),
        [
            ("missing-reference", "error", "components.source"),
            ("ignored-key", "warning", "components.source.__refrence__"),
        ],
        {
            "components.source": 'rename "__refrence__" to "__reference__"',
            "components.source.__refrence__": 'did you mean "__reference__"?',
        },
        id="misspelt __reference__",
    ),
    pytest.param(
        {"source": part(file="x", __mirorr__={"file": "path"}), "words": part(__compse__=["source"])},
        plan_of("source", "words"),
        [
            ("ignored-key", "warning", "components.source.__mirorr__"),
            ("ignored-key", "warning", "components.words.__compse__"),
        ],
        {
            "components.source.__mirorr__": 'did you mean "__mirror__"?',
            "components.words.__compse__": 'did you mean "__compose__"?',
        },
        id="misspelt __mirror__ and __compose__",
    ),
    pytest.param(
        {"source": part(file="x", __refrence__="other.Class"), "report": part(__note__="a comment")},
        plan_of("source", "report"),
        [("ignored-key", "warning", "components.source.__refrence__")],
        {
            "components.source.__refrence__": 'did you mean "__reference__"? That key is set as well; '
            "this one does nothing"
        },
        id="a slip beside the reserved key it misspells",
    ),
    pytest.param(
        {"source": part(draft__=1, __xy=2, __x=3)},
        plan_of("source"),
        [
            ("ignored-key", "warning", "components.source.draft__"),
            ("ignored-key", "warning", "components.source.__xy"),
        ],
        {"components.source.draft__": 'write "draft" to pass it, or "__draft__" for a comment'},
        id="half-framed keys are ignored",
    ),
    pytest.param(
        {"counts": part(), "report": part(__compose__=["cuonts"], source="__compose__")},
        plan_of("report"),
        [
            ("missing-component", "error", "components.report.source"),
            ("missing-component", "error", "components.report.cuonts"),
        ],
        {"components.report.cuonts": 'did you mean "counts"?'},
        id="marked entries naming no component",
    ),
    pytest.param(
        {"a": part(b="__compose__"), "b": part(c="__compose__"), "c": part(a="__compose__")},
        plan_of("b"),
        [("cycle", "error", "components.a.b")],
        {},
        id="cycle",
    ),
    pytest.param(
        {"a": part(__compose__=["a"])},
        plan_of("a"),
        [("cycle", "error", "components.a.a")],
        {},
        id="component marking itself",
    ),
    pytest.param(
        {"source": part(), "words": part(__compose__="source")},
        plan_of("words"),
        [
            # One slip, one error: composing fails at the first letter, which names nothing.
            ("compose-not-list", "warning", "components.words.__compose__"),
            ("missing-component", "error", "components.words.s"),
        ],
        {"components.words.__compose__": 'write ["source"]'},
        id="__compose__ as a string",
    ),
    pytest.param(
        {"words": part(__compose__=5)},
        plan_of("words"),
        [("compose-not-list", "error", "components.words.__compose__")],
        {},
        id="__compose__ as a number",
    ),
    pytest.param(
        {"words": part(__compose__=["__x__"])},
        plan_of("words"),
        [("compose-element", "warning", "components.words.__compose__[0]")],
        {},
        id="__compose__ marking a reserved key",
    ),
    pytest.param(
        {
            "a": part(file="x", __mirror__=5),
            "b": part(__mirror__=5),
            "c": part(file="x", __mirror__=[["file", "p"]]),
        },
        plan_of("a", "b", "c"),
        [
            ("mirror-not-dict", "error", "components.a.__mirror__"),
            ("mirror-not-dict", "warning", "components.b.__mirror__"),
            ("mirror-not-dict", "warning", "components.c.__mirror__"),
        ],
        {},
        id="__mirror__ not a table",
    ),
    pytest.param(
        {"source": part(file="x", __mirror__={"fiel": "path", "file": "logger"})},
        plan_of("source"),
        [
            ("mirror-unused", "warning", "components.source.__mirror__.fiel"),
            ("logger-entry", "warning", "components.source.__mirror__.file"),
        ],
        {"components.source.__mirror__.fiel": 'did you mean "file"?'},
        id="__mirror__ renaming nothing, and to logger",
    ),
    pytest.param(
        {"source": part(logger="mine")},
        plan_of("source"),
        [("logger-entry", "warning", "components.source.logger")],
        {},
        id="an entry named logger",
    ),
    pytest.param(
        {"source": {"__reference__": "Part"}, "sink": {"__reference__": 5}},
        plan_of("source", "sink"),
        [
            ("reference-without-module", "error", "components.source.__reference__"),
            ("reference-not-text", "error", "components.sink.__reference__"),
        ],
        {},
        id="class keys without a module, and not text",
    ),
    pytest.param(
        {"source": {"__reference__": REF, 5: 1, "x": "\udc80"}, 7: part()},
        plan_of("source"),
        [
            ("component-name", "error", "components[7]"),
            ("key-not-text", "error", "components.source[5]"),
            ("value-not-text", "error", "components.source.x"),
        ],
        {"components[7]": 'name it "7"'},
        id="names that are no text",
    ),
    pytest.param(
        {"source": 5, "sink": [["__reference__", REF]]},
        plan_of("source", "sink"),
        [
            ("component-not-mapping", "error", "components.source"),
            ("component-not-mapping", "warning", "components.sink"),
        ],
        {},
        id="component configurations that are no table",
    ),
    pytest.param(
        {"source": part()},
        {"__rule__": "Linear", "__action__": [{"__name__": "source", "__enable__": True}]},
        [("bad-rule", "error", "plan.__rule__")],
        {"plan.__rule__": 'did you mean "linear"?'},
        id="rule in the wrong case",
    ),
    pytest.param(
        {"source": part()},
        {"__rul__": "linear", "__actions__": []},
        [
            ("ignored-key", "warning", "plan.__rul__"),
            ("ignored-key", "warning", "plan.__actions__"),
            ("missing-rule", "error", "plan"),
            ("missing-actions", "error", "plan"),
        ],
        {"plan.__rul__": 'did you mean "__rule__"?', "plan.__actions__": 'did you mean "__action__"?'},
        id="plan keys misspelt",
    ),
    pytest.param(
        {"source": part()},
        {"__rule__": "linear", "__action__": 5},
        [("actions-not-list", "error", "plan.__action__")],
        {},
        id="actions not a list",
    ),
    pytest.param(
        {"source": part(), "report": part()},
        {
            "__rule__": "linear",
            "__action__": [
                7,
                {"__name__": "source"},
                {"__enabled__": True, "__name__": "source"},
                {"__nmae__": "source", "__enable__": True},
                {"__name__": 3, "__enable__": True},
                {"__name__": "reprot", "__enable__": True},
                {"__name__": "reprot", "__enable__": False},
                {"__name__": "report", "__enable__": "false"},
            ],
        },
        [
            ("action-not-mapping", "error", "plan.__action__[0]"),
            ("missing-enable", "error", "plan.__action__[1]"),
            ("ignored-key", "warning", "plan.__action__[2].__enabled__"),
            ("missing-enable", "error", "plan.__action__[2]"),
            ("ignored-key", "warning", "plan.__action__[3].__nmae__"),
            ("missing-name", "error", "plan.__action__[3]"),
            ("name-not-text", "error", "plan.__action__[4].__name__"),
            ("unknown-action", "error", "plan.__action__[5].__name__"),
            ("unknown-action", "warning", "plan.__action__[6].__name__"),
            ("enable-text", "warning", "plan.__action__[7].__enable__"),
        ],
        {
            "plan.__action__[2].__enabled__": 'did you mean "__enable__"?',
            "plan.__action__[3].__nmae__": 'did you mean "__name__"?',
            "plan.__action__[5].__name__": 'did you mean "report"?',
            "plan.__action__[7].__enable__": "write false",
        },
        id="actions of every wrong shape",
    ),
]


@pytest.mark.parametrize(("components", "plan", "expected", "suggestions"), CASES)
def test_check_reports_every_problem_with_place_and_suggestion(
    components: dict[Any, Any],
    plan: dict[str, Any],
    expected: list[tuple[str, str, str]],
    suggestions: dict[str, str],
) -> None:
    found = morvel.check(app_of(components, plan))
    assert codes(found) == expected, [str(p) for p in found.problems]
    shown = {p.where: p.suggestion for p in found.problems if p.where in suggestions}
    assert shown == suggestions
    assert found.clean == (expected == [])


@pytest.mark.parametrize(
    ("plan", "path"),
    [
        (plan_of("a"), '"a" -> "b" -> "c" -> "a"'),
        (plan_of("b"), '"b" -> "c" -> "a" -> "b"'),
        (plan_of(), '"a" -> "b" -> "c" -> "a"'),
        (plan_of("x"), '"b" -> "c" -> "a" -> "b"'),
    ],
    ids=["plan runs a", "plan runs b", "plan runs nothing: file order", "reached through another"],
)
def test_a_cycle_is_reported_with_the_path_the_core_gives_where_the_run_meets_it(
    plan: dict[str, Any], path: str
) -> None:
    components = {
        "a": part(b="__compose__"),
        "b": part(c="__compose__"),
        "c": part(a="__compose__"),
        "x": part(b="__compose__"),
    }
    found = morvel.check(app_of(components, plan))
    assert [p.message for p in found.problems] == [f"Circular composition: {path}."]


def test_the_report_knows_what_the_plan_composes() -> None:
    components = {
        "used": part(dep="__compose__"),
        "dep": part(),
        "idle": part(__reference__="NoModule"),
        "off": part(),
    }
    plan = {
        "__rule__": "linear",
        "__action__": [{"__name__": "used", "__enable__": True}, {"__name__": "off", "__enable__": False}],
    }
    found = morvel.check(app_of(components, plan))
    assert found.planned == {"used", "dep"}
    assert [p.where for p in found.errors] == ["components.idle.__reference__"]
    assert found.blocking() == []  # the broken component is not on the run's way


def test_check_neither_imports_nor_builds(make_module: Any) -> None:
    name = make_module("raise AssertionError('imported')\n")
    found = morvel.check(app_of({"p": {"__reference__": f"{name}.Part"}}, plan_of("p")))
    assert found.problems == ()
    assert name not in sys.modules


# -- with the classes imported ---------------------------------------------------------------------

MODULE = """
import logging
import morvel


class Report:
    def __init__(self, counts, logger: logging.Logger, top: int = 10, *, min_length: int = 1) -> None:
        self.counts = counts

    def __call__(self):
        return None


class Counts:
    def __init__(self, logger, **options):
        pass

    def __call__(self):
        return None


class Silent:
    def __init__(self, logger):
        pass


class NoLogger:
    def __init__(self, counts):
        pass

    def __call__(self):
        return None


@morvel.component("Alias")
class Registered:
    def __init__(self, logger):
        pass


Reexported = logging.Handler
"""


@pytest.fixture
def classes(make_module: Any) -> str:
    return make_module(MODULE)


@pytest.mark.parametrize(
    ("components", "expected", "suggestions"),
    [
        pytest.param(
            {
                "report": {"__reference__": "Report", "counts": "__compose__", "topp": 3, "min_lenght": 2},
                "counts": {},
            },
            [
                ("unknown-keyword", "error", "components.report.topp"),
                ("unknown-keyword", "error", "components.report.min_lenght"),
                ("unplanned-action", "warning", "components.counts"),  # Counts has __call__
            ],
            {
                "components.report.topp": 'did you mean "top"?',
                "components.report.min_lenght": 'did you mean "min_length"?',
                "components.counts": (
                    'add {"__name__": "counts", "__enable__": true} to the plan before "report"'
                ),
            },
            id="misspelt keywords",
        ),
        pytest.param(
            {"report": {"__reference__": "Report", "top": 3}},
            [("missing-keyword", "error", "components.report")],
            {"components.report": 'add "counts": ...'},
            id="missing keyword",
        ),
        pytest.param(
            {
                "report": {
                    "__reference__": "Report",
                    "__compose__": ["tally"],
                    "__mirror__": {"tally": "counts", "n": "top"},
                    "n": 3,
                },
                "tally": {"__reference__": "Counts", "anything": 1},
            },
            [("unplanned-action", "warning", "components.tally")],
            {},
            id="renamed and injected keywords, and **options",
        ),
        pytest.param(
            {"report": {"__reference__": "NoLogger", "counts": 1}},
            [],
            {},
            id="a class that takes no logger, composed without one",
        ),
        pytest.param(
            {"report": {"__reference__": "NoLogger", "count": 1}},
            [
                ("unknown-keyword", "error", "components.report.count"),
                ("missing-keyword", "error", "components.report"),
            ],
            {"components.report.count": 'did you mean "counts"?'},
            id="a class that takes no logger, its keywords checked",
        ),
        pytest.param(
            {"report": {"__reference__": "Silent"}},
            [("not-callable", "error", "components.report")],
            {},
            id="the plan runs an object that cannot be called",
        ),
        pytest.param(
            {"report": {"__reference__": "Alias"}},
            [("not-callable", "error", "components.report")],
            {},
            id="a class registered under another name",
        ),
        pytest.param(
            {"report": {"__reference__": "Reprot", "counts": 1}},
            [("unresolved-class", "error", "components.report.__reference__")],
            {},
            id="a misspelt class name",
        ),
        pytest.param(
            {"report": {"__reference__": "Reexported", "levle": 10}},
            [
                ("not-callable", "error", "components.report"),
                ("unknown-keyword", "error", "components.report.levle"),
            ],
            {"components.report.levle": 'did you mean "level"?'},
            id="a class its module exports, defined elsewhere",
        ),
    ],
)
def test_check_with_imports_reports_classes_and_keywords(
    classes: str,
    components: dict[str, Any],
    expected: list[tuple[str, str, str]],
    suggestions: dict[str, str],
) -> None:
    for component in components.values():
        component.setdefault("__reference__", "Counts")
        component["__reference__"] = f"{classes}.{component['__reference__']}"
    found = morvel.check(app_of(components, plan_of("report")), imports=True)
    assert codes(found) == expected, [str(p) for p in found.problems]
    for problem in found.problems:
        if problem.where in suggestions:
            assert problem.suggestion == suggestions[problem.where], str(problem)


def test_an_unresolved_class_is_explained(classes: str) -> None:
    components = {
        "a": {"__reference__": f"{classes}.Reprot"},
        "b": {"__reference__": f"{classes}.Reexports"},
        "c": {"__reference__": "mv_no_such_module.Part"},
    }
    found = morvel.check(app_of(components, plan_of()), imports=True)
    messages = {p.component: p.message for p in found.problems}
    assert messages["a"].endswith(f'did you mean "{classes}.Report"?'), messages["a"]
    assert messages["b"].endswith(f'did you mean "{classes}.Reexported"?'), messages["b"]
    assert "ModuleNotFoundError: No module named 'mv_no_such_module'" in messages["c"], messages["c"]


# -- the command ---------------------------------------------------------------------------------


# What the check of each hostile module reports (code, a part of its message), its exit
# status, and what it leaves on standard error.
HOSTILE_CHECKS = {
    "prints at import": ("unknown-keyword", "mvhostile.Part(size=1) takes no", 1, "printed at import"),
    "exits at import": ("unresolved-class", "importing its module raised SystemExit: 3", 1, ""),
    "a default whose repr raises": ("unknown-keyword", "mvhostile.Part(size=<a Default>) takes no", 1, ""),
    "a metaclass whose signature raises": (
        "signature-unknown",
        "the signature of mvhostile.Part cannot be read",
        1,
        "",
    ),
}


@pytest.mark.parametrize("case", HOSTILE_MODULES)
def test_a_module_that_misbehaves_at_its_lookup_is_reported_and_the_check_goes_on(
    tmp_path: Any, case: str
) -> None:
    code, message, status, printed = HOSTILE_CHECKS[case]
    path = hostile_app(tmp_path, case, colour=1)  # a keyword the class does not take
    proc = command("check", str(path), "--import", "--json", cwd=tmp_path)
    assert proc.returncode == status and "Traceback" not in proc.stderr, report(proc)
    problems = json.loads(proc.stdout)["problems"]  # nothing the module printed on it
    assert [p["code"] for p in problems] == [code], report(proc)
    assert message in problems[0]["message"] and problems[0]["line"], report(proc)
    assert proc.stderr.strip() == printed, report(proc)
    text = command("check", str(path), "--import", cwd=tmp_path)
    assert text.returncode == status and "Traceback" not in text.stderr, report(text)
    assert f"[{code}]" in text.stdout, report(text)


def test_check_command_on_the_example_is_clean(tmp_path: Any) -> None:
    for args in ([], ["--import"]):
        proc = command("check", str(PIPELINE), *args, cwd=tmp_path)
        assert proc.returncode == 0, report(proc)
        assert "no problems found" in proc.stdout, report(proc)


def test_check_command_lists_every_problem_and_exits_1(tmp_path: Any) -> None:
    path = write_app(
        tmp_path,
        {"source": {"__refrence__": REF}, "report": part(__compose__=["sorce"])},
        {"__rule__": "Linear", "__action__": [{"__name__": "report", "__enable__": True}]},
    )
    proc = command("check", str(path), cwd=tmp_path)
    assert proc.returncode == 1, report(proc)
    assert proc.stdout.splitlines() == [
        f'{path}:14:5: plan.__rule__: error[bad-rule]: the rule \'Linear\' is neither "linear" nor "default" '
        '(execute refuses it: "Please select a schedule rule in linear (or default).") '
        '(did you mean "linear"?)',
        f"{path}:9:9: components.report.sorce: error[missing-component]: the marked entry "
        '"sorce" names no component (did you mean "source"?)',
        f"{path}:3:5: components.source: error[missing-reference]: the component has no "
        '"__reference__", the class key of its class (rename "__refrence__" to "__reference__")',
        f"{path}:4:7: components.source.__refrence__: warning[ignored-key]: composition ignores this key "
        '(it begins or ends with two underscores) (did you mean "__reference__"?)',
        "Found 3 errors and 1 warning.",
    ]


def test_check_command_json(tmp_path: Any) -> None:
    path = write_app(tmp_path, {"a": part(a="__compose__")}, plan_of("a"))
    proc = command("check", str(path), "--json", cwd=tmp_path)
    assert proc.returncode == 1, report(proc)
    document = json.loads(proc.stdout)
    assert document["errors"] == 1 and document["warnings"] == 0
    assert document["problems"] == [
        {
            "code": "cycle",
            "severity": "error",
            "place": "components.a.a",
            "path": ["components", "a", "a"],
            "component": "a",
            "message": 'Circular composition: "a" -> "a".',
            "suggestion": None,
            "file": str(path),
            "line": 5,
            "column": 7,
        }
    ]


def test_check_command_sets_before_checking(tmp_path: Any) -> None:
    path = write_app(tmp_path, {"a": part(b="__compose__"), "b": part()}, plan_of("a"))
    proc = command("check", str(path), "--set", "a.b=plain", "--set", "+a.c=__compose__", cwd=tmp_path)
    assert proc.returncode == 1, report(proc)
    assert "components.a.c: error[missing-component]" in proc.stdout, report(proc)


# -- the plan's usual actions, told all at once ------------------------------------------------------


class _Table(dict):  # type: ignore[type-arg]
    pass


def _action(name: object = "a", enable: object = True) -> dict[str, object]:
    return {"__name__": name, "__enable__": enable}


@pytest.mark.parametrize(
    ("actions", "usual"),
    [
        pytest.param([_action("b"), _action("a"), _action("b", False), _action("a")], True, id="usual"),
        pytest.param([_action("a", False)], True, id="only disabled"),
        pytest.param([], False, id="none"),
        pytest.param([_action("a"), _action("a", 1)], False, id="1 for true"),
        pytest.param([_action("b"), _action("a", "yes")], False, id="text for true"),
        pytest.param([_action("a"), _action("missing")], False, id="a name of no component"),
        pytest.param([_action("a"), _action("caf\u00e9")], False, id="a name not ASCII"),
        pytest.param([_action("a"), _action(b"a")], False, id="a name in bytes"),
        pytest.param([_action("a"), {"__name__": "b"}], False, id="no enable"),
        pytest.param([_action("a"), {"__enable__": True, "__nmae__": "b"}], False, id="no name"),
        pytest.param([_action("a"), {**_action("b"), "x": 1}], False, id="an extra key"),
        pytest.param([_action("b"), _Table(_action("a"))], False, id="a dict subclass"),
        pytest.param([_action("a"), [["__name__", "b"], ["__enable__", True]]], False, id="a list of pairs"),
        pytest.param([_action("a"), "b"], False, id="a text"),
    ],
)
def test_the_plan_told_at_once_reads_as_its_actions_read_one_at_a_time(
    actions: list[Any], usual: bool
) -> None:
    from morvel import checker

    components = {"a": {}, "b": {}, "caf\u00e9": {}}
    app = app_of(components, {"__rule__": "linear", "__action__": actions})
    assert (checker._usual_actions(actions, components) is not None) is usual
    one_at_a_time = checker._Walk(app, False)
    for position, raw in enumerate(actions):
        one_at_a_time.read_action(checker.ActionReading(raw, position))
    whole = checker._Walk(app, False)
    whole.read_plan()
    assert whole.problems == one_at_a_time.problems
    assert list(whole.run_names) == list(one_at_a_time.run_names)


# -- the rules asked -------------------------------------------------------------------------------


def _chosen(found: morvel.Report, app: morvel.Application, imports: bool = False) -> None:
    """Each code reported, selected alone and ignored alone: what the whole check reports of it,
    and all but that."""
    whole = found.problems
    for code in sorted({p.code for p in whole}):
        alone = morvel.check(app, imports=imports, select=[code]).problems
        assert alone == tuple(p for p in whole if p.code == code), code
        others = morvel.check(app, imports=imports, ignore={code}).problems
        assert others == tuple(p for p in whole if p.code != code), code


@pytest.mark.parametrize(
    ("components", "plan"), [pytest.param(*case.values[:2], id=case.id) for case in CASES]
)
def test_a_check_of_some_rules_reports_what_the_whole_check_reports_of_them(
    components: dict[Any, Any], plan: dict[str, Any]
) -> None:
    app = app_of(components, plan)
    _chosen(morvel.check(app), app)


def test_rules_chosen_among_plain_components_are_asked_of_each(classes: str) -> None:
    # Many plain components of a few kinds, which the native walk passes over once the first of
    # each kind is found to hold nothing, among a few that hold something.
    components: dict[str, Any] = {f"c{i}": {"__reference__": f"{classes}.Counts", "n": i} for i in range(200)}
    for i in range(0, 200, 40):
        components[f"r{i}"] = {"__reference__": f"{classes}.Report", "counts": "__compose__", "top": i}
        components[f"t{i}"] = {"__reference__": f"{classes}.Report", "counts": "__compose__", "topp": i}
        components[f"s{i}"] = {"__reference__": f"{classes}.Silent", "__note": i}
    components["counts"] = {"__reference__": f"{classes}.Counts"}
    components["lost"] = {"__reference__": f"{classes}.Counts", "gone": "__compose__"}
    app = app_of(components, plan_of(*components))
    found = morvel.check(app, imports=True)
    assert {p.code for p in found.problems} == {
        "unknown-keyword",
        "not-callable",
        "ignored-key",
        "missing-component",
    }, [str(p) for p in found.problems]
    _chosen(found, app, imports=True)
    assert morvel.check(app, imports=True, select=(), ignore=None).problems == ()


@pytest.mark.parametrize(
    ("options", "message"),
    [
        pytest.param({"select": ["cycel"]}, "select: no rule 'cycel' (did you mean \"cycle\"?)", id="select"),
        pytest.param({"ignore": ["ignored-keys"]}, "ignore: no rule 'ignored-keys'", id="ignore"),
        pytest.param({"select": ["cycle"], "ignore": ["zzz"]}, "ignore: no rule 'zzz'", id="no near code"),
    ],
)
@pytest.mark.parametrize("call", ["check", "run", "run unchecked"])
def test_a_code_that_names_no_rule_is_refused(options: dict[str, Any], message: str, call: str) -> None:
    app = app_of({"a": part()}, plan_of())
    calls = {
        "check": lambda: morvel.check(app, **options),
        "run": lambda: morvel.run(app, **options),
        "run unchecked": lambda: morvel.run(app, check_first=False, **options),
    }
    with pytest.raises(ValueError) as refused:
        calls[call]()
    assert str(refused.value).startswith(message), str(refused.value)


@pytest.mark.parametrize(
    ("options", "warned"),
    [
        pytest.param({}, ["enable-text", "ignored-key"], id="all"),
        pytest.param({"ignore": ["ignored-key"]}, ["enable-text"], id="ignore"),
        pytest.param({"select": ["ignored-key"]}, ["ignored-key"], id="select"),
        pytest.param({"select": ["ignored-key"], "ignore": ["ignored-key"]}, [], id="both"),
    ],
)
def test_a_run_checks_with_the_rules_asked(classes: str, options: dict[str, Any], warned: list[str]) -> None:
    components = {"counts": {"__reference__": f"{classes}.Counts", "__note": 1}}
    plan = {"__rule__": "linear", "__action__": [{"__name__": "counts", "__enable__": "no"}]}
    result = morvel.run(app_of(components, plan), **options)
    assert [p.code for p in result.warnings] == warned


@pytest.mark.parametrize(
    ("args", "exit_status", "found"),
    [
        pytest.param([], 1, ["ignored-key", "missing-component"], id="all"),
        pytest.param(["--select", "missing-component"], 1, ["missing-component"], id="select"),
        pytest.param(["--ignore=missing-component,ignored-key"], 0, [], id="ignore, commas"),
        pytest.param(
            ["--select", "ignored-key", "--select", "missing-component", "--ignore", "ignored-key"],
            1,
            ["missing-component"],
            id="repeated",
        ),
        pytest.param(["--select", " ignored-key , "], 1, ["ignored-key"], id="blanks"),
    ],
)
def test_check_command_checks_the_rules_chosen(
    tmp_path: Any, args: list[str], exit_status: int, found: list[str]
) -> None:
    path = write_app(tmp_path, {"a": part(__refrence__=1, __compose__=["b"])}, plan_of("a"))
    proc = command("check", str(path), "--json", *args, cwd=tmp_path)
    assert proc.returncode == exit_status, report(proc)
    assert sorted(p["code"] for p in json.loads(proc.stdout)["problems"]) == found, report(proc)


@pytest.mark.parametrize("subcommand", ["check", "run"])
def test_a_code_that_names_no_rule_is_a_usage_error(tmp_path: Any, subcommand: str) -> None:
    path = write_app(tmp_path, {"a": part()}, plan_of("a"))
    proc = command(subcommand, str(path), "--select", "missing-component,cycel", cwd=tmp_path)
    assert proc.returncode == 2, report(proc)
    assert proc.stderr == "morvel: error: --select: no rule 'cycel' (did you mean \"cycle\"?)\n", report(proc)
    assert proc.stdout == "", report(proc)


def test_run_command_checks_the_rules_chosen(tmp_path: Any) -> None:
    # The problems ignored, the run gets as far as composing, which fails.
    components = {"a": {"__reference__": "collections.OrderedDict", "__compose__": ["b"]}}
    path = write_app(tmp_path, components, plan_of("a"))
    refused = command("run", str(path), "-q", cwd=tmp_path)
    assert refused.returncode == 1 and "missing-component" in refused.stderr, report(refused)
    ignored = command("run", str(path), "-q", "--ignore", "missing-component,not-callable", cwd=tmp_path)
    assert ignored.returncode == 1, report(ignored)
    assert "missing-component" not in ignored.stderr, report(ignored)
    assert 'composing component "a"' in ignored.stderr, report(ignored)
