"""The web server's defences, over real sockets: a ceiling on connections that keeps it answering when clients
hold more sockets than it has descriptors, deadlines that close stalled requests, idle keep-alive connections
and unfinished TLS handshakes, a push channel where pages that stop reading hold up nobody else, a size limit
on pages' messages, resources given back when pages leave, a clean stop on SIGTERM and SIGINT, and the
refusal of transfer codings the server cannot decode."""
import asyncio
import concurrent.futures
import contextlib
import ctypes
import os
import re
import resource
import selectors
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from rig.agent import Agent, fd_count, rss_bytes, status_value, wait_for_port, wait_until
from rig.pcsc import MountNamespace
from rig.scanner import Line, ScannerAgent
from push import (READERS, TICK, PushAgent, announce, data_message, handshake, page, read_answer, read_head, receive,
                  scan)

NO_SCANNER = "/dev/no-such-scanner"
ANNOUNCEMENT = b'{"type":"readers"}'
SEND_ERROR = "Websocket message send error: "

# The server's defaults.
REQUEST_DEADLINE = 30.0     # from a request's first byte to its end; also the TLS and WebSocket handshakes
KEEP_ALIVE_IDLE = 60.0      # a kept connection waiting for its next request
CLOSE_TOO_BIG = 1009        # the close code for a page's message beyond 64 KiB


# ---- helpers ---------------------------------------------------------------------------------------------

def rss_mib(pid):
    return rss_bytes(pid) / (1 << 20)


@contextlib.contextmanager
def open_file_limit(at_least):
    """Raises this process's own open-file limit for the sockets a test holds, and puts it back afterwards."""
    before = resource.getrlimit(resource.RLIMIT_NOFILE)
    soft, hard = before
    if soft != resource.RLIM_INFINITY and soft < at_least:
        if hard != resource.RLIM_INFINITY and hard < at_least:
            hard = at_least  # the tests run as root, who may raise the hard limit
        resource.setrlimit(resource.RLIMIT_NOFILE, (at_least, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, before)


def closed_within(sock, limit, trickle=b"", every=5.0):
    """Seconds from now until the agent ends the connection (recv gives b"" or a reset), meanwhile sending the
    bytes of `trickle` one at a time, the first at once and then one every `every` seconds. Whatever the agent
    sends before it closes (say a 408 answer or a TLS alert) is read and ignored. None if still open after
    `limit` seconds."""
    start = time.monotonic()
    next_send = start
    while True:
        now = time.monotonic()
        if now - start >= limit:
            return None
        if trickle and now >= next_send:
            try:
                sock.send(trickle[:1])
            except (BrokenPipeError, ConnectionResetError):
                return time.monotonic() - start
            trickle = trickle[1:]
            next_send += every
        wait = start + limit - now
        if trickle:
            wait = min(wait, next_send - now)
        sock.settimeout(max(0.01, wait))
        try:
            data = sock.recv(4096)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return time.monotonic() - start
        if not data:
            return time.monotonic() - start


def read_status_line(sock, deadline):
    """The status line of the answer on sock, read by `deadline` (a monotonic time)."""
    data = b""
    while b"\r\n" not in data:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("no status line in time, got %r" % data)
        sock.settimeout(remaining)
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before an answer, got %r" % data)
        data += chunk
    return data.split(b"\r\n", 1)[0].decode("latin-1")


# WebSocket pages over raw sockets, for pages that must misbehave in ways a client library would not allow.

def client_frame(opcode, payload=b"", length=None):
    """A client frame with the FIN bit, masked with the zero key so that the payload goes unchanged. With
    `length` only the head is built, for a payload sent separately."""
    size = len(payload) if length is None else length
    head = bytes([0x80 | opcode])
    if size < 126:
        head += bytes([0x80 | size])
    elif size < 65536:
        head += bytes([0x80 | 126]) + size.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + size.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


ANNOUNCE_FRAME = client_frame(0x1, ANNOUNCEMENT)
PONG_FRAME = client_frame(0xA)  # an unsolicited pong: a heartbeat that asks for no answer


def server_frames(data):
    """([(opcode, payload), ...] of the whole unmasked frames at the start of data, the bytes left over)."""
    frames = []
    while len(data) >= 2:
        size, start = data[1] & 0x7F, 2
        if size == 126:
            if len(data) < 4:
                break
            size, start = int.from_bytes(data[2:4], "big"), 4
        elif size == 127:
            if len(data) < 10:
                break
            size, start = int.from_bytes(data[2:10], "big"), 10
        if len(data) < start + size:
            break
        frames.append((data[0] & 0x0F, data[start:start + size]))
        data = data[start + size:]
    return frames, data


def open_page(port, receive_buffer=None):
    """A raw socket past a successful WebSocket handshake, and the bytes that came after the switch answer."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if receive_buffer is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)  # before connect: sets the window
        sock.settimeout(5)
        sock.connect(("127.0.0.1", port))
        sock.sendall(handshake())
        head, rest = read_head(sock)
        assert head.startswith(b"HTTP/1.1 101 "), head
        return sock, rest
    except BaseException:
        sock.close()
        raise


def register_raw_pages(port, count):
    """Raw pages that announced themselves (all at once, so they share the wait) and received the reader list."""
    pages = []
    try:
        for _ in range(count):
            pages.append(open_page(port))
            pages[-1][0].sendall(ANNOUNCE_FRAME)
        deadline = time.monotonic() + TICK + 3.0
        for sock, data in pages:
            while True:
                frames, data = server_frames(data)
                if frames:
                    assert frames[0] == (0x1, READERS.encode()), frames
                    break
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                chunk = sock.recv(4096)
                if not chunk:
                    raise ConnectionError("closed before the reader list")
                data += chunk
    except BaseException:
        for sock, _ in pages:
            sock.close()
        raise
    return [sock for sock, _ in pages]


def idle_connections(port, count):
    """`count` TCP connections to the agent that send nothing."""
    held = []
    try:
        for _ in range(count):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
    except BaseException:
        for sock in held:
            sock.close()
        raise
    return held


def settled(read, quiet=1.0, timeout=15.0):
    """The value of read() once it has stayed the same for `quiet` seconds (or after `timeout`)."""
    deadline = time.monotonic() + timeout
    value, since = read(), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(0.1)
        current = read()
        if current != value:
            value, since = current, time.monotonic()
    return value


# ---- the ceiling on connections ------------------------------------------------------------------------------

def test_fresh_client_is_answered_while_idle_connections_exceed_the_descriptors(tmp_path):
    # With 1024 descriptors the agent cannot hold 1,100 connections: it must make room by closing the
    # longest-idle ones rather than stop accepting.
    agent = Agent("scanner_console", tmp_path, config={"device": {"serial_port": NO_SCANNER}})
    agent.args = ["prlimit", "--nofile=1024:1024", "--"] + agent.args
    with open_file_limit(4096), agent:
        held = idle_connections(agent.port, 1100)
        try:
            settled(lambda: fd_count(agent.process.pid))
            started = time.monotonic()
            deadline = started + 1.0
            try:
                with socket.create_connection(("127.0.0.1", agent.port), timeout=1.0) as fresh:
                    fresh.sendall(b"GET /readers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    status_line = read_status_line(fresh, deadline)
            except (socket.timeout, ConnectionError) as error:
                pytest.fail("GET /readers unanswered after %.2f s with 1,100 idle connections held (%s); the agent "
                            "holds %d descriptors" % (time.monotonic() - started, error, fd_count(agent.process.pid)))
            assert status_line.startswith("HTTP/1.1 "), status_line
            assert agent.process.poll() is None
        finally:
            for sock in held:
                sock.close()


# ---- deadlines -----------------------------------------------------------------------------------------------

def make_certificate(directory):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-keyout", str(directory / "key.pem"), "-out", str(directory / "cert.pem")],
                   check=True, capture_output=True)


def half_client_hello():
    """The first half of a real TLS ClientHello."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        client.do_handshake()
    hello = outgoing.read()
    return hello[:len(hello) // 2]


def trickled_request_head(port):
    # One byte every 5 s: the 41-byte head would take over 3 minutes to arrive.
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        return closed_within(sock, REQUEST_DEADLINE + 15, trickle=b"GET /readers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")


def idle_after_an_answer(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(b"GET /readers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        read_answer(sock)
        return closed_within(sock, KEEP_ALIVE_IDLE + 20)


def silent_tls_client(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        return closed_within(sock, REQUEST_DEADLINE + 15)


def half_tls_handshake(port):
    hello = half_client_hello()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(hello)
        return closed_within(sock, REQUEST_DEADLINE + 15)


def half_upgrade_head(port):
    head = handshake()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(head[:len(head) // 2])
        return closed_within(sock, REQUEST_DEADLINE + 15)


def test_stalled_connections_are_closed_at_their_deadlines(tmp_path):
    # All cases at once, each on its own connection, so that the whole takes as long as the longest deadline.
    for name in ["plain", "tls", "push"]:
        (tmp_path / name).mkdir()
    make_certificate(tmp_path / "tls")
    device = {"serial_port": NO_SCANNER}
    with contextlib.ExitStack() as stack:
        plain = stack.enter_context(Agent("scanner_console", tmp_path / "plain", config={"device": device}))
        tls = stack.enter_context(Agent("scanner_console", tmp_path / "tls",
                                        config={"server": {"use_ssl": True}, "device": device}))
        push = stack.enter_context(PushAgent(tmp_path / "push", NO_SCANNER))
        # name: (scenario, agent, seconds until closed: at least, at most)
        cases = {
            "request head trickling in": (trickled_request_head, plain, 20, 40),
            "kept connection idle after an answer": (idle_after_an_answer, plain, 50, 75),
            "TLS connection that sends nothing": (silent_tls_client, tls, 20, 40),
            "half a TLS ClientHello": (half_tls_handshake, tls, 20, 40),
            "half a WebSocket upgrade head": (half_upgrade_head, push, 20, 40),
        }
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
            futures = {name: pool.submit(scenario, running.port)
                       for name, (scenario, running, _, _) in cases.items()}
            closed_after = {name: future.result(timeout=120) for name, future in futures.items()}
        for running in (plain, tls, push):
            assert running.process.poll() is None
    wrong = ["%s: %s" % (name, "still open at the end of the wait" if seconds is None
                         else "closed after %.1f s, expected %d to %d s" % (seconds, cases[name][2], cases[name][3]))
             for name, seconds in closed_after.items()
             if seconds is None or not cases[name][2] <= seconds <= cases[name][3]]
    assert not wrong, "; ".join(wrong)


# ---- pages that stop reading -----------------------------------------------------------------------------

CLONE_NEWNET = 0x40000000
# Small TCP buffers in the agent's own network namespace, so that a page that stops reading fills them soon.
# A receiving page holds 4096 bytes at least (the least the system takes); the agent's side holds 1024.
SMALL_BUFFERS = ('ip link set lo up && echo "4096 4096 4096" >/proc/sys/net/ipv4/tcp_rmem && '
                 'echo "1024 1024 1024" >/proc/sys/net/ipv4/tcp_wmem && exec "$@"')
STUCK_PAGES = 5
SCAN_EVERY = 2.0        # faster than the broadcast period, so every pass has a new record for every page
FRESH = 6.0             # a scan, or a later one, reaches the healthy page this soon after it is written
HEARTBEAT = 10.0
SCANNING_LIMIT = 75.0


def in_network_namespace(pid, function, timeout):
    """Runs function() on a thread of its own that joined the network namespace of process `pid`, so that
    every socket it opens lives there; gives its value or raises its exception."""
    libc = ctypes.CDLL(None, use_errno=True)
    outcome = {}

    def body():
        try:
            fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns into the agent's network namespace")
            finally:
                os.close(fd)
            outcome["value"] = function()
        except BaseException as error:  # handed to the test's own thread
            outcome["error"] = error

    worker = threading.Thread(target=body, daemon=True)
    worker.start()
    worker.join(timeout)
    if worker.is_alive():
        raise TimeoutError("the scenario in the network namespace did not end within %d s" % timeout)
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


async def healthy_page_keeps_up(agent, line, stuck, barcodes):
    numbers = list(barcodes)
    messages = {data_message(number): index for index, number in enumerate(numbers)}
    async with page(agent) as healthy:
        await announce(healthy)
        assert await receive(healthy, TICK + 3.0) == READERS
        agent.wait_start_gap()
        written = []        # when each scan was written
        newest = -1         # index of the newest scan the healthy page received
        after_drops = None  # index of the first scan written once every stuck page was dropped
        started = time.monotonic()
        next_scan, next_heartbeat = started, started
        while after_drops is None or newest < after_drops:
            now = time.monotonic()
            assert now - started < SCANNING_LIMIT, (
                "after %d s only %d of %d stuck pages were dropped (send error lines)" %
                (SCANNING_LIMIT, len(agent.log_lines(SEND_ERROR)), STUCK_PAGES))
            if now >= next_scan:
                line.send(barcodes[numbers[len(written)]])
                written.append(now)
                next_scan += SCAN_EVERY
            if now >= next_heartbeat:
                for sock in stuck:  # they write, so they are never dropped as silent: only for not reading
                    with contextlib.suppress(OSError):
                        sock.send(PONG_FRAME)
                next_heartbeat += HEARTBEAT
            late = [index for index in range(newest + 1, len(written)) if now > written[index] + FRESH]
            assert not late, ("the healthy page has had no message for the scan written %.1f s ago (nor a later "
                              "one) after %.0f s of scanning; %d send error lines" %
                              (now - written[late[0]], now - started, len(agent.log_lines(SEND_ERROR))))
            if after_drops is None and len(agent.log_lines(SEND_ERROR)) >= STUCK_PAGES:
                after_drops = len(written)
            pending = [written[index] + FRESH for index in range(newest + 1, len(written))]
            wait = min([next_scan, next_heartbeat] + pending) - time.monotonic()
            try:
                message = await receive(healthy, max(0.05, min(wait, 0.5)))
            except asyncio.TimeoutError:
                continue
            assert message in messages and newest < messages[message] < len(written), (message, newest)
            newest = messages[message]


def drained_to_the_end(sock, timeout):
    """True when everything the agent sent is read and then the connection ends within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    sock.setblocking(True)
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
    return False


def fan_out_scenario(agent, line, barcodes):
    wait_for_port(agent.port, agent.process)
    stuck = []
    try:
        for _ in range(STUCK_PAGES):
            sock, _ = open_page(agent.port, receive_buffer=1)  # the smallest receive window the system allows
            sock.sendall(ANNOUNCE_FRAME)
            sock.setblocking(False)
            stuck.append(sock)
        asyncio.run(healthy_page_keeps_up(agent, line, stuck, barcodes))
        still_open = [index for index, sock in enumerate(stuck) if not drained_to_the_end(sock, 5.0)]
        assert not still_open, "stuck pages %s were not closed by the agent" % still_open
    finally:
        for sock in stuck:
            sock.close()


def test_pages_that_stop_reading_delay_no_other_page(tmp_path):
    barcodes = {"77%014d" % index: scan("77%014d" % index)
                for index in range(1, int(SCANNING_LIMIT / SCAN_EVERY) + 3)}
    with Line() as line:
        agent = PushAgent(tmp_path, line.path)
        agent.args = ["unshare", "--net", "sh", "-c", SMALL_BUFFERS, "sh"] + agent.args
        agent.wait = False  # it listens in its own namespace, out of this thread's reach
        with agent:
            own = os.readlink("/proc/self/ns/net")
            assert wait_until(lambda: agent.process.poll() is not None or
                              os.readlink("/proc/%d/ns/net" % agent.process.pid) != own), "no namespace of its own"
            in_network_namespace(agent.process.pid, lambda: fan_out_scenario(agent, line, barcodes), timeout=150)
            assert agent.process.poll() is None


# ---- oversized messages ------------------------------------------------------------------------------------

BIG_MESSAGE = 15 * 1024 * 1024  # far beyond the 64 KiB a page's message may have
BIG_PAGES = 40
# Above the agent's own idle size: a sanitizer build starts larger and grows faster than a normal one (whose
# idle size is under 10 MiB), but buffering the 40 messages would take 600 MiB.
MEMORY_GROWTH_MIB = 100
CHUNK = memoryview(b"x" * 65536)


class BigSender:
    """A page that sends one 15 MiB text message before its announcement, reading all the while."""

    def __init__(self, sock, received):
        self.sock = sock
        sock.setblocking(False)
        self.head = memoryview(client_frame(0x1, length=BIG_MESSAGE))
        self.payload_left = BIG_MESSAGE
        self.sending = True
        self.received = received
        self.close_code = None
        self.ended = False

    def send_some(self):
        try:
            if self.head:
                self.head = self.head[self.sock.send(self.head):]
            elif self.payload_left:
                self.payload_left -= self.sock.send(CHUNK[:min(self.payload_left, len(CHUNK))])
            else:
                self.sending = False
        except BlockingIOError:
            pass
        except OSError:  # the agent went away mid-message: what it sent before is still read
            self.sending = False

    def read_some(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.ended = True
            return
        self.received += data
        frames, _ = server_frames(self.received)
        for opcode, payload in frames:
            if opcode == 0x8 and self.close_code is None:
                self.close_code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
                # The closing handshake is seen: stop mid-message and end our side, as a browser tab would.
                self.sending = False
                with contextlib.suppress(OSError):
                    self.sock.shutdown(socket.SHUT_WR)


def test_oversized_messages_are_refused_with_1009_without_buffering_them(tmp_path):
    with PushAgent(tmp_path, NO_SCANNER) as agent:
        pid = agent.process.pid
        idle = rss_mib(pid)
        limit = idle + MEMORY_GROWTH_MIB
        senders = []
        try:
            for _ in range(BIG_PAGES):
                senders.append(BigSender(*open_page(agent.port)))
            peak = rss_mib(pid)
            with selectors.DefaultSelector() as selector:
                for sender in senders:
                    selector.register(sender.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, sender)
                deadline = time.monotonic() + 60
                while any(not sender.ended for sender in senders) and time.monotonic() < deadline:
                    for key, events in selector.select(timeout=0.1):
                        sender = key.data
                        if events & selectors.EVENT_READ:
                            sender.read_some()
                        if events & selectors.EVENT_WRITE and sender.sending:
                            sender.send_some()
                        if sender.ended:
                            selector.unregister(sender.sock)
                        elif not sender.sending and events & selectors.EVENT_WRITE:
                            selector.modify(sender.sock, selectors.EVENT_READ, sender)
                    peak = max(peak, rss_mib(pid))
                    if peak > limit:
                        break  # stop feeding it at once
            assert peak <= limit, "the agent's resident memory went from %.0f to %.0f MiB" % (idle, peak)
            codes = [sender.close_code for sender in senders]
            assert codes == [CLOSE_TOO_BIG] * BIG_PAGES, "close codes seen: %s" % codes
            assert all(sender.ended for sender in senders), "%d connections not ended by the agent within 60 s" % (
                sum(not sender.ended for sender in senders))
        finally:
            for sender in senders:
                sender.sock.close()
        assert wait_until(lambda: rss_mib(pid) <= limit, timeout=5)
        assert agent.process.poll() is None


# ---- departed pages ------------------------------------------------------------------------------------

PAGES = 50
THREAD_ALLOWANCE = 4  # a fixed pool may start a worker or two more under load, never one per page


@contextlib.contextmanager
def push_agent_without_reader(workdir):
    """card_reader_console in push mode where no PC/SC daemon can be reached: it never lists a reader."""
    namespace = MountNamespace()  # an empty /run/pcscd of its own, whatever runs on the machine
    try:
        with namespace.agent("card_reader_console", workdir, config={"server": {"use_ws": True}}) as agent:
            yield agent
    finally:
        namespace.close()


@contextlib.contextmanager
def push_agent_with_scanner(workdir):
    with Line() as line, PushAgent(workdir, line.path) as agent:
        yield agent


async def visit(agent, count, register, peak):
    """`count` pages at once that announce themselves, receive the reader list if `register`, and close; the
    agent's highest thread count meanwhile goes to peak[0]."""
    pid = agent.process.pid

    async def sample():
        while True:
            peak[0] = max(peak[0], status_value(pid, "Threads"))
            await asyncio.sleep(0.1)

    sampler = asyncio.ensure_future(sample())
    pages = []
    try:
        pages = await asyncio.gather(*(page(agent) for _ in range(count)))
        for ws in pages:
            await announce(ws)
        if register:
            for ws in pages:
                assert await receive(ws, TICK + 3.0) == READERS
        else:
            await asyncio.sleep(TICK + 0.5)  # every page waits through a look for readers
    finally:
        await asyncio.gather(*(ws.close() for ws in pages))
        sampler.cancel()


@pytest.mark.parametrize("start, register", [(push_agent_without_reader, False), (push_agent_with_scanner, True)],
                         ids=["waiting-for-a-reader", "registered"])
def test_departed_pages_give_back_descriptors_and_threads(tmp_path, start, register):
    with start(tmp_path) as agent:
        pid = agent.process.pid
        asyncio.run(visit(agent, 1, register, [0]))  # anything opened once, on first use, is part of the baseline
        time.sleep(TICK)
        fds, threads = fd_count(pid), status_value(pid, "Threads")
        peak = [threads]
        asyncio.run(visit(agent, PAGES, register, peak))
        assert peak[0] <= threads + THREAD_ALLOWANCE, "threads went from %d to %d with %d pages" % (
            threads, peak[0], PAGES)
        assert wait_until(lambda: fd_count(pid) <= fds, timeout=3.0), (
            "%d descriptors 3 s after %d pages left, %d before" % (fd_count(pid), PAGES, fds))
        assert agent.process.poll() is None


# ---- stopping ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("use_ws", [False, True], ids=["polling", "push"])
@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_signal_ends_with_status_0_while_clients_are_connected(tmp_path, use_ws, stop):
    with Line() as line:
        with PushAgent(tmp_path, line.path) if use_ws else ScannerAgent(tmp_path, line.path) as agent:
            if not use_ws:
                assert wait_until(lambda: agent.request("/readers")[0] == 200)
            held = idle_connections(agent.port, 100)
            try:
                if use_ws:
                    held += register_raw_pages(agent.port, 3)
                else:
                    for _ in range(3):  # pages polling on kept connections
                        sock = socket.create_connection(("127.0.0.1", agent.port), timeout=5)
                        held.append(sock)
                        sock.sendall(b"GET /readers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                        assert read_answer(sock)[0] == 200
                agent.process.send_signal(stop)
                try:
                    status = agent.process.wait(timeout=2.0)
                except subprocess.TimeoutExpired:
                    pytest.fail("still running 2 s after %s" % stop.name)
                assert status == 0, "ended with status %d" % status
            finally:
                for sock in held:
                    sock.close()


# ---- transfer codings -------------------------------------------------------------------------------------

@pytest.mark.parametrize("coding, body, status", [
    ("gzip", b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 400),
    ("chunked", b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200),
], ids=["gzip-refused", "chunked-decoded"])
def test_request_body_transfer_coding(tmp_path, coding, body, status):
    # The server decodes chunked bodies only; a body in any other coding has no length it can know.
    with Line() as line, ScannerAgent(tmp_path, line.path) as agent:
        assert wait_until(lambda: agent.request("/readers")[0] == 200)
        with socket.create_connection(("127.0.0.1", agent.port), timeout=5) as sock:
            sock.sendall(b"POST /readers HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: %s\r\n\r\n" % coding.encode()
                         + body)
            got, status_line, _, answer = read_answer(sock)
            assert got == status, status_line
            if status == 200:
                assert answer == b'[{"name":"scanner","card":true}]'
                # The body was read to its end: the connection serves the next request.
                sock.sendall(b"GET /readers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                assert read_answer(sock)[0] == 200


def test_close_with_an_invalid_code_is_answered_with_1002(tmp_path):
    with PushAgent(tmp_path, NO_SCANNER) as agent:
        for code in [0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2000, 2999]:
            sock, data = open_page(agent.port)
            with sock:
                sock.sendall(client_frame(0x8, code.to_bytes(2, "big")))
                frames, deadline = [], time.monotonic() + 5
                while not frames and time.monotonic() < deadline:
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    frames, data = server_frames(data + chunk)
            assert frames and frames[0] == (0x8, (1002).to_bytes(2, "big")), (code, frames)


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("use_ws", [False, True], ids=["polling", "push"])
def test_agent_sleeps_once_the_requests_stop(tmp_path, use_ws):
    """The I/O threads sleep as soon as their work is done: seconds after a burst of requests, with kept
    connections and a registered page still open and the timers ticking, the agent uses next to no CPU."""
    with Line() as line:
        with PushAgent(tmp_path, line.path) if use_ws else ScannerAgent(tmp_path, line.path) as agent:
            assert wait_until(lambda: agent.request("/readers" if not use_ws else "/status")[0] == 200)
            held = idle_connections(agent.port, 20)
            try:
                if use_ws:
                    held += register_raw_pages(agent.port, 1)
                for _ in range(200):
                    agent.request("/status")
                time.sleep(0.5)  # the burst's last work is over
                before = cpu_seconds(agent.process.pid)
                time.sleep(TICK + 1.0)  # a broadcast pass and several sweeps of the connection table
                used = cpu_seconds(agent.process.pid) - before
                # A thread that never went to sleep would use a whole core's worth.
                assert used < 0.2, f"{used:.2f} s of CPU in {TICK + 1.0:.0f} s of idling"
            finally:
                for sock in held:
                    sock.close()


# ---- the end of a connection ------------------------------------------------------------------------------

PIPELINED = 500


def answers_in(data):
    """The status codes of the answers in `data`, whose bodies are all sized by Content-Length."""
    codes = []
    while data:
        head, separator, rest = data.partition(b"\r\n\r\n")
        assert separator, "an answer cut short: %r" % head[:200]
        lines = head.split(b"\r\n")
        codes.append(int(lines[0].split()[1]))
        length = next((int(line.split(b":", 1)[1]) for line in lines[1:] if line.lower().startswith(b"content-length:")),
                      0)
        data = rest[length:]
    return codes


@pytest.mark.parametrize("use_ssl", [False, True], ids=["http", "https"])
def test_answers_before_a_malformed_request_all_reach_the_client(tmp_path, use_ssl):
    # The agent answers the malformed request and closes: the answers it wrote before must not be lost to a
    # reset, as they would be if it closed with the client's bytes still unread.
    if use_ssl:
        make_certificate(tmp_path)
    with Agent("scanner_console", tmp_path, config={"server": {"use_ssl": use_ssl},
                                                    "device": {"serial_port": NO_SCANNER}}) as agent:
        sock = socket.create_connection(("127.0.0.1", agent.port), timeout=10)
        if use_ssl:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            sock = context.wrap_socket(sock, server_hostname="localhost")
        with sock:
            # More after the malformed request: bytes the agent never reads as a request.
            sock.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * PIPELINED
                         + b"GET /status HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n" + b"x" * 8192)
            received, deadline = b"", time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    chunk = sock.recv(65536)
                except (ssl.SSLEOFError, ssl.SSLZeroReturnError):
                    break
                except ConnectionResetError:
                    pytest.fail("reset after %d answers" % len(answers_in(received[:received.rfind(b"HTTP/1.1 ")])))
                if not chunk:
                    break
                received += chunk
        codes = answers_in(received)
        assert codes == [200] * PIPELINED + [400], "%d answers, the last %s" % (len(codes), codes[-3:])


# ---- floods of slow clients ---------------------------------------------------------------------------------

FLOOD_FILES = 1024        # the agent's open-file limit here: a ceiling of 960 connections, soon reached
FLOOD_SECONDS = 20
PROBE_EVERY = 0.2         # a real client's request, each on a new connection
PROBE_WITHIN = 1.0
ROOM_LINE = re.compile(r"Connections: (\d+) closed to make room and (\d+) refused in the last minute \(ceiling (\d+)\)")
# slowhttptest's attacks: a request head sent a header every few seconds, or a body a few bytes at a time.
FLOODS = {
    "slow-head": ["-H", "-c", "2000", "-r", "500", "-i", "3", "-x", "10"],
    "slow-body": ["-B", "-c", "2000", "-r", "500", "-i", "3", "-x", "10", "-s", "8192"],
}


def probe(port, use_ssl, stop, outcomes):
    """Asks for /readers every PROBE_EVERY seconds until `stop` is set, noting for each request whether an
    answer came within PROBE_WITHIN seconds (and else why not)."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    next_at = time.monotonic()
    while not stop.is_set():
        started = time.monotonic()
        deadline = started + PROBE_WITHIN
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=PROBE_WITHIN) as raw:
                sock = context.wrap_socket(raw, server_hostname="localhost") if use_ssl else raw
                sock.sendall(b"GET /readers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                status_line = read_status_line(sock, deadline)
                outcomes.append(None if status_line.startswith("HTTP/1.1 ") else status_line)
        except (OSError, ssl.SSLError) as error:
            outcomes.append("%s after %.2f s" % (error.__class__.__name__, time.monotonic() - started))
        next_at += PROBE_EVERY
        stop.wait(max(0.0, next_at - time.monotonic()))


@pytest.mark.parametrize("flood", FLOODS, ids=list(FLOODS))
def test_a_real_client_is_served_through_a_flood_of_slow_clients(tmp_path, flood):
    # Plain and TLS at once, each agent flooded past its ceiling by slowhttptest while a real client asks
    # five times a second. The slow connections must give way to the real client's; the agent says so.
    for name in ["http", "https"]:
        (tmp_path / name).mkdir()
    make_certificate(tmp_path / "https")
    device = {"serial_port": NO_SCANNER}
    with contextlib.ExitStack() as stack:
        agents = {}
        for name in ["http", "https"]:
            agent = Agent("scanner_console", tmp_path / name, config={"server": {"use_ssl": name == "https"},
                                                                      "device": device})
            agent.args = ["prlimit", "--nofile=%d:%d" % (FLOOD_FILES, FLOOD_FILES), "--"] + agent.args
            agents[name] = stack.enter_context(agent)
        floods, probes, outcomes, stop = [], [], {name: [] for name in agents}, threading.Event()
        try:
            for name, agent in agents.items():
                url = "%s://127.0.0.1:%d/readers" % (name, agent.port)
                floods.append(subprocess.Popen(["slowhttptest", *FLOODS[flood], "-p", "3", "-l", str(FLOOD_SECONDS),
                                                "-u", url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(3)  # the ceiling is reached
            for name, agent in agents.items():
                probes.append(threading.Thread(target=probe, args=(agent.port, name == "https", stop, outcomes[name])))
                probes[-1].start()
            time.sleep(FLOOD_SECONDS - 5)
        finally:
            stop.set()
            for thread in probes:
                thread.join(timeout=10)
            for process in floods:
                process.kill()
                process.wait()
        for name, agent in agents.items():
            assert agent.process.poll() is None
            answered = outcomes[name].count(None)
            failures = [outcome for outcome in outcomes[name] if outcome is not None]
            assert len(outcomes[name]) >= 50 and answered >= 0.99 * len(outcomes[name]), (
                "%s: %d of %d requests answered within %.0f s; %s" % (name, answered, len(outcomes[name]),
                                                                      PROBE_WITHIN, failures[:5]))
            said = [ROOM_LINE.search(line) for line in agent.stderr().splitlines()]
            counts = [match for match in said if match]
            assert counts and int(counts[0].group(1)) > 0, "%s: no room-making line in the log" % name
            assert int(counts[0].group(3)) == FLOOD_FILES - 64
