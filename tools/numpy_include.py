"""Copies NumPy's C include directory to the directory given and prints it.

Run by meson at configure time, so that the build tree keeps the headers it
was configured with even when the environment that provided NumPy is removed
(an isolated build environment of an editable install).
"""
import pathlib
import shutil
import sys

import numpy

dest = pathlib.Path(sys.argv[1])
shutil.rmtree(dest, ignore_errors=True)
shutil.copytree(numpy.get_include(), dest)
print(dest)
