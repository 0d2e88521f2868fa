"""The `local` launcher: jobs in processes of this machine, a thread of this process waiting
for each."""

from __future__ import annotations

from .base import JobSpec, Outcome, Queued, execute_job

TYPE_CHECKING = False
if TYPE_CHECKING:
    from concurrent.futures import Future

    from .base import Launcher


class LocalEngine(Queued):
    """Jobs in processes of this machine, at most `slots` at a time."""

    def __init__(self, launcher: Launcher, slots: int, address: str | None = None) -> None:
        import threading
        from concurrent.futures import ThreadPoolExecutor

        super().__init__(launcher, slots, address)
        self.pool = ThreadPoolExecutor(max_workers=slots, thread_name_prefix="morvel-job")
        self.stopping = threading.Event()
        self.hurrying = threading.Event()

    def submit(self, spec: JobSpec) -> None:
        def started() -> None:
            self.events.put(("started", spec.index, None))

        future = self.pool.submit(execute_job, spec, started, self.stopping.is_set, self.hurrying.is_set)
        future.add_done_callback(lambda done: self.events.put(("finished", spec.index, _settled(done))))

    def stop(self, hurry: bool = False) -> None:
        self.pool.shutdown(wait=False, cancel_futures=True)
        self.stopping.set()
        if hurry:
            self.hurrying.set()

    def close(self) -> None:
        self.stopping.set()
        self.pool.shutdown(wait=True, cancel_futures=True)


def _settled(future: Future[Outcome]) -> Outcome | BaseException | None:
    if future.cancelled():
        return None
    error = future.exception()
    return error if error is not None else future.result()
