"""The scanner's serial line: a pseudo-terminal whose master side the caller holds, barcodes built by the
scanner simulator (the encoder the unit tests use), the simulator itself driven by its commands, and the
timing rules of the reading task (1.5 s after start and between scans, 500 ms of silence ends a message)."""
import os
import subprocess
import time
import tty

from rig import web
from rig.agent import Agent, die_with_parent, program_path, stop_process, wait_until

START_GAP = 2.0      # the reading task drops messages in the first 1.5 s after start; a margin for slow starts
SCAN_GAP = 1.7       # messages closer than 1.5 s to the last accepted one are dropped
SILENCE = 0.5        # what ends a message
SCANNER = '[{"name":"scanner","card":true}]'  # /readers of a program whose scanner port is open


def wait_start_gap(agent):
    """The reading task drops whatever comes in its first 1.5 s: waits that long after `agent.started`."""
    time.sleep(max(0.0, agent.started + START_GAP - time.monotonic()))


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


class Simulator:
    """The scanner simulator on a pseudo-terminal of its own (`path`), driven by its commands ("scan ...",
    "hex ...") one line at a time."""

    def __init__(self):
        self.process = subprocess.Popen([program_path("scanner_simulator")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, encoding="utf-8",
                                        preexec_fn=die_with_parent)
        self.path = self.process.stdout.readline().strip()
        if not self.path.startswith("/dev/"):
            self.kill()
            raise RuntimeError(f"the scanner simulator gave no terminal: {self.path!r}")

    def command(self, line):
        """Hands one command line to the simulator; gives its answer line as read ("" once it has ended)."""
        try:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
            return self.process.stdout.readline()
        except OSError:
            return ""

    def quit(self, timeout=10):
        """Asks the simulator to end; gives its exit status."""
        self.process.stdin.write("quit\n")
        self.process.stdin.close()
        return self.process.wait(timeout=timeout)

    def kill(self):
        stop_process(self.process)


class ScannerAgent(Agent):
    """scanner_console reading `serial_port`; remembers when it started, for the start-up gap."""

    def __init__(self, workdir, serial_port, **kwargs):
        super().__init__("scanner_console", workdir, config={"device": {"serial_port": serial_port}}, **kwargs)

    def __enter__(self):
        self.started = time.monotonic()
        return super().__enter__()

    def wait_start_gap(self):
        wait_start_gap(self)

    def json_get(self, path):
        return web.get_text(self, path)

    def log_lines(self, needle):
        return [line for line in self.stderr().splitlines() if needle in line]


def served(agent):
    """The /data body once a scan is served (None if none is within 5 s)."""
    return wait_until(lambda: (lambda s, b: b if s == 200 else None)(*agent.json_get("/data")))
