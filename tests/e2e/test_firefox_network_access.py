"""What Firefox does when the clinic's page is a public one: its Local Network Access checks. The page is served
over HTTPS as mis.clinic.test (resolved to loopback by the browser, network.dns.localDomains), and Firefox is
told to take that server's address for a public one (network.lna.address_space.public.override, its setting for
test addresses), as it would take the clinic's real server; the page calls the real agent at http://localhost
(polling) and ws://localhost (push). Nothing here turns the checks off. The policy is the policies.json that
clinic-agent-configure --browser-origin writes (under a root folder of the test's own), put in place of
/etc/firefox inside a mount namespace of the test's own (a read-only overlay on /etc), so the machine's /etc is
left alone. Firefox is headless and driven by its own WebDriver BiDi, over the WebSocket it opens.

Found with Firefox ESR 153: without the policy, a public page's fetch to the agent never settles (Firefox holds
it at a permission prompt, which a headless browser never answers), while the push channel's WebSocket gets
through; navigator.permissions.query knows "local-network" and "loopback-network" (both "prompt", with the
policy too) and not "local-network-access"; with the policy's SkipDomains listing the page's host, fetch and
push reach the agent."""
import asyncio
import functools
import http.server
import itertools
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time

import pytest
import websockets

from library_page import FAST, STARTED_WITHIN
from rig.agent import SOURCE_DIR, Agent, die_with_parent, program_path, wait_for
from rig.scanner import barcode, wait_start_gap

FIREFOX = shutil.which("firefox-esr") or "/usr/bin/firefox-esr"
PAGE_HOST = "mis.clinic.test"
NUMBER = "7700000000000042"
READERS = '[{"name":"scanner","card":true}]'
PERMISSIONS = ["local-network", "loopback-network", "local-network-access"]
# The page library's per-request time limit for these pages, shorter than its default so the test is short.
TIME_LIMIT_MS = 2000

pytestmark = pytest.mark.skipif(not os.path.exists(FIREFOX), reason="firefox-esr is not installed")

# The page asks for the permissions' states, then calls the agent once, with fetch or a WebSocket that announces
# itself and waits for the reader list, and gives up after 5 s. Its findings go into window.found.
RAW_PAGE = """<!doctype html><meta charset="utf-8"><title>clinic</title><script>
const params = new URLSearchParams(location.search);
const call = () => new Promise((resolve) => {
  setTimeout(() => resolve("no answer within 5 s"), 5000);
  if (params.get("mode") === "push") {
    const socket = new WebSocket("ws://" + params.get("agent") + "/");
    socket.onopen = () => socket.send('{"type":"readers"}');
    socket.onmessage = (message) => resolve("message " + message.data.trim());
    socket.onclose = (event) => resolve("closed " + event.code);
  } else {
    fetch("http://" + params.get("agent") + "/readers")
        .then(async (answer) => resolve(answer.status + " " + (await answer.text()).trim()),
              (error) => resolve("failed: " + error.message));
  }
});
(async () => {
  const permissions = {};
  for (const name of %s) {
    try { permissions[name] = (await navigator.permissions.query({name})).state; }
    catch (error) { permissions[name] = "unknown"; }
  }
  const result = await call();
  window.found = {secure: window.isSecureContext, permissions, result};
})();
</script>
""" % json.dumps(PERMISSIONS)

# The page library, as a page imports it; its events go into window.events as {name, payload}.
LIBRARY_PAGE = """<!doctype html><meta charset="utf-8"><title>clinic</title><script type="module">
import {connect} from "./index.js";
const params = new URLSearchParams(location.search);
window.events = [];
const agent = connect({url: "http://" + params.get("agent"), mode: params.get("mode"), ...%s});
for (const name of ["record", "error", "status"]) {
  agent.on(name, (payload) => window.events.push({name, payload: payload === undefined ? null : payload}));
}
</script>
"""


class PageServer:
    """The clinic's pages over HTTPS on 127.0.0.1, with a certificate of their own for PAGE_HOST."""

    def __init__(self, folder):
        folder.mkdir()
        (folder / "raw.html").write_text(RAW_PAGE)
        options = dict(FAST, timeout=TIME_LIMIT_MS)
        (folder / "library.html").write_text(LIBRARY_PAGE % json.dumps(options))
        shutil.copy(os.path.join(SOURCE_DIR, "clients", "js", "index.js"), folder / "index.js")

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(folder)))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=" + PAGE_HOST, "-keyout", str(folder / "key.pem"), "-out", str(folder / "cert.pem")],
                       check=True, capture_output=True, timeout=60)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(folder / "cert.pem"), str(folder / "key.pem"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.origin = "https://%s:%d" % (PAGE_HOST, self.port)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def policy_etc(folder, origin):
    """The folder laid over /etc: firefox/policies/policies.json as clinic-agent-configure writes it for
    `origin`, or, for None, a policies.json with no policy (so that one the machine may have plays no part)."""
    root = folder / "root"
    if origin:
        result = subprocess.run([program_path("clinic-agent-configure"), "--service", "none", "--browser-origin",
                                 origin, "--policy-dir", str(root)], capture_output=True, text=True, timeout=30)
        assert result.returncode == 0, result.stderr
    else:
        (root / "etc" / "firefox" / "policies").mkdir(parents=True)
        (root / "etc" / "firefox" / "policies" / "policies.json").write_text('{"policies": {}}\n')
    return root / "etc"


class Firefox:
    """Headless Firefox ESR on a fresh profile, in a mount namespace where /etc shows `etc` over the machine's
    own, driven over WebDriver BiDi (one session at a time, as Firefox allows)."""

    def __init__(self, etc, page):
        self.profile = tempfile.mkdtemp(prefix="firefox-")
        prefs = {
            "network.dns.localDomains": PAGE_HOST,
            "network.lna.address_space.public.override": "127.0.0.1:%d" % page.port,
        }
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            f.writelines("user_pref(%s, %s);\n" % (json.dumps(k), json.dumps(v)) for k, v in prefs.items())
        script = 'mount -t overlay overlay -o "lowerdir=$POLICY_ETC:/etc" /etc && exec "$@"'
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", FIREFOX, "--headless",
                   "--no-remote", "--remote-debugging-port=0", "--profile", self.profile]
        self.process = subprocess.Popen(command, env=dict(os.environ, POLICY_ETC=str(etc)), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=die_with_parent,
                                        start_new_session=True)
        self.endpoint = self._endpoint()
        self.ids = itertools.count(1)

    def _endpoint(self, timeout=30.0):
        # Firefox writes the port it chose into the profile.
        written = os.path.join(self.profile, "WebDriverBiDiServer.json")

        def read():
            if self.process.poll() is not None:
                raise RuntimeError("Firefox ended with status %d" % self.process.returncode)
            try:
                with open(written) as f:
                    server = json.load(f)
            except (FileNotFoundError, ValueError):
                return None
            return "ws://%s:%d/session" % (server["ws_host"], server["ws_port"])
        return wait_for(read, timeout, "Firefox to open its WebDriver BiDi port")

    def close(self):
        # The browser's own processes (renderers, helpers) are in its group: they go too, before the profile
        # they write into is removed.
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    async def call(self, ws, method, **params):
        message = {"id": next(self.ids), "method": method, "params": params}
        await ws.send(json.dumps(message))
        while True:  # events in between are not needed
            answer = json.loads(await ws.recv())
            if answer.get("id") == message["id"]:
                if answer.get("type") == "error":
                    raise RuntimeError("%s: %s %s" % (method, answer.get("error"), answer.get("message")))
                return answer["result"]

    async def watch(self, url, expression, done, timeout):
        """Opens `url` in a new tab and evaluates `expression` (JSON text) until done(value); gives the last
        value. The page's own certificate is taken (acceptInsecureCerts), as the clinic's real one would be."""
        async with websockets.connect(self.endpoint, max_size=None, ping_interval=None) as ws:
            await self.call(ws, "session.new", capabilities={"alwaysMatch": {"acceptInsecureCerts": True}})
            try:
                tab = (await self.call(ws, "browsingContext.create", type="tab"))["context"]
                await self.call(ws, "browsingContext.navigate", context=tab, url=url, wait="complete")
                deadline = time.monotonic() + timeout
                while True:
                    result = await self.call(ws, "script.evaluate", expression=expression, target={"context": tab},
                                             awaitPromise=False)
                    value = json.loads(result["result"].get("value") or "null")
                    if done(value) or time.monotonic() > deadline:
                        await self.call(ws, "browsingContext.close", context=tab)
                        return value
                    await asyncio.sleep(0.2)
            finally:
                await self.call(ws, "session.end")


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    server = PageServer(tmp_path_factory.mktemp("firefox-page") / "site")
    yield server
    server.close()


@pytest.fixture(scope="module")
def firefox(tmp_path_factory, page):
    """Firefox without the policy (False) and with it (True), each started once, when first asked for."""
    started = {}

    def get(policy):
        if policy not in started:
            folder = tmp_path_factory.mktemp("firefox-policy" if policy else "firefox-no-policy")
            started[policy] = Firefox(policy_etc(folder, page.origin if policy else None), page)
        return started[policy]
    yield get
    for browser in started.values():
        browser.close()


def scanner_agent(tmp_path, line, mode, page):
    """scanner_console on the test's line, in `mode`, admitting the page's origin."""
    server = {"use_ws": mode == "push", "allowed_hosts": "%s:%d" % (PAGE_HOST, page.port)}
    agent = Agent("scanner_console", tmp_path, config={"server": server, "device": {"serial_port": line.path}})
    agent.started = time.monotonic()  # for the scanner's start gap (wait_start_gap)
    return agent


def test_the_written_policy_is_firefoxs_skip_list_for_the_pages_host(tmp_path):
    written = policy_etc(tmp_path, "https://MIS.Clinic.test:8443/") / "firefox" / "policies" / "policies.json"
    assert json.loads(written.read_text()) == {"policies": {"LocalNetworkAccess": {"SkipDomains": [PAGE_HOST]}}}
    assert oct(written.stat().st_mode & 0o777) == "0o644"


# Each row: mode, whether the policy is in place, then what the page's one call must come to: the whole text,
# or (for a fetch Firefox holds) that nothing settles within the page's 5 s.
RAW_CASES = [
    ("polling", False, "no answer within 5 s"),
    ("push", False, 'message {"type":"readers","data":%s}' % READERS),  # Firefox lets the WebSocket through
    ("polling", True, "200 " + READERS),
    ("push", True, 'message {"type":"readers","data":%s}' % READERS),
]


@pytest.mark.parametrize("mode,policy,outcome", RAW_CASES,
                         ids=["%s-%s" % (m, "policy" if p else "no-policy") for m, p, _ in RAW_CASES])
def test_a_public_page_reaches_the_agent_only_with_the_policy(tmp_path, line, firefox, page, mode, policy, outcome):
    browser = firefox(policy)
    with scanner_agent(tmp_path, line, mode, page) as agent:
        url = "%s/raw.html?agent=localhost:%d&mode=%s" % (page.origin, agent.port, mode)
        found = asyncio.run(browser.watch(url, "JSON.stringify(window.found ?? null)", lambda v: v is not None,
                                          timeout=20))
    assert found is not None, "the page found nothing"
    assert found["secure"] is True
    # What a page can ask: Firefox's names for the local-network permission read "prompt" either way (the
    # policy lets the page through without granting it); the name other browsers use is unknown to it.
    assert found["permissions"] == {"local-network": "prompt", "loopback-network": "prompt",
                                    "local-network-access": "unknown"}, found
    assert found["result"] == outcome, found


def library_events(browser, page, agent, mode, done, timeout):
    url = "%s/library.html?agent=localhost:%d&mode=%s" % (page.origin, agent.port, mode)
    return asyncio.run(browser.watch(url, "JSON.stringify(window.events ?? [])", done, timeout))


def named(events, name):
    return [event["payload"] for event in events if event["name"] == name]


def test_without_the_policy_the_library_tells_that_the_browser_holds_the_call_at_its_prompt(tmp_path, line, firefox,
                                                                                             page):
    with scanner_agent(tmp_path, line, "polling", page) as agent:
        events = library_events(firefox(False), page, agent, "polling", lambda e: bool(named(e, "error")),
                                timeout=TIME_LIMIT_MS / 1000 + 15)
    errors = named(events, "error")
    assert errors, events
    assert errors[0]["code"] == "LOCAL_NETWORK_BLOCKED", errors
    assert errors[0]["permission"] == "prompt", errors
    assert named(events, "record") == []


@pytest.mark.parametrize("mode", ["polling", "push"])
def test_with_the_policy_the_library_gets_the_record(tmp_path, line, firefox, page, mode):
    browser = firefox(True)
    with scanner_agent(tmp_path, line, mode, page) as agent:
        sent = threading.Event()

        def scan_once_up(events):
            # The scan goes once the page is connected (past the agent's start gap): the record must then come.
            if not sent.is_set() and any(s.get("up") for s in named(events, "status")):
                wait_start_gap(agent)
                line.send(barcode(kind="ENP", number=NUMBER))
                sent.set()
            return any(r.get("policyNumber") == NUMBER for r in named(events, "record"))

        events = library_events(browser, page, agent, mode, scan_once_up, timeout=STARTED_WITHIN)
    assert {"up": True, "mode": mode} in named(events, "status"), events
    records = [r for r in named(events, "record") if r.get("policyNumber") == NUMBER]
    assert records and records[0]["device"] == "BARCODE_SCANNER", events
    assert named(events, "error") == [], events
