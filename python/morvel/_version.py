"""The package's version, told once: the package shows it (`morvel.__version__`, `morvel
--version`), and a sweep asks its workers for the same."""

__version__ = "0.1.0"
