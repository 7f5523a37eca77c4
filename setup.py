"""The reviruv Python package (python/reviruv) and its native part: the
binding (python/src) and the library's own sources, every .cpp file under
lib/. Built in build-python/ (or $REVIRUV_PYTHON_BUILD), out of the way of
CMake's build/, with $JOBS compilers at once (default 4)."""

import glob
import os
import re

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

os.chdir(os.path.dirname(os.path.abspath(__file__)))
build = os.environ.get("REVIRUV_PYTHON_BUILD", "build-python")
os.makedirs(build, exist_ok=True)
ParallelCompile("JOBS", default=4).install()
with open("lib/include/reviruv/version.h") as header:
    version = re.search(r'REVIRUV_VERSION_STRING "([^"]+)"', header.read()).group(1)
sources = ["python/src/binding.cpp"] + sorted(glob.glob("lib/**/*.cpp", recursive=True))

setup(
    version=version,
    packages=["reviruv"],
    package_dir={"": "python"},
    ext_modules=[
        Pybind11Extension(
            "reviruv._reviruv",
            sources,
            include_dirs=["lib", "lib/include", "device"],  # the C header checks with qrf_device.h
            cxx_std=20,
            extra_compile_args=["-O3"],
        )
    ],
    cmdclass={"build_ext": build_ext},
    options={"build": {"build_base": build}, "egg_info": {"egg_base": build}},
)
