import ctypes

import pytest

import kestrane


@pytest.fixture(scope="session")
def lib():
    """The module's shared object, for calling its plain entry points."""
    return ctypes.CDLL(kestrane.__file__)
