"""Builds the compiled module tbrelax._core through CMake for pip (see
pyproject.toml): the project's own CMake build of the module's target
alone, so it has the library's numeric flags and results bit for bit.

CMAKE_ARGS adds arguments to CMake's configuration (-DBLA_VENDOR=...);
CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default: up to 8)."""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def version() -> str:
    """The project's version, from its one home: CMakeLists.txt's project()."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*tbrelax\s+VERSION\s+([0-9][0-9.]*)", text)
    if not found:
        raise RuntimeError("CMakeLists.txt names no project(tbrelax VERSION ...)")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name: str, target: str) -> None:
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        if not shutil.which("cmake"):
            raise RuntimeError("tbrelax builds with CMake (Debian: cmake), which is not on PATH")
        build = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_TESTING=OFF", "-DTB_PYTHON=ON",
                     f"-DPython3_EXECUTABLE={sys.executable}",
                     f"-DPython_EXECUTABLE={sys.executable}",
                     *shlex.split(os.environ.get("CMAKE_ARGS", ""))]
        compile_ = ["cmake", "--build", str(build), "--target", ext.target]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            compile_ += ["-j", str(min(8, os.cpu_count() or 1))]
        subprocess.run(configure, check=True)
        subprocess.run(compile_, check=True)
        built = sorted((build / "python" / "tbrelax").glob("_core*.so"))
        if not built:
            raise RuntimeError(f"CMake built no tbrelax/_core module in {build}/python: is "
                               "pybind11-dev (and python3-dev) installed? See CMake's messages.")
        out = Path(self.get_ext_fullpath(ext.name))
        out.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built[0], out)


# What setuptools leaves behind goes to build-pip/, out of the sources (build/
# is CMake's own build folder in this tree).
SCRATCH = ROOT / "build-pip"
SCRATCH.mkdir(exist_ok=True)
setup(
    version=version(),
    ext_modules=[CMakeExtension("tbrelax._core", "tbrelax_python_core")],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(SCRATCH)}, "egg_info": {"egg_base": str(SCRATCH)}},
)
