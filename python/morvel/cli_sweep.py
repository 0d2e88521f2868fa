"""The command's sweeps: `morvel run --multirun` (its options checked before anything is
imported, the sweep prepared, launched and told) and `morvel results` (a sweep's folder read back
as a table or a picture). `morvel.cli` hands them their arguments."""

from __future__ import annotations

import contextlib
import os
import sys

from . import __version__, terminal
from .options import check_keywords, run_options, sweep_options_given
from .streams import FAILED, INTERRUPTED, Output, failed_write, standard_output, usage_error

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse

    from .reporting import Live


def _job_options(args: argparse.Namespace) -> list[str]:
    """What each job's `morvel run` is given besides the files, --set and --path."""
    return [word for option in run_options() if option.job is not None for word in option.job(args)]


def _swept_items(args: argparse.Namespace) -> tuple[list[str], list[list[str]]]:
    """The sweep's --set items (a --sweep file's first) and its --zip groups (the file's first);
    `SweepError` for a file that cannot be used or a key given by both."""
    from .launchers.base import SweepError
    from .sweepfiles import read_sweep, zip_groups

    items: list[str] = []
    zips: list[list[str]] = []
    if args.sweep_file is not None:
        items, zips = read_sweep(args.sweep_file)
        from_file = {item.partition("=")[0] for item in items}
        for item in args.overrides:
            key = item.partition("=")[0].lstrip("+~")
            if key in from_file:
                raise SweepError(f"--set {item}: {key} is swept by --sweep {args.sweep_file} already")
    return [*items, *args.overrides], [*zips, *zip_groups(args.zips)]


def multirun(args: argparse.Namespace) -> int:
    import signal

    from . import sweep as sweeps
    from .launchers.ship import parse_size
    from .planning import select
    from .progress import LineProgress, TableProgress, summary
    from .writers import problem_lines

    if not args.multirun:
        return usage_error(f"{', '.join(sweep_options_given(args))}: only with --multirun")
    if args.prints:
        return usage_error(
            "--print does not go with --multirun: each job's account.json holds what it stored"
        )
    if args.max_jobs < 1:
        return usage_error(f"--max-jobs {args.max_jobs}: a sweep has at least one job")
    if args.timeout is not None and not 0 < args.timeout < float("inf"):
        return usage_error(f"--timeout {args.timeout:g}: give a number of seconds above 0")
    if args.retries < 0:
        return usage_error(f"--retries {args.retries}: give 0 or more")
    if args.resume is not None and args.output_dir is not None:
        return usage_error("--resume DIR runs the sweep again in DIR: no --output-dir beside it")
    if args.threads_per_job is not None and args.threads_per_job < 1:
        return usage_error(f"--threads-per-job {args.threads_per_job}: give a number of threads above 0")
    from .launchers import resources

    try:
        devices = resources.devices(args.gpus) if args.gpus is not None else []
        passed = resources.passed(args.env, os.environ)
    except ValueError as error:
        return usage_error(str(error))
    wanted = {"CPU": args.cpus_per_job, "GPU": args.gpus_per_job}
    taken = {kind: float(amount) for kind, amount in wanted.items() if amount is not None}
    live: Live | None = None
    if not (args.json or args.quiet) and sys.stderr.isatty():
        from .reporting import Live

        live = Live(sys.stderr)
    try:
        ship_limit = None if args.ship_limit is None else parse_size(args.ship_limit)
        if ship_limit is not None and args.address is None:
            raise sweeps.SweepError("--ship-limit bounds what a job carries to a cluster at --address")
        if args.no_ship and args.address is None:
            raise sweeps.SweepError(
                "--no-ship is for a cluster at --address whose workers see the launch folder"
            )
        if args.no_ship and ship_limit is not None:
            raise sweeps.SweepError("--ship-limit bounds what a job carries: not with --no-ship")
        launcher = sweeps.check_launcher(args.launcher, args.jobs, args.address, taken, devices)
        items, zips = _swept_items(args)
        # Told without loading anything: how many jobs run at a time on this machine.
        count = sweeps.count_jobs(items, zips)
        local = args.address is None
        slots = resources.slots_of(args.jobs, count, devices) if local else None
        environment = resources.job_environment(
            slots=slots, threads=args.threads_per_job, cpus=args.cpus_per_job, passed=passed
        )
        prepared = sweeps.prepare(
            args.files,
            items,
            zips=zips,
            resume=args.resume is not None,
            paths=args.paths,
            output_dir=args.resume if args.resume is not None else args.output_dir,
            check_first=not args.no_check,
            run_options=_job_options(args),
            adjust=lambda app: select(app, enable=args.enable, disable=args.disable, only=args.only),
            max_jobs=args.max_jobs,
            timeout=args.timeout,
            checks=check_keywords(args, run_options()),
            fresh=args.fresh,
            environment=environment,
            devices=devices,
            prewarm=slots if launcher == "local" and slots is not None and count <= args.max_jobs else 0,
            importing=None if live is None else lambda module: live.show(f"checking: importing {module}..."),
        )
    except sweeps.SweepRefused as refused:
        if live is not None:
            live.stop()
        for line in problem_lines(refused.app, refused.problems):
            terminal.say(sys.stderr, line)
        print(f"morvel: not run: {refused}", file=sys.stderr)
        return FAILED
    except sweeps.SweepError as error:
        return usage_error(str(error))
    except KeyboardInterrupt:
        print("morvel: interrupted before any job started", file=sys.stderr)
        return INTERRUPTED
    finally:
        if live is not None:
            live.stop()
    prepared.record = {
        "sweep": {
            "items": items,
            "zip": zips,
            "file": None if args.sweep_file is None else str(args.sweep_file),
        },
        "command": ["morvel", *getattr(args, "argv", ())],
        "versions": {"morvel": __version__, "python": sys.version.split()[0]},
    }
    shown: sweeps.Progress | None = None
    if not (args.json or args.quiet):
        shown = (TableProgress if sys.stderr.isatty() else LineProgress)(sys.stderr)
    try:
        result = sweeps.launch(
            prepared,
            launcher=launcher,
            jobs=args.jobs,
            address=args.address,
            progress=shown,
            resources=taken,
            ship_limit=ship_limit,
            retries=args.retries,
            carry=not args.no_ship,
        )
    except sweeps.Interrupted as stopped:
        # More Ctrl-C, as the command ends, change nothing of its end.
        with contextlib.suppress(ValueError):
            signal.signal(signal.SIGINT, signal.SIG_IGN)
        found = "" if shown else f": {summary(stopped.result)}"
        print(f"morvel: interrupted, the running jobs stopped{found}", file=sys.stderr)
        if stopped.result.unwritten is not None:
            terminal.say(sys.stderr, f"morvel: error: {stopped.result.unwritten}")
        return INTERRUPTED
    except sweeps.SweepError as error:
        return usage_error(str(error))
    if args.json:
        stdout = standard_output()
        stdout.write(terminal.json_text(result.as_json(), terminal.encoding_of(stdout)) + "\n")
    for job in result.failed:
        how = "timed out" if job.status == "timed out" else "failed"
        terminal.say(sys.stderr, f"morvel: job {job.job.index} {how} ({job.job.describe()}): {job.error}")
    if result.unwritten is not None:
        terminal.say(sys.stderr, f"morvel: error: {result.unwritten}")
    return 0 if result.succeeded else FAILED


# -- results ----------------------------------------------------------------------------------------


def results(args: argparse.Namespace, output: Output) -> int:
    from . import results as found
    from .writing import WriteFailed, write_file

    if args.directory is not None:
        try:
            os.chdir(args.directory)
        except OSError as error:
            return usage_error(f"-C {args.directory}: {error.strerror}")
    drawing = [f"--{name}" for name in ("x", "y", "by") if getattr(args, name) is not None]
    if args.plot is None and drawing:
        return usage_error(f"{', '.join(drawing)}: only with --plot FILE")
    if args.plot is not None and (args.x is None or args.y is None):
        return usage_error("--plot FILE draws --y PLACE against --x KEY: name both")
    form = args.format or (found.BY_SUFFIX.get(args.output.suffix.lower(), "text") if args.output else "text")
    try:
        read = found.read(args.folder)
        for problem in read.problems[:20]:
            terminal.say(sys.stderr, f"morvel: {problem}")
        if len(read.problems) > 20:
            terminal.say(
                sys.stderr, f"morvel: and {len(read.problems) - 20} more accounts that cannot be read"
            )
        if args.plot is not None:
            from . import plot

            data = plot.draw(read, args.x, args.y, args.by, plot.check_target(args.plot))
            write_file(args.plot, data)
        if args.plot is None or args.output is not None:
            made = found.table(read, args.places, sort=args.sort, best=args.best, over=args.over)
            if made.left_out:
                more = f"{made.left_out} more stored values not shown"
                terminal.say(sys.stderr, f"morvel: {more}: --value PLACE chooses the columns")
            text = found.WRITERS[form](made)
            if args.output is not None:
                write_file(args.output, text)
            else:
                standard_output().write(text)
    except found.ResultsError as error:
        return usage_error(str(error))
    except WriteFailed as error:
        return usage_error(str(error)) if error.target != "standard output" else failed_write(error)
    return FAILED if read.problems else 0
