"""The files a subcommand writes: each named and checked before the work, and
written whole (a temporary file renamed over it)."""

from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from ..files import write_atomically
from ..status import Failure, Stage, Status, failing


def output_format(path: Path, parser: argparse.ArgumentParser, option: str) -> str:
    """ASE's format of the file name, a usage error when ASE cannot write it."""
    from ase.io.formats import filetype, ioformats

    try:
        fmt = filetype(str(path), read=False)
        if not ioformats[fmt].can_write:
            raise ValueError(fmt)
    except Exception:
        parser.error(f"{option} {path}: ASE cannot write a molecule in a format of that name "
                     "(use .xyz for extended XYZ, .pdb, ...)")
    return fmt


def check_folder(path: Path) -> None:
    """An OUTPUT Failure unless path can be a file of a folder that exists."""
    check_not_folder(path)
    folder = path.parent
    if not folder.is_dir():
        raise Failure(Status.OUTPUT, f"cannot write {path}: no folder {folder}")


def check_not_folder(path: Path) -> None:
    if path.is_dir():
        raise Failure(Status.OUTPUT, f"cannot write {path}: it is a folder; name a file in it")


def _same(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)  # hard links too
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def check_apart(outputs: Dict[str, Optional[Path]], inputs: Sequence[str],
                parser: argparse.ArgumentParser) -> None:
    """A usage error when an output would be written over an input file, or
    two outputs name one file (one would overwrite the other)."""
    named = [(option, path) for option, path in outputs.items() if path is not None]
    for option, path in named:
        for given in inputs:
            if _same(path, Path(given)):
                parser.error(f"{option} {path} is the input {given}: name another file, so "
                             "that the input is not written over")
    for k, (option, path) in enumerate(named):
        for other, second in named[k + 1:]:
            if _same(path, second):
                parser.error(f"{option} {path} and {other} {second} name one file: give "
                             "each its own")


def write_molecule(path: Path, atoms: Any, fmt: str) -> None:
    from ase.io import write

    with failing(Stage.OUTPUT, f"cannot write {path}: "):
        write_atomically(path, lambda tmp: write(tmp, atoms, format=fmt))


def write_text(path: Path, text: str) -> None:
    with failing(Stage.OUTPUT, f"cannot write {path}: "):
        write_atomically(path, lambda tmp: Path(tmp).write_text(text, encoding="utf-8"))


def check_plot(path: Path, parser: argparse.ArgumentParser, option: str) -> None:
    """A usage error unless matplotlib draws a file of that extension."""
    from matplotlib.figure import Figure

    kinds = Figure().canvas.get_supported_filetypes()
    if path.suffix[1:].lower() not in kinds:
        parser.error(f"{option} {path}: name it .png (or {', '.join(sorted(kinds))})")


def write_plot(path: Path, histories: List[List[Tuple[int, float, float]]], fmax: float,
               title: str, labels: Optional[List[str]] = None) -> None:
    """Energy and largest force against the step, one line per molecule
    (labelled when there are several), drawn with matplotlib's Agg."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(6.4, 6.4), layout="constrained")
    FigureCanvasAgg(fig)
    top, bottom = fig.subplots(2, 1, sharex=True)
    fig.suptitle(title)
    for k, history in enumerate(histories):
        steps = [h[0] for h in history]
        label = labels[k] if labels else None
        top.plot(steps, [h[1] for h in history], marker=".", label=label)
        bottom.semilogy(steps, [max(h[2], 1e-300) for h in history], marker=".")
    top.set_ylabel("energy (eV)")
    if labels and len(labels) <= 12:
        top.legend(fontsize="small")
    bottom.axhline(fmax, color="grey", linestyle="--", label=f"fmax {fmax:g}")
    bottom.set_ylabel("largest force (eV/Å)")
    bottom.set_xlabel("step")
    bottom.legend()
    fmt = path.suffix[1:].lower() or "png"
    with failing(Stage.OUTPUT, f"cannot write {path}: "):
        write_atomically(path, lambda tmp: fig.savefig(tmp, format=fmt))


def lorentzians(grid: np.ndarray, centres: np.ndarray, heights: np.ndarray,
                width: float) -> np.ndarray:
    """sum_k heights[k] L(grid - centres[k]), L the Lorentzian of full width
    at half maximum `width` and unit area: a spectrum whose area is the sum
    of the heights (km/mol, per cm^-1 on a grid of cm^-1)."""
    g = width / 2
    d = grid[:, None] - centres[None, :]
    return (heights[None, :] * (g / np.pi) / (d * d + g * g)).sum(axis=1)


def write_spectrum(path: Path, wavenumbers: np.ndarray, intensities: np.ndarray, title: str,
                   width: float = 20.0) -> None:
    """The infrared spectrum: a stick (km/mol) at each wavenumber (cm^-1) and
    the sum of Lorentzians of `width` cm^-1 (km/mol per cm^-1), the
    wavenumber axis from high to low as chemists read it."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    top = max(4000.0, float(wavenumbers.max()) + 200.0) if len(wavenumbers) else 4000.0
    grid = np.linspace(0.0, top, 4001)
    fig = Figure(figsize=(8.0, 4.5), layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.subplots()
    ax.set_title(title)
    ax.vlines(wavenumbers, 0.0, intensities, color="tab:blue", label="modes (km/mol)")
    ax.set_xlabel("wavenumber (cm$^{-1}$)")
    ax.set_ylabel("intensity (km/mol)")
    ax.set_xlim(top, 0.0)
    ax.set_ylim(bottom=0.0)
    curve = ax.twinx()
    curve.plot(grid, lorentzians(grid, wavenumbers, intensities, width), color="tab:red",
               label=f"Lorentzians of {width:g} cm$^{{-1}}$")
    curve.set_ylabel("absorption (km/mol per cm$^{-1}$)")
    curve.set_ylim(bottom=0.0)
    fig.legend(loc="upper left", bbox_to_anchor=(0.0, 1.0), bbox_transform=ax.transAxes)
    fmt = path.suffix[1:].lower() or "png"
    with failing(Stage.OUTPUT, f"cannot write {path}: "):
        write_atomically(path, lambda tmp: fig.savefig(tmp, format=fmt))
