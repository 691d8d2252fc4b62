"""pytest fixtures over the rig, shared by the end-to-end tests and the Wine tests: a conftest.py imports
those it offers its tests."""
import pytest

from rig.pcsc import PcscDaemon
from rig.scanner import Line


@pytest.fixture
def line():
    """A pseudo-terminal for a scanner."""
    with Line() as pty:
        yield pty


@pytest.fixture
def daemon(tmp_path):
    """A PC/SC daemon of the test's own with two empty virtual readers."""
    with PcscDaemon(tmp_path) as running:
        yield running


@pytest.fixture
def card_agent(daemon, tmp_path):
    """card_reader_console in polling mode on the test's daemon."""
    with daemon.agent("card_reader_console", tmp_path, {"server": {}}) as running:
        yield running
