"""Thermochemistry of an ideal gas of the molecule in the rigid-rotor
harmonic-oscillator model (RRHO), and Grimme's quasi-RRHO entropy for the
low modes.

>>> from tbrelax.thermochemistry import ideal_gas
>>> t = ideal_gas(energy, wavenumbers, masses, positions, symmetry_number=2)
>>> t.free_energy                 # eV, G = H - T S with the electronic energy

Units: eV, eV/K, K, Pa, cm^-1, u, Angstrom. The definitions are those of
ASE's ``ase.thermochemistry.IdealGasThermo`` (H = E + ZPE + the thermal
energy of translations, rotations and vibrations + kT; S at the pressure
given), so that both give the same numbers for the same wavenumbers:

- translation: Sackur-Tetrode, the molecule's mass (sum of ``masses``);
- rotation: classical rigid rotor of the principal moments of inertia, the
  partition function divided by the rotational symmetry number;
- vibration: harmonic oscillators of the real wavenumbers (imaginary ones,
  given as negative numbers, are left out: ``skipped`` counts them);
- electrons: k ln(2S + 1) with the spin S of the unpaired electrons (one
  where the electron count is odd and none is given).

The quasi-RRHO entropy (S. Grimme, Chem. Eur. J. 18, 9955 (2012)) replaces
the entropy of each vibration of wavenumber w by w S_vib + (1 - w) S_rot,
weight w = 1 / (1 + (w0 / wavenumber)^4) with w0 = 100 cm^-1, where S_rot is
the entropy of a free rotor of moment mu' = mu B / (mu + B), mu = h / (8 pi^2
nu) and B = 1e-44 kg m^2: below some 100 cm^-1 a harmonic oscillator's
entropy grows without bound as the wavenumber falls, a free rotor's does
not. The enthalpy is left harmonic, as in Grimme's scheme.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional

import numpy as np
import numpy.typing as npt

# CODATA 2018 (h, k, c, e and N_A exact).
_H = 6.62607015e-34  # J s
_K = 1.380649e-23  # J/K
_C = 299792458.0  # m/s
_E = 1.602176634e-19  # C, J per eV
_AMU = 1.66053906660e-27  # kg
K_B = _K / _E  # eV/K
HC = _H * _C * 100 / _E  # eV cm: the energy of 1 cm^-1

STANDARD_PRESSURE = 1e5  # Pa, the reference of the translational entropy
ONE_ATMOSPHERE = 101325.0  # Pa
QRRHO_CUTOFF = 100.0  # cm^-1, w0 of the quasi-RRHO weights
QRRHO_EXPONENT = 4  # alpha of the weights
QRRHO_INERTIA = 1e-44  # kg m^2, B of the free rotors


@dataclass(frozen=True)
class Thermochemistry:
    """The thermochemistry of one molecule at a temperature and pressure.

    temperature (K), pressure (Pa), symmetry_number, spin (0 or 1/2),
    zero_point_energy (eV), enthalpy (eV: the electronic energy, the
    zero-point energy and the thermal enthalpy), entropy (eV/K), free_energy
    (eV, H - T S); entropy_quasi_rrho and free_energy_quasi_rrho with
    Grimme's low-mode entropy; skipped: imaginary modes left out."""

    temperature: float
    pressure: float
    symmetry_number: int
    spin: float
    zero_point_energy: float
    enthalpy: float
    entropy: float
    free_energy: float
    entropy_quasi_rrho: float
    free_energy_quasi_rrho: float
    skipped: int


def _vibrational_entropy(e: np.ndarray, kt: float) -> np.ndarray:
    """eV/K of harmonic oscillators of energies e (eV) at kT (eV)."""
    x = e / kt
    return K_B * (x / np.expm1(x) - np.log(-np.expm1(-x)))


def _rotor_entropy(wavenumbers: np.ndarray, temperature: float) -> np.ndarray:
    """eV/K of Grimme's free rotors of the wavenumbers (cm^-1)."""
    nu = _C * 100 * wavenumbers  # s^-1
    mu = _H / (8 * math.pi**2 * nu)  # kg m^2
    reduced = mu * QRRHO_INERTIA / (mu + QRRHO_INERTIA)
    return K_B * (0.5 + np.log(np.sqrt(8 * math.pi**3 * reduced * _K * temperature / _H**2)))


def ideal_gas(energy: float, wavenumbers: npt.ArrayLike, masses: npt.ArrayLike,
              positions: npt.ArrayLike, symmetry_number: int, temperature: float = 298.15,
              pressure: float = ONE_ATMOSPHERE, electrons: Optional[int] = None,
              linear: Optional[bool] = None,
              unpaired: Optional[int] = None) -> Thermochemistry:
    """The RRHO thermochemistry of the molecule.

    energy: the electronic energy (eV); wavenumbers: of the vibrations only
    (3N - 6, or 3N - 5 for a linear molecule; cm^-1, imaginary as negative);
    masses: u, one per atom; positions: N x 3, Angstrom; symmetry_number:
    the rotational symmetry number (tbrelax.symmetry); electrons: the
    electron count (odd: a doublet), None for a singlet; unpaired: the
    unpaired electrons (spin S = unpaired / 2), None for the fewest by the
    parity of electrons; linear: whether the molecule is linear, None to tell
    from the positions.
    ValueError for a temperature or pressure that is not positive, a
    symmetry number below 1.
    """
    from .symmetry import is_linear

    if not (temperature > 0 and math.isfinite(temperature)):
        raise ValueError(f"the temperature must be above 0 K, not {temperature}")
    if not (pressure > 0 and math.isfinite(pressure)):
        raise ValueError(f"the pressure must be above 0 Pa, not {pressure}")
    if int(symmetry_number) != symmetry_number or symmetry_number < 1:
        raise ValueError(f"the symmetry number must be a whole number from 1, "
                         f"not {symmetry_number}")
    w = np.asarray(wavenumbers, dtype=float).ravel()
    m = np.asarray(masses, dtype=float).ravel()
    r = np.asarray(positions, dtype=float).reshape(-1, 3)
    n = len(m)
    if linear is None:
        linear = is_linear(r)
    kt = K_B * temperature
    real = w[w > 0]
    e = HC * real
    zpe = 0.5 * float(e.sum())

    thermal = 1.5 * kt + kt  # translation, and C_v to C_p
    if n > 1:
        thermal += kt if linear else 1.5 * kt
    thermal += float((e / np.expm1(e / kt)).sum())
    enthalpy = energy + zpe + thermal

    mass = float(m.sum()) * _AMU
    s_trans = (2 * math.pi * mass * _K * temperature / _H**2) ** 1.5
    s_trans = K_B * (math.log(s_trans * _K * temperature / STANDARD_PRESSURE) + 2.5)
    s_rot = 0.0
    if n > 1:
        centre = m @ r / m.sum()
        d = (r - centre) * 1e-10  # m
        inertia = np.einsum("i,ij,ik->jk", m * _AMU, d, d)
        inertia = np.trace(inertia) * np.eye(3) - inertia
        moments = np.linalg.eigvalsh(inertia)
        if linear:
            s_rot = K_B * (math.log(8 * math.pi**2 * moments.max() * _K * temperature
                                    / symmetry_number / _H**2) + 1)
        else:
            q = math.sqrt(math.pi * float(np.prod(moments))) / symmetry_number
            q *= (8 * math.pi**2 * _K * temperature / _H**2) ** 1.5
            s_rot = K_B * (math.log(q) + 1.5)
    if unpaired is not None:
        spin = 0.5 * unpaired
    else:
        spin = 0.5 if electrons is not None and electrons % 2 else 0.0
    s_elec = K_B * math.log(2 * spin + 1)
    s_vib_modes = _vibrational_entropy(e, kt)
    s_press = -K_B * math.log(pressure / STANDARD_PRESSURE)
    rest = s_trans + s_rot + s_elec + s_press
    entropy = rest + float(s_vib_modes.sum())

    weight = 1 / (1 + (QRRHO_CUTOFF / real) ** QRRHO_EXPONENT)
    s_quasi = weight * s_vib_modes + (1 - weight) * _rotor_entropy(real, temperature)
    entropy_q = rest + float(s_quasi.sum())
    return Thermochemistry(
        temperature=float(temperature), pressure=float(pressure),
        symmetry_number=int(symmetry_number), spin=spin, zero_point_energy=zpe,
        enthalpy=enthalpy, entropy=entropy, free_energy=enthalpy - temperature * entropy,
        entropy_quasi_rrho=entropy_q, free_energy_quasi_rrho=enthalpy - temperature * entropy_q,
        skipped=int((w <= 0).sum()))
