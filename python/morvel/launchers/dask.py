"""The `dask` launcher: jobs as tasks of Dask distributed (the extra `morvel[dask]`), on a
cluster at `--address` or on a local one that the engine starts and stops."""

from __future__ import annotations

import contextlib

from .base import JobSpec, Outcome, Queued, SweepError, execute_job, import_extra, sigint_ignored

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .base import Launcher


def _dask_job(spec: JobSpec, topic: str) -> Outcome:
    """A job on a Dask worker: tells the sweep when it starts, stops when the sweep is stopped."""
    import importlib

    distributed: Any = importlib.import_module("distributed")
    worker = distributed.get_worker()
    stop = distributed.Event(f"{topic}-stop")
    return execute_job(spec, lambda: worker.log_event(topic, spec.index), stop.is_set)


class DaskEngine(Queued):
    """Jobs as tasks on Dask distributed: at `address`, or on a local cluster of `slots`
    single-threaded worker processes that this engine starts and stops."""

    def __init__(self, launcher: Launcher, slots: int, address: str | None = None) -> None:
        import uuid

        super().__init__(launcher, slots, address)
        distributed: Any = import_extra(launcher)
        self.cluster: Any = None
        self.client: Any = None
        try:
            with sigint_ignored():
                if address is None:
                    self.cluster = distributed.LocalCluster(
                        n_workers=slots,
                        threads_per_worker=1,
                        processes=True,
                        dashboard_address=None,
                        scheduler_kwargs={"dashboard": False},
                        silence_logs=40,  # logging.ERROR
                    )
                    self.client = distributed.Client(self.cluster)
                else:
                    self.client = distributed.Client(address, timeout=30)
            self.slots = slots if address is None else max(sum(self.client.nthreads().values()), 1)
            self.topic = f"morvel-sweep-{uuid.uuid4().hex}"
            self.stop_event: Any = distributed.Event(f"{self.topic}-stop", client=self.client)
            self.client.subscribe_topic(self.topic, self._started)
        except BaseException as error:
            self._close_quietly()
            if isinstance(error, (OSError, TimeoutError, ValueError)):
                where = f"at {address}" if address else "on this machine"
                raise SweepError(f"--launcher dask: cannot reach a Dask cluster {where}: {error}") from None
            raise
        self.futures: list[Any] = []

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
            key=f"morvel-job-{spec.index}-{self.topic}",
            pure=False,
            priority=-spec.index,  # in the sweep's order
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

    def stop(self) -> None:
        # The waiting jobs go first, so that no worker takes one when a running job ends.
        with contextlib.suppress(Exception):
            self.client.cancel([f for f in reversed(self.futures) if f.status == "pending"])
        self.stop_event.set()

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self.client.unsubscribe_topic(self.topic)
        with contextlib.suppress(Exception):
            self.stop_event.set()
        self._close_quietly()
