"""The rotational symmetry number of a molecule from its geometry: the order
of the group of proper rotations that carry it onto itself, as the
rotational partition function divides by it (water 2, ammonia 3, methane
12, benzene 12, a linear molecule 2 with a centre of inversion, else 1).

>>> from ase.build import molecule
>>> from tbrelax.symmetry import rotational_symmetry_number
>>> a = molecule("CH4")
>>> rotational_symmetry_number(a.numbers, a.positions)
12
"""

from __future__ import annotations

from typing import List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import standard_masses

#: Angstrom: how far an atom may be from the image of a like atom and still
#: count as carried onto it: room for a loosely relaxed soft torsion, far
#: below the distance of two atoms.
TOLERANCE = 0.05

_MOST = 120  # the order of the icosahedral group, the largest of a molecule


def _rotation(axis: np.ndarray, angle: float) -> np.ndarray:
    x, y, z = axis
    c, s = np.cos(angle), np.sin(angle)
    t = 1 - c
    return np.array([[t * x * x + c, t * x * y - s * z, t * x * z + s * y],
                     [t * x * y + s * z, t * y * y + c, t * y * z - s * x],
                     [t * x * z - s * y, t * y * z + s * x, t * z * z + c]])


class _Molecule:
    def __init__(self, numbers: np.ndarray, positions: np.ndarray, tolerance: float) -> None:
        self.numbers = numbers
        masses = np.asarray(standard_masses(numbers.tolist()))
        self.r = positions - masses @ positions / masses.sum()
        self.tol = tolerance

    def permutation(self, rot: np.ndarray) -> Optional[Tuple[int, ...]]:
        """The atom each atom's image lies on (a like atom within the
        tolerance, each taken once), or None when some image lies on none."""
        image = self.r @ rot.T
        onto = np.empty(len(self.r), dtype=int)
        for z in np.unique(self.numbers):
            like = np.flatnonzero(self.numbers == z)
            d = np.linalg.norm(image[like][:, None, :] - self.r[like][None, :, :], axis=2)
            nearest = np.argmin(d, axis=1)
            if not (d[np.arange(len(like)), nearest] <= self.tol).all():
                return None
            if len(set(nearest.tolist())) != len(like):
                return None
            onto[like] = like[nearest]
        return tuple(onto.tolist())


def _unit(v: np.ndarray) -> np.ndarray:
    return v / np.linalg.norm(v)


def _candidate_axes(m: _Molecule) -> List[Tuple[np.ndarray, range]]:
    """Directions through the centre of mass that may be rotation axes, with
    the orders to try. An axis of order 3 or more is a principal axis unless
    the molecule is a spherical top; there it may hold an atom, or the
    centroid of an atom a and two like atoms at a's distance. A twofold axis
    takes any atom a off it to a like atom b: it holds a, or the midpoint of
    a and b, or it is normal to a; with a second atom c off a's line the
    same holds for c, and an axis normal to both is a x c. The rest of the
    group comes from products of what these give."""
    masses = np.asarray(standard_masses(m.numbers.tolist()))
    inertia = np.einsum("i,ij,ik->jk", masses, m.r, m.r)
    inertia = np.trace(inertia) * np.eye(3) - inertia
    moments, vectors = np.linalg.eigh(inertia)
    # Near enough: a false spherical top costs only candidates.
    spherical = moments[2] - moments[0] <= 0.02 * max(moments[2], 1e-12)
    axes: List[Tuple[np.ndarray, range]] = [(v, range(2, 9)) for v in vectors.T]
    off = np.flatnonzero(np.linalg.norm(m.r, axis=1) > m.tol)
    counts = {z: int((m.numbers[off] == z).sum()) for z in np.unique(m.numbers[off])}
    a = min(off, key=lambda i: (counts[m.numbers[i]], i))
    others = [i for i in off if np.linalg.norm(np.cross(_unit(m.r[a]), m.r[i])) > m.tol]
    firsts = [a] + others[:1]
    for i in firsts:
        axes.append((m.r[i], range(2, 7)))
        for j in np.flatnonzero(m.numbers == m.numbers[i]):
            if j != i:
                axes.append((m.r[i] + m.r[j], range(2, 3)))
    if len(firsts) == 2:
        axes.append((np.cross(m.r[firsts[0]], m.r[firsts[1]]), range(2, 3)))
    if spherical:
        d = np.linalg.norm(m.r, axis=1)
        shell = [j for j in np.flatnonzero(m.numbers == m.numbers[a])
                 if j != a and abs(d[j] - d[a]) <= m.tol]
        for x in range(len(shell)):
            for y in range(x + 1, len(shell)):
                axes.append((m.r[a] + m.r[shell[x]] + m.r[shell[y]], range(3, 4)))
    # One of each direction, with the most orders any of its copies asks.
    kept = np.zeros((0, 3))
    tops: List[int] = []
    for v, orders in axes:
        if np.linalg.norm(v) <= m.tol:
            continue
        u = _unit(np.asarray(v, dtype=float))
        same = np.flatnonzero(np.abs(np.abs(kept @ u) - 1) <= 1e-6)
        if same.size:
            tops[same[0]] = max(tops[same[0]], orders.stop)
        else:
            kept = np.vstack([kept, u])
            tops.append(orders.stop)
    return [(u, range(2, top)) for u, top in zip(kept, tops)]


def is_linear(positions: npt.ArrayLike, tolerance: float = TOLERANCE) -> bool:
    """Whether the atoms lie on one line (within tolerance, Angstrom); one or
    two atoms always do."""
    r = np.asarray(positions, dtype=float)
    if len(r) <= 2:
        return True
    r = r - r.mean(axis=0)
    _, s, vt = np.linalg.svd(r, full_matrices=False)
    off = r - np.outer(r @ vt[0], vt[0])
    return bool(np.linalg.norm(off, axis=1).max() <= tolerance)


def rotational_symmetry_number(numbers: npt.ArrayLike, positions: npt.ArrayLike,
                               tolerance: float = TOLERANCE) -> int:
    """The number of proper rotations (the identity included) that carry the
    molecule onto itself, atoms of one element onto each other to within
    tolerance (Angstrom). numbers: atomic numbers (N); positions: N x 3,
    Angstrom. A single atom gives 1."""
    z = np.asarray(numbers, dtype=int)
    r = np.asarray(positions, dtype=float)
    if len(z) <= 1:
        return 1
    m = _Molecule(z, r, tolerance)
    if is_linear(r, tolerance):
        # A second twofold axis normal to the line exists with a centre of inversion.
        normal = _unit(np.cross(_unit(r[-1] - r[0]), [0.3, 0.5, 0.8]))
        return 2 if m.permutation(_rotation(normal, np.pi)) is not None else 1
    # The group as permutations of the atoms: a rotation of a molecule that
    # is not linear is known by what it does to the atoms, and products of
    # permutations are exact, so that the group closes without drift.
    identity = tuple(range(len(z)))
    found = {identity}
    for axis, orders in _candidate_axes(m):
        for order in orders:
            p = m.permutation(_rotation(axis, 2 * np.pi / order))
            if p is not None and p not in found:
                power = p
                while power != identity and len(found) <= _MOST:
                    found.add(power)
                    power = tuple(p[i] for i in power)
    # Products close the group (the fivefold axes of an icosahedron, the
    # fourfold ones of an octahedron come from them).
    generators = list(found)
    frontier = list(found)
    while frontier and len(found) <= _MOST:
        x = frontier.pop()
        for g in generators:
            p = tuple(g[i] for i in x)
            if p not in found:
                found.add(p)
                frontier.append(p)
    return len(found)
