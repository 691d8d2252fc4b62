"""Who can reach the record: the addresses the agent listens on for each form of `listen_address`, the
origins and Host names whose requests the polling endpoints answer when `allowed_hosts` lists pages, and
the default `*` that answers as it always has. Every connection goes to loopback only."""
import glob
import os
import re
import socket
import ssl
import subprocess

import pytest

from push import read_answer
from rig.agent import Agent, run_to_end, wait_until

DATED = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
READERS = b'[{"name":"scanner","card":true}]'
PAGE = "http://mis.clinic:8080"
WARNING = "Warning: listening beyond loopback"


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


# ---- listening addresses -------------------------------------------------------------------------------

def _socket_inodes(pid):
    inodes = set()
    for fd in glob.glob(f"/proc/{pid}/fd/*"):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def _address(hex_address, family):
    raw = bytes.fromhex(hex_address)
    if family == socket.AF_INET:
        return socket.inet_ntop(family, raw[::-1])
    # /proc shows IPv6 as four 32-bit words, each in host (little-endian) order.
    return socket.inet_ntop(family, b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4)))


def listening_sockets(pid):
    """{(address, port)} of the TCP sockets in LISTEN state that the process holds, read from /proc."""
    inodes = _socket_inodes(pid)
    found = set()
    for table, family in (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6)):
        with open(f"/proc/{pid}/net/{table}") as f:
            next(f)
            for row in f:
                fields = row.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state == "0A" and inode in inodes:
                    address, port = local.split(":")
                    found.add((_address(address, family), int(port, 16)))
    return found


def reachable(host, port):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


# listen_address, the sockets expected, reachable over 127.0.0.1, over ::1, a warning logged.
LISTEN_FORMS = [
    (None, {"127.0.0.1", "::1"}, True, True, False),
    ("", {"127.0.0.1", "::1"}, True, True, False),
    ("*", {"::"}, True, True, True),
    ("127.0.0.1", {"127.0.0.1"}, True, False, False),
    ("::1", {"::1"}, False, True, False),
    ("[::1]", {"::1"}, False, True, False),
    ("0.0.0.0", {"0.0.0.0"}, True, False, True),
    ("::", {"::"}, False, True, True),  # an IPv6 literal means IPv6 alone
]


@pytest.mark.parametrize("listen, addresses, by_v4, by_v6, warned", LISTEN_FORMS,
                         ids=["absent", "empty", "every", "ipv4-loopback", "ipv6-loopback", "bracketed", "ipv4-any",
                              "ipv6-any"])
def test_listens_where_listen_address_says(tmp_path, listen, addresses, by_v4, by_v6, warned):
    if not has_ipv6_loopback():
        if not by_v4:
            pytest.skip("no IPv6 loopback on this machine")
        addresses, by_v6 = addresses - {"::1"}, False
    server = {} if listen is None else {"listen_address": listen}
    with Agent("card_reader_console", tmp_path, {"server": server}, wait=by_v4) as agent:
        if not by_v4:
            assert wait_until(lambda: reachable("::1", agent.port), timeout=10.0), agent.stderr()
        assert listening_sockets(agent.process.pid) == {(a, agent.port) for a in addresses}
        assert reachable("127.0.0.1", agent.port) == by_v4
        if has_ipv6_loopback():
            assert reachable("::1", agent.port) == by_v6
        err = agent.stderr()
    assert (WARNING in err) == warned, err
    if warned:
        assert re.search(DATED + re.escape(WARNING) + r' \(listen_address "%s", port %d\): other machines can '
                         r"read the patient's record\n" % (re.escape(listen), agent.port), err), err


@pytest.mark.parametrize("listen", ["localhost", "example.org", "127.0.0.1:5000", "9" * 5000])
def test_listen_address_that_is_no_ip_ends_with_config_read_error(tmp_path, listen):
    (tmp_path / "conf.json").write_text('{"server": {"listen_address": "%s"}}' % listen)
    status, err = run_to_end("card_reader_console", tmp_path)
    assert status == 1
    assert re.fullmatch(DATED + r'Config read error: server\.listen_address "[^"]{1,100}"(\.\.\. \(\d+ bytes\))?: '
                        r'not an IP address, "\*" \(every address\) or empty \(loopback only\)\n', err), err


# Addresses no page could ever reach the agent at: refused when the file is read, saying why, before anything
# is prepared (not a start that fails later with "bind: Invalid argument", or one that serves nobody).
@pytest.mark.parametrize("listen, why", [
    ("::ffff:127.0.0.1", "an IPv4-mapped IPv6 address, which an IPv6 socket cannot listen on; write 127.0.0.1 "
                         "instead"),
    ("224.0.0.1", "a multicast address (224.0.0.0/4), which no connection can reach"),
    ("255.255.255.255", "the broadcast address, which no connection can reach"),
    ("fe80::1", "a link-local address (fe80::/10), which can only be listened on through a network interface, and "
                "listen_address names none"),
])
def test_listen_address_no_server_can_bind_ends_with_config_read_error(tmp_path, listen, why):
    (tmp_path / "conf.json").write_text('{"server": {"listen_address": "%s"}}' % listen)
    status, err = run_to_end("card_reader_console", tmp_path)
    assert status == 1
    assert re.fullmatch(DATED + r'Config read error: server\.listen_address "%s": %s\n' % (re.escape(listen),
                                                                                          re.escape(why)), err), err


def test_loopback_port_taken_on_ipv6_alone_is_still_an_error(tmp_path):
    if not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback on this machine")
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as holder:
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        holder.bind(("::1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        (tmp_path / "conf.json").write_text('{"server": {"server_port": %d}}' % port)
        status, err = run_to_end("card_reader_console", tmp_path)
    assert status == 1
    assert re.search(r"Web server run error: listen tcp \[::1\]:%d: bind: " % port, err), err


# ---- origins and Host names ----------------------------------------------------------------------------

def scanner(tmp_path, line, **server):
    return Agent("scanner_console", tmp_path, {"server": server, "device": {"serial_port": line.path}})


def ask(agent, method="GET", path="/readers", tls=False, **fields):
    headers = {name.replace("_", "-"): value for name, value in fields.items()}
    return agent.request(path, method=method, tls=tls, headers=headers)


def wait_for_scanner(agent):
    assert wait_until(lambda: agent.request("/readers")[0] == 200, timeout=10.0), agent.stderr()


# (method, request header fields, status, Access-Control-Allow-Origin, body) with allowed_hosts listing PAGE.
LISTED = [
    ("GET", dict(Origin=PAGE), 200, PAGE, READERS),
    ("POST", dict(Origin=PAGE, Host="localhost"), 200, PAGE, READERS),
    ("GET", dict(Origin="http://evil.example"), 403, None, b"Forbidden\n"),
    ("GET", dict(Origin="http://mis.clinic:9999"), 403, None, b"Forbidden\n"),
    ("GET", dict(Origin="null"), 403, None, b"Forbidden\n"),
    ("GET", {}, 200, None, READERS),
    ("GET", dict(Host="app.localhost:5000"), 200, None, READERS),
    ("GET", dict(Host="evil.example:5000"), 403, None, b"Forbidden\n"),
    ("GET", dict(Host="evil.example", Origin=PAGE), 403, None, b"Forbidden\n"),
    ("OPTIONS", {"Origin": PAGE, "Access-Control-Request-Method": "GET"}, 204, PAGE, b""),
    ("OPTIONS", {"Origin": "http://evil.example", "Access-Control-Request-Method": "GET"}, 403, None,
     b"Forbidden\n"),
]


def test_listed_pages_alone_read_the_record(tmp_path, line):
    with scanner(tmp_path, line, allowed_hosts="mis.clinic:8080,other.clinic") as agent:
        wait_for_scanner(agent)
        for method, fields, status, allow_origin, body in LISTED:
            case = (method, fields)
            got_status, headers, got_body = ask(agent, method, **fields)
            assert (got_status, got_body) == (status, body), case
            assert headers.get("access-control-allow-origin") == allow_origin, case
            assert headers.get("vary") == "Origin", case
            if status == 204:
                assert headers["access-control-allow-private-network"] == "true", case
                assert headers["access-control-allow-methods"] == "GET", case
            else:
                assert "access-control-allow-private-network" not in headers, case


def test_any_page_as_before_with_star(tmp_path, line):
    with scanner(tmp_path, line) as agent:
        wait_for_scanner(agent)
        for method, fields in [("GET", dict(Origin="http://evil.example", Host="evil.example")),
                               ("GET", {}),
                               ("OPTIONS", {"Origin": "http://evil.example", "Access-Control-Request-Method": "GET"})]:
            status, headers, body = ask(agent, method, **fields)
            assert (status, body) == (200, READERS), (method, fields)
            assert sorted(headers) == ["access-control-allow-origin", "content-length", "content-type", "date"]
            assert headers["access-control-allow-origin"] == "*"


def make_certificate(directory, names):
    """cert.pem and key.pem in `directory`, self-signed, issued for localhost and the DNS names given."""
    san = ",".join("DNS:" + name for name in names)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=" + san, "-keyout", str(directory / "key.pem"),
                    "-out", str(directory / "cert.pem")], check=True, capture_output=True)


def raw_answer(port, tls, target, host, fields=()):
    """(status, body) of one request written byte for byte: the target as given (absolute form too) and the
    Host line as given."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        sock = context.wrap_socket(sock)
    with sock:
        lines = ["GET %s HTTP/1.1" % target, "Host: %s" % host, "Connection: close"] + list(fields)
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        status, _, _, body = read_answer(sock)
        return status, body


HANDSHAKE_FIELDS = ("Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==")
CERTIFICATE_NAMES = ["agent.clinic.example", "*.desks.clinic.example"]
OK, FORBIDDEN, BAD = "ok", 403, 400

# (request target, Host, answer over HTTP, answer over HTTPS) with allowed_hosts listing PAGE and a certificate
# issued for CERTIFICATE_NAMES; {port} is the agent's.
HOST_CASES = [
    ("/readers", "localhost:{port}", OK, OK),
    ("/readers", "127.0.0.1:{port}", OK, OK),
    ("/readers", "[::1]:{port}", OK, OK),
    ("/readers", "app.localhost", OK, OK),
    ("/readers", "agent.clinic.example:{port}", FORBIDDEN, OK),
    ("/readers", "Agent.Clinic.Example", FORBIDDEN, OK),
    ("/readers", "desk7.desks.clinic.example:{port}", FORBIDDEN, OK),
    ("/readers", "a.b.desks.clinic.example", FORBIDDEN, FORBIDDEN),
    ("/readers", "clinic.example", FORBIDDEN, FORBIDDEN),
    ("/readers", "evil.example:{port}", FORBIDDEN, FORBIDDEN),
    ("/readers", "localhost.evil.example", FORBIDDEN, FORBIDDEN),
    ("http://localhost:{port}/readers", "localhost:{port}", OK, OK),
    ("https://agent.clinic.example:{port}/readers", "agent.clinic.example:{port}", FORBIDDEN, OK),
    ("http://evil.example/readers", "evil.example", FORBIDDEN, FORBIDDEN),
    ("http://evil.example/readers", "localhost", BAD, BAD),
    ("http://localhost/readers", "evil.example", BAD, BAD),
    ("http://localhost@evil.example/readers", "localhost", BAD, BAD),
    ("ftp://localhost/readers", "localhost", BAD, BAD),
]


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize("push", [False, True], ids=["polling", "push"])
def test_one_host_rule_on_every_route_and_scheme(tmp_path, line, push, tls):
    make_certificate(tmp_path, CERTIFICATE_NAMES)
    with scanner(tmp_path, line, allowed_hosts="mis.clinic:8080", use_ws=push, use_ssl=tls) as agent:
        if not push:
            assert wait_until(lambda: agent.request("/readers", tls=tls)[0] == 200, timeout=10.0), agent.stderr()
        served = 101 if push else 200
        for target, host, over_http, over_https in HOST_CASES:
            target, host = target.format(port=agent.port), host.format(port=agent.port)
            expected = over_https if tls else over_http
            expected = served if expected == OK else expected
            status, body = raw_answer(agent.port, tls, target, host, HANDSHAKE_FIELDS if push else ())
            assert status == expected, (target, host, status, body)
            if status == FORBIDDEN:
                assert body == (b"Forbidden\nCould not open websocket connection\n" if push else b"Forbidden\n")
            # /status, and the record's own /data, follow the same rule.
            status, _ = raw_answer(agent.port, tls, target.replace("/readers", "/status"), host)
            assert status == (200 if expected in (101, 200) else expected), ("/status", target, host, status)
            if not push:
                status, _ = raw_answer(agent.port, tls, target.replace("/readers", "/data"), host)
                assert status == (404 if expected == 200 else expected), ("/data", target, host, status)
        # Said once however often asked. (In push mode the pages let in and closed at once take the log's
        # lines for a minute as read errors, so the line need not come.)
        refused = 'Refused a request for host "evil.example": not a name of this machine'
        assert agent.stderr().count(refused) in ((0, 1) if push else (1,)), agent.stderr()


LOG_LINES_PER_MINUTE = 10  # what all refusals and page errors together may write to the log in a minute


@pytest.mark.parametrize("push", [False, True], ids=["polling", "push"])
def test_a_flood_of_new_names_writes_a_few_lines_a_minute(tmp_path, line, push):
    """A page that makes up a new origin or Host for every request cannot wipe the log's history: the
    polling side and the push channel share one limit for the whole agent."""
    with scanner(tmp_path, line, allowed_hosts="mis.clinic:8080", use_ws=push) as agent:
        before = agent.stderr()
        for n in range(100):
            path = "/status" if push else "/readers"
            assert raw_answer(agent.port, False, path, "localhost", ["Origin: http://evil%d.example" % n])[0] == 403
            assert raw_answer(agent.port, False, path, "evil%d.example" % n)[0] == 403
            if push:
                fields = HANDSHAKE_FIELDS + ("Origin: http://bad%d.example" % n,)
                assert raw_answer(agent.port, False, "/", "localhost", fields)[0] == 403
        assert agent.request("/status")[0] == 200  # still serving
        written = agent.stderr()[len(before):].splitlines()
    assert len(written) == LOG_LINES_PER_MINUTE, written
    assert all(re.fullmatch(DATED + r"Refused a (page from origin|request for host) .*", w) for w in written), written


# allowed_hosts as people write it: (entries, the origins it serves, the origins it refuses, the entries warned
# about at start-up). Checked on the polling endpoints and on the WebSocket handshake alike.
ALLOWED_HOSTS = [
    ("mis.clinic.example, other.clinic.example", ["https://other.clinic.example"], ["https://evil.example"], []),
    ("MIS.Clinic.Example", ["https://mis.clinic.example", "http://MIS.clinic.example"], [], []),
    ("mis.clinic.example:443", ["https://mis.clinic.example"], ["http://mis.clinic.example"], []),
    ("https://mis.clinic.example", ["https://mis.clinic.example"], ["http://mis.clinic.example"], []),
    ("mis.clinic.example:8443", ["https://mis.clinic.example:8443"], ["https://mis.clinic.example"], []),
    ("mis.clinic.example,,https://x.example/app, *", ["https://mis.clinic.example"], ["null", "https://x.example"],
     ['""', '"https://x.example/app"', '"*"']),
]


def handshake_status(agent, origin):
    """The status a WebSocket handshake from `origin` is answered with (101 when the page is let in)."""
    status, _, _ = agent.request("/", headers={"Connection": "Upgrade", "Upgrade": "websocket", "Origin": origin,
                                                "Sec-WebSocket-Version": "13",
                                                "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
    return status


@pytest.mark.parametrize("push", [False, True], ids=["polling", "push"])
@pytest.mark.parametrize("allowed, served, refused, warned", ALLOWED_HOSTS,
                         ids=["space", "capitals", "default-port", "scheme", "port", "unmatchable"])
def test_allowed_hosts_as_written_by_people(tmp_path, line, push, allowed, served, refused, warned):
    with scanner(tmp_path, line, allowed_hosts=allowed, use_ws=push) as agent:
        for origin in served + refused:
            if push:
                status = handshake_status(agent, origin)
                assert status == (101 if origin in served else 403), (origin, status)
            else:
                status = ask(agent, path="/status", Origin=origin)[0]
                assert status == (200 if origin in served else 403), (origin, status)
        warnings = [line for line in agent.stderr().splitlines() if "Warning: allowed_hosts entry" in line]
        assert [w.split("entry ", 1)[1].split(" can never", 1)[0] for w in warnings] == warned, warnings
        for origin in refused:  # asked again: still one line each within the minute
            assert (handshake_status(agent, origin) if push else ask(agent, path="/status", Origin=origin)[0]) == 403
            assert agent.stderr().count(f'Refused a page from origin "{origin}": not in allowed_hosts') == 1
