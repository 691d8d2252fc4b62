"""Push mode of scanner_console over real sockets: the handshake answers byte for byte, the origin check, the
page's announcement, the reader list after the 3-second wait, and the data messages of real scans on a
pseudo-terminal, for one page, two pages and a page that went away."""
import asyncio
import base64
import hashlib
import os
import socket
import ssl
import subprocess
import time

import pytest
import websockets
import websockets.exceptions  # not loaded by the package itself until a connection fails

from rig.agent import wait_until
from rig.scanner import SCAN_GAP
from push import (READERS, SAMPLE_KEY, TICK, PushAgent, announce, data_message, handshake, page, read_answer,
                  read_head, receive, scan)

# A scan reaches a page at the first pass after it is decoded (0.5 to 1 s after its last byte): room for a
# loaded machine on top.
DATA_WAIT = 1.0 + TICK + 3.0
FAILURE_BODY = "%s\nCould not open websocket connection\n"


# Raw HTTP, for the handshake answers.

def exchange(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(request)
        return read_answer(sock)


def accept_value(key):
    return base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()


# WebSocket pages (asyncio client of python3-websockets).

async def expect_silence(ws, seconds):
    try:
        message = await asyncio.wait_for(ws.recv(), seconds)
    except asyncio.TimeoutError:
        return
    pytest.fail("unexpected message %r" % message)


def run(coroutine):
    return asyncio.run(coroutine)


# The handshake: one agent without a device for all of these.

@pytest.fixture(scope="module")
def agent(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("handshake")
    with PushAgent(workdir, "/dev/no-such-scanner", allowed_hosts="clinic.example,localhost:8000") as running:
        yield running


@pytest.mark.parametrize("request_bytes, status, reason", [
    (handshake(omit=["Connection"]), 400, "Bad Request"),
    (handshake(Connection="keep-alive"), 400, "Bad Request"),
    (b"GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "Bad Request"),
    (handshake(Upgrade="h2c"), 400, "Bad Request"),
    (handshake(method="POST"), 405, "Method Not Allowed"),
    (handshake(Sec_WebSocket_Version="8"), 400, "Bad Request"),
    (handshake(Origin="http://evil.example"), 403, "Forbidden"),
    (handshake(omit=["Sec-WebSocket-Key"]), 400, "Bad Request"),
    (handshake(Sec_WebSocket_Key=""), 400, "Bad Request"),
    # Several failures: the first check in the order decides.
    (handshake(method="POST", omit=["Upgrade"]), 400, "Bad Request"),
    (handshake(method="POST", Sec_WebSocket_Version="8"), 405, "Method Not Allowed"),
    (handshake(Sec_WebSocket_Version="8", Origin="http://evil.example"), 400, "Bad Request"),
    (handshake(Origin="http://evil.example", omit=["Sec-WebSocket-Key"]), 403, "Forbidden"),
], ids=["no-connection", "connection-without-upgrade", "plain-get", "upgrade-not-websocket", "post",
        "version-8", "origin-refused", "no-key", "empty-key", "upgrade-before-method", "method-before-version",
        "version-before-origin", "origin-before-key"])
def test_failed_handshake_gets_the_failure_answer(agent, request_bytes, status, reason):
    got_status, status_line, headers, body = exchange(agent.port, request_bytes)
    assert (got_status, status_line) == (status, "HTTP/1.1 %d %s" % (status, reason))
    assert headers["sec-websocket-version"] == "13"
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"
    assert "access-control-allow-origin" not in headers
    assert body == (FAILURE_BODY % reason).encode()


@pytest.mark.parametrize("key", [SAMPLE_KEY, "k" * 40], ids=["sample-key", "long-key"])
def test_switch_answer_has_no_subprotocol_and_no_extension(agent, key):
    request = handshake(Sec_WebSocket_Key=key, Sec_WebSocket_Protocol="chat",
                        Sec_WebSocket_Extensions="permessage-deflate; client_max_window_bits")
    status, status_line, headers, _ = exchange(agent.port, request)
    assert status == 101, status_line
    assert headers["upgrade"].lower() == "websocket"
    assert headers["connection"].lower() == "upgrade"
    assert headers["sec-websocket-accept"] == accept_value(key)
    assert "sec-websocket-protocol" not in headers
    assert "sec-websocket-extensions" not in headers


def test_refused_request_on_a_kept_connection_leaves_it_open_for_the_next(agent):
    with socket.create_connection(("127.0.0.1", agent.port), timeout=5) as sock:
        sock.sendall(b"GET /readers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert read_answer(sock)[0] == 400
        sock.sendall(handshake())
        assert read_answer(sock)[0] == 101


def test_data_sent_before_the_answer_closes_without_an_answer(agent):
    frame = b"\x81\x80\x00\x00\x00\x00"  # an empty masked text frame, sent before waiting for the switch
    with socket.create_connection(("127.0.0.1", agent.port), timeout=5) as sock:
        sock.sendall(handshake() + frame)
        assert sock.recv(4096) == b""


@pytest.mark.parametrize("origin", [None, "http://clinic.example", "https://clinic.example", "http://localhost:8000",
                                    "http://nurse@localhost:8000", "http://Clinic.example"])
def test_admitted_origin_opens_the_socket(agent, origin):
    async def scenario():
        async with page(agent, origin=origin) as ws:
            assert ws.response_headers.get("Sec-WebSocket-Extensions") is None
    run(scenario())


@pytest.mark.parametrize("origin", ["http://evil.example", "http://localhost:8001", "http://localhost",
                                    "null", "http://clinic.example:x"])
def test_refused_origin_gets_403(agent, origin):
    async def scenario():
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
            async with page(agent, origin=origin):
                pass
        assert refused.value.status_code == 403
    run(scenario())


# The announcement.

def test_other_message_is_logged_and_the_connection_kept(agent):
    async def scenario():
        async with page(agent) as ws:
            await ws.send('{"type":"hello-%d"}' % os.getpid())
            assert wait_until(lambda: agent.log_lines("Received incorrect input message: Type - hello-%d" % os.getpid()))
            await asyncio.wait_for(await ws.ping(), 2.0)  # still read: the ping is answered
    run(scenario())


@pytest.mark.parametrize("message, error", [
    ("not json", 'Websocket message read error: "parse error at line 1, column 2: syntax error while parsing value'),
    ("", 'Websocket message read error: "unexpected end of input"'),
    ('{"type":1}', 'Websocket message read error: "\\"type\\" must be a string, not a number"'),
], ids=["not-json", "empty", "number-type"])
def test_undecodable_message_is_logged_and_closes(agent, message, error):
    async def scenario():
        before = len(agent.log_lines(error))
        async with page(agent) as ws:
            await ws.send(message)
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                await receive(ws, 5.0)
            assert ws.close_code == 1006  # dropped without a close frame
        assert wait_until(lambda: len(agent.log_lines(error)) > before)
    run(scenario())


def test_page_closing_before_its_announcement_is_a_read_error(agent):
    async def scenario():
        before = len(agent.log_lines("Websocket message read error"))
        async with page(agent) as ws:
            await ws.close()
        assert wait_until(lambda: len(agent.log_lines("Websocket message read error")) > before)
    run(scenario())


# Close frames from a page, over a raw socket.

def close_frame(payload):
    """A page's close frame, masked with the zero key so that the payload goes as it is."""
    return bytes([0x88, 0x80 | len(payload)]) + b"\0\0\0\0" + payload


def answer_to_close(agent, payload, announced=False, tls=None):
    """The payload of the close frame the agent answers `payload` with; None when it sends none. Over TLS
    with the client context `tls`."""
    sock = socket.create_connection(("127.0.0.1", agent.port), timeout=5)
    if tls is not None:
        sock = tls.wrap_socket(sock)
    with sock:
        sock.sendall(handshake())
        head, data = read_head(sock)
        assert head.startswith(b"HTTP/1.1 101 "), head
        if announced:
            sock.sendall(bytes([0x81, 0x80 | len(b'{"type":"readers"}')]) + b"\0\0\0\0" + b'{"type":"readers"}')
        sock.sendall(close_frame(payload))
        while len(data) < 2 or len(data) < 2 + (data[1] & 0x7F):
            chunk = sock.recv(4096)
            if not chunk:
                return None
            data += chunk
        assert data[0] == 0x88, data  # the close frame, unmasked, first of what the agent sends
        return data[2:2 + (data[1] & 0x7F)]


def code(number):
    return number.to_bytes(2, "big")


# (what the page's close frame carries, what the agent's answer carries): a code a page may send comes back
# as it is (its reason does not); any other fails the connection with 1002, protocol error.
CLOSE_CASES = [(b"", code(1000))] + [(code(c), code(c)) for c in [1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010,
                                                                  1011, 3000, 4000, 4999]] + [
    (code(1000) + b"bye", code(1000)),
    (code(4999) + b"done", code(4999)),
] + [(code(c), code(1002)) for c in [0, 999, 1004, 1005, 1006, 1012, 1013, 1014, 1015, 1016, 2000, 2999, 5000,
                                    65535]] + [
    (code(5000) + b"bye", code(1002)),
    (b"\x03", code(1002)),  # one byte: no code at all
]


@pytest.mark.parametrize("sent, answered", CLOSE_CASES, ids=[sent.hex() or "none" for sent, _ in CLOSE_CASES])
def test_close_codes_a_page_may_send_are_echoed_and_others_fail_with_1002(agent, sent, answered):
    assert answer_to_close(agent, sent) == answered


@pytest.mark.parametrize("number", [1012, 5000, 65535])
def test_refused_close_code_after_the_announcement_and_its_log_line(agent, number):
    # Before the announcement the page's read error says why, as for the codes the stream refuses itself.
    said = 'Websocket message read error: "The WebSocket close frame reason code was invalid"'
    before = len(agent.log_lines(said))
    assert answer_to_close(agent, code(number), announced=True) == code(1002)
    assert answer_to_close(agent, code(number)) == code(1002)
    assert wait_until(lambda: len(agent.log_lines(said)) == before + 1)


def test_push_mode_over_tls(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-keyout", str(tmp_path / "key.pem"), "-out", str(tmp_path / "cert.pem")],
                   check=True, capture_output=True)
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    async def scenario(agent):
        async with page(agent, scheme="wss", ssl_context=context) as ws:
            await ws.send('{"type":"tls"}')
            assert wait_until(lambda: agent.log_lines("Received incorrect input message: Type - tls"))
        async with page(agent, scheme="wss", ssl_context=context) as ws:  # the server still serves
            await ws.send("x")
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                await receive(ws, 5.0)
        assert answer_to_close(agent, code(4000), tls=context) == code(4000)
        assert answer_to_close(agent, code(5000), tls=context) == code(1002)

    with PushAgent(tmp_path, "/dev/no-such-scanner", server={"use_ssl": True}) as agent:
        run(scenario(agent))
        assert agent.process.poll() is None


# With a scanner on a pseudo-terminal.

def test_readers_wait_until_a_reader_exists(tmp_path, line):
    device = tmp_path / "ttyScanner"

    async def scenario(agent):
        async with page(agent) as ws:
            await announce(ws)
            await expect_silence(ws, TICK + 1.0)  # the first look found no reader
            os.symlink(line.path, device)
            assert await receive(ws, 2 * TICK + 1.0) == READERS

    with PushAgent(tmp_path, str(device)) as agent:
        run(scenario(agent))


def test_one_data_message_per_record_and_again_when_it_comes_back(tmp_path, line):
    async def scenario(agent):
        async with page(agent) as ws:
            announced = await announce(ws)
            assert await receive(ws, TICK + 3.0) == READERS
            assert time.monotonic() - announced >= TICK - 0.01  # never before the first tick
            agent.wait_start_gap()
            line.send(scan("7700000000000001"))
            scanned = time.monotonic()
            assert await receive(ws, DATA_WAIT) == data_message("7700000000000001")
            # The scan is served for 5 s after decoding: nothing more while it stays, nothing when it goes,
            # and a pass that finds it gone before the same barcode comes again.
            await expect_silence(ws, scanned + 5.0 + 2.5 + TICK - time.monotonic())
            line.send(scan("7700000000000001"))
            assert await receive(ws, DATA_WAIT) == data_message("7700000000000001")

    with PushAgent(tmp_path, line.path) as agent:
        run(scenario(agent))


async def keep_scanning(line, number):
    """Scans the same barcode over and over, so the record stays present as long as this runs."""
    while True:
        await asyncio.sleep(SCAN_GAP + 0.3)
        line.send(scan(number))


def test_pages_are_served_independently(tmp_path, line):
    async def scenario(agent):
        async with page(agent) as first, page(agent) as second_page:
            await announce(first)
            assert await receive(first, TICK + 3.0) == READERS
            agent.wait_start_gap()
            line.send(scan("7700000000000002"))
            assert await receive(first, DATA_WAIT) == data_message("7700000000000002")
            scanning = asyncio.ensure_future(keep_scanning(line, "7700000000000002"))
            try:
                # A page registered later gets the record the first page already has, at its own first pass.
                await announce(second_page)
                assert await receive(second_page, TICK + 3.0) == READERS
                assert await receive(second_page, DATA_WAIT) == data_message("7700000000000002")
                await expect_silence(first, 0.1)
            finally:
                scanning.cancel()

    with PushAgent(tmp_path, line.path) as agent:
        run(scenario(agent))


def test_page_that_goes_away_is_dropped_at_once_and_others_are_still_served(tmp_path, line):
    def open_descriptors():
        return len(os.listdir("/proc/%d/fd" % agent.process.pid))

    async def scenario():
        async with page(agent) as staying, page(agent) as leaving:
            await announce(staying)
            await announce(leaving)
            assert await receive(staying, TICK + 3.0) == READERS
            assert await receive(leaving, 3.0) == READERS
            before = open_descriptors()
            leaving.transport.abort()  # the page goes away without a close frame
            for _ in range(40):  # the abort itself happens in the event loop: wait there, not in a sleep
                if open_descriptors() == before - 1:
                    break
                await asyncio.sleep(0.05)
            assert open_descriptors() == before - 1
            agent.wait_start_gap()
            for number in ["7700000000000003", "7700000000000004"]:
                line.send(scan(number))
                assert await receive(staying, DATA_WAIT) == data_message(number)
                await asyncio.sleep(SCAN_GAP)
            assert agent.log_lines("Websocket message send error") == []  # leaving is not a failure

    with PushAgent(tmp_path, line.path) as agent:
        run(scenario())
