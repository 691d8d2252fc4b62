"""One Wine prefix for the whole run: booting one takes several seconds."""
import pytest

from wine_rig import Prefix


@pytest.fixture(scope="session")
def prefix(tmp_path_factory):
    wine = Prefix(tmp_path_factory.mktemp("wine"))
    yield wine
    wine.close()
