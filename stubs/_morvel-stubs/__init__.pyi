"""Type information for the ``_morvel`` extension module."""

from typing import Any, type_check_only

from typing_extensions import disjoint_base

@type_check_only
class _Pybind11Type(type):
    """The metaclass of bound C++ classes (``pybind11_builtins.pybind11_type``)."""

@disjoint_base  # its layout is its own, longer than the instance base's
class Core(metaclass=_Pybind11Type):
    """A composition container: a class registry and an object registry."""

    def __init__(self) -> None: ...
    def register_class(self, name: str | bytes, cls: object, /) -> None:
        """Register ``cls`` under ``cls.__module__ + "." + name``.

        An empty name stands for ``cls.__name__``. An object that is not a
        class is not registered; a warning is logged instead.
        """
    def compose(self, name: str | bytes, config: dict[str, Any], /) -> Any:
        """Compose the component ``name`` from ``config`` and keep it by name."""
    @property
    def concurrency(self) -> int:
        """The number of threads the hardware can run at once (0 if unknown)."""
    def __getitem__(self, key: str | bytes, /) -> type:
        """The class registered under ``key``, importing its module if needed."""
    def execute(self, plan: dict[str, Any], /) -> None:
        """Run the enabled actions of ``plan`` in order."""
    @property
    def compiler(self) -> str:
        """The compiler family, its version and the build date and time."""
    @property
    def class_count(self) -> int:
        """The number of registered classes."""
    @property
    def object_count(self) -> int:
        """The number of composed objects."""
    @property
    def references(self) -> list[str]:
        """The registered class keys, in byte order."""
