"""The rig under tools/ on the import path, its scanner line (`line`), and one Wine prefix for the whole run
(`prefix`): booting one takes several seconds."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from rig.fixtures import daemon, line  # noqa: E402,F401 - offered to the tests by name
from wine_rig import Prefix  # noqa: E402


@pytest.fixture(scope="session")
def prefix(tmp_path_factory):
    wine = Prefix(tmp_path_factory.mktemp("wine"))
    yield wine
    wine.close()
