"""The `dask` launcher: jobs as tasks of Dask distributed (the extra `morvel[dask]`), on a
cluster at `--address` or on a local one that the engine starts and stops. Jobs carried to
workers that do not see the launch folder (`ship`) take the archive from a task of the
cluster; a job whose worker dies, or leaves the cluster, ends as `WorkerLost`."""

from __future__ import annotations

import contextlib
import threading
import time
import warnings

from .base import (
    Carried,
    JobSpec,
    Outcome,
    Queued,
    Returned,
    SweepError,
    WorkerLost,
    default_jobs,
    execute_job,
    import_extra,
    sigint_ignored,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .base import Event, Launcher

PROBE_SECONDS = 60.0  # how long the workers have to tell their versions
WATCH_SECONDS = 2.0  # how often the sweep asks which workers are left


def _dask_job(
    spec: JobSpec | Carried, topic: str, slots: int | None, archive: bytes | None = None
) -> Outcome | Returned:
    """A job on a Dask worker: tells the sweep when it starts (and on which worker), stops when
    the sweep is stopped; with `slots`, at most that many run at a time across the workers. A
    carried job runs in a fresh folder from the archive (`ship.run_carried`)."""
    import importlib

    distributed: Any = importlib.import_module("distributed")
    worker = distributed.get_worker()
    stop = distributed.Event(f"{topic}-stop")
    hurry = distributed.Event(f"{topic}-hurry")

    def started() -> None:
        worker.log_event(topic, [spec.index, worker.address])

    with distributed.Semaphore(slots, f"{topic}-slots") if slots else contextlib.nullcontext():
        if isinstance(spec, Carried):
            from . import ship

            _first_run(distributed, worker)
            assert archive is not None
            return ship.run_carried(spec, archive, worker.address, started, stop.is_set, hurry.is_set)
        return execute_job(spec, started, stop.is_set, hurry.is_set)


def _given(archive: bytes) -> bytes:
    return archive


def _first_run(distributed: Any, worker: Any) -> None:
    """Raises `WorkerLost` where the scheduler runs a task again because the worker that ran
    it died: the sweep, told so, runs it again itself if asked to (`--retries`)."""
    import asyncio

    taken = distributed.Variable(f"{worker.get_current_task()}-worker")
    try:
        previous = taken.get(timeout=0)
    except (TimeoutError, asyncio.TimeoutError):
        taken.set(worker.address)
        return
    raise WorkerLost(str(previous))


def cluster_shape(slots: int, cores: int) -> tuple[int, int]:
    """The workers and threads per worker of a local cluster that runs `slots` jobs at a time:
    no more worker processes than cores (a job is a process of its own, which a worker's thread
    waits for)."""
    workers = max(min(slots, cores), 1)
    return workers, -(-slots // workers)


class DaskEngine(Queued):
    """Jobs as tasks on Dask distributed: at `address`, or on a local cluster that this engine
    starts and stops, running `slots` jobs at a time on no more worker processes than cores."""

    def __init__(
        self,
        launcher: Launcher,
        slots: int,
        address: str | None = None,
        resources: dict[str, float] | None = None,
    ) -> None:
        import uuid

        super().__init__(launcher, slots, address, resources)
        distributed: Any = import_extra(launcher)
        self.cluster: Any = None
        self.client: Any = None
        self.limit: int | None = None
        try:
            with sigint_ignored():
                if address is None:
                    workers, threads = cluster_shape(slots, default_jobs())
                    self.cluster = distributed.LocalCluster(
                        n_workers=workers,
                        threads_per_worker=threads,
                        processes=True,
                        dashboard_address=None,
                        scheduler_kwargs={"dashboard": False},
                        silence_logs=40,  # logging.ERROR
                        # Each worker has what its threads' jobs take.
                        resources={k: v * threads for k, v in self.resources.items()} or None,
                    )
                    # Threads that outnumber the jobs asked for at a time hold the others back.
                    self.limit = slots if workers * threads > slots else None
                    self.client = distributed.Client(self.cluster)
                else:
                    self.client = distributed.Client(address, timeout=30)
            self.slots = slots if address is None else max(sum(self.client.nthreads().values()), 1)
            if address is not None and self.resources:
                self._check_resources(address)
            self.topic = f"morvel-sweep-{uuid.uuid4().hex}"
            self.stop_event: Any = distributed.Event(f"{self.topic}-stop", client=self.client)
            self.hurry_event: Any = distributed.Event(f"{self.topic}-hurry", client=self.client)
            self.client.subscribe_topic(self.topic, self._started)
            self.killed: type[BaseException] = distributed.KilledWorker
            self.variable: Any = distributed.Variable
        except BaseException as error:
            self._close_quietly()
            if isinstance(error, (OSError, TimeoutError, ValueError)):
                where = f"at {address}" if address else "on this machine"
                raise SweepError(f"--launcher dask: cannot reach a Dask cluster {where}: {error}") from None
            raise
        self.futures: list[Any] = []
        self.archive: Any = None  # the shipped files, once `carry` has put them in the cluster
        self.where: dict[int, str] = {}  # the worker each started job runs on
        self.running: dict[int, tuple[str, Any]] = {}  # each job's latest task: its key, its future
        self.told: set[str] = set()  # the tasks whose end is told
        self.lock = threading.Lock()
        self.stopping = False  # whether the sweep has stopped its jobs
        self.watched = time.monotonic()

    def _check_resources(self, address: str) -> None:
        """A job that takes resources no worker has would wait for ever: refused here."""
        workers = self.client.scheduler_info().get("workers", {}).values()
        if not any(
            all(float(worker.get("resources", {}).get(k, 0)) >= v for k, v in self.resources.items())
            for worker in workers
        ):
            wanted = ",".join(f"{k}={v:g}" for k, v in self.resources.items())
            raise SweepError(
                f"--launcher dask: no worker of the cluster at {address} has the resources a job "
                f'takes ({wanted}); start its workers with --resources "{wanted}"'
            )

    def _close_quietly(self) -> None:
        for part in (self.client, self.cluster):
            if part is not None:
                with contextlib.suppress(Exception):
                    part.close()

    def _started(self, event: Any) -> None:
        _, told = event
        index, worker = (told, None) if isinstance(told, int) else told
        if worker is not None:
            self.where[int(index)] = str(worker)
        self.events.put(("started", int(index), None))

    def carry(self, archive: bytes) -> None:
        from . import ship

        ship.refuse_workers(_answers(self.client, ship.probe_function()))
        # A task that gives the archive, not scattered data: the scheduler holds its definition
        # and makes it again where the workers that held it die.
        with warnings.catch_warnings():  # that the graph is large: it is, once
            warnings.simplefilter("ignore", UserWarning)
            self.archive = self.client.submit(_given, archive, key=f"morvel-files-{self.topic}", pure=False)

    def submit_carried(self, carried: Carried) -> None:
        self.submit(carried)

    def submit(self, spec: JobSpec | Carried) -> None:
        key = f"morvel-job-{spec.index}-{len(self.futures)}-{self.topic}"
        extra = (self.archive,) if isinstance(spec, Carried) else ()
        future = self.client.submit(
            _dask_job,
            spec,
            self.topic,
            self.limit,
            *extra,
            key=key,
            pure=False,
            priority=-spec.index,  # in the sweep's order
            resources=self.resources or None,
        )

        def finished(done: Any) -> None:
            with contextlib.suppress(Exception):
                self.variable(f"{key}-worker", client=self.client).delete()
            if not self._first_word(key):  # told already: its worker left the cluster
                return
            if done.cancelled():
                # Not by the sweep: by the cluster, whose scheduler went away, or another client.
                lost = None if self.stopping else RuntimeError("the Dask cluster cancelled the job")
                self.events.put(("finished", spec.index, lost))
                return
            try:
                self.events.put(("finished", spec.index, done.result()))
            except BaseException as error:
                if isinstance(error, self.killed):
                    error = WorkerLost(
                        self.where.get(spec.index, "that Dask named"), "died, and those after it"
                    )
                self.events.put(("finished", spec.index, error))

        self.where.pop(spec.index, None)  # where an earlier run of it was
        self.running[spec.index] = (key, future)
        future.add_done_callback(finished)
        self.futures.append(future)

    def _first_word(self, key: str) -> bool:
        """Whether the end of the task `key` is told now for the first time."""
        with self.lock:
            if key in self.told:
                return False
            self.told.add(key)
            return True

    def poll(self, timeout: float) -> list[Event]:
        found = super().poll(timeout)
        now = time.monotonic()
        if self.where and now >= self.watched + WATCH_SECONDS:
            self.watched = now
            self._watch()
        return found

    def _watch(self) -> None:
        """A running job whose worker has left the cluster ends as lost, at once: the
        scheduler would run it again only where another worker is left."""
        try:
            alive = set(self.client.nthreads())
        except Exception:
            return
        for index, worker in list(self.where.items()):
            key, future = self.running.get(index, ("", None))
            if worker in alive or future is None or future.status != "pending":
                continue
            if self._first_word(key):
                self.events.put(("finished", index, WorkerLost(worker, "left the cluster")))
                with contextlib.suppress(Exception):
                    future.cancel()

    def stop(self, hurry: bool = False) -> None:
        self.stopping = True
        # The waiting jobs go first, so that no worker takes one when a running job ends.
        with contextlib.suppress(Exception):
            self.client.cancel([f for f in reversed(self.futures) if f.status == "pending"])
        self.stop_event.set()
        if hurry:
            self.hurry_event.set()

    def close(self) -> None:
        self.stopping = True
        with contextlib.suppress(Exception):
            self.client.unsubscribe_topic(self.topic)
        with contextlib.suppress(Exception):
            self.stop_event.set()
        self._close_quietly()


def _answers(client: Any, probe: Any) -> dict[str, object]:
    """Each worker's answer to the probe (or what it raised), within `PROBE_SECONDS`."""
    from concurrent.futures import ThreadPoolExecutor
    from concurrent.futures import TimeoutError as Late

    pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="morvel-probe")
    try:
        found: dict[str, object] = pool.submit(client.run, probe, on_error="return").result(PROBE_SECONDS)
    except Late:
        raise SweepError(
            f"--launcher dask: the workers did not tell their versions in {PROBE_SECONDS:g} s"
        ) from None
    finally:
        pool.shutdown(wait=False)
    return found
