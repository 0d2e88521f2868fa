"""Shell completion for the `morvel` command: the scripts of `morvel completion bash|zsh|fish`,
and the candidates that those scripts ask the command for at each Tab (`morvel __complete`).

The scripts are thin: each Tab calls back into the command, which reads the words typed so far
against the command's own tables (the subcommands, each with its options, as the command
describes them to `complete`) and prints what fits the word under the cursor. The first line
it prints tells the script what kind of completion follows:

- `words`: the candidates that follow, each finished by a blank;
- `nospace`: the candidates that follow, to be typed on (`report.`, `report.top=`);
- `files`: application files (.json, .toml, .yaml, .yml) and folders, which the shell lists;
- `dirs`: folders; `paths`: any file.

Component and action names come from the files named on the line, read as a check reads them
(standard input never); a file that cannot be read gives no candidates, and the command prints
nothing at all.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Protocol, TypeGuard

    class OptionEntry(Protocol):
        """An option of the command's tables (`morvel.options.Option`), as completion reads it."""

        @property
        def flags(self) -> tuple[str, ...]: ...
        @property
        def keywords(self) -> dict[str, Any]: ...
        @property
        def late(self) -> Callable[[], dict[str, Any]] | None: ...
        @property
        def completes(self) -> str | None: ...

    class CommandEntry(Protocol):
        """A subcommand of the command's table (`morvel.cli.Command`)."""

        @property
        def help(self) -> str: ...
        @property
        def arguments(self) -> Callable[[], Sequence[OptionEntry]]: ...


SHELLS = ("bash", "zsh", "fish")
# The words a command line holds as one but that bash splits, at these characters, in its
# completion words.
_GLUED = "=:"
_DEFAULT_BREAKS = "\"'><=;|&(:"
STDIN = "-"

# What an option's value (or a positional argument) is, for completion.
FILES = "files"  # application files
DIRS = "dirs"
PATHS = "paths"
COMPONENTS = "components"  # component names
ENTRIES = "entries"  # --set's PATH=VALUE: a component's name, then its entries
ACTIONS = "actions"  # the names that the plan's actions run
CODES = "codes"  # the check's rule codes, comma-separated
PLACES = "places"  # the places of the values stored in the jobs of the sweep folder on the line
KEYS = "keys"  # the keys that sweep swept
CHOICES = "choices"
SHELL = "shell"


class Argument:
    """One option or positional argument of a command as completion sees it: its flags (none
    for a positional one), whether it takes a value, what that value is (`kind`: one of the
    kinds above, or None for a value nothing completes), its choices, and its help."""

    __slots__ = ("choices", "flags", "help", "kind", "takes_value")

    def __init__(
        self,
        flags: Sequence[str],
        *,
        takes_value: bool,
        kind: str | None = None,
        choices: Callable[[], Sequence[str]] | None = None,
        help: str = "",  # noqa: A002
    ) -> None:
        self.flags = tuple(flags)
        self.takes_value = takes_value
        self.kind = kind
        self.choices = choices
        self.help = help


class Commands:
    """What completion knows of the command: its own options, and for each subcommand its help
    and a function giving its arguments (called only for the subcommand on the line)."""

    def __init__(
        self,
        top: Sequence[Argument],
        commands: Mapping[str, tuple[str, Callable[[], Sequence[Argument]]]],
    ) -> None:
        self.top = top
        self.commands = commands


def from_tables(top: Sequence[OptionEntry], commands: Mapping[str, CommandEntry]) -> Commands:
    """The command as completion sees it, from the tables of its options and subcommands: an
    option's value is what `completes` says, else its choices, else a folder (metavar DIR) or
    a path (type Path), else nothing completes it."""

    def argument(option: OptionEntry) -> Argument:
        keywords = option.keywords
        flags = option.flags if option.flags[0].startswith("-") else ()
        takes = not flags or keywords.get("action") not in ("store_true", "store_false", "version", "count")
        kind = option.completes
        if kind is None and (option.late is not None or "choices" in keywords):
            kind = CHOICES
        elif kind is None and keywords.get("type") is Path:
            kind = DIRS if keywords.get("metavar") == "DIR" else PATHS

        def choices() -> Sequence[str]:
            told = {**keywords, **option.late()} if option.late is not None else keywords
            return tuple(told.get("choices") or ())

        return Argument(flags, takes_value=takes, kind=kind, choices=choices, help=keywords.get("help", ""))

    def arguments(entry: CommandEntry) -> Callable[[], Sequence[Argument]]:
        return lambda: [argument(option) for option in entry.arguments()]

    return Commands(
        [argument(option) for option in top],
        {name: (entry.help, arguments(entry)) for name, entry in commands.items()},
    )


def answer(top: Sequence[OptionEntry], commands: Mapping[str, CommandEntry], words: Sequence[str]) -> int:
    """`morvel __complete SHELL INDEX WORDS...`: prints the candidates for the word at INDEX,
    or nothing at all when anything goes wrong; exits 0 either way."""
    import sys

    try:
        lines = complete(from_tables(top, commands), words[0] if words else "", words[1:])
    except Exception:
        lines = []
    if lines:
        sys.stdout.write("\n".join(lines) + "\n")
    return 0


# -- the candidates ---------------------------------------------------------------------------------


class _Line:
    """The words before the cursor, read as the command would read them."""

    def __init__(self, table: Commands, words: Sequence[str]) -> None:
        self.command: str | None = None
        self.unknown = False  # a word that names no subcommand came where one goes
        self.directory: str | None = None
        self.files: list[str] = []
        self.pending: Argument | None = None  # the option whose value comes next
        self.arguments: Sequence[Argument] = table.top
        self.only_positional = False
        for word in words:
            self._read(table, word)

    def _read(self, table: Commands, word: str) -> None:
        if self.pending is not None:
            self._value(self.pending, word)
            self.pending = None
        elif word == "--" and not self.only_positional:
            self.only_positional = True
        elif word.startswith("-") and word != STDIN and not self.only_positional:
            flag, equals, value = word.partition("=")
            option = option_of(self.arguments, flag)
            if option is not None and option.takes_value:
                if equals:
                    self._value(option, value)
                else:
                    self.pending = option
        elif self.command is None:
            if word in table.commands:
                self.command = word
                self.arguments = table.commands[word][1]()
            else:
                self.unknown = True
        elif positional(self.arguments) is not None:
            self.files.append(word)

    def _value(self, option: Argument, value: str) -> None:
        if option.flags == ("-C",):
            self.directory = value


def option_of(arguments: Sequence[Argument], flag: str) -> Argument | None:
    return next((argument for argument in arguments if flag in argument.flags), None)


def positional(arguments: Sequence[Argument]) -> Argument | None:
    return next((argument for argument in arguments if not argument.flags), None)


class Found:
    """What fits the word under the cursor: the kind of completion, and its candidates, each
    with a description (for the shells that show one)."""

    def __init__(self, mode: str, candidates: Sequence[tuple[str, str]] = ()) -> None:
        self.mode = mode
        self.candidates = list(candidates)


def candidates(table: Commands, words: Sequence[str], current: str) -> Found | None:
    """What fits `current`, the word under the cursor, after `words` (the program's name
    left out); None when nothing can be told (a file on the line that cannot be read)."""
    line = _Line(table, words)
    if line.unknown:
        return Found("words")
    if line.pending is not None:
        return _values(line, line.pending, current, "")
    if current.startswith("-") and current != STDIN and not line.only_positional:
        flag, equals, value = current.partition("=")
        if equals:
            option = option_of(line.arguments, flag)
            if option is None or not option.takes_value:
                return Found("words")
            return _values(line, option, value, flag + equals)
        flags = [
            (name, argument.help)
            for argument in (*line.arguments, _HELP)
            for name in argument.flags
            if name.startswith(current) and (name.startswith("--") or not current.startswith("--"))
        ]
        return Found("words", flags)
    if line.command is None:
        return Found(
            "words",
            [(name, about) for name, (about, _) in table.commands.items() if name.startswith(current)],
        )
    argument = positional(line.arguments)
    if argument is None:
        return Found("words")
    return _values(line, argument, current, "")


_HELP = Argument(("-h", "--help"), takes_value=False, help="show the help and exit")


def _values(line: _Line, option: Argument, current: str, lead: str) -> Found | None:
    kind = option.kind
    if kind in (FILES, DIRS, PATHS):
        return Found(kind)
    if kind == CHOICES and option.choices is not None:
        return Found("words", [(lead + c, "") for c in option.choices() if c.startswith(current)])
    if kind == CODES:
        from .checker import selected

        head, comma, last = current.rpartition(",")
        given = set(head.split(",")) if comma else set()
        codes = sorted(selected(None, ()) or ())
        return Found(
            "words", [(lead + head + comma + c, "") for c in codes if c.startswith(last) and c not in given]
        )
    if kind in (PLACES, KEYS):
        found = _swept_names(line, kind == KEYS)
        return Found("words", [(lead + name, "") for name in found if name.startswith(current)])
    if kind in (COMPONENTS, ENTRIES, ACTIONS):
        names = _names(line, kind == ACTIONS)
        if names is None:
            return None
        if kind == ENTRIES:
            return _entries(names, current, lead)
        return Found("words", [(lead + name, "") for name in names if name.startswith(current)])
    return Found("words")


def _entries(names: Mapping[str, Sequence[str]], current: str, lead: str) -> Found:
    """--set's PATH=VALUE: a component's name and a dot, then its entries with an equals sign
    (none after ~, which removes one); + and ++ kept in front."""
    sign = current[: len(current) - len(current.lstrip("+~"))][:2]
    rest = current[len(sign) :]
    found: list[str] = []
    if "." not in rest:
        found = [f"{name}." for name in names if "." not in name and name.startswith(rest)]
    else:
        name, _, key = rest.partition(".")
        after = "" if sign == "~" else "="
        found = [f"{name}.{entry}{after}" for entry in names.get(name, ()) if entry.startswith(key)]
    shown = [(lead + sign + word, "") for word in found]
    return Found("nospace" if any(word.endswith((".", "=")) for word in found) else "words", shown)


def _names(line: _Line, actions: bool) -> dict[str, Sequence[str]] | None:
    """The component names of the files on the line, each with its entries' names (or, with
    `actions`, the names that the plan's actions run); None when a file cannot be read."""
    from .files import load_files

    files = [file for file in line.files if file != STDIN]
    if not files:
        return {}
    if line.directory is not None:
        files = [os.path.join(os.path.expanduser(line.directory), file) for file in files]
    try:
        app = load_files([Path(os.path.expanduser(file)) for file in files])
        if actions:
            steps = app.plan.get("__action__")
            named = (
                [step.get("__name__") for step in steps if isinstance(step, dict)]
                if isinstance(steps, list)
                else []
            )
            return {name: () for name in named if _shown(name)}
        return {
            name: [key for key in component if _shown(key)] if isinstance(component, dict) else []
            for name, component in app.components.items()
            if _shown(name)
        }
    except Exception:
        return None


def _swept_names(line: _Line, keys: bool) -> list[str]:
    """The places stored in the first jobs of the sweep folder on the line (or, with `keys`,
    the keys it swept); none when it cannot be read."""
    from .results import read

    if not line.files:
        return []
    folder = os.path.expanduser(line.files[0])
    if line.directory is not None:
        folder = os.path.join(os.path.expanduser(line.directory), folder)
    try:
        found = read(folder, most=SWEEP_JOBS_READ)
    except Exception:
        return []
    return [name for name in (found.swept if keys else found.places) if _shown(name)]


SWEEP_JOBS_READ = 200  # the jobs of a sweep whose accounts completion reads, at most


def _shown(name: object) -> TypeGuard[str]:
    """A name that a shell can be given as a candidate: a text, on one line."""
    return isinstance(name, str) and name != "" and name.isprintable() and "\t" not in name


def rejoined(words: Sequence[str], index: int, breaks: str) -> tuple[list[str], str, int]:
    """Bash's completion words, split at its word breaks, glued again where a break character
    stood alone (`--set`, `=`, `x` was `--set=x`): the words before the cursor, the word under
    it, and how many characters of that word bash does not replace (they lie in earlier
    pieces)."""
    glued = "".join(c for c in _GLUED if c in breaks)
    merged: list[str] = []
    joining = False  # the next piece goes on the last word
    pieces = [*words[:index], words[index] if index < len(words) else ""]
    start = 0  # where the last word's last piece begins
    for piece in pieces:
        stand_alone = piece != "" and glued != "" and all(c in glued for c in piece)
        if merged and (joining or stand_alone):
            start = len(merged[-1])
            merged[-1] += piece
        else:
            start = 0
            merged.append(piece)
        joining = stand_alone
    current = merged.pop()
    return merged, current, start


def complete(table: Commands, shell: str, arguments: Sequence[str]) -> list[str]:
    """The lines that `morvel __complete SHELL INDEX WORDS...` prints: the mode, then the
    candidates; nothing when anything is amiss."""
    if shell not in SHELLS or not arguments or not arguments[0].isdigit():
        return []
    index, words = int(arguments[0]), list(arguments[1:])
    if index < 1:
        return []
    if shell == "bash":
        before, current, start = rejoined(words, index, os.environ.get("COMP_WORDBREAKS", _DEFAULT_BREAKS))
    else:
        before, current, start = words[:index], words[index] if index < len(words) else "", 0
    found = candidates(table, before[1:], current)
    if found is None:
        return []
    lines = [found.mode]
    for word, about in found.candidates:
        if "\n" in word or not word.startswith(current[:start]):
            continue
        word = word[start:]
        about = " ".join(about.split())
        lines.append(f"{word}\t{about}" if shell == "fish" and about else word)
    return lines


# -- the scripts ------------------------------------------------------------------------------------

_BASH = r"""# bash completion for {prog}: `{prog} completion bash`; each Tab asks `{prog} __complete`.
_{name}_complete() {{
    local IFS=$'\n' cur=${{COMP_WORDS[COMP_CWORD]}} mode suffix
    local -a found
    found=($(COMP_WORDBREAKS=$COMP_WORDBREAKS \
        "${{COMP_WORDS[0]}}" __complete bash "$COMP_CWORD" "${{COMP_WORDS[@]}}" 2>/dev/null))
    mode=${{found[0]}}
    COMPREPLY=("${{found[@]:1}}")
    case $mode in
        nospace) compopt -o nospace 2>/dev/null ;;
        files)
            compopt -o filenames 2>/dev/null
            for suffix in {suffixes}; do
                COMPREPLY+=($(compgen -f -X "!*.$suffix" -- "$cur"))
            done
            COMPREPLY+=($(compgen -d -- "$cur"))
            ;;
        dirs)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur"))
            ;;
        paths)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            ;;
    esac
}}
complete -F _{name}_complete {prog}
"""

_ZSH = r"""#compdef {prog}
# zsh completion for {prog}: `{prog} completion zsh`; each Tab asks `{prog} __complete`.
_{name}() {{
    local mode
    local -a found
    found=("${{(@f)$(${{words[1]}} __complete zsh $((CURRENT - 1)) "${{words[@]}}" 2>/dev/null)}}")
    mode=${{found[1]}}
    found=("${{(@)found[2,-1]}}")
    case $mode in
        words) (( ${{#found}} )) && compadd -- "${{found[@]}}" ;;
        nospace) (( ${{#found}} )) && compadd -S '' -- "${{found[@]}}" ;;
        files) _files -g '*.({globs})' ;;
        dirs) _files -/ ;;
        paths) _files ;;
    esac
}}
if [[ ${{funcstack[1]}} == _{name} ]]; then
    _{name} "$@"
else
    compdef _{name} {prog}
fi
"""

_FISH = r"""# fish completion for {prog}: `{prog} completion fish`; each Tab asks `{prog} __complete`.
function __{name}_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l found ($tokens[1] __complete fish (count $tokens) $tokens "$current" 2>/dev/null)
    set -l mode $found[1]
    set -e found[1]
    switch "$mode"
        case words nospace
            printf '%s\n' $found
        case files
            __fish_complete_path "$current" | string match -r -- '^[^\t]*(?:\.(?:{globs})|/)(?:\t.*)?$'
        case dirs
            __fish_complete_directories "$current"
        case paths
            __fish_complete_path "$current"
    end
end
complete -c {prog} -f -a '(__{name}_complete)'
"""

SUFFIXES = ("json", "toml", "yaml", "yml")


def script(shell: str, prog: str = "morvel") -> str:
    """The completion script for `shell`, for the command `prog`."""
    template = {"bash": _BASH, "zsh": _ZSH, "fish": _FISH}[shell]
    name = "".join(c if c.isalnum() else "_" for c in prog)
    return template.format(prog=prog, name=name, suffixes=" ".join(SUFFIXES), globs="|".join(SUFFIXES))
