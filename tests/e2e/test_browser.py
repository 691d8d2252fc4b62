"""The example page for page developers in a real browser: headless Chromium loads docs/example-page.html from
a second local origin and reaches scanner_console by polling and by the push channel. Results are read from
the page's DOM over the DevTools protocol."""
import asyncio
import functools
import http.server
import itertools
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

import pytest
import websockets

from rig.agent import SOURCE_DIR, Agent
from rig.scanner import ScannerAgent, barcode

CHROMIUM = "/usr/bin/chromium"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--remote-debugging-port=0"]
NUMBER = "7700000000000042"

pytestmark = pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="Chromium is not installed")


class Browser:
    """Headless Chromium on a fresh profile, driven over the DevTools protocol."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="chromium-")
        self.process = subprocess.Popen([CHROMIUM, *FLAGS, "--user-data-dir=" + self.profile, "about:blank"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.endpoint = self._endpoint()
        self.ids = itertools.count(1)

    def _endpoint(self, timeout=30.0):
        # Chromium writes the port it chose and the browser's WebSocket path into the profile.
        active = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("Chromium ended with status %d" % self.process.returncode)
            try:
                with open(active) as f:
                    port, path = f.read().split()[:2]
                return "ws://127.0.0.1:%s%s" % (port, path)
            except (FileNotFoundError, ValueError):
                time.sleep(0.05)
        raise TimeoutError("Chromium did not open its DevTools port")

    def close(self):
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    async def call(self, ws, method, session=None, **params):
        message = {"id": next(self.ids), "method": method, "params": params}
        if session:
            message["sessionId"] = session
        await ws.send(json.dumps(message))
        while True:  # events in between are not needed
            answer = json.loads(await ws.recv())
            if answer.get("id") == message["id"]:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer["result"]

    async def watch(self, url, predicate, timeout):
        """Opens `url` in a new tab and evaluates the page's state until predicate(state) holds; gives the state.
        The state is an object of the page's status line, reader list and record cells."""
        async with websockets.connect(self.endpoint, max_size=None, ping_interval=None) as ws:
            target = (await self.call(ws, "Target.createTarget", url=url))["targetId"]
            session = (await self.call(ws, "Target.attachToTarget", targetId=target, flatten=True))["sessionId"]
            try:
                deadline = time.monotonic() + timeout
                while True:
                    state = await self.state(ws, session)
                    if predicate(state) or time.monotonic() > deadline:
                        return state
                    await asyncio.sleep(0.1)
            finally:
                await self.call(ws, "Target.closeTarget", targetId=target)

    async def state(self, ws, session):
        expression = """JSON.stringify({
            status: document.getElementById("status")?.textContent ?? "",
            readers: [...document.querySelectorAll("#readers li")].map((item) => item.textContent),
            record: Object.fromEntries([...document.querySelectorAll("[data-field]")]
                                           .map((cell) => [cell.dataset.field, cell.textContent])),
        })"""
        result = await self.call(ws, "Runtime.evaluate", session, expression=expression, returnByValue=True)
        return json.loads(result["result"].get("value") or "{}")


@pytest.fixture(scope="module")
def browser():
    running = Browser()
    try:
        yield running
    finally:
        running.close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def page_origin():
    """The docs folder served on a second local origin: another host name and port than the agent's."""
    handler = functools.partial(QuietHandler, directory=os.path.join(SOURCE_DIR, "docs"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield "127.0.0.1:%d" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


class PageAgent(ScannerAgent):
    def __init__(self, workdir, serial_port, server):
        Agent.__init__(self, "scanner_console", workdir,
                       config={"server": server, "device": {"serial_port": serial_port}})


def page_url(origin, agent, mode):
    return "http://%s/example-page.html?agent=http://localhost:%d&mode=%s" % (origin, agent.port, mode)


def has_record(state):
    return state.get("record", {}).get("policyNumber") == NUMBER


def scan_when_listed(agent, line):
    """Sends the barcode once the agent accepts scans; runs beside the page."""
    def send():
        agent.wait_start_gap()
        line.send(barcode(kind="ENP", number=NUMBER))
    threading.Thread(target=send, daemon=True).start()


def test_polling_page_shows_the_scanned_record(tmp_path, browser, page_origin, line):
    with PageAgent(tmp_path, line.path, {"use_ws": False}) as agent:
        scan_when_listed(agent, line)
        state = asyncio.run(browser.watch(page_url(page_origin, agent, "polling"), has_record, timeout=20))
    assert has_record(state), state
    assert state["status"] == "record received"
    assert state["readers"] == ["scanner (ready)"]
    assert state["record"]["policyType"] == "ENP"
    assert state["record"]["device"] == "BARCODE_SCANNER"


def test_push_page_receives_readers_and_data(tmp_path, browser, page_origin, line):
    server = {"use_ws": True, "allowed_hosts": "clinic.example," + page_origin}
    with PageAgent(tmp_path, line.path, server) as agent:
        scan_when_listed(agent, line)
        state = asyncio.run(browser.watch(page_url(page_origin, agent, "push"), has_record, timeout=20))
    assert has_record(state), state
    assert state["status"] == "record received"
    assert state["readers"] == ["scanner (ready)"]
    assert state["record"]["gender"] == "0"


def test_push_page_of_an_origin_not_allowed_is_refused(tmp_path, browser, page_origin, line):
    server = {"use_ws": True, "allowed_hosts": "clinic.example"}
    with PageAgent(tmp_path, line.path, server) as agent:
        state = asyncio.run(browser.watch(page_url(page_origin, agent, "push"),
                                          lambda s: s.get("status", "").startswith("connection closed"), timeout=10))
    assert state["status"] == "connection closed (1006), retrying in 5 s", state
    assert state["readers"] == []
