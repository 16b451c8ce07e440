"""The command line: ``python3 -m tbrelax relax|energy|freq|orbitals FILE`` and
``python3 -m tbrelax batch INPUT... --out DIR``.

FILE is any molecule file that ``ase.io.read`` reads (XYZ, extended XYZ, PDB,
...), the format guessed from its name unless ``--format`` names it.

Exit statuses (tbrelax.app.status.Status):
  0    success (relax: converged to --fmax)
  1    an internal error (a Python traceback)
  2    a usage error (argparse; an --orbital the molecule does not have)
  3    relax: --steps ran out before the forces fell below --fmax; the last
       geometry is written all the same
  4    the input: FILE missing, unreadable or unparsable, an element other than
       H, C, N, O, periodic boundary conditions, no atoms, atoms at one position
  5    an output file could not be written; or standard output (a closed
       pipe), when the files are complete
  6    the calculation failed (an option this build lacks, an energy that is
       not finite, memory)
  130  interrupted (Ctrl-C); relax writes what it has first

batch gives the largest status that applies to one of its molecules (3 some
did not converge, 4 some input was bad, 5 a file or the table was not
written, 6 some relaxation failed, or the scheduler cannot be reached), 0
only when every molecule converged; 2 for usage, 130 or 143 when stopped by
SIGINT or SIGTERM.
"""

from __future__ import annotations

import argparse
import warnings
from typing import Optional, Sequence

from ... import __version__
from ..console import say, show_warning, stdout_lost
from ..status import Failure, Status
from . import batch, energy, freq, orbitals, relax

#: The subcommands in the order --help lists them; each module adds its parser.
SUBCOMMANDS = (relax, energy, freq, orbitals, batch)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m tbrelax",
        description="Relax molecules of H, C, N and O, or evaluate their energy or "
        "vibrations, with the tight-binding model of tbrelax. Units: Angstrom, eV.",
        epilog="Exit statuses: 0 success, 2 usage, 3 relax not converged in --steps, "
        "4 bad input, 5 an output not written, 6 the calculation failed, 130 interrupted "
        "(batch: see its --help).",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", required=True,
                                metavar="{relax,energy,freq,orbitals,batch}")
    for command in SUBCOMMANDS:
        command.add_parser(sub)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    old = warnings.showwarning
    warnings.showwarning = show_warning
    try:
        status = args.run(args, parser)
        if stdout_lost() and status == Status.OK:
            say("standard output could not be written; the files are complete")
            status = Status.OUTPUT
        return int(status)
    except Failure as f:
        say(str(f))
        return int(f.status)
    except KeyboardInterrupt:
        say("interrupted")
        return int(Status.INTERRUPTED)
    finally:
        warnings.showwarning = old
