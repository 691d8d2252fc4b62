"""The example page for page developers, built on the page library (clients/js), in a real browser: headless
Chromium loads docs/example-page.html from http://clinic.example:<port> (a name of its own, mapped to this
machine, so the page is of another origin than the agent and allowed_hosts is checked as for the clinic's
system) and reaches mix_console on a virtual card and a scanner line by polling and by the push channel, one
tab per mode side by side, through the same table of events as test_page_library.py: a card inserted, a scan,
the card removed, a device error, a refused origin, the agent stopped and started again, and the page
closing; and a page from a public address, which the browser's local network access rules block (and which,
not being a secure context, no permission could admit). A page on the plain script (clients/js/clinic-agent.js
in a <script> tag) reaches the agent, hears an empty reader as `removed` and no error, and a card nobody reads
as the error; served over https from a public address, it is told the browser refused it the local network
(the headless browser answers its question no), and reaches the agent with the browser policy. Results are
read from the page's DOM over the DevTools protocol."""
import asyncio
import functools
import http.server
import itertools
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.request

import pytest
import websockets

from rig.agent import SOURCE_DIR, Agent, wait_for
from rig.cards import SAMPLE_CARDS
from rig.pcsc import PcscDaemon
from rig.scanner import Line, barcode, wait_start_gap
from library_page import QUIET, SEEN_WITHIN, STARTED_WITHIN, mix_config

CHROMIUM = "/usr/bin/chromium"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--remote-debugging-port=0"]
NUMBER = "7700000000000042"
PAGE_HOST = "clinic.example"
MODES = ["polling", "push"]

pytestmark = pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="Chromium is not installed")


class Browser:
    """Headless Chromium on a fresh profile, driven over the DevTools protocol."""

    def __init__(self, flags=()):
        self.profile = tempfile.mkdtemp(prefix="chromium-")
        self.process = subprocess.Popen([CHROMIUM, *FLAGS, *flags, "--user-data-dir=" + self.profile, "about:blank"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        self.endpoint = self._endpoint()
        self.ids = itertools.count(1)

    def _endpoint(self, timeout=30.0):
        # Chromium writes the port it chose and the browser's WebSocket path into the profile.
        active = os.path.join(self.profile, "DevToolsActivePort")

        def written():
            if self.process.poll() is not None:
                raise RuntimeError("Chromium ended with status %d" % self.process.returncode)
            try:
                with open(active) as f:
                    port, path = f.read().split()[:2]
            except (FileNotFoundError, ValueError):
                return None
            return "ws://127.0.0.1:%s%s" % (port, path)

        return wait_for(written, timeout, "Chromium to open its DevTools port")

    def close(self):
        # The browser's own processes (renderers, helpers) are in its group: they go too, before the profile
        # they write into is removed.
        os.killpg(self.process.pid, signal.SIGKILL)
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

    async def open_tab(self, url):
        """A new tab on `url`, with a DevTools connection of its own (so that tabs can be watched at once)."""
        ws = await websockets.connect(self.endpoint, max_size=None, ping_interval=None)
        target = (await self.call(ws, "Target.createTarget", url=url))["targetId"]
        session = (await self.call(ws, "Target.attachToTarget", targetId=target, flatten=True))["sessionId"]
        return Tab(self, ws, target, session)


class Tab:
    """One tab of the example page."""

    def __init__(self, browser, ws, target, session):
        self.browser, self.ws, self.target, self.session = browser, ws, target, session

    async def evaluate(self, expression):
        result = await self.browser.call(self.ws, "Runtime.evaluate", self.session, expression=expression,
                                         returnByValue=True)
        return result["result"].get("value")

    async def state(self):
        """The page's status line, reader list, record cells and the list of what happened."""
        return json.loads(await self.evaluate("""JSON.stringify({
            status: document.getElementById("status")?.textContent ?? "",
            readers: [...document.querySelectorAll("#readers li")].map((item) => item.textContent),
            record: Object.fromEntries([...document.querySelectorAll("[data-field]")]
                                           .map((cell) => [cell.dataset.field, cell.textContent])),
            events: [...document.querySelectorAll("#events li")].map((item) => item.textContent),
        })""") or "{}")

    async def click(self, element_id):
        await self.evaluate("document.getElementById(%s).click()" % json.dumps(element_id))

    async def close(self):
        await self.browser.call(self.ws, "Target.closeTarget", targetId=self.target)
        await self.ws.close()


async def wait_for_page(tab, predicate, timeout, what):
    """The page's state once predicate(state) holds; fails after `timeout` seconds with the state."""
    deadline = time.monotonic() + timeout
    while True:
        state = await tab.state()
        if predicate(state):
            return state
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %.0f s; the page: %r" % (what, timeout, state))
        await asyncio.sleep(0.1)


async def next_event(tab, after, prefix, timeout, what):
    """The first event that starts with `prefix` among those after the first `after` ones; gives its index."""
    state = await wait_for_page(tab, lambda s: any(e.startswith(prefix) for e in s["events"][after:]), timeout, what)
    return after + next(i for i, e in enumerate(state["events"][after:]) if e.startswith(prefix))



@pytest.fixture(scope="module")
def browser():
    running = Browser(["--host-resolver-rules=MAP %s 127.0.0.1" % PAGE_HOST])
    try:
        yield running
    finally:
        running.close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def page_port():
    """The repository served on a port of its own: the example page and the library it imports."""
    handler = functools.partial(QuietHandler, directory=SOURCE_DIR)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


def page_url(port, agent, mode, host=PAGE_HOST, page="docs/example-page.html"):
    return "http://%s:%d/%s?agent=http://localhost:%d&mode=%s" % (host, port, page, agent.port, mode)


async def on_each(tabs, step):
    """Runs step(mode, tab) for every tab at once."""
    await asyncio.gather(*(step(mode, tab) for mode, tab in tabs.items()))


def test_each_event_in_both_modes(tmp_path, browser, page_port):
    allowed = "mis.clinic.example,%s:%d" % (PAGE_HOST, page_port)  # the page's origin is listed: checked, admitted
    with PcscDaemon(tmp_path) as daemon, Line() as polling_line, Line() as push_line:
        lines = {"polling": polling_line, "push": push_line}
        agents = {}

        def start(mode, port=None):
            workdir = tmp_path / mode
            workdir.mkdir(exist_ok=True)
            agent = daemon.agent("mix_console", workdir, mix_config(mode, lines[mode], allowed), port=port)
            agent.started = time.monotonic()
            agents[mode] = agent.__enter__()

        async def scenario():
            tabs = {mode: await browser.open_tab(page_url(page_port, agents[mode], mode)) for mode in MODES}
            seen = {mode: 0 for mode in MODES}

            async def expect(prefix, timeout, check=None):
                async def step(mode, tab):
                    index = await next_event(tab, seen[mode], prefix, timeout, "%s: %s" % (mode, prefix))
                    seen[mode] = index + 1
                    if check:
                        check(mode, await tab.state())
                await on_each(tabs, step)

            try:
                await expect("status up", STARTED_WITHIN, lambda mode, state: state["events"][0] == "status up " + mode)
                await expect("readers", SEEN_WITHIN,
                             lambda mode, state: state["readers"] == ["Virtual PCD 00 00 (no card)",
                                                                      "Virtual PCD 00 01 (no card)", "scanner (ready)"])
                # A card inserted.
                card = daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
                await expect("record 1234567890123456", SEEN_WITHIN,
                             lambda mode, state: state["record"]["surname"] == "Петров" and
                             state["status"] == "record received")
                # The card removed: the patient leaves the screen.
                card.remove()
                await expect("removed", SEEN_WITHIN, lambda mode, state: state["record"]["surname"] == "")
                # A device error, with the agent's text.
                card = daemon.insert_card("unknown")
                await expect("error DEVICE_ERROR: Card read data error", SEEN_WITHIN)
                card.remove()
                # A scan.
                for mode in MODES:
                    wait_start_gap(agents[mode])
                    lines[mode].send(barcode(kind="ENP", number=NUMBER))
                await expect("record " + NUMBER, SEEN_WITHIN,
                             lambda mode, state: state["record"]["device"] == "BARCODE_SCANNER")
                # The agent stopped and started again.
                for agent in agents.values():
                    agent.__exit__(None, None, None)
                await expect("status down", SEEN_WITHIN, lambda mode, state: state["status"] == "agent not reachable")
                await expect("error AGENT_UNREACHABLE", SEEN_WITHIN)
                for mode in MODES:
                    start(mode, agents[mode].port)
                await expect("status up", STARTED_WITHIN)
                daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
                await expect("record 1234567890123456", SEEN_WITHIN)
                # The page closes: nothing more happens. (That the library lets its sockets go is checked in
                # Node, test_page_library.py: here Chromium's own pool may keep an idle HTTP connection to the
                # agent open after the page let go of it, so the agent's open connections prove nothing.)
                await on_each(tabs, lambda mode, tab: tab.click("close"))
                await expect("closed", SEEN_WITHIN)
                daemon.cards[0].remove()
                await asyncio.sleep(4.0)  # more than a pass and a few polling rounds
                for mode, tab in tabs.items():
                    assert (await tab.state())["events"][seen[mode]:] == [], mode
            finally:
                for tab in tabs.values():
                    await tab.close()

        start("polling")
        start("push")
        try:
            asyncio.run(scenario())
        finally:
            for agent in agents.values():
                agent.__exit__(None, None, None)


def test_refused_origin_in_both_modes(tmp_path, browser, page_port):
    """The browser hides a refused page's 403 (no CORS header; a failed WebSocket); the library still tells."""
    async def scenario(agents):
        tabs = {mode: await browser.open_tab(page_url(page_port, agents[mode], mode)) for mode in MODES}
        try:
            await on_each(tabs, lambda mode, tab: next_event(tab, 0, "error ORIGIN_FORBIDDEN", STARTED_WITHIN, mode))
            for mode, tab in tabs.items():
                state = await tab.state()
                assert state["events"][0] == "status up " + mode, state  # the agent is there
                assert "allowed_hosts" in state["events"][1]
        finally:
            for tab in tabs.values():
                await tab.close()

    with PcscDaemon(tmp_path) as daemon, Line() as line:
        agents = {}
        for mode in MODES:
            workdir = tmp_path / mode
            workdir.mkdir()
            agents[mode] = daemon.agent("mix_console", workdir, mix_config(mode, line, "mis.clinic.example"))
        with agents["polling"], agents["push"]:
            asyncio.run(scenario(agents))


def test_page_from_a_public_address_is_blocked_by_local_network_access(tmp_path, page_port):
    """The page's own server counted as a public address (a flag of the browser's for tests): reaching the
    agent on loopback needs the user's permission, which a headless browser never gives."""
    blocked = Browser(["--host-resolver-rules=MAP %s 127.0.0.1" % PAGE_HOST,
                       "--ip-address-space-overrides=127.0.0.1:%d=public" % page_port])

    async def scenario(agent):
        tab = await blocked.open_tab(page_url(page_port, agent, "auto"))
        try:
            index = await next_event(tab, 0, "error LOCAL_NETWORK_BLOCKED", STARTED_WITHIN, "auto")
            state = await tab.state()
            assert state["events"][0] == "status down ?", state
            # The page is plain http: the browser admits no such page, whatever the user would answer.
            assert state["events"][index].startswith("error LOCAL_NETWORK_BLOCKED (insecure-context): "), state
            assert "https" in state["events"][index], state
        finally:
            await tab.close()

    try:
        with PcscDaemon(tmp_path) as daemon, Line() as line:
            with daemon.agent("mix_console", tmp_path, mix_config("polling", line)) as agent:
                asyncio.run(scenario(agent))
    finally:
        blocked.close()


@pytest.mark.parametrize("mode", ["polling", "push"])
def test_plain_script_page_empty_reader_is_no_error(tmp_path, browser, page_port, mode):
    """tests/e2e/script_page.html loads the library as a plain script (no module, no bundler) and reaches
    the agent; the card taken out is `removed` and no error, a card nobody reads is the error."""
    async def scenario(agent):
        tab = await browser.open_tab(page_url(page_port, agent, "auto", page="tests/e2e/script_page.html"))
        try:
            await next_event(tab, 0, "status up " + mode, STARTED_WITHIN, "the plain script reaches the agent")
            with urllib.request.urlopen("http://localhost:%d/status" % agent.port) as answer:
                version = json.load(answer)["version"]
            await next_event(tab, 0, "version " + version, SEEN_WITHIN, "agent.version")
            await next_event(tab, 0, "readers Virtual PCD 00 00=false,Virtual PCD 00 01=false,scanner=true",
                             SEEN_WITHIN, "the empty readers")
            await asyncio.sleep(QUIET)
            card = daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
            seen = await next_event(tab, 0, "record 1234567890123456", SEEN_WITHIN, "the record")
            card.remove()
            seen = await next_event(tab, seen, "removed", SEEN_WITHIN, "the card taken out")
            await asyncio.sleep(QUIET)
            quiet = (await tab.state())["events"]
            assert [event for event in quiet if event.startswith(("error", "removed"))] == ["removed"], quiet
            daemon.insert_card("unknown")
            await next_event(tab, len(quiet), "error DEVICE_ERROR: Card read data error", SEEN_WITHIN,
                             "a card nobody reads")
        finally:
            await tab.close()

    with PcscDaemon(tmp_path) as daemon, Line() as line:
        with daemon.agent("mix_console", tmp_path, mix_config(mode, line)) as agent:
            asyncio.run(scenario(agent))


# Each row: the browser policy that allows the page the local network in place or not, and the events the
# page on the plain script must show first.
PUBLIC_PAGE_CASES = [
    (False, ["status down ?", "error LOCAL_NETWORK_BLOCKED (denied): The browser does not let this site reach"]),
    (True, ["status up polling", "version "]),
]


@pytest.mark.parametrize("policy,first", PUBLIC_PAGE_CASES, ids=["no-policy", "policy"])
def test_public_https_page_is_told_the_browsers_answer(tmp_path, line, policy, first):
    """The clinic's page on the plain script, over https from an address the browser takes for a public one,
    in auto mode: Local Network Access applies. Without the policy the headless browser answers its question
    no and the permission reads "denied" (the library's reason); with it the page is served."""
    # That module's helpers start a browser under a policy; it imports this one, hence here.
    from test_browser_network_access import PAGE_HOST as CLINIC_HOST
    from test_browser_network_access import PageServer, PolicyBrowser, etc_chromium, page_flags

    source = pathlib.Path(SOURCE_DIR)
    (tmp_path / "clients" / "js").mkdir(parents=True)
    shutil.copy(source / "clients" / "js" / "clinic-agent.js", tmp_path / "clients" / "js")
    shutil.copy(source / "tests" / "e2e" / "script_page.html", tmp_path)
    events = "JSON.stringify([...document.querySelectorAll('#events li')].map((item) => item.textContent))"
    page = PageServer(tmp_path, tls=True)
    try:
        config = {"server": {"allowed_hosts": "%s:%d" % (CLINIC_HOST, page.port)}, "device": {"serial_port": line.path}}
        with Agent("scanner_console", tmp_path, config=config) as agent:
            browser = PolicyBrowser(etc_chromium(tmp_path, page.origin if policy else None), page_flags(page, "public"))
            try:
                url = "%s/script_page.html?agent=http://localhost:%d&mode=auto" % (page.origin, agent.port)
                seen = json.loads(asyncio.run(browser.evaluate(url, events, lambda value: len(json.loads(value)) >= 2,
                                                               timeout=STARTED_WITHIN)))
            finally:
                browser.close()
    finally:
        page.close()
    assert [event[:len(start)] for event, start in zip(seen, first)] == first, seen
