"""The reviruv Python package (python/reviruv) and its native part: the
binding (python/src) and the library's own sources, every .cpp file under
lib/. Built in build-python/, out of the way of CMake's build/."""

import glob
import os

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

os.chdir(os.path.dirname(os.path.abspath(__file__)))
os.makedirs("build-python", exist_ok=True)
sources = ["python/src/binding.cpp"] + sorted(glob.glob("lib/**/*.cpp", recursive=True))

setup(
    packages=["reviruv"],
    package_dir={"": "python"},
    ext_modules=[
        Pybind11Extension(
            "reviruv._reviruv",
            sources,
            include_dirs=["lib", "lib/include"],
            cxx_std=20,
            extra_compile_args=["-O3"],
        )
    ],
    cmdclass={"build_ext": build_ext},
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
)
