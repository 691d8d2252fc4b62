"""What the tests' Chromium does when the clinic's page is a public one: Local Network Access. The page is
served over HTTPS as mis.clinic.test (resolved to loopback by the browser, which is told to take that
server's address for a public one with --ip-address-space-overrides, as it would take the clinic's real
server); it calls the real agent at http://localhost (polling) and ws://localhost (push). No flag that turns
the check off is given. The managed policy is the one clinic-agent-configure writes, put where Chromium reads
it (/etc/chromium/policies/managed) inside a mount namespace of the test's own, so the machine's /etc is left
alone.

Found with Chromium 156: the check applies to fetch and to WebSocket alike; without the policy the page's
request never reaches the agent (the permission is "prompt", and a headless browser answers every prompt no);
with LocalNetworkAccessAllowedForUrls, or LoopbackNetworkAllowedForUrls, the page is served; a plain-HTTP
public page is refused even with the policy (the permission is "denied" outside a secure context); the Private
Network Access policies this replaced are unknown to it. A page from a loopback address (as in the other
browser tests), or from a private address of the clinic's own network, is not checked on its way to the
agent at all."""
import asyncio
import functools
import http.server
import itertools
import json
import os
import pathlib
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

import pytest
import websockets

if __name__ == "__main__":  # run as a program inside a network namespace: the rig as conftest.py finds it
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from rig.agent import Agent, program_path  # noqa: E402
from rig.scanner import Line  # noqa: E402
from test_browser import CHROMIUM, FLAGS, Browser  # noqa: E402

PAGE_HOST = "mis.clinic.test"

pytestmark = pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="Chromium is not installed")

# The page asks for the permissions' states, then calls the agent once: fetch, or a WebSocket that announces
# itself and waits for the reader list. Its findings go into #out as JSON.
PAGE = """<!doctype html><meta charset="utf-8"><title>clinic</title><pre id="out"></pre>
<script>
const params = new URLSearchParams(location.search);
const out = {secure: window.isSecureContext, permissions: {}, result: "pending"};
const show = () => { document.getElementById("out").textContent = JSON.stringify(out); };
const call = () => new Promise((resolve) => {
  setTimeout(() => resolve("no answer within 8 s"), 8000);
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
  for (const name of ["local-network-access", "loopback-network"]) {
    try { out.permissions[name] = (await navigator.permissions.query({name})).state; }
    catch (error) { out.permissions[name] = "unknown"; }
  }
  out.result = await call();
  show();
})();
</script>
"""


class PageServer:
    """The clinic's page on `address` over HTTPS (a certificate of its own for PAGE_HOST) or plain HTTP."""

    def __init__(self, folder, tls, address="127.0.0.1"):
        (folder / "page.html").write_text(PAGE)

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        self.address = address
        self.server = http.server.ThreadingHTTPServer((address, 0),
                                                      functools.partial(Quiet, directory=str(folder)))
        if tls:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                            "/CN=" + PAGE_HOST, "-keyout", str(folder / "key.pem"), "-out", str(folder / "cert.pem")],
                           check=True, capture_output=True, timeout=60)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(str(folder / "cert.pem"), str(folder / "key.pem"))
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.origin = "%s://%s:%d" % ("https" if tls else "http", PAGE_HOST, self.port)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# Whatever reaches the browser's command line besides the helpers' usual flags: where the page's name points,
# that its certificate (made by the test) is taken, and the address space the browser is to take its server
# for ("public", or None: loopback, as it is). Only "public" is known to take effect: this Chromium ignores
# a value it does not know without a word, so a private-network page is not played here.
def page_flags(page, space):
    flags = ["--host-resolver-rules=MAP %s %s" % (PAGE_HOST, page.address), "--ignore-certificate-errors"]
    return flags + (["--ip-address-space-overrides=%s:%d=%s" % (page.address, page.port, space)] if space else [])


class PolicyBrowser(Browser):
    """The helpers' headless Chromium, started in a mount namespace where /etc/chromium is `etc_chromium`."""

    def __init__(self, etc_chromium, extra_flags):
        self.profile = tempfile.mkdtemp(prefix="chromium-")
        script = 'mount --bind "$ETC_CHROMIUM" /etc/chromium && exec "$@"'
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", CHROMIUM, *FLAGS,
                   *extra_flags, "--user-data-dir=" + self.profile, "about:blank"]
        # Nothing here may switch the check off: no feature list, no opt-out switch.
        assert not any("disable-features" in f or "local-network" in f or "private-network" in f for f in command)
        self.process = subprocess.Popen(command, env=dict(os.environ, ETC_CHROMIUM=str(etc_chromium)),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.endpoint = self._endpoint()
        self.ids = itertools.count(1)

    async def evaluate(self, url, expression, done, timeout=20.0):
        """Opens `url` and evaluates `expression` until done(value); gives the last value."""
        async with websockets.connect(self.endpoint, max_size=None, ping_interval=None) as ws:
            target = (await self.call(ws, "Target.createTarget", url=url))["targetId"]
            session = (await self.call(ws, "Target.attachToTarget", targetId=target, flatten=True))["sessionId"]
            try:
                deadline = time.monotonic() + timeout
                while True:
                    result = await self.call(ws, "Runtime.evaluate", session, expression=expression,
                                             returnByValue=True)
                    value = result["result"].get("value")
                    if done(value) or time.monotonic() > deadline:
                        return value
                    await asyncio.sleep(0.2)
            finally:
                await self.call(ws, "Target.closeTarget", targetId=target)


def etc_chromium(folder, origin):
    """A stand-in for /etc/chromium: with the policies clinic-agent-configure writes for `origin`, or none."""
    root = folder / "root"
    if origin:
        result = subprocess.run([program_path("clinic-agent-configure"), "--service", "none", "--browser-origin",
                                 origin, "--policy-dir", str(root)], capture_output=True, text=True, timeout=30)
        assert result.returncode == 0, result.stderr
    (root / "etc" / "chromium").mkdir(parents=True, exist_ok=True)
    return root / "etc" / "chromium"


def visit(folder, page, agent_port, mode, policy_origin, space):
    """What the page found, as a dict."""
    browser = PolicyBrowser(etc_chromium(folder, policy_origin), page_flags(page, space))
    try:
        url = "%s/page.html?agent=localhost:%d&mode=%s" % (page.origin, agent_port, mode)
        text = asyncio.run(browser.evaluate(url, "document.getElementById('out').textContent",
                                            lambda value: bool(value)))
    finally:
        browser.close()
    return json.loads(text)


READERS = '[{"name":"scanner","card":true}]'

# Each row: mode, the page's scheme, whether the policy is in place, the address space the page's server is
# taken for, then what the page must find: the loopback permission's state and the call's outcome.
CASES = [
    ("polling", "https", True, "public", "granted", "200 " + READERS),
    ("push", "https", True, "public", "granted", 'message {"type":"readers","data":%s}' % READERS),
    ("polling", "https", False, "public", "prompt", "failed: Failed to fetch"),
    ("push", "https", False, "public", "prompt", "closed 1006"),
    ("polling", "http", True, "public", "denied", "failed: Failed to fetch"),
    ("push", "http", True, "public", "denied", "closed 1006"),
    # The page on a loopback address, as in the other browser tests: never granted, and never needed.
    ("polling", "https", False, None, "prompt", "200 " + READERS),
]


@pytest.mark.parametrize("mode,scheme,policy,space,permission,outcome", CASES,
                         ids=["%s-%s-%s-%s" % (m, s, "policy" if p else "no-policy", sp or "loopback")
                              for m, s, p, sp, _, _ in CASES])
def test_page_of_the_clinic_reaches_the_agent_only_with_the_policy(tmp_path, line, mode, scheme, policy, space,
                                                            permission, outcome):
    page = PageServer(tmp_path, tls=scheme == "https")
    try:
        server = {"use_ws": mode == "push", "allowed_hosts": "%s:%d" % (PAGE_HOST, page.port)}
        config = {"server": server, "device": {"serial_port": line.path}}
        with Agent("scanner_console", tmp_path, config=config) as agent:
            found = visit(tmp_path, page, agent.port, mode, page.origin if policy else None, space)
    finally:
        page.close()
    assert found["secure"] == (scheme == "https")
    assert found["permissions"]["loopback-network"] == permission, found
    assert found["result"] == outcome, found


def test_policy_page_shows_the_written_names_in_force_and_the_old_one_unknown(tmp_path):
    folder = etc_chromium(tmp_path, "https://" + PAGE_HOST)
    policy = folder / "policies" / "managed" / "clinic-agent.json"
    written = json.loads(policy.read_text())
    assert list(written) == ["LocalNetworkAccessAllowedForUrls", "LoopbackNetworkAllowedForUrls"]
    # The Private Network Access policy that Local Network Access replaced, beside them.
    (policy.parent / "old.json").write_text(json.dumps({"InsecurePrivateNetworkRequestsAllowedForUrls":
                                                        ["https://" + PAGE_HOST]}))
    # chrome://policy draws its table inside shadow roots: its leaf texts in document order.
    leaves = """(() => { const out = [];
        const walk = (node) => { if (node.shadowRoot) walk(node.shadowRoot);
            for (const child of node.children || []) walk(child);
            if (node.children && node.children.length === 0 && node.textContent.trim()) out.push(node.textContent.trim()); };
        walk(document.body); return out; })()"""
    browser = PolicyBrowser(folder, [])
    try:
        texts = asyncio.run(browser.evaluate("chrome://policy", leaves,
                                             lambda v: bool(v) and "InsecurePrivateNetworkRequestsAllowedForUrls" in v))
    finally:
        browser.close()

    def status_of(name):  # the first status after the policy's name: OK, or the error's text
        after = texts[texts.index(name):]
        return next(t for t in after if t in ("OK", "Unknown policy."))

    assert status_of("LocalNetworkAccessAllowedForUrls") == "OK"
    assert status_of("LoopbackNetworkAllowedForUrls") == "OK"
    assert status_of("InsecurePrivateNetworkRequestsAllowedForUrls") == "Unknown policy."


# A page server on the clinic's own network: an address of a private range, on the loopback interface of a
# network namespace the test makes, where the browser, the page server and the agent all run (the browser's
# DevTools port is on that namespace's loopback, so the whole visit runs there, as this file's main).
PRIVATE_ADDRESS = "10.77.0.1"


def private_network_visit(mode, policy):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", PRIVATE_ADDRESS + "/32", "dev", "lo"], check=True)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="private-page-"))
    try:
        with Line() as line:
            page = PageServer(folder, tls=True, address=PRIVATE_ADDRESS)
            try:
                server = {"use_ws": mode == "push", "allowed_hosts": "%s:%d" % (PAGE_HOST, page.port)}
                config = {"server": server, "device": {"serial_port": line.path}}
                with Agent("scanner_console", folder, config=config) as agent:
                    return visit(folder, page, agent.port, mode, page.origin if policy else None, None)
            finally:
                page.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("mode", ["polling", "push"])
def test_page_on_a_private_network_reaches_the_agent_without_the_policy(mode):
    result = subprocess.run(["unshare", "--net", "/usr/bin/python3", os.path.abspath(__file__), mode],
                            capture_output=True, text=True, timeout=120, env=os.environ)
    assert result.returncode == 0, result.stderr
    found = json.loads(result.stdout.strip().splitlines()[-1])
    want = "200 " + READERS if mode == "polling" else 'message {"type":"readers","data":%s}' % READERS
    assert found["permissions"]["loopback-network"] == "prompt", found
    assert found["result"] == want, found


if __name__ == "__main__":
    print(json.dumps(private_network_visit(sys.argv[1], policy=False)))
