"""The `dask` launcher: jobs as tasks of Dask distributed (the extra `morvel[dask]`), on a
cluster at `--address` or on a local one that the engine starts and stops."""

from __future__ import annotations

import contextlib

from .base import (
    JobSpec,
    Outcome,
    Queued,
    SweepError,
    default_jobs,
    execute_job,
    import_extra,
    sigint_ignored,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .base import Launcher


def _dask_job(spec: JobSpec, topic: str, slots: int | None) -> Outcome:
    """A job on a Dask worker: tells the sweep when it starts, stops when the sweep is stopped;
    with `slots`, at most that many run at a time across the workers."""
    import importlib

    distributed: Any = importlib.import_module("distributed")
    worker = distributed.get_worker()
    stop = distributed.Event(f"{topic}-stop")
    hurry = distributed.Event(f"{topic}-hurry")
    with distributed.Semaphore(slots, f"{topic}-slots") if slots else contextlib.nullcontext():
        return execute_job(spec, lambda: worker.log_event(topic, spec.index), stop.is_set, hurry.is_set)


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
        except BaseException as error:
            self._close_quietly()
            if isinstance(error, (OSError, TimeoutError, ValueError)):
                where = f"at {address}" if address else "on this machine"
                raise SweepError(f"--launcher dask: cannot reach a Dask cluster {where}: {error}") from None
            raise
        self.futures: list[Any] = []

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
        _, index = event
        self.events.put(("started", int(index), None))

    def submit(self, spec: JobSpec) -> None:
        future = self.client.submit(
            _dask_job,
            spec,
            self.topic,
            self.limit,
            key=f"morvel-job-{spec.index}-{self.topic}",
            pure=False,
            priority=-spec.index,  # in the sweep's order
            resources=self.resources or None,
        )

        def finished(done: Any) -> None:
            if done.cancelled():
                self.events.put(("finished", spec.index, None))
                return
            try:
                self.events.put(("finished", spec.index, done.result()))
            except BaseException as error:
                self.events.put(("finished", spec.index, error))

        future.add_done_callback(finished)
        self.futures.append(future)

    def stop(self, hurry: bool = False) -> None:
        # The waiting jobs go first, so that no worker takes one when a running job ends.
        with contextlib.suppress(Exception):
            self.client.cancel([f for f in reversed(self.futures) if f.status == "pending"])
        self.stop_event.set()
        if hurry:
            self.hurry_event.set()

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self.client.unsubscribe_topic(self.topic)
        with contextlib.suppress(Exception):
            self.stop_event.set()
        self._close_quietly()
