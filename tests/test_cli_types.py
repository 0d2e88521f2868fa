"""`type-mismatch`: values against their classes' annotations, with --import."""

from __future__ import annotations

import json
import os
import pathlib
import textwrap
import typing
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Literal, Optional

import pytest
from morvel.typecheck import fits, fits_class, made_of
from test_cli_support import command, morvel, plan_of, report, write_app

from morvel import typecheck

T = typing.TypeVar("T")
Count = typing.NewType("Count", int)


class Base:
    pass


class Derived(Base):
    pass


# (annotation, value read from a file, whether it fits: None where it is not checked)
FITS = [
    (str, "x", True),
    (str, 5, False),
    (str, None, False),
    (int, 5, True),
    (int, True, True),  # a bool is an int to Python
    (int, 2.5, False),
    (int, "5", False),
    (float, 5, True),
    (float, 2.5, True),
    (float, "x", False),
    (complex, 1, True),
    (bool, True, True),
    (bool, 1, False),
    (None, None, True),
    (None, 0, False),
    (Optional[str], None, True),  # noqa: UP045
    (Optional[str], 1, False),  # noqa: UP045
    (str | None, "x", True),
    (list[int], [1, 2], True),
    (list[int], [1, "a"], False),
    (list[int], "ab", False),
    (list, [], True),
    (tuple[int, ...], [1, 2], True),
    (tuple[int, str], [1, "a"], True),
    (tuple[int, str], [1], False),
    (tuple, {"a": 1}, False),
    (Sequence[str], ["a"], True),
    (Sequence[str], "abc", True),  # a str is a sequence of str
    (Sequence[str], 5, False),
    (dict[str, int], {"a": 1}, True),
    (dict[str, int], {"a": "b"}, False),
    (dict[str, int], [1], False),
    (Mapping[str, Any], {}, True),
    (Mapping, 3, False),
    (Literal["a", "b"], "a", True),
    (Literal["a", "b"], "c", False),
    (Literal[1], True, False),
    (int | str, "a", True),
    (int | str, 2.5, False),
    (list[int] | None, None, True),
    (typing.Annotated[int, "meta"], "x", False),
    (pathlib.Path, "data/x.csv", True),
    (pathlib.Path, 3, False),
    (os.PathLike, "x", True),
    (Base, "x", False),
    (Any, b"bytes", True),
    (object, 3, True),
    (Callable[[], int], 3, False),  # no number can be called
    (list[Callable[[], int]], [3], False),
    (T, 3, None),
    (int | T, "x", None),
    (typing.Iterable[int], [1], True),
    (set[int], [1], False),
    (Count, 5, True),  # a new type is its type when the program runs
    (Count, "5", False),
    (list[Count], [1, None], False),
]


@pytest.mark.parametrize("annotation, value, verdict", FITS, ids=[f"{a!r}-{v!r}" for a, v, _ in FITS])
def test_fits(annotation: Any, value: Any, verdict: bool | None) -> None:
    assert fits(annotation, value) is verdict


class Widget:
    pass


class Gadget:
    def __call__(self) -> int:
        return 1


class Counts(dict[str, int]):
    pass


class Items(list[int]):
    pass


class Pathish:
    def __fspath__(self) -> str:
        return "x"


class Sized:
    def __len__(self) -> int:
        return 0


class Metered(type):
    pass


class Lenient(type):
    def __instancecheck__(cls, instance: object) -> bool:
        return True


class Anything(metaclass=Lenient):
    pass


UserId = typing.NewType("UserId", int)
WidgetId = typing.NewType("WidgetId", Widget)


class Greeter(typing.Protocol):
    def greet(self) -> str: ...


# (annotation, class of the injected object, whether its objects can be such a value: None
# where it might be and the annotation does not tell)
FITS_CLASS = [
    (int, Widget, False),
    (Optional[int], Widget, False),  # noqa: UP045
    (list[int], Widget, False),
    (list[int], Items, None),  # a list, of items not told
    (list, Items, True),
    (typing.List[int], Widget, False),  # noqa: UP006
    (dict[str, int], Widget, False),
    (dict[str, int], Counts, None),
    (dict[str, int], Items, False),
    (typing.Dict[str, int], Items, False),  # noqa: UP006
    (tuple[int, ...], Widget, False),
    (tuple[()], Widget, False),
    (set[int], Widget, False),
    (frozenset[str], Items, False),
    (Sequence[int], Widget, False),
    (Sequence[int], Items, None),
    (typing.Sequence[int], Counts, False),  # noqa: UP006
    (Mapping[str, int], Counts, None),
    (typing.Mapping[str, int], Items, False),  # noqa: UP006
    (typing.Iterable[int], Widget, False),  # noqa: UP006
    (typing.Sized, Sized, True),
    (typing.Sized, Widget, False),
    (Literal[1], Widget, False),
    (Literal["a", None], Widget, False),
    (Literal[1, 2], Items, False),
    (typing.Union[int, list[int]], Widget, False),  # noqa: UP007
    (typing.Union[int, list[int]], Items, None),  # noqa: UP007
    (int | Widget, Widget, True),
    (int | str | None, Widget, False),
    (int | T, Widget, None),
    (typing.Annotated[list[int], "meta"], Widget, False),
    (typing.Annotated[Widget, "meta"], Widget, True),
    (type[Widget], Widget, False),  # an object, not the class
    (type, Widget, False),
    (typing.Type[Widget], Metered, None),  # noqa: UP006
    (Callable[[], int], Widget, False),
    (Callable[[], int], Gadget, None),
    (typing.Callable[..., Any], Widget, False),  # noqa: UP006
    (typing.Callable, Gadget, True),  # noqa: UP006
    (Callable[[], int] | None, Gadget, None),
    (Any, Widget, True),
    (object, Widget, True),
    (T, Widget, None),
    (typing.AnyStr, Widget, None),
    (Greeter, Widget, None),
    (typing.SupportsInt, Widget, None),
    (UserId, Widget, False),
    (WidgetId, Widget, True),
    (Optional[UserId], Widget, False),  # noqa: UP045
    (pathlib.Path, Widget, False),
    (pathlib.Path, Pathish, True),  # a path-like object, as a text is for a value
    (os.PathLike, Pathish, True),
    (float, Widget, False),
    (complex, Gadget, False),
    (Base, Derived, True),
    (Derived, Base, False),
    (Anything, Widget, None),  # its metaclass tells its instances its own way
]


def _id(annotation: Any, cls: type) -> str:
    return f"{annotation!r}-{cls.__name__}".replace(f"{__name__}.", "")


@pytest.mark.parametrize("annotation, cls, verdict", FITS_CLASS, ids=[_id(a, c) for a, c, _ in FITS_CLASS])
def test_fits_class(annotation: Any, cls: type, verdict: bool | None) -> None:
    assert fits_class(annotation, cls) is verdict


NAMESPACE = {"Widget": Widget, "Items": Items, "Loop": "Loop", "Tree": list["Tree"]}  # noqa: F821


def names(text: str) -> object:
    """Forward references evaluated as in a class's module, which has the names above only."""
    return NAMESPACE.get(text, typecheck._UNKNOWN)


# (annotation with forward references, injected class, verdict where they are evaluated,
# verdict where they cannot be)
FORWARD = [
    (Optional["Widget"], Items, False, None),  # noqa: UP045
    (typing.Union["Items", None], Items, True, None),  # noqa: UP007
    ("Widget", Widget, True, None),
    ("Widget", Items, False, None),
    (list["Widget"], Widget, False, False),  # not a list, whatever its items
    (Optional["NoSuchName"], Widget, None, None),  # noqa: UP045, F821
    ("Loop", Widget, None, None),  # a name for itself: evaluated a few times, then untold
    ("Tree", Widget, False, None),
]


@pytest.mark.parametrize(
    "annotation, cls, resolved, unresolved", FORWARD, ids=[_id(a, c) for a, c, _, _ in FORWARD]
)
def test_fits_class_with_forward_references(
    annotation: Any, cls: type, resolved: bool | None, unresolved: bool | None
) -> None:
    assert fits_class(annotation, cls, names) is resolved
    assert fits_class(annotation, cls) is unresolved


def test_a_recursive_alias_is_followed_a_few_levels() -> None:
    deep: Any = 1
    for _ in range(50):
        deep = [deep]
    assert fits("Tree", [[["x"]]], names) is False
    assert fits("Tree", deep, names) is None
    assert fits("Tree", [[[]]], names) is True


PARTS = textwrap.dedent(
    """
    from __future__ import annotations

    from pathlib import Path
    from typing import Literal, Optional


    class Reader:
        def __init__(self, url: str, retries: int = 3, mode: Literal["r", "rw"] = "r", logger=None):
            self.url, self.retries = url, retries

        def __call__(self):
            return {"read": self.url}


    class Special(Reader):
        pass


    class Other:
        def __init__(self, logger=None):
            pass


    class Writer:
        def __init__(self, source: Reader, path: Path, backup: Optional[Reader] = None,
                     unknown: NoSuchName = None, logger=None):
            self.received = (source, path, backup, unknown)

        def __call__(self):
            return None
    """
)


@pytest.fixture
def folder(tmp_path: pathlib.Path) -> pathlib.Path:
    (tmp_path / "mvtyped.py").write_text(PARTS, encoding="utf-8")
    return tmp_path


def reader(**entries: Any) -> dict[str, Any]:
    return {"__reference__": "mvtyped.Reader", "url": "db://x", **entries}


CASES = [
    pytest.param({"r": reader()}, [], id="clean"),
    pytest.param(
        {"r": reader(url=5)},
        [("components.r.url", "mvtyped.Reader takes 'url' as str, not an int (5)")],
        id="a number for a text",
    ),
    pytest.param(
        {"r": reader(mode="w", retries="3")},
        [
            ("components.r.mode", "mvtyped.Reader takes 'mode' as Literal['r', 'rw'], not a str ('w')"),
            ("components.r.retries", "mvtyped.Reader takes 'retries' as int, not a str ('3')"),
        ],
        id="a literal and an int",
    ),
    pytest.param(
        {
            "r": reader(),
            "o": {"__reference__": "mvtyped.Other"},
            "w": {
                "__reference__": "mvtyped.Writer",
                "__compose__": ["o"],
                "source": "__compose__",
                "__mirror__": {"o": "backup", "file": "path"},
                "file": 7,
                "unknown": 1,
            },
        },
        [
            ("components.w.file", "mvtyped.Writer takes 'path' as pathlib.Path, not an int (7)"),
            (
                "components.w.o",
                "mvtyped.Writer takes 'backup' as mvtyped.Reader | None, and the component 'o' "
                "injected here is a mvtyped.Other",
            ),
        ],
        id="injected components and renamed entries",
    ),
    pytest.param(
        {
            "source": {"__reference__": "mvtyped.Special", "url": "x"},
            "w": {"__reference__": "mvtyped.Writer", "__compose__": ["source"], "path": "out.csv"},
        },
        [],
        id="a subclass injected, a text for a Path",
    ),
]


@pytest.mark.parametrize("components, expected", CASES)
def test_type_mismatches_with_imports(folder: pathlib.Path, components: Any, expected: Any) -> None:
    path = write_app(folder, components, plan_of(*components))
    app = morvel.load_files([path])
    found = [
        (p.where, p.message) for p in morvel.check(app, imports=True).problems if p.code == "type-mismatch"
    ]
    assert sorted(found) == sorted(expected)
    assert all(p.code != "type-mismatch" for p in morvel.check(app).problems), "only with imports"


def test_what_is_flagged_is_what_the_class_receives(folder: pathlib.Path) -> None:
    components = {
        "r": reader(url=5),
        "o": {"__reference__": "mvtyped.Other"},
        "w": {
            "__reference__": "mvtyped.Writer",
            "__compose__": ["r", "o"],
            "__mirror__": {"r": "source", "o": "backup"},
            "path": 3,
        },
    }
    path = write_app(folder, components, plan_of("w"))
    refused = command("run", str(path), cwd=folder)
    assert refused.returncode == 1 and "error[type-mismatch]" in refused.stderr, report(refused)
    assert refused.stderr.count("type-mismatch") == 3, report(refused)
    # Without the check the run goes on, and the class receives the very values the check judged.
    app = morvel.load_files([path])
    result = morvel.run(app, check_first=False)
    source, received_path, backup, _ = result.objects["w"].received  # type: ignore[attr-defined]
    assert not isinstance(source.url, str) and source.url == 5
    assert received_path == 3 and not isinstance(backup, source.__class__)
    assert command("run", str(path), "--no-check", "-q", cwd=folder).returncode == 0


def test_check_command_reports_type_mismatches_at_their_values(folder: pathlib.Path) -> None:
    path = folder / "app.json"
    path.write_text(json.dumps({"components": {"r": reader(url=5)}, "plan": plan_of("r")}, indent=2))
    proc = command("check", str(path), "--import", cwd=folder)
    assert proc.returncode == 1, report(proc)
    assert proc.stdout.splitlines()[0] == (
        f"{path}:5:7: components.r.url: error[type-mismatch]: "
        "mvtyped.Reader takes 'url' as str, not an int (5)"
    ), report(proc)


GENERIC = textwrap.dedent(
    """
    import collections.abc
    import typing
    from typing import Any, Callable, Literal, Optional, Sequence, Union

    UserId = typing.NewType("UserId", int)
    T = typing.TypeVar("T")


    class Greeter(typing.Protocol):
        def greet(self) -> str: ...


    class Widget:
        def __init__(self, logger=None):
            pass


    class Gadget(Widget):
        def __call__(self):
            return 1


    class Items(list):
        def __init__(self, logger=None):
            super().__init__()


    class Own(Widget):
        def __new__(cls, logger=None):
            return [1]


    class Claims(Widget):
        __class__ = property(lambda self: list)


    class Listing(type):
        def __call__(cls, **keywords):
            return [1]


    class Made(metaclass=Listing):
        pass


    class Raising(type):
        def __instancecheck__(cls, instance):
            raise RuntimeError("instances untold")

        def __subclasscheck__(cls, subclass):
            raise RuntimeError("subclasses untold")

        def __eq__(cls, other):
            raise RuntimeError("equality untold")

        __hash__ = type.__hash__


    class Odd(metaclass=Raising):
        pass


    class Taker:
        def __init__(
            self,
            a: int = 0,
            b: list[int] = None,
            c: Optional[int] = None,
            d: Literal[1] = 1,
            e: dict[str, int] = None,
            f: Union[int, list[int]] = 0,
            g: Optional["Widget"] = None,
            h: "Optional[Items]" = None,
            i: Callable[[], int] = None,
            j: collections.abc.Sequence[int] = (),
            k: type[Widget] = Widget,
            m: Any = None,
            n: T = None,
            p: Greeter = None,
            q: UserId = 0,
            r: Optional["NoSuchName"] = None,
            s: tuple[int, ...] = (),
            u: Odd = None,
            v: "__import__('sys').exit(3)" = None,
            w: Optional["__import__('sys').exit(4)"] = None,
            logger=None,
        ):
            pass
    """
)


@pytest.fixture
def generic(tmp_path: pathlib.Path) -> pathlib.Path:
    (tmp_path / "mvgeneric.py").write_text(GENERIC, encoding="utf-8")
    return tmp_path


def injected(folder: pathlib.Path, pairs: dict[str, str]) -> list[tuple[str, str]]:
    """The type mismatches of a `Taker` given each keyword's component, of the class named."""
    components: dict[str, Any] = {k: {"__reference__": f"mvgeneric.{c}"} for k, c in pairs.items()}
    components["t"] = {"__reference__": "mvgeneric.Taker", **{k: "__compose__" for k in pairs}}
    app = morvel.load_files([write_app(folder, components, plan_of())])
    return [
        (p.where, p.message) for p in morvel.check(app, imports=True).problems if p.code == "type-mismatch"
    ]


def taken(keyword: str, annotation: str, cls: str) -> tuple[str, str]:
    return (
        f"components.t.{keyword}",
        f"mvgeneric.Taker takes {keyword!r} as {annotation}, and the component {keyword!r} injected "
        f"here is a mvgeneric.{cls}",
    )


def test_injected_components_against_generic_annotations(generic: pathlib.Path) -> None:
    found = injected(generic, dict.fromkeys("abcdef", "Widget"))
    assert sorted(found) == [
        taken("a", "int", "Widget"),
        taken("b", "list[int]", "Widget"),
        taken("c", "int | None", "Widget"),
        taken("d", "Literal[1]", "Widget"),
        taken("e", "dict[str, int]", "Widget"),
        taken("f", "int | list[int]", "Widget"),
    ]


# (keyword of `Taker`, class of the component injected there, whether it is reported)
INJECTED = [
    ("b", "Items", False),  # a list, its items not told
    ("e", "Items", True),
    ("f", "Items", False),
    ("g", "Widget", False),
    ("g", "Gadget", False),
    ("g", "Items", True),  # a forward reference, evaluated in the class's module
    ("h", "Widget", True),  # an annotation written as text
    ("h", "Items", False),
    ("i", "Widget", True),  # nothing to call
    ("i", "Gadget", False),
    ("j", "Widget", True),
    ("j", "Items", False),
    ("k", "Widget", True),  # an object, not a class
    ("m", "Widget", False),
    ("n", "Widget", False),
    ("p", "Widget", False),
    ("q", "Widget", True),
    ("r", "Widget", False),  # a name the module lacks
    ("s", "Items", True),
    ("u", "Widget", False),  # its metaclass's checks fail
    ("v", "Widget", False),  # evaluating it exits
    ("w", "Items", False),
    # objects whose class the class alone does not tell are never judged
    ("b", "Own", False),
    ("b", "Claims", False),
    ("b", "Made", False),
]


@pytest.mark.parametrize("keyword, cls, reported", INJECTED, ids=[f"{k}-{c}" for k, c, _ in INJECTED])
def test_injected_component_by_its_class(
    generic: pathlib.Path, keyword: str, cls: str, reported: bool
) -> None:
    found = injected(generic, {keyword: cls})
    assert len(found) == reported and all(where == f"components.t.{keyword}" for where, _ in found), found


@pytest.mark.parametrize(
    "keyword, cls, annotation",
    [
        ("g", "Items", "Widget | None"),
        ("i", "Widget", "Callable[[], int]"),
        ("j", "Widget", "collections.abc.Sequence[int]"),
        ("k", "Widget", "type[mvgeneric.Widget]"),
        ("q", "Widget", "mvgeneric.UserId"),
    ],
    ids=["forward reference", "callable", "abc sequence", "type", "new type"],
)
def test_injected_mismatch_messages(generic: pathlib.Path, keyword: str, cls: str, annotation: str) -> None:
    assert injected(generic, {keyword: cls}) == [taken(keyword, annotation, cls)]


@pytest.mark.parametrize(
    "cls, certain",
    [
        pytest.param(Widget, True, id="plain class"),
        pytest.param(Items, True, id="list's own __new__"),
        pytest.param(Counts, True, id="dict's own __new__"),
        pytest.param(Metered, True, id="a metaclass"),
        pytest.param(Metered("Made", (), {}), True, id="a metaclass that calls as type does"),
        pytest.param(int, True, id="a built-in type"),
        pytest.param(len, False, id="a function"),
        pytest.param(type("Own", (), {"__new__": lambda cls: [1]}), False, id="its own __new__"),
        pytest.param(
            type("Claims", (Widget,), {"__class__": property(lambda self: list)}),
            False,
            id="a claimed __class__",
        ),
        pytest.param(
            type("Listing", (type,), {"__call__": lambda cls: [1]})("Made", (), {}),
            False,
            id="a metaclass that calls its own way",
        ),
    ],
)
def test_made_of(cls: Any, certain: bool) -> None:
    assert made_of(cls) is certain


def test_a_value_for_an_annotation_whose_checks_fail_is_not_told(generic: pathlib.Path) -> None:
    components = {"t": {"__reference__": "mvgeneric.Taker", "u": 5, "a": "x"}}
    app = morvel.load_files([write_app(generic, components, plan_of())])
    found = [p.where for p in morvel.check(app, imports=True).problems if p.code == "type-mismatch"]
    assert found == ["components.t.a"]
