"""The page library's tests share this: mix_console on the test's PC/SC daemon and scanner line, in either
mode, and a page in Node (tests/e2e/page_library_driver.mjs) whose events the test reads as they come."""
import json
import os
import queue
import subprocess
import threading
import time

from rig.agent import SOURCE_DIR, die_with_parent

DRIVER = os.path.join(SOURCE_DIR, "tests", "e2e", "page_library_driver.mjs")
NODE = "/usr/bin/node"
# Short waits so that a test sees an outage and a return within seconds; the defaults are for people.
FAST = {"pollInterval": 300, "retryDelay": 200, "maxRetryDelay": 1000}
TICK = 3.0
# What reaches a page, at most: in push mode the reader wait and a pass. Generous: on a loaded machine (a
# full test run beside) Node, Chromium and the agents start slowly; a passing test waits no longer for it.
SEEN_WITHIN = 2 * TICK + 12.0
# A new page's first event: its process (Node, a browser tab) starting, and the agent's first answer.
STARTED_WITHIN = 30.0


# Long enough for several polling rounds (FAST) and a push pass.
QUIET = TICK + 1.0


def card_readers_empty(readers):
    """A reader list with card readers, none holding a card (the scanner's entry aside)."""
    cards = [reader["card"] for reader in readers if reader["name"] != "scanner"]
    return bool(cards) and not any(cards)


def mix_config(mode, line, allowed_hosts=None):
    server = {"use_ws": mode == "push"}
    if allowed_hosts:
        server["allowed_hosts"] = allowed_hosts
    return {"server": server, "device": {"serial_port": line.path}}


class NodePage:
    """The library in a Node process; `events` are its events as (name, payload), in order."""

    def __init__(self, port, mode, origin=None, **options):
        settings = {"url": "http://localhost:%d" % port, "mode": mode, **FAST, **options}
        if origin:
            settings["origin"] = origin
        self.process = subprocess.Popen([NODE, "--experimental-websocket", "--no-warnings", DRIVER,
                                         json.dumps(settings)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        preexec_fn=die_with_parent)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def next(self, timeout):
        """The next event as (name, payload), or None when none came within `timeout` or the page ended."""
        try:
            line = self.lines.get(timeout=max(0.0, timeout))
        except queue.Empty:
            return None
        if line is None:
            return None
        event = (line["event"], line.get("payload"))
        self.seen.append(event)
        return event

    def wait_for(self, name, timeout=SEEN_WITHIN, where=lambda payload: True):
        """The payload of the first event `name` that satisfies `where`, passing over others; fails after
        `timeout` seconds, naming what came."""
        deadline = time.monotonic() + timeout
        while True:
            event = self.next(deadline - time.monotonic())
            if event is None:
                raise AssertionError("no %s event within %.0f s; seen: %r" % (name, timeout, self.seen))
            if event[0] == name and where(event[1]):
                return event[1]

    def quiet(self, seconds):
        """The events that come within `seconds`."""
        came = []
        deadline = time.monotonic() + seconds
        while (event := self.next(deadline - time.monotonic())) is not None:
            came.append(event)
        return came

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def open_connections(port):
    """Connections to `port` on this machine that the server side still holds (established or half closed)."""
    count = 0
    for table in ["/proc/net/tcp", "/proc/net/tcp6"]:
        with open(table) as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == port and fields[3] in ("01", "08"):  # ESTABLISHED, CLOSE_WAIT
                    count += 1
    return count
