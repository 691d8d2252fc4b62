"""What the end-to-end tests share: the rig under tools/ on the import path, and its fixtures for a scanner
line (`line`), a private PC/SC daemon (`daemon`) and card_reader_console on it (`card_agent`)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from rig.fixtures import card_agent, daemon, line  # noqa: E402,F401 - offered to the tests by name
