# Types of the compiled module (python/src/module.cpp). Units: Angstrom, eV,
# eV/Angstrom, eV/Angstrom^2, cm^-1.
from typing import List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

Elements = Union[Sequence[str], Sequence[int], npt.NDArray[np.integer]]

class NotFiniteError(RuntimeError): ...

class Result:
    @property
    def energy(self) -> float: ...
    @property
    def forces(self) -> npt.NDArray[np.float64]: ...
    @property
    def hessian(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def warnings(self) -> List[str]: ...
    # The electronic structure, None unless evaluate(properties=True).
    @property
    def orbital_energies(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def occupations(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def homo(self) -> Optional[int]: ...
    @property
    def lumo(self) -> Optional[int]: ...
    @property
    def homo_lumo_gap(self) -> Optional[float]: ...
    @property
    def charges(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def bond_orders(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def dipole(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def coefficients(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def dipole_derivatives(self) -> Optional[npt.NDArray[np.float64]]: ...

class Calculator:
    def __init__(
        self,
        method: Optional[str] = None,
        solver: Optional[str] = None,
        threads: Optional[int] = None,
        lapack_threads: Optional[int] = None,
        charge: int = 0,
        unpaired: Optional[int] = None,
    ) -> None: ...
    def evaluate(
        self,
        elements: Elements,
        positions: npt.ArrayLike,
        *,
        hessian: bool = False,
        properties: bool = False,
        orbitals: bool = False,
        bond_order_range: Optional[float] = None,
        charge: Optional[int] = None,
        unpaired: Optional[int] = None,
    ) -> Result: ...
    def memory_needed(self, elements: Elements, *, hessian: bool = False) -> int: ...
    @property
    def method(self) -> str: ...
    @property
    def solver(self) -> str: ...
    @property
    def threads(self) -> int: ...
    @property
    def lapack_threads(self) -> int: ...
    @property
    def charge(self) -> int: ...
    @property
    def unpaired(self) -> Optional[int]: ...

class Vibrations:
    @property
    def wavenumbers(self) -> npt.NDArray[np.float64]: ...
    @property
    def rigid(self) -> npt.NDArray[np.bool_]: ...
    @property
    def modes(self) -> npt.NDArray[np.float64]: ...
    @property
    def zero_point_energy(self) -> float: ...
    @property
    def molden(self) -> str: ...
    @property
    def ir_intensities(self) -> Optional[npt.NDArray[np.float64]]: ...

def vibrations(
    elements: Elements,
    positions: npt.ArrayLike,
    hessian: npt.ArrayLike,
    *,
    masses: Optional[npt.ArrayLike] = None,
    dipole_derivatives: Optional[npt.ArrayLike] = None,
) -> Vibrations: ...
def standard_masses(elements: Elements) -> List[float]: ...
def basis(elements: Elements) -> List[Tuple[int, str]]: ...

class Grid:
    def __init__(
        self, origin: Sequence[float], spacing: float, points: Sequence[int]
    ) -> None: ...
    @property
    def origin(self) -> npt.NDArray[np.float64]: ...
    @property
    def spacing(self) -> float: ...
    @property
    def points(self) -> Tuple[int, int, int]: ...

def enclosing_grid(
    elements: Elements, positions: npt.ArrayLike, spacing: float, margin: float = 4.0
) -> Grid: ...
def orbital_on_grid(
    elements: Elements,
    positions: npt.ArrayLike,
    grid: Grid,
    coefficients: npt.ArrayLike,
    *,
    threads: int = 1,
) -> npt.NDArray[np.float64]: ...
def density_on_grid(
    elements: Elements,
    positions: npt.ArrayLike,
    grid: Grid,
    coefficients: npt.ArrayLike,
    occupations: npt.ArrayLike,
    *,
    threads: int = 1,
) -> npt.NDArray[np.float64]: ...
def cube_text(
    elements: Elements,
    positions: npt.ArrayLike,
    grid: Grid,
    values: npt.ArrayLike,
    quantity: str,
    title: str = "",
    comment: str = "",
) -> str: ...

class XYZFile:
    @property
    def symbols(self) -> List[str]: ...
    @property
    def positions(self) -> npt.NDArray[np.float64]: ...
    @property
    def title(self) -> str: ...
    @property
    def warnings(self) -> List[str]: ...

def read_xyz(path: str) -> XYZFile: ...
def parse_xyz(text: str, name: str = "text") -> XYZFile: ...
def binding_energy_per_atom(energy: float, atoms: int) -> float: ...

DEFAULT_OPTIONS: dict
PROGRAMS_METHOD: dict
__version__: str
