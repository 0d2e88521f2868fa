"""The `ray` launcher: jobs as Ray tasks (the extra `morvel[ray]`), on a cluster at
`--address` or on a local Ray instance that the engine starts and shuts down. Jobs carried to
workers that do not see the launch folder (`ship`) take the archive from Ray's object store; a
job whose worker or node dies ends as `WorkerLost`."""

from __future__ import annotations

import contextlib
import importlib
import os
import shutil
import tempfile

from .base import (
    Carried,
    Engine,
    JobSpec,
    Outcome,
    Returned,
    SweepError,
    WorkerLost,
    execute_job,
    import_extra,
    sigint_blocked,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .base import Event, Launcher


def _ray_job(spec: JobSpec | Carried, started: Any, archive: bytes | None = None) -> Outcome | Returned:
    """A job as a Ray task: tells the sweep when it starts (and where) through a Ray queue,
    without waiting on Ray (a task that waits on Ray lends its CPU to another task meanwhile,
    which would run more jobs at a time than asked); the sweep stops it by cancelling the task.
    A carried job runs in a fresh folder from the archive (`ship.run_carried`)."""
    import os

    ray: Any = importlib.import_module("ray")
    where = f"{ray.util.get_node_ip_address()} (pid {os.getpid()})"

    def tell() -> None:
        started.actor.put_nowait.remote((spec.index, where))

    if isinstance(spec, Carried):
        from . import ship

        assert archive is not None
        return ship.run_carried(spec, archive, where, tell)
    return execute_job(spec, tell)


PROBE_SECONDS = 60.0  # how long the nodes have to tell their versions


AUTH_PROBE_SECONDS = 5.0  # how long the cluster at --address has to refuse a driver without a token


def _wants_token(address: str) -> bool:
    """Whether the cluster at `address` refuses a driver that has no token (token
    authentication, the default of `ray start` since Ray 2.60), asked of its GCS once, at most
    `AUTH_PROBE_SECONDS` (a cluster that does not answer by then is left to `ray.init`, whose
    own wait tells it): `ray.init` would try for 20 s, printing Ray's lines, before it fails."""
    import threading

    try:
        import importlib

        GcsClient: Any = importlib.import_module("ray._raylet").GcsClient
    except (ImportError, AttributeError):
        return False
    found: list[BaseException] = []

    def probe() -> None:
        try:
            GcsClient(address=address)
        except Exception as error:
            found.append(error)

    thread = threading.Thread(target=probe, name="morvel-ray-probe", daemon=True)
    saved = None
    with contextlib.suppress(OSError):
        saved = os.dup(2)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 2)  # the refusal's line of Ray's own, which the hint replaces
        os.close(null)
    try:
        thread.start()
        thread.join(AUTH_PROBE_SECONDS)
    finally:
        if saved is not None:
            os.dup2(saved, 2)
            os.close(saved)
    return any(type(error).__name__ == "AuthenticationError" for error in found)


class RayEngine(Engine):
    """Jobs as Ray tasks of one CPU each (or the CPUs and GPUs of `resources`): at `address`,
    or on a local Ray instance of `slots` jobs' CPUs that this engine starts and shuts down."""

    def __init__(
        self,
        launcher: Launcher,
        slots: int,
        address: str | None = None,
        resources: dict[str, float] | None = None,
    ) -> None:
        super().__init__(launcher, slots, address, resources)
        cpus = self.resources.get("CPU", 1)
        gpus = self.resources.get("GPU", 0)
        self.ray: Any = import_extra(launcher)
        ray = self.ray
        options: dict[str, Any] = {"logging_level": 40, "log_to_driver": False}  # logging.ERROR
        self.folder: str | None = None
        try:
            with sigint_blocked():
                if address is None:
                    # A folder of its own (short: Ray's sockets live in it), so that another
                    # Ray instance of this machine is no concern of this one.
                    self.folder = tempfile.mkdtemp(prefix="morvel-ray-")
                    ray.init(
                        address="local",
                        num_cpus=int(slots * cpus),
                        num_gpus=slots * gpus if gpus else None,
                        include_dashboard=False,
                        _temp_dir=self.folder,
                        **options,
                    )
                else:
                    plain = not address.startswith(("ray://", "auto", "local"))
                    if (
                        plain
                        and os.environ.get("RAY_AUTH_MODE", "").lower() != "token"
                        and _wants_token(address)
                    ):
                        raise SweepError(
                            f"--launcher ray: the Ray cluster at {address} uses token authentication: "
                            "set RAY_AUTH_MODE=token where morvel runs (with the cluster's token in "
                            "RAY_AUTH_TOKEN or ~/.ray/auth_token, as on its head)"
                        )
                    ray.init(address=address, **options)
                self.slots = (
                    slots if address is None else max(int(ray.cluster_resources().get("CPU", 1) // cpus), 1)
                )
                queue_module: Any = importlib.import_module("ray.util.queue")
                self.started = queue_module.Queue()
        except BaseException as error:
            with contextlib.suppress(Exception):
                ray.shutdown()
            self._remove_folder()
            if isinstance(error, SweepError):
                raise
            if isinstance(error, (ConnectionError, RuntimeError, ValueError)):
                where = f"at {address}" if address else "on this machine"
                raise SweepError(f"--launcher ray: cannot reach a Ray cluster {where}: {error}") from None
            raise
        self.task = ray.remote(num_cpus=cpus, num_gpus=gpus, max_retries=0)(_ray_job)
        self.pending: dict[Any, int] = {}
        self.found: list[Event] = []
        self.archive: Any = None  # the shipped files, once `carry` has put them in Ray's store
        self.where: dict[int, str] = {}  # the worker each started job runs on

    def carry(self, archive: bytes) -> None:
        from . import ship

        ship.refuse_workers(self._answers(ship.probe_function()))
        self.archive = self.ray.put(archive)

    def _answers(self, probe: Any) -> dict[str, object]:
        """Each node's answer to the probe (or what it raised), within `PROBE_SECONDS`."""
        ray = self.ray
        strategies: Any = importlib.import_module("ray.util.scheduling_strategies")
        task = ray.remote(num_cpus=0, max_retries=0)(probe)
        asked = {}
        for node in ray.nodes():
            if node.get("Alive") and node.get("Resources", {}).get("CPU"):
                name = f"{node.get('NodeManagerAddress')} (node {str(node.get('NodeID'))[:12]})"
                strategy = strategies.NodeAffinitySchedulingStrategy(node["NodeID"], soft=False)
                asked[task.options(scheduling_strategy=strategy).remote()] = name
        ready, late = ray.wait(list(asked), num_returns=len(asked), timeout=PROBE_SECONDS)
        if late:
            named = ", ".join(asked[ref] for ref in late)
            raise SweepError(
                f"--launcher ray: the nodes {named} did not tell their versions in {PROBE_SECONDS:g} s"
            )
        found: dict[str, object] = {}
        for ref in ready:
            try:
                found[asked[ref]] = ray.get(ref)
            except Exception as error:
                found[asked[ref]] = error
        return found

    def submit_carried(self, carried: Carried) -> None:
        self.submit(carried)

    def submit(self, spec: JobSpec | Carried) -> None:
        extra = (self.archive,) if isinstance(spec, Carried) else ()
        self.pending[self.task.remote(spec, self.started, *extra)] = spec.index

    def poll(self, timeout: float) -> list[Event]:
        ray = self.ray
        found = self.found  # kept on the engine, so that a Ctrl-C while polling loses none
        with contextlib.suppress(Exception):
            count = self.started.qsize()
            if count:
                for told in self.started.get_nowait_batch(count):
                    index, worker = (told, None) if isinstance(told, int) else told
                    if worker is not None:
                        self.where[int(index)] = str(worker)
                    found.append(("started", int(index), None))
        if self.pending:
            ready, _ = ray.wait(list(self.pending), num_returns=len(self.pending), timeout=timeout)
            for ref in ready:
                try:
                    found.append(("finished", self.pending[ref], ray.get(ref)))
                except ray.exceptions.TaskCancelledError:
                    found.append(("finished", self.pending[ref], None))
                except (ray.exceptions.WorkerCrashedError, ray.exceptions.NodeDiedError):
                    index = self.pending[ref]
                    found.append(("finished", index, WorkerLost(self.where.get(index, "that Ray named"))))
                except Exception as error:
                    found.append(("finished", self.pending[ref], error))
                del self.pending[ref]
        self.found = []
        return found

    def stop(self, hurry: bool = False) -> None:
        # Cancelled, a running job is stopped with its grace period (and tells so), one not
        # started does not start; hurried, the workers of the running ones are killed, and
        # their jobs' process groups end with them.
        for ref in reversed(list(self.pending)):
            with contextlib.suppress(Exception):
                self.ray.cancel(ref, force=hurry)

    def close(self) -> None:
        try:
            self.ray.shutdown()
        finally:
            self._remove_folder()

    def _remove_folder(self) -> None:
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None
