"""`python -m morvel`: the `morvel` command."""

import sys

from morvel.cli import main

if __name__ == "__main__":  # not when a worker process of a sweep imports this module again
    sys.exit(main())
