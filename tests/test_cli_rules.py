"""The check's rules: the registry of problem kinds, and what the model tells them."""

from __future__ import annotations

import json
import pathlib
import re
import shutil
import sys
from typing import Any

import pytest
import yaml
from test_cli_support import morvel  # the package, from the tree if need be

REGISTRY, rules_table, Model = morvel.checker.REGISTRY, morvel.checker.rules_table, morvel.model.Model

R = "m.C"


@pytest.mark.parametrize(
    ("config", "keywords"),
    [
        pytest.param({"__reference__": R}, (), id="reference-only"),
        pytest.param({"__reference__": R, "a": 1, "b": "x"}, ("a", "b"), id="keys-in-order"),
        pytest.param(
            {"a": 1, "__reference__": R, "__compose__": ["c", "a", "d"]}, ("a", "c", "d"), id="compose-adds"
        ),
        pytest.param({"__reference__": R, "a": "__compose__"}, ("a",), id="marker-value"),
        pytest.param({"__reference__": R, "__compose__": ["c", "c"]}, ("c",), id="compose-twice"),
        pytest.param({"__reference__": R, "__compose__": []}, (), id="compose-empty"),
        pytest.param({"__reference__": R, "__a": 1}, ("__a",), id="short-underscored"),
        pytest.param({"__reference__": R, "a": ["é"], "b": {"é": 1}}, ("a", "b"), id="non-ascii-inside"),
    ],
)
def test_a_plain_component_has_its_keywords(config: dict[str, Any], keywords: tuple[str, ...]) -> None:
    component = Model({"x": config}, {}).component("x")
    assert component is not None
    assert component.plain and component.keywords == keywords


class Text(str):
    pass


@pytest.mark.parametrize(
    "config",
    [
        pytest.param({}, id="no-reference"),
        pytest.param({"__reference__": 1}, id="reference-not-str"),
        pytest.param({"__reference__": "m.é"}, id="reference-not-ascii"),
        pytest.param({"__reference__": Text(R)}, id="reference-subclass"),
        pytest.param({"__reference__": R, "__mirror__": {}}, id="mirror"),
        pytest.param({"__reference__": R, "logger": 1}, id="logger-entry"),
        pytest.param({"__reference__": R, "__note__": 1}, id="reserved-key"),
        pytest.param({"__reference__": R, "ab__": 1}, id="reserved-suffix"),
        pytest.param({"__reference__": R, 1: 1}, id="key-not-str"),
        pytest.param({"__reference__": R, "é": 1}, id="key-not-ascii"),
        pytest.param({"__reference__": R, "a": "é"}, id="value-not-ascii"),
        pytest.param({"__reference__": R, "a": Text("x")}, id="value-subclass"),
        pytest.param({"__reference__": R, "__compose__": None}, id="compose-none"),
        pytest.param({"__reference__": R, "__compose__": "ab"}, id="compose-str"),
        pytest.param({"__reference__": R, "__compose__": ["logger"]}, id="compose-logger"),
        pytest.param({"__reference__": R, "__compose__": ["__x__"]}, id="compose-reserved"),
        pytest.param({"__reference__": R, "__compose__": [1]}, id="compose-not-str"),
        pytest.param({"__reference__": R, "__compose__": ["é"]}, id="compose-not-ascii"),
        pytest.param([("__reference__", R)], id="pairs"),
        pytest.param(3, id="no-table"),
    ],
)
def test_other_components_are_not_plain(config: Any) -> None:
    component = Model({"x": config}, {}).component("x")
    assert component is not None
    assert not component.plain and component.keywords is None


# -- the registry of rules ----------------------------------------------------------------------

GUIDE_APP = pathlib.Path(__file__).resolve().parent / "guide_app"
PACKAGE = pathlib.Path(morvel.__file__).resolve().parent


def test_every_code_reported_is_registered() -> None:
    reported = set()
    for source in PACKAGE.glob("*.py"):
        reported |= set(re.findall(r'Problem\(\s*"([a-z-]+)"', source.read_text(encoding="utf-8")))
    assert reported, "no Problem(...) found: the pattern no longer matches the code"
    assert reported <= set(REGISTRY), reported - set(REGISTRY)
    # and every registered code is reported somewhere
    assert set(REGISTRY) <= reported, set(REGISTRY) - reported


def _example_file(folder: pathlib.Path, example: str) -> pathlib.Path:
    """The example as an application file; without a "plan", one that runs each component."""
    if example.lstrip().startswith("{"):
        document = json.loads(example)
        path = folder / "app.json"
        if "plan" not in document:
            names = list(document.get("components", {}))
            actions = ", ".join(f'{{"__name__": {json.dumps(n)}, "__enable__": true}}' for n in names)
            example = (
                example.rstrip()[:-1] + f', "plan": {{"__rule__": "linear", "__action__": [{actions}]}}}}'
            )
        if "components" not in document:
            example = example.rstrip()[:-1] + ', "components": {}}'
    else:
        document = yaml.safe_load(example)
        path = folder / "app.yaml"
        if "plan" not in document:
            actions = "".join(
                f"\n    - {{__name__: {json.dumps(str(n))}, __enable__: true}}"
                for n in document["components"]
            )
            example += f"plan:\n  __rule__: linear\n  __action__:{actions}\n"
    path.write_text(example, encoding="utf-8")
    return path


def _codes(folder: pathlib.Path, example: str) -> list[str]:
    shutil.copy(GUIDE_APP / "app.py", folder / "app.py")
    shutil.copy(GUIDE_APP / "data.txt", folder / "data.txt")
    app = morvel.load(_example_file(folder, example))
    try:
        return [problem.code for problem in morvel.check(app, imports=True).problems]
    finally:
        sys.modules.pop("app", None)  # the next example's folder holds its own


@pytest.mark.parametrize("code", list(REGISTRY))
def test_the_examples_of_each_rule(code: str, tmp_path: pathlib.Path) -> None:
    found = REGISTRY[code]
    assert found.summary and found.check.__doc__
    (tmp_path / "bad").mkdir()
    (tmp_path / "good").mkdir()
    bad = _codes(tmp_path / "bad", found.example("Bad"))
    good = _codes(tmp_path / "good", found.example("Good"))
    assert code in bad, bad
    assert good == []


def test_the_guide_lists_the_rules() -> None:
    guide = (PACKAGE.parents[1] / "docs" / "guide.md").read_text(encoding="utf-8")
    start = guide.index("| code | severity | part | meaning |")
    end = guide.index("\n\n", start)
    assert guide[start : end + 1] == rules_table(), (
        "regenerate with: python -c 'import morvel.checker as c; print(c.rules_table())'"
    )


# -- what can trigger a rule --------------------------------------------------------------------

rulebook = morvel.rulebook


@pytest.mark.parametrize(
    ("passes", "known", "native"),
    [
        pytest.param(rulebook.PLAIN_PASSES, morvel.model.PLAIN_TRIGGERS, "TRIGGERS", id="plain components"),
        pytest.param(
            rulebook.USUAL_PASSES, morvel.model.USUAL_ACTION_TRIGGERS, "ACTION_TRIGGERS", id="usual actions"
        ),
        pytest.param(frozenset({"key"}), morvel.walk.USUAL_KEY_TRIGGERS, None, id="usual keys"),
        pytest.param(frozenset({"entry"}), morvel.walk.USUAL_ENTRY_TRIGGERS, None, id="usual entries"),
    ],
)
def test_every_trigger_a_rule_declares_is_one_the_quick_tests_tell_absent(
    passes: frozenset[str], known: tuple[str, ...], native: str | None
) -> None:
    # The Python reading and the native one cover the same triggers ...
    if native is not None:
        assert sorted(getattr(morvel.model._scan, native)) == sorted(known)
    checks = [check for part in sorted(passes) for check in rulebook._ASKED[part]]
    assert checks, "no rule is asked about the parts passed over"
    # ... and every check of the parts they pass over declares what can trigger it, among those.
    for check in checks:
        assert check.triggers, f"{check.code} ({check.part}) declares no trigger"
        assert check.triggers <= set(known), (check.code, check.triggers - set(known))
    # Each trigger the quick tests look for is one some rule declares.
    assert set().union(*(check.triggers for check in checks)) == set(known)
    assert rulebook.triggers(passes) == set(known)


def _null_value(entry: Any) -> Any:
    """Test rule: an entry whose value is null."""
    if entry.value is None:
        yield morvel.problems.Problem("null-value", "warning", (*entry.where, entry.key), "the value is null")


@pytest.fixture
def null_value(request: pytest.FixtureRequest) -> Any:
    """A throwaway entry rule, `null-value`, registered with the triggers of the test's parameter."""
    morvel.checker.REGISTRY  # noqa: B018  (the package's rules registered first)
    rulebook.rule("null-value", "warning", "entry", on="entry", triggers=request.param)(_null_value)
    yield request.param
    rulebook.unregister("null-value")
    assert "null-value" not in rulebook.REGISTRY


USUAL = {"__reference__": "m.C", "a": None, "b": "__compose__"}


@pytest.mark.parametrize(
    "null_value",
    [
        pytest.param(("null value",), id="a trigger no reader knows"),
        pytest.param(None, id="no trigger declared"),
    ],
    indirect=True,
)
@pytest.mark.parametrize("native", [True, False], ids=["native reading", "python reading"])
def test_a_rule_added_with_a_trigger_the_readers_do_not_cover_fires_on_usual_components(
    null_value: Any, native: bool
) -> None:
    components = {f"c{i}": dict(USUAL) for i in range(50)}
    components.update({"b": {"__reference__": "m.C"}, "d": {"__reference__": "m.C", "x": 1}})
    app = morvel.Application(components, {"__rule__": "linear", "__action__": []})
    if not native:
        app.components[1] = {"__reference__": "m.C"}  # a name of no str: the whole table read in Python
    model = Model(app.components, app.plan)
    assert all(model.component(f"c{i}").plain for i in range(50))  # type: ignore[union-attr]
    assert (model.native is not None) is native
    found = morvel.check(app)
    walked = found.model
    assert walked is not None and not any(c.plain for c in walked.components())
    nulls = [p.where for p in found.problems if p.code == "null-value"]
    assert nulls == [f"components.c{i}.a" for i in range(50)]
    assert morvel.check(app, ignore=["null-value"]).problems == tuple(
        p for p in found.problems if p.code != "null-value"
    )


def _other_text(entry: Any) -> Any:
    """Test rule: an entry whose value is text of other characters than ASCII."""
    if isinstance(entry.value, str) and not entry.value.isascii():
        yield morvel.problems.Problem("other-text", "warning", (*entry.where, entry.key), "not ASCII")


def test_a_rule_added_with_a_trigger_the_readers_know_keeps_plain_components_plain() -> None:
    components = {"plain": dict(USUAL), "odd": {**USUAL, "c": "é"}, "b": {"__reference__": "m.C"}}
    app = morvel.Application(components, {"__rule__": "linear", "__action__": []})
    rulebook.rule("other-text", "warning", "entry", on="entry", triggers=("odd value",))(_other_text)
    try:
        found = morvel.check(app)
    finally:
        rulebook.unregister("other-text")
    assert found.model is not None
    assert [c.name for c in found.model.components() if c.plain] == ["plain", "b"]
    assert [p.where for p in found.problems if p.code == "other-text"] == ["components.odd.c"]
