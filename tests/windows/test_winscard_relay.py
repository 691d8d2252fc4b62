"""The tests' WinSCard on its own, on a real PC/SC daemon. The relay, spoken to over its wire as winscard.dll
speaks: what it converts (pcsc-lite's C-long codes into Windows' 32-bit ones, UTF-8 multi-strings into UTF-16
ones, handles into pointer-wide ones above 32 bits), the checks Windows makes that pcsc-lite does not, the
behaviours it plays on command, and bad requests. The DLL, called under Wine by winscard_probe.exe through
the API's own types: signs and widths, the list's buffer rules, the send headers. A fault here could hide one
in the agent."""
import concurrent.futures
import os
import socket
import struct
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "wine_winscard"))

import relay as R  # noqa: E402
from rig.cards import SAMPLE_CARDS  # noqa: E402
from rig.pcsc import PcscDaemon  # noqa: E402
from wine_rig import WINDOWS_BUILD_DIR, WINE_RUN  # noqa: E402

SELECT_MF = bytes.fromhex("00A40000023F00")


class Client:
    """The relay started inside a daemon's namespace, and its wire."""

    def __init__(self, daemon):
        self.process = daemon.popen([sys.executable, R.__file__, "serve"], stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline().split()[1])

    def raw(self, data):
        """The relay's answer to `data`; what came before the relay closed, if it refused to read on."""
        answer = b""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as connection:
            try:
                connection.sendall(data)
                connection.shutdown(socket.SHUT_WR)
                while part := connection.recv(65536):
                    answer += part
            except (ConnectionError, OSError):
                pass
        return answer

    def call(self, operation, fields=b""):
        """(code as the 32-bit pattern, answer fields)."""
        answer = self.raw(struct.pack("<II", 4 + len(fields), operation) + fields)
        size, code = struct.unpack("<II", answer[:8])
        assert size == len(answer) - 4
        return code, answer[8:]

    def establish(self):
        code, fields = self.call(R.ESTABLISH, struct.pack("<I", 2))
        assert code == R.SUCCESS
        return struct.unpack("<Q", fields)[0]

    def list(self, context, mode=R.LIST_NAMES):
        return self.call(R.LIST_READERS, struct.pack("<QI", context, mode))

    def connect(self, context, name, encoded=None):
        units = encoded if encoded is not None else name.encode("utf-16-le")
        return self.call(R.CONNECT, struct.pack("<QIII", context, 2, 3, len(units)) + units)

    def transmit(self, card, protocol, command=SELECT_MF, header_length=8, capacity=258):
        return self.call(R.TRANSMIT, struct.pack("<QIIII", card, protocol, header_length, capacity, len(command))
                         + command)

    def wait(self, context, timeout, readers):
        """A status-change wait on [(name, current state)]: (code, [event state of each reader])."""
        fields = struct.pack("<QII", context, timeout, len(readers))
        for name, state in readers:
            units = name.encode("utf-16-le")
            fields += struct.pack("<II", state, len(units)) + units
        code, answer = self.call(R.GET_STATUS_CHANGE, fields)
        events, at = [], 4
        for _ in range(struct.unpack("<I", answer[:4])[0] if code == R.SUCCESS else 0):
            event, atr_length = struct.unpack("<II", answer[at:at + 8])
            events.append(event)
            at += 8 + atr_length
        return code, events

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


@pytest.fixture
def cyrillic_daemon(tmp_path):
    with PcscDaemon(tmp_path, name="Считыватель 𝄞") as running:
        yield running


@pytest.fixture
def client(cyrillic_daemon):
    started = Client(cyrillic_daemon)
    yield started
    started.close()


def connected_card(daemon, client, protocol="T1"):
    daemon.insert_card("mhi", protocol=protocol, **SAMPLE_CARDS["mhi"])
    code, fields = client.connect(client.establish(), daemon.readers[0])
    assert code == R.SUCCESS
    return struct.unpack("<QI", fields)


@pytest.mark.parametrize("value, code", [
    (0, 0),
    (0x8010001D, 0x8010001D),  # a 64-bit C long, as pcsc-lite's macros make it
    (-0x7FEFFFE3, 0x8010001D),  # the same code sign-extended
    (0x1_8010_0069, 0x80100069),  # nothing above the low 32 bits survives
])
def test_pcsc_lite_codes_become_windows_32_bit_codes(value, code):
    assert R.windows_code(value) == code


@pytest.mark.parametrize("names, units", [
    ([], b"\0\0"),
    (["A 00 00"], "A 00 00\0\0".encode("utf-16-le")),
    (["Ёж", "𝄞"], "Ёж\0".encode("utf-16-le") + b"\x34\xd8\x1e\xdd\0\0\0\0"),  # outside the BMP: a surrogate pair
])
def test_multi_strings_become_wide_ones(names, units):
    assert R.wide_multi_string(names) == units
    assert R.utf8_names(b"".join(n.encode() + b"\0" for n in names) + b"\0") == names


def test_reader_list_is_the_daemons_in_utf16_with_its_length_in_characters(cyrillic_daemon, client):
    context = client.establish()
    expected = R.wide_multi_string(cyrillic_daemon.readers)
    assert client.list(context, R.LIST_LENGTH) == (R.SUCCESS, struct.pack("<I", len(expected) // 2))
    assert client.list(context) == (R.SUCCESS, struct.pack("<I", len(expected) // 2) + expected)


def test_handles_are_pointer_wide_and_a_cut_one_is_refused(cyrillic_daemon, client):
    card, protocol = connected_card(cyrillic_daemon, client)
    context = client.establish()
    for handle in (card, context):
        assert handle >= 1 << 63
    assert client.transmit(card & 0xFFFFFFFF, protocol)[0] == R.E_INVALID_HANDLE
    assert client.list(context & 0xFFFFFFFF)[0] == R.E_INVALID_HANDLE
    assert client.transmit(card, protocol) == (R.SUCCESS, b"\x02\x00\x00\x00\x6a\x82")  # the card knows no MF


@pytest.mark.parametrize("protocol", ["T0", "T1"])
def test_transmit_checks_the_windows_send_header_and_the_buffer(cyrillic_daemon, client, protocol):
    card, active = connected_card(cyrillic_daemon, client, protocol)
    assert active == {"T0": 1, "T1": 2}[protocol]
    assert client.transmit(card, active, header_length=16)[0] == R.E_INVALID_PARAMETER  # Linux's header length
    assert client.transmit(card, 3 - active)[0] == R.E_PROTO_MISMATCH
    code, fields = client.transmit(card, active)
    length = struct.unpack("<I", fields[:4])[0]
    assert code == R.SUCCESS and length == len(fields) - 4 >= 2
    assert client.transmit(card, active, capacity=length - 1) == (R.E_INSUFFICIENT_BUFFER, struct.pack("<I", length))


def test_daemon_codes_reach_windows_as_32_bit_patterns(cyrillic_daemon, client):
    context = client.establish()
    assert client.connect(context, cyrillic_daemon.readers[1]) == (R.E_NO_SMARTCARD, b"")
    assert client.connect(context, "no such reader")[0] == R.E_UNKNOWN_READER
    assert client.connect(context, "", encoded=b"\x00\xd8")[0] == R.E_UNKNOWN_READER  # a lone surrogate
    cyrillic_daemon.stop()
    assert client.call(R.ESTABLISH, struct.pack("<I", 2)) == (R.E_NO_SERVICE, b"")


def test_service_stop_fails_old_contexts_and_refuses_new_ones_until_started(cyrillic_daemon, client):
    card, protocol = connected_card(cyrillic_daemon, client)
    old = client.establish()
    assert R.control(client.port, "service-stop") == (True, "ok")
    assert client.list(old)[0] == R.E_SERVICE_STOPPED
    assert client.transmit(card, protocol)[0] == R.E_SERVICE_STOPPED
    assert client.call(R.ESTABLISH, struct.pack("<I", 2))[0] == R.E_NO_SERVICE
    R.control(client.port, "service-start")
    assert client.list(old)[0] == R.E_SERVICE_STOPPED
    assert client.list(client.establish())[0] == R.SUCCESS


STATE_CHANGED, STATE_EMPTY, STATE_PRESENT = 0x2, 0x10, 0x20
PNP = "\\\\?PnP?\\Notification"


def test_status_change_wait_reports_states_times_out_and_is_cancelled(cyrillic_daemon, client):
    context = client.establish()
    reader = cyrillic_daemon.readers[0]
    code, (event, pnp) = client.wait(context, 1000, [(reader, 0), (PNP, 0)])
    assert code == R.SUCCESS and event & (STATE_CHANGED | STATE_EMPTY) == STATE_CHANGED | STATE_EMPTY, hex(event)
    known = [(reader, event & ~STATE_CHANGED), (PNP, pnp & ~STATE_CHANGED)]
    assert client.wait(context, 100, known)[0] == R.E_TIMEOUT
    waiting = concurrent.futures.ThreadPoolExecutor(1).submit(client.wait, context, 30000, known)
    time.sleep(0.5)
    assert client.call(R.CANCEL, struct.pack("<Q", context))[0] == R.SUCCESS
    assert waiting.result(timeout=5)[0] == R.E_CANCELLED
    waiting = concurrent.futures.ThreadPoolExecutor(1).submit(client.wait, context, 30000, known)
    cyrillic_daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
    code, (event, _) = waiting.result(timeout=10)
    assert code == R.SUCCESS and event & STATE_PRESENT, hex(event)


def test_service_stop_ends_a_status_change_wait(cyrillic_daemon, client):
    context = client.establish()
    code, events = client.wait(context, 1000, [(cyrillic_daemon.readers[0], 0)])
    known = [(cyrillic_daemon.readers[0], events[0] & ~STATE_CHANGED)]
    waiting = concurrent.futures.ThreadPoolExecutor(1).submit(client.wait, context, 30000, known)
    time.sleep(0.5)
    assert R.control(client.port, "service-stop") == (True, "ok")
    assert waiting.result(timeout=5)[0] == R.E_SERVICE_STOPPED


def test_grow_shortens_one_length_query_only(cyrillic_daemon, client):
    context = client.establish()
    full = len(R.wide_multi_string(cyrillic_daemon.readers)) // 2
    shorter = len(R.wide_multi_string(cyrillic_daemon.readers[:1])) // 2
    R.control(client.port, "grow")
    assert client.list(context, R.LIST_LENGTH)[1] == struct.pack("<I", shorter)
    assert client.list(context, R.LIST_LENGTH)[1] == struct.pack("<I", full)


def test_pull_after_two_commands_then_insert(cyrillic_daemon, client):
    card, protocol = connected_card(cyrillic_daemon, client)
    R.control(client.port, "pull 0 2")
    assert [client.transmit(card, protocol)[0] for _ in range(3)] == [R.SUCCESS, R.SUCCESS, R.W_REMOVED_CARD]
    context = client.establish()
    assert client.connect(context, cyrillic_daemon.readers[0])[0] == R.E_NO_SMARTCARD
    R.control(client.port, "insert 0")
    assert client.transmit(card, protocol)[0] == R.W_REMOVED_CARD  # that connection stays gone
    assert client.connect(context, cyrillic_daemon.readers[0])[0] == R.SUCCESS


@pytest.mark.parametrize("request_bytes", [
    b"",
    b"\x02\x00\x00\x00ab",  # shorter than an operation
    struct.pack("<I", 1 << 30) + b"\x01\x00\x00\x00",  # a size no request has
    struct.pack("<II", 4, 77),  # no such operation
    struct.pack("<II", 8, R.CONNECT) + b"\x01\x02\x03\x04",  # fields cut short
    struct.pack("<II", 28, R.CONNECT) + b"\0" * 16 + struct.pack("<I", 0xFFFFFFFF) + b"ab",  # name past the end
    struct.pack("<II", 12, R.CONTROL) + b"pull 0 y",  # not a count
    struct.pack("<II", 15, R.CONTROL) + b"pull nobody",  # no such reader
    struct.pack("<II", 9, R.CONTROL) + b"pull\xff",  # no reader, not UTF-8
])
def test_bad_requests_are_refused_and_the_relay_serves_on(cyrillic_daemon, client, request_bytes):
    answer = client.raw(request_bytes)
    assert answer == b"" or struct.unpack("<I", answer[4:8])[0] != R.SUCCESS
    assert client.list(client.establish())[0] == R.SUCCESS


def probe_lines(daemon, prefix, tmp_path):
    """What winscard_probe.exe printed, run through wine-run: {step: [code, values]}. It runs outside the
    daemon's namespace and finds the daemon's socket as any pcsc-lite client would, by PCSCLITE_CSOCK_NAME."""
    probe = os.path.join(WINDOWS_BUILD_DIR, "wine", "winscard_probe.exe")
    env = dict(prefix.env, EXTENSION_WINDOWS_BUILD_DIR=WINDOWS_BUILD_DIR,
               PCSCLITE_CSOCK_NAME=daemon.namespace.path("/run/pcscd/pcscd.comm"))
    result = subprocess.run([WINE_RUN, probe] + daemon.readers, cwd=str(tmp_path), env=env, capture_output=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    lines = [line.split() for line in result.stdout.decode().splitlines()]
    return {words[0]: words[1:] for words in lines}


def signed(code):
    """A code as the LONG a Windows program holds it."""
    return str(code - (1 << 32) if code >= 1 << 31 else code)


def test_the_dll_gives_windows_types_and_buffer_rules(daemon, prefix, tmp_path):
    daemon.insert_card("mhi", protocol="T1", **SAMPLE_CARDS["mhi"])
    lines = probe_lines(daemon, prefix, tmp_path)
    units = R.wide_multi_string(daemon.readers)
    length = str(len(units) // 2)
    assert lines["headers"] == ["1", "8", "2", "8"]  # Windows' send headers: two DWORDs
    assert lines["establish"] == ["0", "wide"]
    assert lines["list-length"] == ["0", length]
    assert lines["list-short"] == [signed(R.E_INSUFFICIENT_BUFFER), length]
    assert lines["list"] == ["0", length, units.hex()]
    assert lines["list-auto"] == ["0", length, units.hex()]
    assert lines["free"] == ["0"]
    assert lines["list-null-length"] == [signed(R.E_INVALID_PARAMETER)]
    assert lines["connect-empty"] == [signed(R.E_NO_SMARTCARD)]
    assert lines["connect"] == ["0", "2", "wide"]
    assert lines["transmit-t0-header"] == [signed(R.E_PROTO_MISMATCH)]
    assert lines["transmit-short"] == [signed(R.E_INSUFFICIENT_BUFFER), "2"]
    assert lines["transmit"] == ["0", "2", "6a82"]
    assert lines["disconnect"] == ["0"]
    assert lines["transmit-after-disconnect"] == [signed(R.E_INVALID_HANDLE)]
    assert lines["release"] == ["0"]
    assert lines["list-after-release"] == [signed(R.E_INVALID_HANDLE)]
