"""The card reader noticing by itself a card put in or taken out and the readers coming back, as the push
channel relies on: the card reader handler with a change listener (tools/card_watch_probe) over the real
daemon and virtual cards, with and without card reads and status questions running at the same time."""
import os
import signal
import subprocess
import threading
import time

import pytest

from rig.agent import program_path, wait_until
from rig.cards import SAMPLE_CARDS

MHI_FIELDS = SAMPLE_CARDS["mhi"]
NOTICED_WITHIN = 1.0  # seconds from the daemon seeing a card to the listener's call
STOP_WITHIN = 2.0


class Probe:
    """card_watch_probe on `daemon`: the listener's calls as they come, its log, its stop."""

    def __init__(self, daemon, workdir, readers=0):
        self.stderr_path = os.path.join(str(workdir), "probe-stderr.txt")
        self.lines = []
        with open(self.stderr_path, "wb") as stderr:
            self.process = daemon.popen([program_path("card_watch_probe"), str(readers)], stdout=subprocess.PIPE,
                                        stderr=stderr)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        assert wait_until(lambda: "watching" in self.lines, timeout=10.0), self.log()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.append(raw.decode().strip())

    def changes(self):
        return sum(1 for line in self.lines if line.startswith("change "))

    def log(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        """SIGTERM: the exit status and the stop's own time in milliseconds, as the probe measured it."""
        signalled = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=30)
        took = time.monotonic() - signalled
        self.thread.join(timeout=10)
        return status, took

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def probe_on(daemon, tmp_path):
    started = []

    def start(readers=0):
        started.append(Probe(daemon, tmp_path, readers))
        return started[-1]
    yield start
    for probe in started:
        probe.close()


@pytest.mark.parametrize("readers", [0, 3], ids=["alone", "with_reads_and_status"])
def test_a_card_put_in_or_taken_out_calls_the_listener_once_at_once(daemon, probe_on, readers):
    probe = probe_on(readers)
    assert wait_until(lambda: "Card readers: " in probe.log(), timeout=5.0), probe.log()
    time.sleep(0.3)
    assert probe.changes() == 0, probe.lines  # nothing happened yet
    for n, step in enumerate(["in", "out", "in"], start=1):
        if step == "in":
            card = daemon.insert_card("mhi", **MHI_FIELDS)
        else:
            card.remove()
        assert wait_until(lambda: probe.changes() >= n, timeout=NOTICED_WITHIN), (step, probe.lines, probe.log())
        time.sleep(0.3)
        assert probe.changes() == n, (step, probe.lines)  # once, and the reads in between are no change
    status, took = probe.stop()
    assert status == 0, probe.log()
    assert took < STOP_WITHIN, f"the stop took {took:.1f} s"


def test_the_daemon_back_after_a_restart_calls_the_listener(daemon, probe_on):
    probe = probe_on()
    assert wait_until(lambda: "Card readers: " in probe.log(), timeout=5.0), probe.log()
    daemon.stop()
    daemon.start()
    assert wait_until(lambda: probe.changes() >= 1, timeout=5.0), (probe.lines, probe.log())
    daemon.insert_card("mhi", **MHI_FIELDS)  # and it watches the cards again
    assert wait_until(lambda: probe.changes() >= 2, timeout=NOTICED_WITHIN), probe.lines


def test_a_stop_during_the_watch_ends_at_once(daemon, probe_on):
    probe = probe_on()
    assert wait_until(lambda: "Card readers: " in probe.log(), timeout=5.0), probe.log()
    status, took = probe.stop()
    assert status == 0, probe.log()
    assert took < STOP_WITHIN, f"the stop took {took:.1f} s"
    assert any(line.startswith("stopped in ") for line in probe.lines), probe.lines
