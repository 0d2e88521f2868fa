"""The `local` launcher: jobs in processes of this machine, a thread of this process waiting
for each."""

from __future__ import annotations

from .base import JobSpec, Outcome, Queued, execute_job
from .resources import DEVICE_VARIABLE

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from concurrent.futures import Future

    from .base import Launcher


class LocalEngine(Queued):
    """Jobs in processes of this machine, at most `slots` at a time, each forked from a warm
    worker of its thread (`morvel.launchers.warm`) unless it is fresh; with devices, each job
    at a time holds one of them as its own (`CUDA_VISIBLE_DEVICES`)."""

    def __init__(
        self,
        launcher: Launcher,
        slots: int,
        address: str | None = None,
        resources: dict[str, float] | None = None,
    ) -> None:
        import queue
        import threading
        from concurrent.futures import ThreadPoolExecutor

        super().__init__(launcher, slots, address, resources)
        self.free: queue.Queue[str] | None = None  # the devices no running job holds
        self.pool = ThreadPoolExecutor(max_workers=slots, thread_name_prefix="morvel-job")
        self.stopping = threading.Event()
        self.hurrying = threading.Event()
        self.sweeps: set[str] = set()

    def submit(self, spec: JobSpec) -> None:
        self.sweeps.add(spec.sweep)
        if spec.devices and self.free is None:
            import queue

            self.free = queue.Queue()
            for device in spec.devices[: self.slots]:
                self.free.put(device)

        def started() -> None:
            self.events.put(("started", spec.index, None))

        future = self.pool.submit(self._execute, spec, started)
        future.add_done_callback(lambda done: self.events.put(("finished", spec.index, _settled(done))))

    def _execute(self, spec: JobSpec, started: Callable[[], None]) -> Outcome:
        """A job in one of the pool's threads; with devices, on one that no other job holds."""
        if not spec.devices:
            return execute_job(spec, started, self.stopping.is_set, self.hurrying.is_set)
        free = self.free
        assert free is not None
        device = free.get()
        try:
            own = spec.with_environment({DEVICE_VARIABLE: device})
            return execute_job(own, started, self.stopping.is_set, self.hurrying.is_set)
        finally:
            free.put(device)

    def stop(self, hurry: bool = False) -> None:
        self.pool.shutdown(wait=False, cancel_futures=True)
        self.stopping.set()
        if hurry:
            self.hurrying.set()

    def close(self) -> None:
        from .warm import POOL

        self.stopping.set()
        self.pool.shutdown(wait=True, cancel_futures=True)
        for sweep in self.sweeps:  # the warm workers that ran its jobs
            POOL.close(sweep)


def _settled(future: Future[Outcome]) -> Outcome | BaseException | None:
    if future.cancelled():
        return None
    error = future.exception()
    return error if error is not None else future.result()
