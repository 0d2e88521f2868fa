"""Changing the plan from the command line: `--enable NAME`, `--disable NAME`, `--only NAME`.

`only` runs just the named actions (every action of those names is enabled, every other one
disabled), in the plan's order; then `enable` enables and `disable` disables the actions of the
names given. A name is a component name as the plan's actions hold it ("__name__"); one that no
action holds is refused, with a did-you-mean.
"""

from __future__ import annotations

from collections.abc import Iterable

from .app import Application
from .duplicates import entries
from .rules import ACTION, ENABLE, NAME, as_dict, as_list
from .suggest import did_you_mean

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


class PlanError(ValueError):
    """A plan option that names no action of the plan, or a plan whose actions cannot be read."""


def _name(action: object) -> str | None:
    try:
        found = as_dict(action)[NAME]
    except Exception:
        return None
    return found if isinstance(found, str) else None


def select(
    app: Application,
    *,
    enable: Iterable[str] = (),
    disable: Iterable[str] = (),
    only: Iterable[str] = (),
) -> None:
    """Change which of the plan's actions are enabled (see the module's description); the
    plan's own list gets new action tables where an action changes."""
    enable, disable, only = list(enable), list(disable), list(only)
    if not (enable or disable or only):
        return
    try:
        actions = as_list(app.plan[ACTION])
    except Exception:
        raise PlanError(f'the plan\'s "{ACTION}" cannot be read as a list of actions') from None
    names = [_name(action) for action in actions]
    known = [n for n in dict.fromkeys(names) if n is not None]
    for option, asked in (("--only", only), ("--enable", enable), ("--disable", disable)):
        for wanted_name in asked:
            if wanted_name not in known:
                hint = did_you_mean(wanted_name, known)
                raise PlanError(
                    f"{option} {wanted_name}: no action of the plan runs {wanted_name!r}"
                    + (f"; {hint}" if hint else f" (its actions: {', '.join(known) or 'none'})")
                )
    wanted: dict[str, bool] = {}
    if only:
        wanted = {n: n in only for n in known}
    wanted.update({n: True for n in enable})
    wanted.update({n: False for n in disable})
    changed: list[Any] = []
    added = 0
    for action, name in zip(actions, names, strict=True):
        if name is None or name not in wanted:
            changed.append(action)
            continue
        table = dict(action) if isinstance(action, dict) else dict(as_dict(action))
        table[ENABLE] = wanted[name]
        changed.append(table)
        if app.origins is not None and app.origins.counted:
            added += entries(table) - entries(action)
    app.plan[ACTION] = changed
    if app.origins is not None:
        app.origins.changed[0] += added
