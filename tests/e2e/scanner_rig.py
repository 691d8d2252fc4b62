"""The scanner's serial line for end-to-end tests: a pseudo-terminal whose master side the test holds,
barcodes built by the scanner simulator (the encoder the unit tests use), and the timing rules of the
reading task (1.5 s after start and between scans, 500 ms of silence ends a message)."""
import os
import subprocess
import time
import tty

from agent import Agent, program_path

START_GAP = 2.0      # the reading task drops messages in the first 1.5 s after start; a margin for slow starts
SCAN_GAP = 1.7       # messages closer than 1.5 s to the last accepted one are dropped
SILENCE = 0.5        # what ends a message


def barcode(**fields):
    """Bytes of a policy barcode: barcode(kind="OMS10", surname="ПЕТРОВ", birth_date="02.12.1979")."""
    args = [program_path("scanner_simulator"), "--print-hex"]
    for name, value in fields.items():
        args += ["--" + name.replace("_", "-"), str(value)]
    return bytes.fromhex(subprocess.check_output(args, text=True).strip())


class Line:
    """A pseudo-terminal: `path` is the device the agent opens; the test writes what the scanner sends."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # no byte of a barcode may be translated before the agent makes it raw itself
        self.path = os.ttyname(self.slave)

    def send(self, data):
        os.write(self.master, data)

    def hang_up(self):
        os.close(self.master)
        self.master = None

    def close(self):
        if self.master is not None:
            os.close(self.master)
        os.close(self.slave)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ScannerAgent(Agent):
    """scanner_console reading `serial_port`; remembers when it started, for the start-up gap."""

    def __init__(self, workdir, serial_port, **kwargs):
        super().__init__("scanner_console", workdir, config={"device": {"serial_port": serial_port}}, **kwargs)

    def __enter__(self):
        self.started = time.monotonic()
        return super().__enter__()

    def wait_start_gap(self):
        time.sleep(max(0.0, self.started + START_GAP - time.monotonic()))

    def json_get(self, path):
        status, _, body = self.request(path)
        return status, body.decode("utf-8")

    def log_lines(self, needle):
        return [line for line in self.stderr().splitlines() if needle in line]


def wait_until(predicate, timeout=5.0, step=0.05):
    """The first true value of predicate() within `timeout` seconds, or the last false one."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)
