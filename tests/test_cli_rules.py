"""The check's rules: the registry of problem kinds, and what the model tells them."""

from __future__ import annotations

from typing import Any

import pytest
from morvel.model import Model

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
