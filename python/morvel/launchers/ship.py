"""Shipping a sweep to workers that do not see the launch folder: what a job carries there and
what comes back.

    cargo = ship.pack(launch, files, paths, output_dir, limit)  # the files, as one archive
    carried = cargo.carry(job_spec)                         # what a worker is handed per job
    ship.run_carried(carried, archive, "tcp://host:port")   # on the worker: a `Returned`
    cargo.receive(returned, index, job_folder)              # here: the job's folder written

The archive holds the launch folder's files under `launch/` and every other folder a job
imports from (an application file's folder, a `--path`) under `extra/N/`; files that
`.gitignore` excludes, the sweep's output folder and `multirun/` stay home. In a git work tree
git lists the files (`git ls-files --cached --others --exclude-standard`); elsewhere the
`.gitignore` files of the folder and its subfolders are read here, in the subset `_Rule` says.

On the worker a job runs in a fresh folder: the archive unpacked under `files/`, the job's
folder `job/` (what the job sees as its folder, `MORVEL_JOB_DIR`). The job reads its
application files from the archive and applies its `--set` there, as a job does at home, so
that its `${job.dir}` and `${env:...}` are the worker's (the application files are shipped
even where `.gitignore` excludes them). What the job leaves in `job/` is packed again, within
the same limit, and unpacked here into `DIR/N/`, each file whole, the folder marked
`INCOMPLETE.txt` where something did not come back. Unpacking, there and here, writes only
regular files and folders under the folder it is given, refuses links and names that lead out,
and stops at the limit.
"""

from __future__ import annotations

import io
import os
import re
import stat
import tarfile
from pathlib import Path

from .base import Carried, JobSpec, Outcome, Returned, SweepError, execute_job

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
    from dataclasses import dataclass
    from typing import Any
else:
    from .._record import dataclass

DEFAULT_LIMIT = 100 * 2**20
HEADER = 512  # what each file or folder costs in an archive, counted against the limit
INCOMPLETE = "INCOMPLETE.txt"
APPLICATION = "application.json"
ACCOUNT = "account.json"
# What a job's folder here holds already, or is written from the outcome: not taken from a worker.
KEPT_HERE = (APPLICATION, ACCOUNT, INCOMPLETE)
SKIPPED_FOLDERS = (".git", "multirun")  # never shipped (multirun/: where sweeps leave theirs)
GITIGNORE = ".gitignore"
GITIGNORE_BYTES = 2**20  # a larger .gitignore is refused
GIT_SECONDS = 60.0
NAMES_SHOWN = 5  # the files named in a message about many


class ShipError(SweepError):
    """The files cannot be shipped, or a worker cannot run what it was handed."""


# Sizes.


_UNITS = {"": 1, "k": 2**10, "m": 2**20, "g": 2**30, "t": 2**40}


def parse_size(text: str) -> int:
    """A size in bytes from `200M`, `1.5G`, `64K` or `1048576` (binary units; `B` and `iB`
    may follow); `ShipError` for anything else or a size that is not above 0."""
    found = re.fullmatch(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([kKmMgGtT]?)(?:i?[bB])?\s*", text)
    if found is None:
        raise ShipError(f"--ship-limit {text!r}: give a size such as 200M, 2G or 1048576 (bytes)")
    size = int(float(found.group(1)) * _UNITS[found.group(2).lower()])
    if size <= 0:
        raise ShipError(f"--ship-limit {text!r}: give a size above 0")
    return size


def shown_size(size: int) -> str:
    """`12 bytes`, `3.4 KiB`, `100 MiB`."""
    if size < 1024:
        return f"{size} bytes"
    for unit in ("KiB", "MiB", "GiB", "TiB"):
        size_in = size / 1024
        if size_in < 1024 or unit == "TiB":
            return f"{size_in:.1f}".removesuffix(".0") + f" {unit}"
        size = int(size_in)
    raise AssertionError  # pragma: no cover


# Which files: .gitignore's rules, or git's own list.


class _Rule:
    """One pattern of a `.gitignore`, in the subset read here: blank lines and `#` comments;
    `!` to take a path back in (not under a folder that is left out, as git has it); a
    trailing `/` for folders only; a pattern with a `/` before its end is anchored to the
    `.gitignore`'s folder, one without matches at any depth; `*`, `?`, `[...]` (`[!...]`)
    within one name, `**` across folders; `\\` quotes the character after it. Not read:
    `.git/info/exclude` and git's global excludes (git's own list has them)."""

    __slots__ = ("base", "dir_only", "negated", "regex")

    def __init__(self, base: str, line: str) -> None:
        self.base = base  # the folder of its .gitignore, relative to the shipped folder ("" at its top)
        self.negated = line.startswith("!")
        if self.negated:
            line = line[1:]
        self.dir_only = line.endswith("/")
        line = line.rstrip("/")
        anchored = "/" in line
        line = line.lstrip("/")
        body = _translate(line)
        self.regex = re.compile(body if anchored else f"(?:.*/)?{body}", re.DOTALL)

    def matches(self, path: str, is_dir: bool) -> bool:
        """Whether the path (relative to the shipped folder) is matched."""
        if self.dir_only and not is_dir:
            return False
        if self.base:
            if not path.startswith(self.base + "/"):
                return False
            path = path[len(self.base) + 1 :]
        return self.regex.fullmatch(path) is not None


def _translate(pattern: str) -> str:
    """The regular expression of a gitignore pattern (without its `!`, trailing `/` and
    leading `/`)."""
    out: list[str] = []
    place = 0
    while place < len(pattern):
        char = pattern[place]
        if pattern.startswith("**", place):
            before = place == 0 or pattern[place - 1] == "/"
            after = pattern[place + 2 : place + 3]
            if before and after == "/":
                out.append("(?:.*/)?")
                place += 3
                continue
            if before and after == "":
                out.append(".*")
                place += 2
                continue
            out.append("[^/]*")
            place += 2
        elif char == "*":
            out.append("[^/]*")
            place += 1
        elif char == "?":
            out.append("[^/]")
            place += 1
        elif char == "\\" and place + 1 < len(pattern):
            out.append(re.escape(pattern[place + 1]))
            place += 2
        elif char == "[":
            end = pattern.find(
                "]", place + 2 if pattern[place + 1 : place + 2] in ("!", "^", "]") else place + 1
            )
            if end < 0:
                out.append(re.escape(char))
                place += 1
                continue
            inner = pattern[place + 1 : end]
            negate = inner[:1] in ("!", "^")
            inner = inner[1:] if negate else inner
            inner = inner.replace("\\", "\\\\").replace("[", "\\[")
            out.append(f"(?!/)[{'^' if negate else ''}{inner}]")
            place = end + 1
        else:
            out.append(re.escape(char))
            place += 1
    return "".join(out)


def read_gitignore(path: Path, base: str) -> list[_Rule]:
    """The rules of one `.gitignore` (`base`: its folder within the shipped one)."""
    try:
        with open(path, "rb") as file:
            data = file.read(GITIGNORE_BYTES + 1)
    except OSError as error:
        raise ShipError(f"{path}: cannot be read: {error.strerror or error}") from None
    if len(data) > GITIGNORE_BYTES:
        raise ShipError(f"{path}: more than {shown_size(GITIGNORE_BYTES)}, which is no .gitignore read here")
    rules: list[_Rule] = []
    for raw in data.decode("utf-8", "surrogateescape").splitlines():
        line = _trim(raw)
        if not line or line.startswith("#"):
            continue
        if line.startswith("\\#"):
            line = line[1:]  # a name that begins with "#"; "\\!" is read as a quoted "!"
        if line in ("!", "/", "!/"):
            continue
        rules.append(_Rule(base, line))
    return rules


def _trim(line: str) -> str:
    """Trailing blanks go, unless quoted with a backslash."""
    stripped = line.rstrip(" ")
    if stripped.endswith("\\") and len(stripped) < len(line):
        return stripped + " "
    return stripped


def _ignored(rules: Sequence[_Rule], path: str, is_dir: bool) -> bool:
    verdict = False
    for rule in rules:
        if rule.negated == verdict and rule.matches(path, is_dir):
            verdict = not rule.negated
    return verdict


def walk_listed(folder: Path, leave: Callable[[Path], bool]) -> Iterator[tuple[str, Path]]:
    """The files of `folder` that its `.gitignore` files do not exclude, read here: (path
    within the folder, path); folders that `leave` names are not entered."""
    stack: list[tuple[str, Path, list[_Rule]]] = [("", folder, [])]
    while stack:
        relative, here, inherited = stack.pop()
        rules = inherited
        if (here / GITIGNORE).is_file():
            rules = inherited + read_gitignore(here / GITIGNORE, relative)
        try:
            entries = sorted(os.scandir(here), key=lambda entry: entry.name)
        except OSError as error:
            raise ShipError(f"{here}: cannot be read: {error.strerror or error}") from None
        folders = []
        for entry in entries:
            name = f"{relative}/{entry.name}" if relative else entry.name
            path = Path(entry.path)
            is_dir = entry.is_dir(follow_symlinks=False)
            if (is_dir and entry.name in SKIPPED_FOLDERS and not relative) or entry.name == ".git":
                continue
            if _ignored(rules, name, is_dir) or leave(path):
                continue
            if is_dir:
                folders.append((name, path, rules))
            else:
                yield name, path
        stack.extend(reversed(folders))


def git_listed(folder: Path, leave: Callable[[Path], bool]) -> list[tuple[str, Path]] | None:
    """The files git lists in `folder` (tracked, and untracked but not ignored), or None where
    the folder is in no git work tree or git cannot be run."""
    import shutil
    import subprocess

    git = shutil.which("git")
    if git is None:
        return None
    try:
        inside = subprocess.run(
            [git, "-C", str(folder), "rev-parse", "--is-inside-work-tree"],
            capture_output=True,
            timeout=GIT_SECONDS,
            stdin=subprocess.DEVNULL,
        )
        if inside.returncode != 0 or inside.stdout.strip() != b"true":
            return None
        listed = subprocess.run(
            [git, "-C", str(folder), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            capture_output=True,
            timeout=GIT_SECONDS,
            stdin=subprocess.DEVNULL,
        )
    except (OSError, subprocess.TimeoutExpired):
        return None
    if listed.returncode != 0:
        return None
    found: dict[str, Path] = {}
    for raw in listed.stdout.split(b"\0"):
        name = os.fsdecode(raw)
        parts = name.split("/")
        if not name or name.endswith("/") or parts[0] in SKIPPED_FOLDERS or ".git" in parts:
            continue
        path = folder.joinpath(*parts)
        if any(leave(parent) for parent in (path, *path.parents[: len(parts) - 1])):
            continue
        found[name] = path
    return sorted(found.items())


# Packing and unpacking.


@dataclass(frozen=True)
class Listing:
    """The files to ship: (name in the archive, path here), how they were chosen (`git` or
    `.gitignore`, per shipped folder) and their size in the archive."""

    files: tuple[tuple[str, Path], ...]
    how: tuple[str, ...]
    size: int


def listing(
    folders: Mapping[str, Path], leave: Sequence[Path], limit: int, given: Sequence[tuple[str, Path]] = ()
) -> Listing:
    """The files of each folder (archive prefix: path), without what `.gitignore` excludes
    and the folders `leave` names, and the files `given` (name in the archive, path) even
    where it does; `ShipError`, naming the largest files, when they come to more than
    `limit`."""
    left = {path.resolve() for path in leave}

    def leaving(path: Path) -> bool:
        return path in left

    files: list[tuple[str, Path, int]] = []
    how: list[str] = []
    size = 0
    counted: set[str] = set()  # the folders in the archive, each an entry as a file is
    taken: set[str] = set()

    def chosen() -> Iterator[tuple[str, Path]]:
        yield from given
        for prefix, folder in folders.items():
            found = git_listed(folder, leaving)
            how.append(f"{folder}: {'git' if found is not None else GITIGNORE}")
            for name, path in found if found is not None else walk_listed(folder, leaving):
                yield f"{prefix}/{name}", path

    for inside, path in chosen():
        if inside in taken:
            continue
        taken.add(inside)
        try:
            info = os.stat(path)  # a link to a file ships the file; to a folder, nothing
        except OSError:
            continue
        if not stat.S_ISREG(info.st_mode):
            continue
        parents = [parent for parent in _parents(inside) if parent not in counted]
        counted.update(parents)
        size += info.st_size + HEADER * (1 + len(parents))
        files.append((inside, path, info.st_size))
        if size > 4 * limit + 2**20:
            break  # enough to tell the largest: the rest is not looked at
    if size > limit:
        largest = sorted(files, key=lambda found: -found[2])[:NAMES_SHOWN]
        named = ", ".join(f"{path} ({shown_size(length)})" for _, path, length in largest)
        raise ShipError(
            f"the files a job carries to the workers come to {'more than ' * (size > 4 * limit)}"
            f"{shown_size(size)}, more than --ship-limit {shown_size(limit)} (the largest: {named}): "
            "list what the jobs need not in .gitignore, or raise --ship-limit"
        )
    return Listing(tuple((name, path) for name, path, _ in files), tuple(how), size)


def pack_files(files: Iterable[tuple[str, Path]], limit: int) -> tuple[bytes, list[str]]:
    """A gzipped tar archive of the files (name in the archive, path), of at most `limit`
    bytes unpacked (each entry costing `HEADER` more); what was left out, and why."""
    buffer = io.BytesIO()
    left_out: list[str] = []
    total = 0
    folders: set[str] = set()
    with tarfile.open(fileobj=buffer, mode="w:gz", compresslevel=1, format=tarfile.PAX_FORMAT) as tar:
        for name, path in files:
            try:
                with open(path, "rb") as file:
                    info = os.fstat(file.fileno())
                    if not stat.S_ISREG(info.st_mode):
                        left_out.append(f"{name}: not a regular file")
                        continue
                    parents = [p for p in _parents(name) if p not in folders]
                    cost = info.st_size + HEADER * (1 + len(parents))
                    if total + cost > limit:
                        left_out.append(f"{name}: past the limit of {shown_size(limit)}")
                        continue
                    data = file.read(info.st_size + 1)
            except OSError as error:
                left_out.append(f"{name}: {error.strerror or error}")
                continue
            if len(data) != info.st_size:
                left_out.append(f"{name}: it changed while it was packed")
                continue
            for parent in parents:
                folders.add(parent)
                entry = tarfile.TarInfo(parent)
                entry.type, entry.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(entry)
            entry = tarfile.TarInfo(name)
            entry.size = len(data)
            entry.mode = 0o755 if info.st_mode & stat.S_IXUSR else 0o644
            entry.mtime = int(info.st_mtime)
            tar.addfile(entry, io.BytesIO(data))
            total += cost
    return buffer.getvalue(), left_out


def _parents(name: str) -> list[str]:
    parts = name.split("/")[:-1]
    return ["/".join(parts[: depth + 1]) for depth in range(len(parts))]


class _Bounded(io.RawIOBase):
    """A stream that fails once more than `limit` bytes are read from it."""

    def __init__(self, stream: io.BufferedIOBase, limit: int) -> None:
        self.stream = stream
        self.left = limit

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer)
        data = self.stream.read(min(len(view), self.left + 1))
        if len(data) > self.left:
            raise _TooLarge
        self.left -= len(data)
        view[: len(data)] = data
        return len(data)


class _TooLarge(Exception):
    pass


def _safe_name(name: str) -> list[str] | None:
    """The parts of an archive's name that stays inside the folder it is unpacked in."""
    parts = name.split("/")
    if not name or len(name) > 4096 or name.startswith("/") or "\0" in name:
        return None
    if any(part in ("", ".", "..") for part in parts):
        return None
    return parts


def unpack(
    data: bytes, into: Path, limit: int, keep: Callable[[str], bool] | None = None, durable: bool = True
) -> list[str]:
    """Unpacks a gzipped tar archive into the folder `into`: regular files (each written
    whole) and folders only, every name inside the folder, no more than `limit` bytes (each
    entry costing `HEADER`), none of the names `keep` refuses; what was not unpacked, and
    why (nothing: all of it was). Not `durable`, into a fresh folder that is soon removed
    (a job's on its worker), each file is made anew and not flushed to disk."""
    import gzip
    import zlib

    problems: list[str] = []
    total = 0
    root = into.resolve()
    try:
        # The tar stream itself: the entries, their padding, long names' headers and the end.
        raw = _Bounded(gzip.GzipFile(fileobj=io.BytesIO(data), mode="rb"), 4 * limit + 4 * tarfile.RECORDSIZE)
        with tarfile.open(fileobj=io.BufferedReader(raw), mode="r|") as tar:
            for member in tar:
                parts = _safe_name(member.name)
                if parts is None:
                    problems.append(f"{member.name!r}: a name outside the job's folder, refused")
                    continue
                total += HEADER + (member.size if member.isreg() else 0)
                if total > limit:
                    problems.append(f"{member.name}: past the limit of {shown_size(limit)}, and what follows")
                    break
                if keep is not None and not keep(member.name):
                    continue
                if not (member.isreg() or member.isdir()):
                    problems.append(f"{member.name}: a link or special file, refused")
                    continue
                try:
                    folder = _folder_within(root, parts[:-1] if member.isreg() else parts)
                    if member.isreg():
                        source = tar.extractfile(member)
                        assert source is not None
                        write = _write_whole if durable else _write_new
                        write(folder / parts[-1], source.read(member.size), member.mode)
                except (OSError, _Refused) as error:
                    problems.append(f"{member.name}: {getattr(error, 'strerror', None) or error}")
    except _TooLarge:
        problems.append(f"the archive unpacks to more than {shown_size(limit)}: the rest left out")
    except (tarfile.TarError, EOFError, OSError, zlib.error) as error:
        problems.append(f"the archive is damaged: {error}")
    return problems


class _Refused(Exception):
    pass


def _folder_within(root: Path, parts: Sequence[str]) -> Path:
    """The folder `root/parts...`, made where missing; `_Refused` where a part is a link or
    no folder (so nothing is written through a link)."""
    here = root
    for part in parts:
        here = here / part
        try:
            info = os.lstat(here)
        except FileNotFoundError:
            os.mkdir(here, 0o755)
            continue
        if not stat.S_ISDIR(info.st_mode):
            raise _Refused(f"{here.relative_to(root)} is a link or a file, not a folder")
    return here


def _write_whole(path: Path, data: bytes, mode: int) -> None:
    """Writes a file under a new name beside it, then renames it over whatever is there (a
    link there is replaced, not followed)."""
    import tempfile

    descriptor, temporary = tempfile.mkstemp(prefix=f".{path.name[:40]}.", dir=path.parent)
    try:
        with open(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, 0o755 if mode & stat.S_IXUSR else 0o644)
        os.replace(temporary, path)
    except BaseException:
        with _suppressed():
            os.unlink(temporary)
        raise


def _write_new(path: Path, data: bytes, mode: int) -> None:
    """Makes a file that is not there yet (not through a link)."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
    with open(os.open(path, flags, 0o755 if mode & stat.S_IXUSR else 0o644), "wb") as file:
        file.write(data)


def _suppressed() -> Any:
    import contextlib

    return contextlib.suppress(OSError)


def pack_folder(folder: Path, limit: int) -> tuple[bytes, list[str]]:
    """The job's folder on a worker, packed within `limit` (links and special files left
    out, and named); what was left out, and why."""
    files: list[tuple[str, Path]] = []
    left_out: list[str] = []
    for here, folders, names in os.walk(folder):
        folders.sort()
        relative = os.path.relpath(here, folder)
        linked = [name for name in folders if os.path.islink(os.path.join(here, name))]
        for name in sorted(names) + linked:
            inside = name if relative == "." else f"{relative}/{name}"
            path = Path(here, name)
            if inside in KEPT_HERE:
                continue
            if path.is_symlink() or not path.is_file():
                left_out.append(f"{inside}: a link or special file")
            else:
                files.append((inside, path))
    data, more = pack_files(files, limit)
    return data, left_out + more


# The versions a worker must have.


PROBE = """
import platform
try:
    import morvel
    found = {"python": platform.python_version(), "morvel": str(getattr(morvel, "__version__", "?"))}
except Exception as error:
    found = {"python": platform.python_version(), "morvel": None, "error": f"{type(error).__name__}: {error}"}
"""


def probe_function() -> Callable[[], dict[str, Any]]:
    """A function that tells a worker's versions, made from source, so that it is sent by
    value and runs on a worker that has no morvel."""
    namespace: dict[str, Any] = {"__name__": "morvel_worker_probe"}
    exec(  # noqa: S102 - this module's own text
        "def probe():\n    namespace = {}\n    exec(SOURCE, namespace)\n    return namespace['found']\n",
        namespace,
    )
    namespace["SOURCE"] = PROBE
    function: Callable[[], dict[str, Any]] = namespace["probe"]
    return function


def versions_here() -> dict[str, str]:
    import platform

    from .._version import __version__

    return {"python": platform.python_version(), "morvel": __version__}


def _minor(version: str) -> str:
    return ".".join(version.split(".")[:2])


def refusals(found: Mapping[str, object], here: Mapping[str, str] | None = None) -> list[str]:
    """What is wrong with each worker's answer to `probe_function` (worker: answer, or the
    exception it raised): no morvel, another version of it, another Python (major and minor)."""
    here = here or versions_here()
    wanted = f"morvel {here['morvel']} and Python {here['python']}"
    problems: list[str] = []
    for worker, answer in sorted(found.items()):
        if isinstance(answer, BaseException) or not isinstance(answer, dict):
            told = (
                f"{type(answer).__name__}: {answer}"
                if isinstance(answer, BaseException)
                else "nothing readable"
            )
            problems.append(
                f"the worker {worker} could not tell its versions ({_cut(told)}); this machine has {wanted}"
            )
            continue
        python = answer.get("python")
        version = answer.get("morvel")
        python_text = _cut(str(python))
        if version is None:
            problems.append(
                f"the worker {worker} has no morvel "
                f"(Python {python_text}: {_cut(str(answer.get('error')))}); "
                f"this machine has {wanted}"
            )
        elif (
            str(version) != here["morvel"]
            or not isinstance(python, str)
            or _minor(python) != _minor(here["python"])
        ):
            problems.append(
                f"the worker {worker} has morvel {_cut(str(version))} and Python {python_text}; "
                f"this machine has {wanted}"
            )
    return problems


def _cut(text: str, length: int = 200) -> str:
    text = text.replace("\n", " ")
    return text if len(text) <= length else text[: length - 3] + "..."


def refuse_workers(found: Mapping[str, object]) -> None:
    """`ShipError` naming every worker whose versions are not this machine's."""
    problems = refusals(found)
    if problems:
        more = f" (and {len(problems) - NAMES_SHOWN} more)" if len(problems) > NAMES_SHOWN else ""
        raise ShipError(
            "; ".join(problems[:NAMES_SHOWN]) + more + ": install the same morvel and Python on every worker"
        )


# What a job carries, and what it brings back.


FILES = "files"  # within a job's fresh folder on the worker: the archive unpacked
JOB = "job"  # the job's folder


@dataclass(frozen=True)
class Cargo:
    """The archive of a sweep's files and what a job needs to find them on a worker."""

    archive: bytes
    folders: tuple[tuple[str, str], ...]  # (folder here, its prefix in the archive)
    launch: str  # the prefix of the launch folder
    limit: int
    listing: Listing

    def place(self, folder: Path) -> str:
        """Where a folder here is within a job's fresh folder on a worker, relative to the
        job's working folder (`files/launch`)."""
        resolved = folder.resolve()
        for here, prefix in sorted(self.folders, key=lambda item: -len(item[0])):
            base = Path(here)
            if resolved == base or base in resolved.parents:
                inside = Path(prefix, resolved.relative_to(base))
                return os.path.relpath(inside, self.launch)
        raise ShipError(f"{folder}: not among the folders shipped")  # pragma: no cover - `pack` lists them

    def carry(self, spec: JobSpec) -> Carried:
        """The carried form of a job: its `morvel run` arguments with the application files
        and `--path` folders where the archive puts them, relative to its working folder."""
        argv: list[str] = []
        for word in spec.argv:
            if word.startswith("--path="):
                word = f"--path={self.place(Path(word[len('--path=') :]))}"
            elif not word.startswith("-"):  # an application file, named by its absolute path
                path = Path(word)
                word = os.path.join(self.place(path.parent), path.name)
            argv.append(word)
        relative = JobSpec(
            spec.index,
            tuple(argv),
            os.path.join(FILES, self.launch),
            JOB,
            spec.timeout,
            spec.name,
            environment=spec.environment,  # --env and the threads: the job's on any worker
        )
        return Carried(relative, self.limit, tuple(sorted(versions_here().items())))

    def receive(self, returned: object, index: int, folder: Path) -> tuple[Outcome | None, list[str]]:
        """A worker's answer for job `index` checked and its folder unpacked into `folder`:
        the outcome (None: the answer is unusable) and what did not come back. Where something
        did not, `INCOMPLETE.txt` in the folder says what."""
        problem = _checked(returned, index, self.limit)
        if problem is not None:
            missing = [f"the worker's answer is refused: {problem}"]
            _mark(folder, missing)
            return None, missing
        assert isinstance(returned, Returned)
        with _suppressed():  # an earlier run's, which `--resume` ran again
            os.unlink(folder / INCOMPLETE)
        missing = list(returned.left_out)
        missing += unpack(
            returned.folder, folder, self.limit, keep=lambda name: name.split("/")[0] not in KEPT_HERE
        )
        outcome = returned.outcome
        if outcome.ran and not (folder / "log.txt").is_file():
            outcome = Outcome(**{**_fields(outcome), "log_written": False})  # the sweep writes its end
        if missing:
            missing = [_cut(line) for line in missing]
            if not _mark(folder, missing):
                missing.append(f"{folder / INCOMPLETE} cannot be written")
        return outcome, missing


def _fields(outcome: Outcome) -> dict[str, Any]:
    names = (
        "index",
        "exit_status",
        "seconds",
        "account",
        "log",
        "stopped",
        "ran",
        "timed_out",
        "log_written",
    )
    return {name: getattr(outcome, name) for name in names}


def _checked(returned: object, index: int, limit: int) -> str | None:
    """Why a worker's answer cannot be taken (None: it can)."""
    if not isinstance(returned, Returned):
        return f"not what a worker sends back ({type(returned).__name__})"
    outcome: object = returned.outcome
    folder: object = returned.folder
    worker: object = returned.worker
    left_out: object = returned.left_out
    if not isinstance(outcome, Outcome) or outcome.index != index:
        return "not the outcome of this job"
    kinds = {"exit_status": int, "seconds": float, "account": str, "log": str}
    for name, kind in kinds.items():
        value = getattr(outcome, name)
        if not isinstance(value, kind) and not (kind is float and isinstance(value, int)):
            return f"its {name} is no {kind.__name__}"
    if not isinstance(folder, bytes) or len(folder) > limit + 2**20:
        return f"its folder is not an archive within {shown_size(limit)}"
    texts = isinstance(left_out, tuple) and all(isinstance(line, str) for line in left_out)
    if not isinstance(worker, str) or not texts:
        return "its worker or its list of what it left out is no text"
    return None


def _mark(folder: Path, missing: Sequence[str]) -> bool:
    """Writes `INCOMPLETE.txt` listing what did not come back; whether it could be."""
    text = "This job's folder came back incomplete from its worker:\n" + "".join(
        f"- {line}\n" for line in missing
    )
    try:
        _folder_within(folder.parent.resolve(), [folder.name])
        _write_whole(folder.resolve() / INCOMPLETE, text.encode("utf-8", "backslashreplace"), 0o644)
    except (OSError, _Refused):
        return False
    return True


def _import_folders(files: Sequence[Path], paths: Sequence[Path]) -> list[Path]:
    """The folders a job imports from, once each: each file's folder, then each path."""
    found: list[Path] = []
    for folder in [Path(f).resolve().parent for f in files] + [Path(p).resolve() for p in paths]:
        if folder not in found:
            found.append(folder)
    return found


def pack(launch: Path, files: Sequence[Path], paths: Sequence[Path], output_dir: Path, limit: int) -> Cargo:
    """The archive of what a sweep's jobs carry: the launch folder's files, and those of every
    other folder they import from, without the output folder and what `.gitignore` excludes;
    `ShipError` when they come to more than `limit`."""
    here = launch.resolve()
    folders: dict[str, Path] = {"launch": here}
    placed: list[tuple[str, str]] = [(str(here), "launch")]
    for folder in _import_folders(files, paths):
        if folder == here or here in folder.parents or any(Path(p) in folder.parents for p, _ in placed):
            continue
        prefix = f"extra/{len(folders) - 1}"
        folders[prefix] = folder
        placed.append((str(folder), prefix))
    given = []  # the application files, which the jobs read, whatever .gitignore says
    for file in files:
        path = Path(file).resolve()
        base, prefix = max(
            ((Path(p), x) for p, x in placed if Path(p) in path.parents), key=lambda b: len(str(b[0]))
        )
        given.append((f"{prefix}/{path.relative_to(base).as_posix()}", path))
    found = listing(folders, [output_dir], limit, given)
    archive, left_out = pack_files(found.files, limit)
    if left_out:
        raise ShipError(f"cannot pack the files a job carries: {'; '.join(left_out[:NAMES_SHOWN])}")
    return Cargo(archive, tuple(placed), "launch", limit, found)


def run_carried(
    carried: Carried,
    archive: bytes,
    worker: str,
    started: Callable[[], None] | None = None,
    stopping: Callable[[], bool] | None = None,
    hurry: Callable[[], bool] | None = None,
) -> Returned:
    """Runs a carried job on a worker, in a fresh folder of its own that is removed at the
    end: the archive unpacked, the job run (`execute_job`) with the folder `job/` as its own, its
    folder packed for the way back."""
    import shutil
    import tempfile

    here = dict(versions_here())
    expected = dict(carried.versions)
    problems = refusals({worker: here}, expected)
    if problems:
        raise ShipError(problems[0])
    fresh = Path(tempfile.mkdtemp(prefix="morvel-job-"))
    try:
        files = fresh / FILES
        files.mkdir()
        problems = unpack(archive, files, carried.limit, durable=False)
        if problems:
            raise ShipError(
                f"the files the job carries cannot be unpacked on {worker}: {'; '.join(problems[:3])}"
            )
        job = fresh / JOB
        job.mkdir()
        spec = carried.spec
        (files / "launch").mkdir(exist_ok=True)
        # In an interpreter of its own: a warm worker would keep the modules of this job's folder,
        # which goes when the job ends, for the next job.
        local = JobSpec(
            spec.index,
            spec.argv,
            str(fresh / spec.cwd),
            str(fresh / spec.folder),
            spec.timeout,
            spec.name,
            fresh=True,
            environment=spec.environment,
        )
        outcome = execute_job(local, started, stopping, hurry)
        folder, left_out = pack_folder(job, carried.limit)
        return Returned(outcome, worker, folder, tuple(left_out))
    finally:
        shutil.rmtree(fresh, ignore_errors=True)


def describe(cargo: Cargo) -> str:
    """One line on what the jobs carry."""
    count = len(cargo.listing.files)
    return (
        f"{count} file{'s' * (count != 1)}, {shown_size(cargo.listing.size)} "
        f"(the files chosen by {'; '.join(cargo.listing.how)})"
    )
