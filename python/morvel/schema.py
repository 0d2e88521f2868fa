"""JSON Schemas (draft 2020-12) of application files, for editors: `morvel schema`.

`application_schema()` describes the format: "components" (each a table with its class key
"__reference__", "__compose__" and "__mirror__"), "plan" ("__rule__" and the actions). A file
names it with a "$schema" key (JSON) or the YAML language server's modeline, and its editor
then completes and checks as it is typed. `file_schema(app, imports=True)` describes one
application's components more closely, each from its class's signature: its keywords with the
types of their annotations (as `morvel.typecheck` understands them), the required ones, and no
other entry unless the class takes `**kwargs` (reserved keys are always allowed). Wherever a
value goes, a text holding an interpolation (`${...}`, `morvel.interpolation`) is accepted too:
it is resolved, and its value checked, before the application is checked.
"""

from __future__ import annotations

import inspect
import os
import pathlib
import types
import typing
from typing import Any

from . import registry
from .app import Application
from .rules import (
    ACTION,
    COMPOSE,
    ENABLE,
    LOGGER,
    MARKER,
    MIRROR,
    NAME,
    REFERENCE,
    RESERVED_PATTERN,
    RULE,
    RULES,
    as_list,
    component_name,
    mirrored,
)
from .typecheck import MAPPINGS, SEQUENCES, describe, parameter_annotations

DRAFT = "https://json-schema.org/draft/2020-12/schema"
# The keys that composition never passes: four bytes or more of UTF-8, beginning or ending with "__".
RESERVED = RESERVED_PATTERN
MARKER_VALUE = {"const": MARKER, "description": "filled with the component of this entry's name"}
INTERPOLATION = {"$ref": "#/$defs/interpolation"}


def or_interpolation(schema: dict[str, Any]) -> dict[str, Any]:
    """A value's schema that also takes a text holding an interpolation ({} stays {})."""
    if not schema:
        return schema
    if list(schema) == ["anyOf"]:
        return {"anyOf": [*schema["anyOf"], INTERPOLATION]}
    return {"anyOf": [schema, INTERPOLATION]}


def application_schema() -> dict[str, Any]:
    """The schema of the application format."""
    return {
        "$schema": DRAFT,
        "title": "morvel application",
        "description": "The components of a _morvel application and its action plan.",
        "type": "object",
        "properties": {
            "$schema": {"type": "string", "description": "the schema an editor checks this file against"},
            "components": {
                "type": "object",
                "description": "component name -> component configuration",
                "additionalProperties": or_interpolation({"$ref": "#/$defs/component"}),
            },
            "plan": {"$ref": "#/$defs/plan"},
        },
        "additionalProperties": False,
        "$defs": {
            "component": {
                "type": "object",
                "description": "the class key and the keyword arguments of one component",
                "properties": {
                    REFERENCE: or_interpolation(
                        {
                            "type": "string",
                            "pattern": r"\.",
                            "description": "the class key: <module>.<registration name>",
                        }
                    ),
                    COMPOSE: or_interpolation(
                        {
                            "type": "array",
                            "items": {"type": "string"},
                            "description": "entries to fill with the components of their names",
                        }
                    ),
                    MIRROR: or_interpolation(
                        {
                            "type": "object",
                            "additionalProperties": {"type": "string"},
                            "description": "entry -> the keyword it is passed as",
                        }
                    ),
                },
                "required": [REFERENCE],
            },
            "plan": {
                "type": "object",
                "properties": {
                    RULE: or_interpolation({"enum": list(RULES)}),
                    ACTION: or_interpolation(
                        {"type": "array", "items": or_interpolation({"$ref": "#/$defs/action"})}
                    ),
                },
                "required": [RULE, ACTION],
            },
            "action": {
                "type": "object",
                "properties": {
                    NAME: {"type": "string", "description": "the component to call"},
                    ENABLE: or_interpolation({"type": "boolean"}),
                },
                "required": [NAME, ENABLE],
            },
            "interpolation": {
                "type": "string",
                "pattern": r"\$\{",
                "description": "resolved before the check: ${components.NAME.KEY}, ${env:NAME}, "
                "${env:NAME,DEFAULT}, ${job.dir}, ${job.index}, ${job.name}",
            },
        },
    }


def type_schema(annotation: Any) -> dict[str, Any]:
    """The schema of the values an annotation takes ({} where it is not understood)."""
    if annotation is typing.Any or annotation is object:
        return {}
    if annotation is None or annotation is type(None):
        return {"type": "null"}
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if origin is typing.Union or origin is types.UnionType:
        members = [type_schema(a) for a in args]
        return {} if {} in members else {"anyOf": members}
    if origin is typing.Literal:
        return {"enum": list(args)} if all(isinstance(a, (str, int, bool, type(None))) for a in args) else {}
    if origin is typing.Annotated:
        return type_schema(args[0])
    origin = origin or annotation
    if not isinstance(origin, type):
        return {}
    simple = {str: "string", bool: "boolean", int: "integer", float: "number"}
    if origin in simple:
        return {"type": simple[origin]}
    if origin is os.PathLike or issubclass(origin, pathlib.PurePath):
        return {"type": "string"}
    if origin in (list, tuple) or origin in SEQUENCES:
        if origin is tuple and args and not (len(args) == 2 and args[1] is Ellipsis):
            if args == ((),):
                return {"type": "array", "maxItems": 0}
            items = [type_schema(a) for a in args]
            return {"type": "array", "prefixItems": items, "items": False, "minItems": len(items)}
        schema: dict[str, Any] = {"type": "array"}
        if args and type_schema(args[0]):
            schema["items"] = type_schema(args[0])
        return schema if origin in (list, tuple) else {"anyOf": [schema, {"type": "string"}]}
    if origin in MAPPINGS:
        schema = {"type": "object"}
        if len(args) == 2 and type_schema(args[1]):
            schema["additionalProperties"] = type_schema(args[1])
        return schema
    if args or getattr(origin, "_is_protocol", False):
        return {}
    return {"const": MARKER, "description": f"a component of class {describe(origin)}, injected"}


def component_schema(cls: type, component: dict[Any, Any]) -> dict[str, Any]:
    """The schema of one component's entries, from its class's signature: its keywords with
    their types, the required ones (but those the component fills with "__compose__"), and no
    other entry unless the class takes `**kwargs`."""
    signature = registry.signature(cls)
    if signature is None:
        return {"$ref": "#/$defs/component"}
    hints = parameter_annotations(cls)
    try:
        # The keyword each key of "__mirror__" is passed as; the names "__compose__" marks.
        by_keyword = {word: key for key, word in mirrored(component).items()}
        marked = set(map(component_name, as_list(component[COMPOSE]))) if COMPOSE in component else set()
    except Exception:
        by_keyword, marked = {}, set()
    properties: dict[str, Any] = {}
    required: list[str] = []
    takes_any = False
    for parameter in signature.parameters.values():
        if parameter.kind is inspect.Parameter.VAR_KEYWORD:
            takes_any = True
            continue
        if parameter.kind not in (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY):
            continue
        if parameter.name == LOGGER:
            continue
        key = by_keyword.get(parameter.name, parameter.name)
        value = type_schema(hints[parameter.name]) if parameter.name in hints else {}
        if value and "const" not in value:
            value = {"anyOf": [value, MARKER_VALUE]}
        properties[key] = or_interpolation(value)
        if parameter.default is inspect.Parameter.empty and key not in marked:
            required.append(key)
    schema: dict[str, Any] = {
        "allOf": [{"$ref": "#/$defs/component"}],
        "description": f"{describe(cls)}{_shown(signature)}",
        "properties": properties,
        "required": required,
        "patternProperties": {RESERVED: {}},
    }
    if not takes_any:
        schema["additionalProperties"] = False
    return schema


def _shown(signature: inspect.Signature) -> str:
    """The signature as Python writes it, or, where a default's `repr` fails, with short
    descriptions of its defaults and no annotations."""
    try:
        return str(signature)
    except Exception:
        from .class_rules import short_signature

        return short_signature(signature)


def file_schema(app: Application, *, imports: bool) -> dict[str, Any]:
    """The application schema, with each component's own (from its class, when `imports` and
    its class key names a class)."""
    schema = application_schema()
    if not imports:
        return schema
    components: dict[str, Any] = {}
    with app.importable():
        for name, component in app.components.items():
            if not isinstance(name, str) or not isinstance(component, dict):
                continue
            try:
                cls = registry.find(str(component[REFERENCE]))
            except Exception:
                continue
            components[name] = component_schema(cls, component)
    schema["properties"]["components"]["properties"] = components
    return schema
