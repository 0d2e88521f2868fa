"""The class registry: registration and its notices, keys, listing, lookup with import on demand."""

import builtins
import contextlib
import itertools
import sys
import types
import uuid

import pytest

LOGGER = "morvel::Core::Core"
DEBUG, WARNING = "DEBUG", "WARNING"
CAST = (
    "Unable to cast Python instance of type {} to C++ type '?' "
    "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
)
BAD_KEY = "invalid map<K, T> key"


def make_class(name="C", module="m", bases=(), meta=type):
    return meta(name, bases, {"__module__": module})


def register_notice(key):
    return (LOGGER, DEBUG, "Register src/morvel\\core: " + key + ".")


def cast_notice(key):
    return (LOGGER, DEBUG, "Cast " + key + "to type.")


def duplicate_notice(key):
    return (LOGGER, DEBUG, 'Composable "' + key + '" has been already registered.')


class Boom(Exception):
    pass


def odd_class(**answers):
    """A class whose metaclass answers each given attribute: a value, or an exception to raise."""

    def answer(value):
        def get(cls):
            if isinstance(value, BaseException):
                raise value
            return value

        return property(get)

    meta = type("OddMeta", (type,), {attr: answer(value) for attr, value in answers.items()})
    return meta("Odd", (), {"__module__": "m"})


class Imports(list):
    """Names passed to `builtins.__import__` inside `with imports.watch():` blocks."""

    active = False

    @contextlib.contextmanager
    def watch(self):
        self.active = True
        try:
            yield self
        finally:
            self.active = False


@pytest.fixture
def imports(monkeypatch):
    seen = Imports()
    real = builtins.__import__

    def spy(name, *args, **kwargs):
        if seen.active:
            seen.append(name)
        return real(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", spy)
    return seen


@pytest.fixture
def shared(core, monkeypatch):
    """Makes `core` reachable for module code (`builtins.morvel_core`); module runs are logged
    in `builtins.morvel_runs`."""
    monkeypatch.setattr(builtins, "morvel_core", core, raising=False)
    monkeypatch.setattr(builtins, "morvel_runs", [], raising=False)
    return core


REGISTERING = """
import builtins
builtins.morvel_runs.append(__name__)
class C:
    pass
builtins.morvel_core.register_class({name!r}, C)
"""


# --- registration ---------------------------------------------------------------------------


def test_first_registration_sends_registration_and_cast_notices(core, records):
    cls = make_class("C", "pkg.mod")
    assert core.register_class("", cls) is None
    assert records.records == [register_notice("pkg.mod.C"), cast_notice("pkg.mod.C")]
    assert core.references == ["pkg.mod.C"]
    assert core["pkg.mod.C"] is cls


def test_duplicate_key_keeps_first_class_and_sends_three_notices(core, records):
    first, second = make_class("C", "m"), make_class("C", "m")
    core.register_class("", first)
    records.clear()
    assert core.register_class(b"C", second) is None
    assert records.records == [register_notice("m.C"), cast_notice("m.C"), duplicate_notice("m.C")]
    assert core["m.C"] is first
    assert core.class_count == 1


def test_same_class_twice_is_a_duplicate(core, records):
    cls = make_class("C", "m")
    core.register_class("", cls)
    core.register_class("C", cls)
    assert [level for _, level, _ in records.records] == [DEBUG] * 5
    assert records.records[-1] == duplicate_notice("m.C")
    assert core.class_count == 1


def test_one_class_under_two_names(core):
    cls = make_class("C", "m")
    core.register_class("", cls)
    core.register_class("Alias", cls)
    assert core.references == ["m.Alias", "m.C"]
    assert core["m.Alias"] is core["m.C"] is cls


class TextSubclass(str):
    def __str__(self):
        return "not-this"


@pytest.mark.parametrize(
    ("module", "name", "class_name", "key"),
    [
        ("pkg.mod", "", "C", "pkg.mod.C"),
        ("pkg.mod", "Alias", "C", "pkg.mod.Alias"),
        ("m", "a.b", "C", "m.a.b"),
        ("m", b"Raw", "C", "m.Raw"),
        ("m", "Grüße".encode(), "C", "m.Grüße"),
        ("m", "", "Grüße", "m.Grüße"),
        ("m", TextSubclass("Own"), "C", "m.Own"),
        (b"bytes_mod", "", "C", "bytes_mod.C"),
        ("pkg.módulo", "", "C", "pkg.módulo.C"),
        ("m", "a\0b", "C", "m.a\0b"),
        ("", "", "C", ".C"),
    ],
    ids=[
        "empty-name-uses-class-name",
        "given-name",
        "name-with-dots",
        "bytes-name",
        "bytes-utf8-name",
        "non-ascii-class-name",
        "str-subclass-name-by-own-text",
        "bytes-module",
        "non-ascii-module",
        "nul-in-name",
        "empty-module",
    ],
)
def test_key_is_module_dot_name(core, records, module, name, class_name, key):
    cls = make_class(class_name, "placeholder")
    cls.__module__ = module
    core.register_class(name, cls)
    assert records.records == [register_notice(key), cast_notice(key)]
    assert core.references == [key]
    assert core[key] is cls
    assert core[key.encode()] is cls


def test_alias_does_not_register_class_name(core):
    # json imports fine and registers nothing, so the class name is simply missing.
    core.register_class("Alias", make_class("JSONDecoder", "json"))
    assert core.references == ["json.Alias"]
    with pytest.raises(IndexError, match=r"^invalid map<K, T> key$"):
        core["json.JSONDecoder"]


def test_metaclass_made_class_registers(core, records):
    class Base(type):
        pass

    class Derived(Base):
        pass

    cls = make_class("Made", "m", meta=Derived)
    core.register_class("", cls)
    assert core["m.Made"] is cls
    assert records.records == [register_notice("m.Made"), cast_notice("m.Made")]


def test_module_is_read_for_the_notice_and_again_for_the_key(core, records):
    reads = []

    class Counting(type):
        @property
        def __module__(cls):
            reads.append("__module__")
            return f"m{len(reads)}"

        @property
        def __name__(cls):
            reads.append("__name__")
            return "C"

    cls = Counting("X", (), {})
    core.register_class("", cls)
    assert reads == ["__name__", "__module__", "__module__"]
    # the notice names the module read first, the key the one read after the notice
    assert records.records == [register_notice("m2.C"), cast_notice("m3.C")]
    assert core.references == ["m3.C"]

    reads.clear()
    core.register_class("Given", cls)
    assert reads == ["__module__", "__module__"]
    assert core.references == ["m2.Given", "m3.C"]


@pytest.mark.parametrize(
    "second, error, text",
    [(Boom("second read"), Boom, "second read"), (None, RuntimeError, CAST.format("<class 'NoneType'>"))],
    ids=["raises", "not-a-text"],
)
def test_module_read_for_the_key_fails_after_the_notice(core, records, second, error, text):
    reads = []

    class Changing(type):
        @property
        def __module__(cls):
            reads.append("__module__")
            if len(reads) == 1:
                return "m"
            if isinstance(second, BaseException):
                raise second
            return second

    with pytest.raises(error) as raised:
        core.register_class("C", Changing("X", (), {}))
    assert type(raised.value) is error and str(raised.value) == text
    assert records.records == [register_notice("m.C")]
    assert core.class_count == 0


def test_given_name_does_not_read_class_name(core):
    cls = odd_class(__name__=Boom("never read"))
    core.register_class("Given", cls)
    assert core["m.Given"] is cls


class ClaimsType:
    @property
    def __class__(self):
        return type


def plain_function():
    pass


NON_CLASSES = [
    (lambda: make_class()(), "instance"),
    (lambda: plain_function, "function"),
    (lambda: len, "builtin-function"),
    (lambda: None, "none"),
    (lambda: 42, "int"),
    (lambda: 1.5, "float"),
    (lambda: "m.C", "string"),
    (lambda: sys, "module"),
    (lambda: ClaimsType(), "object-claiming-type"),
]


@pytest.mark.parametrize("make", [make for make, _ in NON_CLASSES], ids=[i for _, i in NON_CLASSES])
def test_non_class_gets_the_warning_alone(core, records, make):
    obj = make()
    # the name is not used for a non-class, so one that is not UTF-8 does no harm
    assert core.register_class(b"\xff\xfe", obj) is None
    assert records.records == [(LOGGER, WARNING, "Object " + repr(obj) + " is NOT a class")]
    assert core.class_count == 0
    assert core.references == []


def test_object_claiming_type_really_claims_it():
    assert isinstance(ClaimsType(), type)


class BadRepr:
    def __init__(self, error):
        self.error = error

    def __repr__(self):
        raise self.error


def test_raising_repr_of_non_class_passes_through(core, records):
    error = Boom("repr")
    with pytest.raises(Boom) as raised:
        core.register_class("x", BadRepr(error))
    assert raised.value is error
    assert records.records == []
    assert core.class_count == 0


def _with_module(value):
    cls = make_class()
    cls.__module__ = value
    return cls


FAILURES = [
    (lambda: _with_module(42), "", RuntimeError, CAST.format("<class 'int'>"), "module-int"),
    (lambda: _with_module(None), "", RuntimeError, CAST.format("<class 'NoneType'>"), "module-none"),
    (
        lambda: _with_module(bytearray(b"m")),
        "",
        RuntimeError,
        CAST.format("<class 'bytearray'>"),
        "module-bytearray",
    ),
    (
        lambda: _with_module("m\ud800"),
        "",
        RuntimeError,
        CAST.format("<class 'str'>"),
        "module-lone-surrogate",
    ),
    (lambda: odd_class(__name__=42), "", RuntimeError, CAST.format("<class 'int'>"), "class-name-int"),
    (lambda: odd_class(__module__=Boom("module")), "", Boom, "module", "module-raises"),
    (lambda: odd_class(__module__=Boom("module")), "Given", Boom, "module", "module-raises-given-name"),
    (lambda: odd_class(__name__=Boom("name")), "", Boom, "name", "class-name-raises"),
    (lambda: make_class(), b"\xff", UnicodeDecodeError, None, "bytes-name-not-utf8"),
    (lambda: make_class(), b"ok\xc3", UnicodeDecodeError, None, "bytes-name-truncated-utf8"),
    (lambda: _with_module(b"\xffm"), "", UnicodeDecodeError, None, "bytes-module-not-utf8"),
]


@pytest.mark.parametrize(
    ("make", "name", "error", "text"),
    [row[:4] for row in FAILURES],
    ids=[row[4] for row in FAILURES],
)
def test_failed_registration_registers_nothing(core, records, make, name, error, text):
    cls = make()
    with pytest.raises(error) as raised:
        core.register_class(name, cls)
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value) == text
    assert records.records == []
    assert core.class_count == 0
    assert core.references == []


def test_failed_registration_leaves_earlier_entries(core):
    good = make_class("Good", "m")
    core.register_class("", good)
    with pytest.raises(UnicodeDecodeError):
        core.register_class(b"\x80", make_class())
    assert core.references == ["m.Good"]
    assert core["m.Good"] is good


# --- listing --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "names", list(itertools.permutations(["b", "a", "B"])), ids=lambda names: "-".join(names)
)
def test_references_are_ordered_by_bytes(core, names):
    for name in names:
        core.register_class(name, make_class())
    assert core.references == ["m.B", "m.a", "m.b"]


@pytest.mark.parametrize(
    ("names", "expected"),
    [
        (["é", "z", "~", "Z"], ["m.Z", "m.z", "m.~", "m.é"]),
        (["😀", "ÿ", "\x7f"], ["m.\x7f", "m.ÿ", "m.😀"]),
        (["C2", "C", "C.x"], ["m.C", "m.C.x", "m.C2"]),
        (["b", "a\0", "a"], ["m.a", "m.a\0", "m.b"]),
    ],
    ids=["non-ascii-after-ascii", "multibyte-by-bytes", "prefix-first", "nul-byte"],
)
def test_references_order_table(core, names, expected):
    for name in names:
        core.register_class(name, make_class())
    assert core.references == expected
    assert all(type(key) is str for key in core.references)


def test_many_keys_of_every_length_are_kept_apart(core):
    # Short and long keys side by side, and enough of them that the table grows many times;
    # keys that share long prefixes or differ only in their last byte must not meet.
    names = []
    for length in range(0, 48):
        for i in range(60):
            stem = f"{i:03d}"
            names.append((stem * 16)[:length] + stem if length else stem)
    names += ["é" * n for n in range(1, 30)] + [b"raw" * n for n in range(1, 12)]
    classes = {}
    for name in names:
        cls = make_class()
        core.register_class(name, cls)
        key = "m." + (name.decode() if isinstance(name, bytes) else name)
        classes.setdefault(key, cls)
    assert core.class_count == len(classes)
    assert all(core[key] is cls for key, cls in classes.items())
    assert all(core[key.encode()] is cls for key, cls in classes.items())
    assert core.references == sorted(classes, key=lambda key: key.encode())


def test_class_count_follows_references(core):
    steps = [
        ("", make_class("A")),
        ("", make_class("A")),  # duplicate
        ("b", make_class()),
        ("c", 3),  # not a class
        (b"\xff", make_class()),  # fails
        ("a.b", make_class()),
    ]
    counts = []
    for name, obj in steps:
        try:
            core.register_class(name, obj)
        except UnicodeDecodeError:
            pass
        counts.append((core.class_count, len(core.references)))
    assert counts == [(1, 1), (1, 1), (2, 2), (2, 2), (2, 2), (3, 3)]


def test_references_is_a_fresh_list(core):
    core.register_class("a", make_class())
    first = core.references
    assert first is not core.references
    first.append("junk")
    assert core.references == ["m.a"]
    core.register_class("b", make_class())
    assert first == ["m.a", "junk"]
    assert core.references == ["m.a", "m.b"]


# --- lookup ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("module", "name"),
    [("no_such_module_at_all", "C"), ("", "C"), ("os\0x", "C"), ("pkg.missing.deep", "C")],
    ids=["unimportable-module", "empty-module", "nul-in-module", "dotted-missing"],
)
def test_registered_key_imports_nothing(core, imports, module, name):
    cls = make_class(name, module)
    core.register_class("", cls)
    key = module + "." + name
    with imports.watch():
        assert core[key] is cls
        assert core[key.encode()] is cls
    assert imports == []


def test_lookup_returns_the_registered_object(core):
    classes = [make_class(name) for name in "xyz"]
    for cls in classes:
        core.register_class("", cls)
    assert [core["m." + cls.__name__] for cls in classes] == classes
    assert all(core["m." + cls.__name__] is cls for cls in classes)


@pytest.mark.parametrize(
    "key", ["C", "", "Class_without_module", b"C", "é"], ids=["name", "empty", "long", "bytes", "non-ascii"]
)
def test_key_without_dot_is_refused_before_anything(core, imports, key):
    text = key.decode() if isinstance(key, bytes) else key
    with imports.watch(), pytest.raises(ImportError) as raised:
        core[key]
    assert type(raised.value) is ImportError
    assert str(raised.value) == 'Wrong reference "' + text + '" without a module.'
    assert imports == []


def test_empty_key_message_has_two_quotes_side_by_side(core):
    with pytest.raises(ImportError, match='^Wrong reference "" without a module[.]$'):
        core[""]


def test_key_whose_only_dot_is_first_imports_the_empty_name(core, imports):
    with pytest.raises(Exception) as expected:
        __import__("")
    with imports.watch(), pytest.raises(Exception) as raised:
        core[".C"]
    assert type(raised.value) is type(expected.value)
    assert str(raised.value) == str(expected.value)
    assert imports == [""]
    assert core.class_count == 0


def test_lookup_imports_module_that_registers_the_class(shared, make_module, imports):
    name = make_module(REGISTERING.format(name=""))
    with imports.watch():
        cls = shared[name + ".C"]
    assert cls is sys.modules[name].C
    assert imports[0] == name
    assert builtins.morvel_runs == [name]
    imports.clear()
    with imports.watch():
        assert shared[name + ".C"] is cls  # now registered: no second import
    assert imports == []


def test_lookup_by_bytes_key_imports_too(shared, make_module):
    name = make_module(REGISTERING.format(name=""))
    assert shared[(name + ".C").encode()] is sys.modules[name].C


@pytest.mark.parametrize("key_name", ["Missing", ""], ids=["other-name", "trailing-dot"])
def test_key_still_missing_after_import(shared, make_module, key_name):
    name = make_module(REGISTERING.format(name="Other"))
    for _ in range(2):
        with pytest.raises(IndexError) as raised:
            shared[name + "." + key_name]
        assert type(raised.value) is IndexError
        assert str(raised.value) == BAD_KEY
    # the module ran once; what it registered stays
    assert builtins.morvel_runs == [name]
    assert shared.references == [name + ".Other"]


def test_module_of_dotted_key_is_the_part_before_the_last_dot(shared, make_module, imports):
    top = f"pkg_{uuid.uuid4().hex[:12]}"
    package = make_module(REGISTERING.format(name="b"), name=top + ".a")  # registers pkg.a.b
    with imports.watch():
        cls = shared[package + ".b"]
    assert cls is sys.modules[package].C
    assert imports[0] == package
    assert builtins.morvel_runs == [package]
    assert top in sys.modules


def test_registration_name_with_dots_is_found_by_importing_the_longer_module(shared, make_module, imports):
    # m registers its class under "a.b", giving m.a.b; a lookup of m.a.b asks for m.a
    name = make_module(REGISTERING.format(name="a.b"))
    __import__(name)
    assert shared.references == [name + ".a.b"]
    with imports.watch():
        assert shared[name + ".a.b"] is sys.modules[name].C
    assert imports == []


def test_unregistered_dotted_name_imports_module_before_last_dot(shared, make_module, imports):
    name = make_module(REGISTERING.format(name="a.b"))
    with imports.watch(), pytest.raises(ModuleNotFoundError) as raised:
        shared[name + ".a.b"]
    assert raised.value.name == name + ".a"
    assert imports[0] == name + ".a"


def test_failing_import_passes_its_own_exception_and_keeps_registrations(shared, make_module, monkeypatch):
    error = Boom("module failed")
    monkeypatch.setattr(builtins, "morvel_error", error, raising=False)
    name = make_module(
        """
        import builtins
        class A:
            pass
        builtins.morvel_core.register_class("", A)
        raise builtins.morvel_error
        """
    )
    with pytest.raises(Boom) as raised:
        shared[name + ".A"]
    assert raised.value is error
    assert shared.references == [name + ".A"]
    assert name not in sys.modules
    a = shared[name + ".A"]  # registered: found without importing again
    assert a.__name__ == "A"
    assert a.__module__ == name


@pytest.mark.parametrize("key", ["os\0x.C", b"os\0x.C", "sys\0.C"], ids=["str", "bytes", "nul-last"])
def test_key_with_nul_imports_the_full_name(core, imports, key):
    text = key.decode() if isinstance(key, bytes) else key
    module = text.rpartition(".")[0]
    with pytest.raises(Exception) as expected:
        __import__(module)
    with imports.watch(), pytest.raises(ModuleNotFoundError) as raised:
        core[key]
    assert type(raised.value) is type(expected.value) is ModuleNotFoundError
    assert str(raised.value) == str(expected.value)
    assert raised.value.name == module
    assert imports == [module]
    assert core.class_count == 0


def test_key_with_nul_does_not_run_the_shorter_module(shared, make_module):
    name = make_module(REGISTERING.format(name=""))
    with pytest.raises(ModuleNotFoundError):
        shared[name + "\0tail.C"]
    assert builtins.morvel_runs == []
    assert name not in sys.modules
    assert shared.class_count == 0


def test_bytes_key_not_utf8_fails_to_decode_the_module_name(core, imports):
    with imports.watch(), pytest.raises(UnicodeDecodeError):
        core[b"\xff\xfe.C"]
    assert imports == []
    assert core.class_count == 0


def test_lookup_honours_replaced_import(core, monkeypatch):
    cls = make_class("C", "virtual_module")
    module = types.ModuleType("virtual_module")

    def fake_import(name, *args, **kwargs):
        if name == "virtual_module":
            core.register_class("", cls)
            monkeypatch.setitem(sys.modules, name, module)
            return module
        return real(name, *args, **kwargs)

    real = builtins.__import__
    monkeypatch.setattr(builtins, "__import__", fake_import)
    assert core["virtual_module.C"] is cls


def test_import_that_looks_up_other_keys_on_the_same_core(shared, make_module):
    other = make_module(REGISTERING.format(name="Dep"))
    name = make_module(
        f"""
        import builtins
        core = builtins.morvel_core
        dep = core[{other + ".Dep"!r}]
        class C:
            base = dep
        core.register_class("", C)
        """
    )
    cls = shared[name + ".C"]
    assert cls.base is shared[other + ".Dep"]
    assert shared.references == sorted([name + ".C", other + ".Dep"])


# --- re-entry from log handlers -------------------------------------------------------------


def test_handler_registers_many_classes_during_a_notice(core, records, handler):
    done = []

    def action(message):
        if message.startswith("Cast m.outer") and not done:
            done.append(True)
            for i in range(200):
                core.register_class(f"n{i:03}", make_class())

    handler(action)
    outer = make_class()
    core.register_class("outer", outer)
    assert core["m.outer"] is outer
    assert core.class_count == 201
    assert core.references == sorted(core.references)
    assert core.references[-1] == "m.outer"


def test_handler_registers_the_same_key_before_the_insertion(core, records, handler):
    inner = make_class()
    done = []

    def action(message):
        if message == "Cast m.Xto type." and not done:
            done.append(True)
            core.register_class("X", inner)

    handler(action)
    outer = make_class()
    core.register_class("X", outer)
    # the presence test comes after the notices: the handler's class is there first
    assert core["m.X"] is inner
    assert core.class_count == 1
    assert records.records == [
        register_notice("m.X"),
        cast_notice("m.X"),
        register_notice("m.X"),
        cast_notice("m.X"),
        duplicate_notice("m.X"),
    ]


def test_handler_looks_up_during_a_warning(core, records, handler):
    cls = make_class("C")
    core.register_class("", cls)
    found = []
    handler(lambda message: found.append(core["m.C"]) if message.startswith("Object") else None)
    core.register_class("x", 1)
    assert found == [cls]
