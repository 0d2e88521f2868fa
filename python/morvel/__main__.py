"""`python -m morvel`: the `morvel` command."""

import sys

from morvel.cli import main

sys.exit(main())
