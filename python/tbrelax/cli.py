"""The command line's entry, where it has always been: ``tbrelax.cli.main(argv)``
runs ``python3 -m tbrelax`` and returns the exit status. It lives in tbrelax.app.cli."""

from .app.cli.main import build_parser, main
from .app.status import Status

__all__ = ["Status", "build_parser", "main"]
