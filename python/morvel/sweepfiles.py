"""A sweep's files, read back: a sweep kept in a file (`--sweep FILE`), and the folder of a sweep
that ran (`multirun.json` and each job's `account.json`), for `--resume` and `morvel results`.

    items, zips = morvel.sweepfiles.read_sweep("sweep.yaml")    # --set items and --zip groups
    document = morvel.sweepfiles.read_json(Path("DIR/multirun.json"))

A sweep file is a JSON, TOML or YAML table: `sweep`, a table of swept keys (a component's
entry, as `--set` names it) to their values, and, if some move together, `zip`, a list of
groups of those keys:

    sweep:
      optimizer.lr: [0.001, 0.01, 0.1]     # a list of values
      model.hidden: range(16,65,16)        # a text: the grammar of --set (a,b,c; range(...))
      rng.seed: 0                          # one value
    zip:
      - [dataset.n_features, model.n_inputs]

Every problem of a file is told as one line with its place (`FILE:LINE:COL: ...` where the
place can be found), never a traceback; a file larger than the reader takes is refused.
"""

from __future__ import annotations

import json
import os
from pathlib import Path

from .app import ApplicationError, read
from .launchers.base import SweepError
from .suggest import did_you_mean

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

RECORD_LIMIT = 256 * 1024 * 1024  # bytes of a multirun.json or an account.json that are read
_KEYS = ("sweep", "zip")
_REQUIRED = object()


def _where(path: Path, text: str | None, kind: str, place: Sequence[object]) -> str:
    """`FILE:LINE:COL: ` of a place in a file, or `FILE: ` where it cannot be found."""
    from .positions import find

    if text is not None:
        try:
            held, found = find(text, kind, place)
        except Exception:
            held, found = 0, []
        if held and found:
            line, column = found[-1]
            return f"{path}:{line}:{column}: "
    return f"{path}: "


def _shown(place: Sequence[object]) -> str:
    return ".".join(str(part) for part in place)


def _override_value(value: object) -> str:
    """A value of a sweep file as `--set` reads it back: JSON, which the override grammar
    reads as the same value (a text in double quotes, so that its commas never split)."""
    return json.dumps(value, ensure_ascii=False, allow_nan=False)


def read_sweep(path: str | Path) -> tuple[list[str], list[list[str]]]:
    """The `--set` items and `--zip` groups of a sweep file; `SweepError` for a file that
    cannot be read or holds anything else, naming its place."""
    source = Path(path)
    try:
        document = read(source)
    except ApplicationError as error:
        raise SweepError(f"--sweep {error}") from None
    kind = source.suffix.lower().lstrip(".").replace("yml", "yaml")
    text: str | None = None
    try:
        text = source.read_text(encoding="utf-8")
    except (OSError, ValueError):
        text = None

    def fail(place: Sequence[object], message: str) -> SweepError:
        return SweepError(f"{_where(source, text, kind, place)}{message}")

    if not isinstance(document, dict):
        raise fail([], "a sweep file is a table of `sweep` (keys and their values) and `zip`")
    for key in document:
        if key not in _KEYS:
            hint = did_you_mean(str(key), _KEYS)
            raise fail(
                [key], f"{str(key)!r}: a sweep file holds `sweep` and `zip`" + (f"; {hint}" if hint else "")
            )
    swept = document.get("sweep")
    if not isinstance(swept, dict) or not swept:
        raise fail(["sweep"], "`sweep` is a table of swept keys and their values (report.top: [5, 10])")
    items: list[str] = []
    for key, value in swept.items():
        place = ["sweep", key]
        if not isinstance(key, str) or not key or "=" in key or key.strip() != key:
            raise fail(place, f"sweep.{key}: a key is a component's entry, as --set names it (report.top)")
        try:
            if isinstance(value, list):
                if not value:
                    raise fail(place, f"sweep.{key}: an empty list holds no value to run")
                parts = [_override_value(each) for each in value]
                items.append(f"{key}={','.join(parts)}")
            elif isinstance(value, str):
                items.append(f"{key}={value}")
            else:
                items.append(f"{key}={_override_value(value)}")
        except (TypeError, ValueError) as error:
            raise fail(place, f"sweep.{key}: a value that --set cannot be given: {error}") from None
    zips: list[list[str]] = []
    groups = document.get("zip", [])
    if not isinstance(groups, list):
        raise fail(["zip"], "`zip` is a list of groups of swept keys ([[a.x, b.y]])")
    for number, group in enumerate(groups):
        keys = group.split(",") if isinstance(group, str) else group
        if not isinstance(keys, list) or not all(isinstance(k, str) and k.strip() for k in keys):
            raise fail(["zip", number], f"zip.{number}: a group is a list of swept keys ([a.x, b.y])")
        zips.append([k.strip() for k in keys])
    return items, zips


def zip_groups(texts: Sequence[str]) -> list[list[str]]:
    """The groups of `--zip KEY,KEY...` options."""
    groups = []
    for text in texts:
        keys = [key.strip() for key in text.split(",")]
        if len(keys) < 2 or not all(keys):
            raise SweepError(f"--zip {text}: name two swept keys or more, separated by commas")
        groups.append(keys)
    return groups


def read_json(path: str | Path, limit: int = RECORD_LIMIT, *, missing: object = _REQUIRED) -> object:
    """A JSON record of a sweep's folder; `SweepError` naming it (`FILE:LINE:COL:` for a
    document that is not valid JSON) when it cannot be read, is no regular file or is larger
    than `limit` bytes. A file that does not exist gives `missing` where one is given."""
    import stat

    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        if missing is not _REQUIRED:
            return missing
        raise SweepError(f"{path}: no such file") from None
    except OSError as error:
        raise SweepError(f"{path}: cannot be read: {error.strerror}") from None
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise SweepError(f"{path}: is no regular file")
        if status.st_size > limit:
            raise SweepError(f"{path}: {status.st_size:,} bytes, larger than the {limit:,} read")
        parts = []
        size = 0
        while True:
            part = os.read(descriptor, max(status.st_size + 1, 65536))
            if not part:
                break
            parts.append(part)
            size += len(part)
            if size > limit:
                raise SweepError(f"{path}: larger than the {limit:,} bytes read")
        data = b"".join(parts)
    except OSError as error:
        raise SweepError(f"{path}: cannot be read: {error.strerror}") from None
    finally:
        os.close(descriptor)
    try:
        return json.loads(data.decode("utf-8"))
    except UnicodeDecodeError as error:
        raise SweepError(f"{path}: not UTF-8 text ({error.reason} at byte {error.start})") from None
    except json.JSONDecodeError as error:
        raise SweepError(f"{path}:{error.lineno}:{error.colno}: not valid JSON: {error.msg}") from None
    except RecursionError:
        raise SweepError(f"{path}: cannot be read as JSON: nested too deeply") from None
    except ValueError as error:
        raise SweepError(f"{path}: cannot be read as JSON: {error}") from None


def first_difference(a: object, b: object, place: tuple[str, ...] = ()) -> str | None:
    """The first place at which two JSON documents differ (`components.report.top`), or None
    where they are the same."""
    pending = [(a, b, place)]
    while pending:
        x, y, where = pending.pop()
        if isinstance(x, dict) and isinstance(y, dict):
            for key in list(x) + [k for k in y if k not in x]:
                if key not in x or key not in y:
                    return _shown([*where, key]) or "the document"
            for key in reversed(list(x)):
                pending.append((x[key], y[key], (*where, str(key))))
        elif isinstance(x, list) and isinstance(y, list):
            if len(x) != len(y):
                return _shown(where) or "the document"
            for index in range(len(x) - 1, -1, -1):
                pending.append((x[index], y[index], (*where, str(index))))
        elif type(x) is not type(y) or x != y:
            return _shown(where) or "the document"
    return None


class Recorded:
    """The record of a sweep that ran, read back to resume it (`--resume DIR`): its files, each
    job's overrides and status, and which jobs ran to the end ("ok" in their own account)."""

    def __init__(self, root: Path) -> None:
        self.root = root
        document = read_json(root / "multirun.json")
        jobs = document.get("jobs") if isinstance(document, dict) else None
        if not isinstance(jobs, list) or not all(isinstance(job, dict) for job in jobs):
            raise SweepError(f"{root / 'multirun.json'}: no list of jobs: not the record of a sweep")
        assert isinstance(document, dict)
        self.document = document
        self.jobs: list[dict[str, object]] = jobs

    def compare(self, files: Sequence[Path], count: int) -> None:
        """Refuses (`SweepError`, naming the difference) a sweep of other files or of another
        number of jobs than the one recorded."""
        recorded = self.document.get("files")
        given = [str(Path(f).resolve()) for f in files]
        if isinstance(recorded, list) and [str(Path(str(f)).resolve()) for f in recorded] != given:
            ran, now = " ".join(map(str, recorded)), " ".join(map(str, files))
            raise SweepError(f"--resume {self.root}: the sweep ran {ran}, not {now}")
        if count != len(self.jobs):
            raise SweepError(
                f"--resume {self.root}: the sweep recorded has {len(self.jobs)} jobs, this one {count}"
            )

    def compare_job(self, index: int, overrides: Sequence[str], text: str | None) -> None:
        """Refuses a job whose overrides, or whose application, differ from the recorded job's."""
        recorded = self.jobs[index].get("overrides")
        if recorded != list(overrides):
            shown = " ".join(map(str, recorded)) if isinstance(recorded, list) else "none"
            raise SweepError(
                f"--resume {self.root}: job {index} ran with {shown or 'no overrides'}, "
                f"this sweep's with {' '.join(overrides) or 'no overrides'}"
            )
        path = self.root / str(index) / "application.json"
        if not path.exists() and text is None:
            return
        before = read_json(path) if path.exists() else None
        now = json.loads(text) if text is not None else None
        if before is None or now is None:
            raise SweepError(f"--resume {self.root}: job {index}'s application cannot be compared ({path})")
        difference = first_difference(before, now)
        if difference is not None:
            raise SweepError(
                f"--resume {self.root}: job {index}'s application differs from {path} at {difference}"
            )

    def done(self, index: int) -> dict[str, object] | None:
        """The recorded job, where its account says it ran to the end; else None."""
        try:
            account = read_json(self.root / str(index) / "account.json")
        except SweepError:
            return None
        if isinstance(account, dict) and account.get("status") == "ok":
            return self.jobs[index]
        return None
