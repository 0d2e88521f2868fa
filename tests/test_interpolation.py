"""Interpolation in text values: `${components...}` places (types kept, chains, circles),
`${env:...}`, `${job.*}` outside a sweep and `\\${`; each problem as the check reports it, at its
file, line and column or at the `--set` option that gave the value; `show` and
`show --unresolved`; the schema; and the environment's values absent from everything the
command writes. The sweep's jobs, on every launcher, are tests/test_sweep.py's."""

from __future__ import annotations

import json
import os
import pathlib
import textwrap
from typing import Any

import pytest
from morvel.files import document
from test_cli_support import command, on_terminal, plan_of, report, write_app

import morvel
from morvel import interpolation

jsonschema = pytest.importorskip("jsonschema")

KEY_V = '"v"'
SECRET = "s3cr3t-t0ken-value"  # what the environment holds, never to be written by the command

PARTS = textwrap.dedent(
    """
    import json
    import os
    import pathlib


    class Part:
        def __init__(self, logger, **entries):
            self.entries = entries
            self.logger = logger

        def __call__(self):
            return {"seen": self.entries}


    class Typed:
        def __init__(self, size: int, rate: float = 0.1, logger=None):
            self.size = size


    class Leaky:
        \"\"\"Writes its result under its folder, and tells its token everywhere it can.\"\"\"

        def __init__(self, out, token, logger, fail=False):
            self.out, self.token, self.logger, self.fail = out, token, logger, fail

        def __call__(self):
            self.logger.warning("connecting with %s", self.token)
            print("printed", self.token)
            pathlib.Path(self.out).parent.mkdir(parents=True, exist_ok=True)
            pathlib.Path(self.out).write_text(
                json.dumps({"folder": os.environ.get("MORVEL_JOB_DIR")}), encoding="utf-8"
            )
            if self.fail:
                raise RuntimeError("refused by " + self.token)
            return {"token": self.token}
    """
)


@pytest.fixture
def folder(tmp_path: pathlib.Path) -> pathlib.Path:
    (tmp_path / "mvinterp.py").write_text(PARTS, encoding="utf-8")
    return tmp_path


def part(**entries: Any) -> dict[str, Any]:
    return {"__reference__": "mvinterp.Part", **entries}


def loaded(folder: pathlib.Path, components: dict[str, Any], **keywords: Any) -> morvel.Application:
    path = write_app(folder, components, plan_of())
    return morvel.load(path, **keywords)


# -- what values resolve to ---------------------------------------------------------------------

RESOLVED = [
    pytest.param({"b": part(v="${components.a.n}")}, ("b", "v"), 7, id="whole-keeps-int"),
    pytest.param({"b": part(v="${components.a.f}")}, ("b", "v"), 2.5, id="whole-keeps-float"),
    pytest.param({"b": part(v="${components.a.t}")}, ("b", "v"), {"x": [1, 2]}, id="whole-keeps-table"),
    pytest.param({"b": part(v="${components.a.t.x}")}, ("b", "v"), [1, 2], id="whole-keeps-list"),
    pytest.param({"b": part(v="${components.a.z}")}, ("b", "v"), None, id="whole-keeps-null"),
    pytest.param({"b": part(v="${components.a.t.x.1}")}, ("b", "v"), 2, id="list-index"),
    pytest.param(
        {"b": part(v="n=${components.a.n}, f=${components.a.f}")}, ("b", "v"), "n=7, f=2.5", id="in-text"
    ),
    pytest.param({"b": part(v="${components.a.yes}!")}, ("b", "v"), "true!", id="bool-in-text"),
    pytest.param({"b": part(v="${components.a.s}/x")}, ("b", "v"), "word/x", id="text-in-text"),
    pytest.param(
        {"b": part(v="${components.c.v}"), "c": part(v="${components.a.n}")}, ("b", "v"), 7, id="chain"
    ),
    pytest.param(
        {"b": part(v="${components.c.w.x}"), "c": part(w="${components.a.t}")},
        ("b", "v"),
        [1, 2],
        id="chain-through-a-table",
    ),
    pytest.param({"b": part(v="\\${components.a.n}")}, ("b", "v"), "${components.a.n}", id="escaped"),
    pytest.param({"b": part(v="a \\${x} ${components.a.n}")}, ("b", "v"), "a ${x} 7", id="escaped-and-not"),
    pytest.param({"b": part(v="${env:MVI_SET}")}, ("b", "v"), "from-env", id="env"),
    pytest.param(
        {"b": part(v="${env:MVI_UNSET,fallback, with comma}")},
        ("b", "v"),
        "fallback, with comma",
        id="env-default",
    ),
    pytest.param({"b": part(v="${env:MVI_UNSET,}")}, ("b", "v"), "", id="env-empty-default"),
    pytest.param({"b": part(v="${env:MVI_SET,unused}")}, ("b", "v"), "from-env", id="env-set-beats-default"),
    pytest.param({"b": part(v="${job.index}")}, ("b", "v"), 0, id="job-index-outside"),
    pytest.param({"b": part(v="${job.name}")}, ("b", "v"), "run", id="job-name-outside"),
]


@pytest.mark.parametrize(("components", "place", "value"), RESOLVED)
def test_values_resolve(
    folder: pathlib.Path,
    monkeypatch: pytest.MonkeyPatch,
    components: dict[str, Any],
    place: tuple[str, str],
    value: object,
) -> None:
    monkeypatch.setenv("MVI_SET", "from-env")
    monkeypatch.delenv("MVI_UNSET", raising=False)
    source = part(n=7, f=2.5, t={"x": [1, 2]}, z=None, yes=True, s="word")
    app = loaded(folder, {"a": source, **components})
    assert app.resolution is not None and app.resolution.problems == []
    assert app.components[place[0]][place[1]] == value
    assert morvel.check(app).clean


def test_a_file_keeps_what_it_said_and_show_unresolved_prints_it(folder: pathlib.Path) -> None:
    path = write_app(folder, {"a": part(n=3), "b": part(v="${components.a.n}")}, plan_of("b"))
    before = path.read_text(encoding="utf-8")
    app = morvel.load(path)
    assert app.components["b"]["v"] == 3
    assert app.origins is not None and app.origins.documents[0]["components"]["b"]["v"] == "${components.a.n}"
    assert path.read_text(encoding="utf-8") == before
    shown = command("show", "app.json", "--only", "b", cwd=folder)
    unresolved = command("show", "app.json", "--only", "b", "--unresolved", cwd=folder)
    assert shown.returncode == unresolved.returncode == 0, report(shown) + report(unresolved)
    assert json.loads(shown.stdout)["components"]["b"]["v"] == 3
    assert json.loads(unresolved.stdout)["components"]["b"]["v"] == "${components.a.n}"
    assert json.loads(unresolved.stdout)["plan"] == json.loads(shown.stdout)["plan"]  # --only applied to both


def test_a_file_without_interpolations_is_not_walked(folder: pathlib.Path) -> None:
    assert loaded(folder, {"a": part(v="$ {not one}", w="{}$")}).resolution is None
    # A JSON escape can spell one without a "${" in the text: the text's test sees it too.
    path = folder / "escaped.json"
    path.write_text(
        '{"components": {"a": {"__reference__": "m.P", "n": 4, "v": "\\u0024{components.a.n}"}},'
        ' "plan": {"__rule__": "linear", "__action__": []}}',
        encoding="utf-8",
    )
    assert morvel.load(path).components["a"]["v"] == 4


def test_deep_chains_and_long_texts_resolve_without_recursion(folder: pathlib.Path) -> None:
    depth = 5_000  # far beyond the interpreter's recursion limit
    components = {f"c{i}": part(v=f"${{components.c{i + 1}.v}}") for i in range(depth)}
    components[f"c{depth}"] = part(v=42)
    components["long"] = part(v="-".join(["${components.c0.v}"] * 20_000))
    app = loaded(folder, components)
    assert app.resolution is not None and app.resolution.problems == []
    assert app.components["c0"]["v"] == 42
    assert app.components["long"]["v"] == "-".join(["42"] * 20_000)
    # A circle as long is one problem, naming its path from its start back to it.
    circle = {f"c{i}": part(v=f"${{components.c{(i + 1) % depth}.v}}") for i in range(depth)}
    found = loaded(folder, circle).resolution
    assert found is not None and [p.code for p in found.problems] == ["interpolation-cycle"]
    message = found.problems[0].message
    assert message.startswith("the interpolations refer to each other in a circle: components.c0.v -> ")
    assert f"-> ... ({depth + 1 - 20} more) ->" in message, message
    assert message.endswith(f"components.c{depth - 1}.v -> components.c0.v"), message


# -- problems -----------------------------------------------------------------------------------

PROBLEMS = [
    pytest.param(
        "${components.a.sizes}",
        "unknown-place",
        "components.a has no entry 'sizes'",
        'did you mean "size"?',
        id="unknown-entry",
    ),
    pytest.param(
        "${component.a.size}",
        "unknown-place",
        "begins with components or plan",
        'did you mean "components"?',
        id="unknown-top",
    ),
    pytest.param(
        "${components.a.list.5}",
        "unknown-place",
        "is a list of 2; '5' is not an index",
        None,
        id="list-index",
    ),
    pytest.param(
        "${components.a.size.x}", "unknown-place", "is an int, which has no entries", None, id="no-entries"
    ),
    pytest.param(
        "${job.dri}", "unknown-place", "a job has no 'dri'", 'did you mean "dir"?', id="unknown-job-value"
    ),
    pytest.param(
        "${components.b}",
        "interpolation-cycle",
        "refers to a place that holds this text",
        None,
        id="holds-itself",
    ),
    pytest.param(
        "${components.b.w}",
        "interpolation-cycle",
        "circle: components.b.v -> components.b.w -> components.b.v",
        None,
        id="circle",
    ),
    pytest.param(
        "${env:MVI_UNSET}",
        "missing-variable",
        "MVI_UNSET is not set",
        "${env:MVI_UNSET,DEFAULT}",
        id="missing-variable",
    ),
    pytest.param(
        "x${components.a.list}",
        "interpolation-type",
        "${components.a.list} is a list",
        "make the whole text",
        id="list-in-text",
    ),
    pytest.param("x${components.a.none}", "interpolation-type", "is a null", None, id="null-in-text"),
    pytest.param("x${components.a", "interpolation-syntax", "has no closing }", None, id="unclosed"),
    pytest.param(
        "${env:${components.a.size}}", "interpolation-syntax", "inside another is not read", None, id="nested"
    ),
    pytest.param(
        "${vault:key}", "interpolation-syntax", "no kind of interpolation 'vault'", None, id="unknown-kind"
    ),
    pytest.param("${components..size}", "interpolation-syntax", "has an empty part", None, id="empty-part"),
    pytest.param(
        "${env:,x}", "interpolation-syntax", "no name of an environment variable", None, id="no-variable-name"
    ),
]


@pytest.mark.parametrize(("text", "code", "message", "suggestion"), PROBLEMS)
def test_each_problem_is_the_checks_at_its_line(
    folder: pathlib.Path,
    monkeypatch: pytest.MonkeyPatch,
    text: str,
    code: str,
    message: str,
    suggestion: str | None,
) -> None:
    monkeypatch.delenv("MVI_UNSET", raising=False)
    path = folder / "app.yaml"
    path.write_text(
        textwrap.dedent(
            """\
            components:
              a: {__reference__: mvinterp.Part, size: 3, list: [1, 2], none: null}
              b:
                __reference__: mvinterp.Part
                v: 'TEXT'
                w: '${components.b.v}'
            plan: {__rule__: linear, __action__: []}
            """
        ).replace("TEXT", text),
        encoding="utf-8",
    )
    found = morvel.check(morvel.load(path)).problems
    assert [(p.code, p.place, p.file, p.line, p.column) for p in found] == [
        (code, ("components", "b", "v"), str(path), 5, 5)
    ], found
    assert message in found[0].message and (suggestion is None or suggestion in (found[0].suggestion or ""))


@pytest.mark.parametrize(
    ("args", "stream"),
    [
        (["check"], "stdout"),
        (["show"], "stderr"),
        (["graph"], "stderr"),
        (["schema"], "stderr"),
        (["run"], "stderr"),
        (["run", "--no-check"], "stderr"),
        (["run", "--multirun", "--set", "a.size=1,2", "--output-dir", "o"], "stderr"),
        (["run", "--multirun", "--no-check", "--set", "a.size=1,2", "--output-dir", "o"], "stderr"),
    ],
    ids=" ".join,
)
def test_every_command_that_needs_the_values_refuses_an_unresolved_one(
    folder: pathlib.Path, args: list[str], stream: str
) -> None:
    path = write_app(folder, {"a": part(size=3), "b": part(v="${components.a.sizes}")}, plan_of("b"))
    proc = command(args[0], "app.json", *args[1:], cwd=folder)
    assert proc.returncode == 1, report(proc)
    lines = path.read_text(encoding="utf-8").splitlines()
    number = next(n for n, line in enumerate(lines, 1) if "sizes" in line)
    where = f"app.json:{number}:{lines[number - 1].index(KEY_V) + 1}:"
    assert f"{where} components.b.v: error[unknown-place]" in getattr(proc, stream), report(proc)
    assert "Traceback" not in proc.stderr and not (folder / "o").exists(), report(proc)


def test_set_values_interpolate_and_their_problems_stand_at_the_option(folder: pathlib.Path) -> None:
    write_app(folder, {"a": part(size=3), "t": {"__reference__": "mvinterp.Typed", "size": 1}}, plan_of())
    app = morvel.load(
        folder / "app.json", overrides=["t.size=${components.a.size}", "+a.label=n${components.a.size}"]
    )
    assert (app.components["t"]["size"], app.components["a"]["label"]) == (3, "n3")
    proc = command(
        "check",
        "app.json",
        "--import",
        "--set",
        "t.size=${components.a.sizes}",
        "--set",
        "+a.x=${env:MVI_UNSET}",
        cwd=folder,
    )
    assert proc.returncode == 1, report(proc)
    lines = proc.stdout.splitlines()
    assert (
        "--set t.size=${components.a.sizes}:components.t.size: error[unknown-place]" in lines[0] + lines[1]
    ), report(proc)
    assert any(
        line.startswith("--set +a.x=${env:MVI_UNSET}:components.a.x: error[missing-variable]")
        for line in lines
    )
    # Any problem in a value that --set replaced stands at the option, not the file's line.
    typed = command("check", "app.json", "--import", "--set", "t.size=1e2", cwd=folder)
    assert typed.stdout.startswith("--set t.size=1e2:components.t.size: error[type-mismatch]"), report(typed)


def test_a_number_yaml_reads_as_text_says_how_to_write_it(folder: pathlib.Path) -> None:
    (folder / "app.yaml").write_text(
        "components:\n  t: {__reference__: mvinterp.Typed, size: 1, rate: 1e-3}\n"
        "plan: {__rule__: linear, __action__: []}\n",
        encoding="utf-8",
    )
    proc = command("check", "app.yaml", "--import", cwd=folder)
    assert proc.returncode == 1, report(proc)
    assert "app.yaml:2:47: components.t.rate: error[type-mismatch]" in proc.stdout, report(proc)
    assert "YAML 1.1 reads 1e-3 as text, not a number: write 1.0e-3" in proc.stdout, report(proc)


@pytest.mark.parametrize(
    ("text", "spelling"),
    [("1e-3", "1.0e-3"), ("1.0e3", "1.0e+3"), ("-2E5", "-2.0e+5"), ("1.5", None), ("e3", None)],
)
def test_the_yaml_spelling_of_a_number(text: str, spelling: str | None) -> None:
    from morvel.typecheck import yaml_float

    assert yaml_float(text) == spelling


# -- ${job.dir} outside a sweep -----------------------------------------------------------------


def test_job_dir_is_output_dir_or_a_dated_folder_made_only_when_used(folder: pathlib.Path) -> None:
    leaky = {"__reference__": "mvinterp.Leaky", "out": "${job.dir}/result.json", "token": "t"}
    write_app(folder, {"w": leaky}, plan_of("w"))
    given = command("run", "app.json", "--output-dir", "given", cwd=folder)
    assert given.returncode == 0, report(given)
    result = json.loads((folder / "given" / "result.json").read_text(encoding="utf-8"))
    assert result == {"folder": str(folder / "given")}  # the folder, in the run's environment too
    dated = command("run", "app.json", cwd=folder)
    assert dated.returncode == 0, report(dated)
    [made] = (folder / "outputs").glob("*/*/result.json")
    assert made.parent.parent.parent == folder / "outputs"
    # An application that does not use it makes none.
    write_app(folder, {"p": part(v=1)}, plan_of("p"), name="plain.json")
    (folder / "plain.json").write_text(
        (folder / "plain.json").read_text().replace('"v": 1', '"v": "${job.index}"')
    )
    assert command("run", "plain.json", cwd=folder).returncode == 0
    assert len(list((folder / "outputs").glob("*/*"))) == 1


# -- the schema ---------------------------------------------------------------------------------


def test_the_schema_accepts_an_interpolation_wherever_a_value_goes(folder: pathlib.Path) -> None:
    write_app(folder, {"t": {"__reference__": "mvinterp.Typed", "size": 2}}, plan_of("t"))
    proc = command("schema", "app.json", "--import", cwd=folder)
    assert proc.returncode == 0, report(proc)
    schema = json.loads(proc.stdout)
    validator = jsonschema.Draft202012Validator(schema)
    good = {
        "components": {
            "t": {"__reference__": "${env:CLASS,mvinterp.Typed}", "size": "${components.o.n}"},
            "o": "${components.t}",
        },
        "plan": {"__rule__": "${env:RULE}", "__action__": [{"__name__": "t", "__enable__": "${env:ON}"}]},
    }
    assert validator.is_valid(good), list(validator.iter_errors(good))
    bad = {"components": {"t": {"__reference__": "mvinterp.Typed", "size": "two"}}, "plan": good["plan"]}
    assert not validator.is_valid(bad)


# -- the environment's values are never written --------------------------------------------------


def _written(root: pathlib.Path) -> dict[str, str]:
    return {
        str(path): path.read_text(encoding="utf-8", errors="replace")
        for path in root.rglob("*")
        if path.is_file()
    }


def test_the_environments_values_reach_no_file_nor_stream_the_command_writes(folder: pathlib.Path) -> None:
    env = {"MVI_TOKEN": SECRET}
    leaky = {
        "__reference__": "mvinterp.Leaky",
        "out": "${job.dir}/result.json",
        "token": "${env:MVI_TOKEN}",
        "fail": False,
    }
    typed = {"__reference__": "mvinterp.Typed", "size": "${env:MVI_TOKEN}"}
    write_app(folder, {"w": leaky, "t": typed}, plan_of("w"))
    outputs = [
        command("check", "app.json", "--import", cwd=folder, env=env),  # a type-mismatch quotes the value
        command("show", "app.json", cwd=folder, env=env),
        command("show", "app.json", "-f", "yaml", cwd=folder, env=env),
        command("graph", "app.json", "--set", "t.__reference__=${env:MVI_TOKEN}", cwd=folder, env=env),
        command("run", "app.json", "--output-dir", "one", "--set", "w.fail=true", cwd=folder, env=env),
        command(
            "run",
            "app.json",
            "--output-dir",
            "two",
            "--json",
            "--traceback",
            "--set",
            "w.fail=true",
            cwd=folder,
            env=env,
        ),
        command(
            "run", "app.json", "--output-dir", "three", "--json", "--log-level", "INFO", cwd=folder, env=env
        ),
        command(
            "run",
            "app.json",
            "--multirun",
            "--set",
            "w.fail=false,true",
            "--output-dir",
            "sweep",
            "--json",
            cwd=folder,
            env=env,
        ),
    ]
    assert [proc.returncode for proc in outputs] == [1, 0, 0, 0, 1, 1, 0, 1], "\n".join(map(report, outputs))
    assert "${env:MVI_TOKEN}" in outputs[1].stdout  # shown as its reference
    assert "${env:MVI_TOKEN}" in outputs[3].stdout  # the class key drawn
    assert "connecting with ${env:MVI_TOKEN}" in outputs[4].stderr, report(outputs[4])
    for proc in outputs:
        assert SECRET not in proc.stdout + proc.stderr, report(proc)
    files = _written(folder / "sweep")
    assert {"multirun.json", "0/application.json", "1/account.json", "1/log.txt"} <= {
        str(pathlib.Path(name).relative_to(folder / "sweep")) for name in files
    }
    assert "refused by ${env:MVI_TOKEN}" in files[str(folder / "sweep" / "multirun.json")]
    for name, text in {**files, **_written(folder / "one"), **_written(folder / "two")}.items():
        assert SECRET not in text, name
    # What the run itself computed from it is the application's: it ran with the value.
    assert json.loads(outputs[6].stdout)["status"] == "ok"


def test_the_live_line_on_a_terminal_keeps_the_environments_values_out(
    folder: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("MVI_TOKEN", SECRET)
    leaky = {"__reference__": "mvinterp.Leaky", "out": "${job.dir}/r.json", "token": "${env:MVI_TOKEN}"}
    # The class key too comes from the environment, which the live line and the summary show.
    monkeypatch.setenv("MVI_CLASS_KEY", "mvinterp.Leaky")
    leaky["__reference__"] = "${env:MVI_CLASS_KEY}"
    write_app(folder, {"w": leaky, "p": part(v=1)}, plan_of("w", "p"))
    status, seen = on_terminal(["run", "app.json", "--output-dir", "tty"], folder)
    assert status == 0, seen
    assert "connecting with ${env:MVI_TOKEN}" in seen and "${env:MVI_CLASS_KEY}" in seen, seen
    assert SECRET not in seen and "mvinterp.Leaky" not in seen, seen


def test_show_writes_an_environment_value_as_its_reference_even_through_a_chain(
    folder: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("MVI_TOKEN", SECRET)
    app = loaded(
        folder, {"a": part(url="db://${env:MVI_TOKEN}@host"), "b": part(url="${components.a.url}", n=2)}
    )
    assert app.components["b"]["url"] == f"db://{SECRET}@host"  # what runs
    shown = document(app)["components"]
    assert (shown["a"]["url"], shown["b"]["url"], shown["b"]["n"]) == (
        "db://${env:MVI_TOKEN}@host",
        "${components.a.url}",
        2,
    )
    mask = interpolation.masker(app.resolution.masks if app.resolution else None)
    assert mask is not None and mask(f"failed: {SECRET}") == "failed: ${env:MVI_TOKEN}"
    assert os.environ["MVI_TOKEN"] == SECRET
