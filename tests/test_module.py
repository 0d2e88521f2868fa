"""How Python sees the module and the Core class: content, members, signatures, conversions."""

import glob
import os
import subprocess
import textwrap

import _morvel
import pytest
from _morvel import Core

MEMBERS = [
    ("__init__", "__init__(self: _morvel.Core) -> None"),
    ("register_class", "register_class(self: _morvel.Core, arg0: str, arg1: object) -> None"),
    ("compose", "compose(self: _morvel.Core, arg0: str, arg1: dict) -> object"),
    ("concurrency", "(self: _morvel.Core) -> int"),
    ("__getitem__", "__getitem__(self: _morvel.Core, arg0: str) -> type"),
    ("execute", "execute(self: _morvel.Core, arg0: dict) -> None"),
    ("compiler", "(self: _morvel.Core) -> str"),
    ("class_count", "(self: _morvel.Core) -> int"),
    ("object_count", "(self: _morvel.Core) -> int"),
    ("references", "(self: _morvel.Core) -> list"),
]
PROPERTIES = ["concurrency", "compiler", "class_count", "object_count", "references"]


def test_module_holds_core_only():
    own = {name for name in vars(_morvel) if not (name.startswith("__") and name.endswith("__"))}
    assert own == {"Core"}
    assert _morvel.__doc__ is None


def test_class_settings():
    assert Core.__module__ == "_morvel"
    assert Core.__qualname__ == "Core"
    assert Core.__doc__ is None
    assert not hasattr(Core(), "__dict__")
    with pytest.raises(AttributeError):
        Core().anything = 1
    with pytest.raises(TypeError):
        memoryview(Core())

    class Derived(Core):  # not final
        pass

    assert Derived().class_count == 0


def test_members_in_binding_order():
    own = [name for name in vars(Core) if name in dict(MEMBERS)]
    assert own == [name for name, _ in MEMBERS]


@pytest.mark.parametrize(("name", "signature"), MEMBERS, ids=[name for name, _ in MEMBERS])
def test_rendered_signature(name, signature):
    member = vars(Core)[name]
    if name in PROPERTIES:
        assert isinstance(member, property)
        assert member.fset is None and member.fdel is None
        assert member.__doc__ == ""
        assert member.fget.__doc__.strip() == signature
    else:
        assert member.__doc__.strip() == signature


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only(core, name):
    with pytest.raises(AttributeError):
        setattr(core, name, 1)
    with pytest.raises(AttributeError):
        delattr(core, name)
    assert isinstance(getattr(Core, name), property)


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.register_class(arg0="x", arg1=int),
        lambda c: c.register_class("x", cls=int),
        lambda c: c.register_class("x"),
        lambda c: c.register_class("x", int, 1),
        lambda c: c.compose("a", [("k", 1)]),
        lambda c: c.compose("a", {}.items()),
        lambda c: c.execute([]),
        lambda c: c[1],
        lambda c: c[bytearray(b"m.C")],
        lambda c: c.register_class(bytearray(b"name"), int),
        lambda c: c.register_class("\udcff", int),
        lambda c: len(c),
        lambda c: "m.C" in c,
        lambda c: list(c),
    ],
    ids=[
        "keywords",
        "one-keyword",
        "too-few",
        "too-many",
        "list-for-dict",
        "items-view-for-dict",
        "list-plan",
        "int-key",
        "bytearray-key",
        "bytearray-name",
        "lone-surrogate-name",
        "len",
        "contains",
        "iter",
    ],
)
def test_bad_arguments_raise_type_error_and_change_nothing(core, call):
    with pytest.raises(TypeError):
        call(core)
    assert core.class_count == 0 and core.object_count == 0


def test_item_access_is_getitem(core):
    class C:
        pass

    core.register_class("", C)
    key = f"{C.__module__}.C"
    assert core[key] is C
    assert core.__getitem__(key) is C
    assert core[key.encode()] is C


def test_subclass_overriding_init_without_calling_it():
    class Forgetful(Core):
        def __init__(self):
            pass

    with pytest.raises(
        TypeError, match=r"^_morvel\.Core\.__init__\(\) must be called when overriding __init__$"
    ):
        Forgetful()


PYENV_ROOT = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))


def other_interpreter(version):
    found = sorted(glob.glob(os.path.join(PYENV_ROOT, "versions", f"{version}.*", "bin", "python3")))
    return found[-1] if found else None


@pytest.mark.parametrize("version", ["3.9", "3.11"])
def test_other_interpreters_refuse_the_module(version):
    python = other_interpreter(version)
    if python is None:
        pytest.skip(f"no CPython {version} installed under pyenv")
    script = textwrap.dedent(
        """
        import importlib.machinery, importlib.util, sys
        loader = importlib.machinery.ExtensionFileLoader("_morvel", sys.argv[1])
        module_spec = importlib.util.spec_from_file_location("_morvel", sys.argv[1], loader=loader)
        try:
            importlib.util.module_from_spec(module_spec)
        except ImportError as error:
            print(error)
        else:
            print("imported")
        """
    )
    done = subprocess.run(
        [python, "-c", script, _morvel.__file__], capture_output=True, text=True, timeout=60, check=True
    )
    version_text = subprocess.run(
        [python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True, check=True
    ).stdout.strip()
    expected = (
        "Python version mismatch: module was compiled for Python 3.10, "
        f"but the interpreter version is incompatible: {version_text}."
    )
    assert done.stdout.strip() == expected
