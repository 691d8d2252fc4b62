"""mix_console with a virtual card in the real PC/SC daemon's virtual reader and a scanner on a pseudo-terminal:
both kinds of reader listed together, a fresh scan served before the card, the card again afterwards; and the
simulated workstation that ./scripts/run starts."""
import json
import os
import signal
import subprocess
import time

import pytest

from rig.agent import Agent, SOURCE_DIR, BUILD_DIR, PortTaken, listens_on, on_free_port, says_port_taken, wait_until
from rig.cards import SAMPLE_CARDS
from rig.pcsc import MountNamespace
from rig.scanner import barcode, wait_start_gap
from rig.web import get_text, readers
from records import MHI_JSON

PROGRAM = "mix_console"
SCANNER = {"name": "scanner", "card": True}
MHI_FIELDS = SAMPLE_CARDS["mhi"]
SCAN_FIELDS = dict(kind="ENP", number="7700000012345678")
SCAN_JSON = ('{"device":"BARCODE_SCANNER","card":"card","name":"","surname":"","patronymic":"","birthDate":"",'
             '"gender":0,"policyType":"ENP","policyNumber":"7700000012345678","policyIssueDate":"",'
             '"insuranceAccountNumber":""}')
NO_SERVICE = "SCardEstablishContext failed: 0x8010001D (Service not available.)\n"
SCAN_WINDOW = 5.0
WORKSTATION = os.path.join(SOURCE_DIR, "tools", "workstation", "workstation.py")


@pytest.fixture
def mix(daemon, line, tmp_path):
    started = time.monotonic()
    with daemon.agent(PROGRAM, tmp_path, {"device": {"serial_port": line.path}}) as running:
        running.started = started
        # The scanner's port is opened by the reading task, shortly after the server listens.
        assert wait_until(lambda: SCANNER in (readers(running) or []), timeout=5.0)
        yield running


def test_readers_lists_the_card_readers_in_order_then_the_scanner(daemon, mix):
    daemon.insert_card("mhi", reader=1, **MHI_FIELDS)
    assert readers(mix) == [{"name": daemon.readers[0], "card": False}, {"name": daemon.readers[1], "card": True},
                            SCANNER]


def test_data_is_the_card_record_while_nothing_was_scanned(daemon, mix):
    daemon.insert_card("mhi", **MHI_FIELDS)
    assert get_text(mix, "/data") == (200, MHI_JSON)


def test_scan_wins_over_the_card_for_five_seconds_then_the_card_returns(daemon, line, mix):
    daemon.insert_card("mhi", **MHI_FIELDS)
    assert get_text(mix, "/data") == (200, MHI_JSON)
    wait_start_gap(mix)
    sent = time.monotonic()
    line.send(barcode(**SCAN_FIELDS))
    # Decoded after 500 ms of silence and at most one pause of the reading task.
    assert wait_until(lambda: get_text(mix, "/data") == (200, SCAN_JSON), timeout=5.0)
    first_seen = time.monotonic()
    answers = []
    deadline = sent + SCAN_WINDOW + 5.0
    while time.monotonic() < deadline:
        answers.append((time.monotonic(), get_text(mix, "/data")))
        if answers[-1][1] != (200, SCAN_JSON):
            break
        time.sleep(0.1)
    back, answer = answers[-1]
    assert answer == (200, MHI_JSON), "the card's record did not come back after the scan's window"
    # The scan was served from its decoding, at most the polling step before first_seen, for five seconds.
    assert back - first_seen >= SCAN_WINDOW - 1.0
    assert back - sent <= SCAN_WINDOW + 3.0


def test_scan_is_served_while_the_card_side_fails(daemon, line, mix):
    daemon.stop()
    assert get_text(mix, "/data") == (500, NO_SERVICE)
    wait_start_gap(mix)
    line.send(barcode(**SCAN_FIELDS))
    assert wait_until(lambda: get_text(mix, "/data") == (200, SCAN_JSON), timeout=5.0)


@pytest.fixture
def namespace_without_daemon():
    namespace = MountNamespace()
    yield namespace
    namespace.close()


def agent_in(namespace, workdir, serial_port):
    """mix_console where /run/pcscd is an empty folder: no daemon to reach."""
    return namespace.agent(PROGRAM, workdir, {"device": {"serial_port": serial_port}})


def test_readers_gives_only_the_scanner_when_no_daemon_is_reachable(namespace_without_daemon, line, tmp_path):
    with agent_in(namespace_without_daemon, tmp_path, line.path) as mix:
        assert wait_until(lambda: get_text(mix, "/readers") == (200, '[{"name":"scanner","card":true}]'),
                          timeout=5.0)
        assert get_text(mix, "/data") == (500, NO_SERVICE)


def test_readers_is_not_found_with_neither_daemon_nor_scanner(namespace_without_daemon, tmp_path):
    with agent_in(namespace_without_daemon, tmp_path, str(tmp_path / "no-such-scanner")) as mix:
        assert wait_until(lambda: "Barcode scanner read error" in mix.stderr(), timeout=5.0)
        assert get_text(mix, "/readers") == (404, "\n")


# ---- the simulated workstation of ./scripts/run -------------------------------------------------------------

class Workstation:
    """tools/workstation/workstation.py on a free port, in its own process group (as a terminal's job)."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.output_path = os.path.join(workdir, "workstation.txt")
        on_free_port(self._start)
        self.request = Agent(PROGRAM, workdir, port=self.port).request  # only its client side: nothing started
        self.started = time.monotonic()
        self.children = descendants(self.process.pid)

    def _start(self, port):
        self.port = port
        self._output = open(self.output_path, "wb")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", WORKSTATION, "--build-dir", BUILD_DIR, "--port", str(port), "--workdir",
             os.path.join(self.workdir, "workstation")],
            stdin=subprocess.PIPE, stdout=self._output, stderr=subprocess.STDOUT, start_new_session=True)
        ready = wait_until(lambda: "Simulated workstation ready" in self.output() or self.process.poll() is not None,
                           timeout=30.0)
        if self.process.poll() is not None or not listens_on(self.process, port):
            if says_port_taken(self.output()):  # the agent lost the port to another process: another one
                self.close()
                raise PortTaken(self.output())
        assert ready, self.output()
        assert self.process.poll() is None, self.output()

    def output(self):
        with open(self.output_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def command(self, line, answer):
        """Types a command; waits for the answer line."""
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        return wait_until(lambda: answer in self.output(), timeout=15.0)

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self._output.close()


def descendants(pid):
    """Every process below `pid`, as {pid: command line}."""
    found = {}
    pending = [pid]
    while pending:
        parent = pending.pop()
        for task in os.listdir(f"/proc/{parent}/task"):
            try:
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    children = [int(c) for c in f.read().split()]
            except OSError:
                continue
            for child in children:
                try:
                    with open(f"/proc/{child}/cmdline", "rb") as f:
                        found[child] = f.read().replace(b"\0", b" ").decode(errors="replace")
                except OSError:
                    continue
                pending.append(child)
    return found


def still_running(processes):
    """Those of {pid: command line} that still run the same command."""
    alive = {}
    for pid, command in processes.items():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().replace(b"\0", b" ").decode(errors="replace") == command:
                    alive[pid] = command
        except OSError:
            continue
    return alive


@pytest.fixture
def workstation(tmp_path):
    started = Workstation(str(tmp_path))
    yield started
    started.close()


def test_workstation_serves_card_scan_and_swapped_card_then_quits_leaving_nothing(workstation):
    assert [r["name"] for r in json.loads(workstation.request("/readers")[2])] == [
        "Virtual PCD 00 00", "Virtual PCD 00 01", "scanner"]
    assert workstation.request("/data")[::2] == (200, MHI_JSON.encode())
    wait_start_gap(workstation)
    assert workstation.command("scan --kind ENP --number 7700000012345678", "sent 16 bytes")
    assert wait_until(lambda: workstation.request("/data")[::2] == (200, SCAN_JSON.encode()), timeout=5.0)
    assert workstation.command("card kzno", "Virtual PCD 00 00: kzno card")
    assert wait_until(lambda: b'"card":"KZNOCard"' in workstation.request("/data")[2], timeout=10.0)
    assert workstation.command("quit", "Stopped.")
    assert workstation.process.wait(timeout=15) == 0
    assert wait_until(lambda: not still_running(workstation.children), timeout=5.0), workstation.children


def test_workstation_stops_everything_on_ctrl_c(workstation):
    assert workstation.request("/data")[0] == 200
    os.killpg(workstation.process.pid, signal.SIGINT)  # what Ctrl-C does: SIGINT to the whole foreground group
    assert workstation.process.wait(timeout=15) == 0
    assert "Stopped." in workstation.output()
    assert wait_until(lambda: not still_running(workstation.children), timeout=5.0), workstation.children
