"""python3 -m tbrelax: the command line (tbrelax.app.cli)."""

import sys

from .app.cli.main import main

if __name__ == "__main__":
    sys.exit(main())
