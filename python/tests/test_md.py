"""Molecular dynamics with the analytic forces conserves the total energy:
forces that are the exact gradient of the energy leave velocity Verlet only
its small, bounded oscillation and no drift."""

import numpy as np
import pytest
from ase import units
from ase.build import molecule
from ase.md.velocitydistribution import MaxwellBoltzmannDistribution, Stationary, ZeroRotation
from ase.md.verlet import VelocityVerlet

from tbrelax.ase import TBRelax


def total_energies(method, steps=2000, dt_fs=0.2):
    atoms = molecule("CH3CH2OH")
    atoms.calc = TBRelax(method=method)
    MaxwellBoltzmannDistribution(atoms, temperature_K=300, rng=np.random.default_rng(20240611))
    Stationary(atoms)
    ZeroRotation(atoms)
    md = VelocityVerlet(atoms, timestep=dt_fs * units.fs)
    energies = []
    md.attach(lambda: energies.append(atoms.get_potential_energy() + atoms.get_kinetic_energy()))
    md.run(steps)
    return np.array(energies), len(atoms)


@pytest.mark.parametrize("method", [
    pytest.param("analytic", marks=pytest.mark.analytic),
    "finite_difference",  # errors of ~1e-6 eV/Angstrom, not yet seen in 2000 steps
])
def test_velocity_verlet_conserves_the_energy_of_ethanol(method):
    e, n = total_energies(method)
    assert len(e) == 2001
    # The drift: the mean of the last 100 steps against the first 100 (the
    # oscillation of Verlet averages out), and the worst excursion.
    drift = abs(e[-100:].mean() - e[:100].mean()) / n
    assert drift <= 1e-4, drift
    assert np.abs(e - e[0]).max() / n <= 2e-4
