"""The client side of the push channel that the WebSocket tests share: scanner_console in push mode, the
opening handshake in raw HTTP, pages over python3-websockets, and the exact messages a page gets."""
import asyncio
import time

import websockets

from rig.agent import Agent
from rig.scanner import ScannerAgent, barcode

TICK = 3.0  # the period of the wait for readers and of the broadcast passes
READERS = '{"type":"readers","data":[{"name":"scanner","card":true}]}\n'
SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def data_message(number):
    """The exact data message of an ENP barcode with this number."""
    return ('{"type":"data","data":{"device":"BARCODE_SCANNER","card":"card","name":"","surname":"",'
            '"patronymic":"","birthDate":"","gender":0,"policyType":"ENP","policyNumber":"%s",'
            '"policyIssueDate":"","insuranceAccountNumber":""}}\n' % number)


def scan(number):
    return barcode(kind="ENP", number=number)


class PushAgent(ScannerAgent):
    """scanner_console in push mode, reading `serial_port`."""

    def __init__(self, workdir, serial_port, allowed_hosts=None, server=None):
        settings = {"use_ws": True, **(server or {})}
        if allowed_hosts is not None:
            settings["allowed_hosts"] = allowed_hosts
        Agent.__init__(self, "scanner_console", workdir,
                       config={"server": settings, "device": {"serial_port": serial_port}})


# Raw HTTP, for the handshake answers.

def handshake(method="GET", omit=(), version="HTTP/1.1", **headers):
    """An opening request; keyword headers are written with underscores for hyphens and replace the defaults."""
    fields = {"Host": "127.0.0.1", "Connection": "Upgrade", "Upgrade": "websocket",
              "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": SAMPLE_KEY}
    for name in omit:
        del fields[name]
    fields.update({name.replace("_", "-"): value for name, value in headers.items()})
    lines = ["%s / %s" % (method, version)] + ["%s: %s" % item for item in fields.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_head(sock):
    """The head of the answer on sock, without its blank line, and the bytes that arrived after it: the start of
    the body or, after a 101, the first WebSocket frames."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the end of an answer's head: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head, rest


def read_answer(sock):
    """(status, status line, headers with lower-case names, body) of one HTTP answer; the body as long as
    Content-Length."""
    head, body = read_head(sock)
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for header in header_lines:
        name, value = header.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", 0))
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            break
        body += chunk
    return int(status_line.split(" ")[1]), status_line, headers, body


# WebSocket pages (asyncio client of python3-websockets).

def page(agent, origin=None, scheme="ws", ssl_context=None):
    # The agent never reads a registered page again, so it answers neither pings nor a close: keep the client
    # from sending pings and from waiting long for a closing handshake.
    return websockets.connect("%s://127.0.0.1:%d/" % (scheme, agent.port), origin=origin, ping_interval=None,
                              close_timeout=0.5, ssl=ssl_context)


async def announce(ws):
    """Sends the page's announcement; gives the moment before the send, which the agent cannot precede (taken
    after it, a client resumed late by a loaded machine would see the agent's 3 s wait as shorter)."""
    sent = time.monotonic()
    await ws.send('{"type":"readers"}')
    return sent


async def receive(ws, timeout):
    return await asyncio.wait_for(ws.recv(), timeout)
