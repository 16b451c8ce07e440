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
  5    an output file could not be written; or a line of standard output or
       standard error (closed, a closed pipe, a full disk), where nothing
       worse happened
  6    the calculation failed (an option this build lacks, an energy that is
       not finite, memory)
  130  interrupted (Ctrl-C); relax writes what it has first
  143  terminated (SIGTERM), as for Ctrl-C

batch gives the largest status that applies to one of its molecules (3 some
did not converge, 4 some input was bad, 5 a file or the table was not
written, 6 some relaxation failed, or the scheduler cannot be reached), 0
only when every molecule converged; 2 for usage, 130 or 143 when stopped by
SIGINT or SIGTERM.
"""

from __future__ import annotations

import argparse
import signal
import warnings
from typing import Optional, Sequence

from ... import __version__
from ..._process import received, signal_of
from ..console import reset, say, show_warning, stderr_lost, stdout_lost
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
    reset()
    parser = build_parser()
    args = parser.parse_args(argv)
    old = warnings.showwarning
    warnings.showwarning = show_warning
    try:
        status = args.run(args, parser)
    except Failure as f:
        say(str(f))
        status = f.status
    except KeyboardInterrupt as e:  # SIGINT, or SIGTERM (Terminated)
        signum = signal_of(e)
        say("terminated" if signum == signal.SIGTERM else "interrupted")
        status = Status.of_signal(signum)
    finally:
        warnings.showwarning = old
    signum = received()
    if signum is not None and status < 128:  # a library swallowed it: the run went on
        say("terminated" if signum == signal.SIGTERM else "interrupted")
        status = Status.of_signal(signum)
    return int(_counting_lost_lines(status))


def _counting_lost_lines(status: int) -> int:
    """A run whose lines could not all be written (standard output or
    standard error closed, a closed pipe, a full disk) is no success: status
    OUTPUT where nothing worse happened."""
    if not (stdout_lost() or stderr_lost()) or status not in MENDED_BY_LOST_LINES:
        return status
    if stdout_lost():
        say("standard output could not be written"
            + ("; the files are complete" if status == Status.OK else ""))
    return Status.OUTPUT


#: The statuses that a lost line turns into OUTPUT (the others say more).
MENDED_BY_LOST_LINES = (Status.OK, Status.NOT_CONVERGED, Status.INPUT)
