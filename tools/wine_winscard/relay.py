"""The Linux side of the test-only winscard.dll (winscard.cpp): makes each relayed WinSCard call on pcsc-lite,
and hands back what Windows' smart-card service would, in its types: 32-bit codes (pcsc-lite's are C longs),
pointer-wide handles (given out above 32 bits, so that a handle cut to 32 bits fails), UTF-16 reader names
and multi-strings (pcsc-lite's are UTF-8).

It also plays, on command, what Windows' service does and pcscd does not:

    service-stop         the last reader was unplugged: the service stops; calls on existing contexts fail
                         with SCARD_E_SERVICE_STOPPED (status-change waits in progress end so), new contexts
                         with SCARD_E_NO_SERVICE
    service-start        a reader is back: new contexts work (old ones stay dead, as after a restart)
    grow                 the reader list grows between the next length query and the read after it
                         (the query answers for one reader less: the read meets SCARD_E_INSUFFICIENT_BUFFER)
    pull READER [AFTER]  the card in READER (a name, or an index into the daemon's list) leaves after answering AFTER
                         more commands (default 0): a command then fails with SCARD_W_REMOVED_CARD, a connect
                         with SCARD_E_NO_SMARTCARD
    insert READER        the pulled card is back
    stats                the calls made so far, by operation, as JSON

    relay.py serve [--port PORT] [--log FILE]
                                          serves on 127.0.0.1; prints "listening PORT" when it does; with a
                                          log (default: $WINSCARD_RELAY_LOG), appends "OPERATION CODE" for
                                          each call answered
    relay.py control --port PORT COMMAND  sends a command to a running relay

Standard library only: it runs as a script beside scripts/wine-run and is imported by the tests.
"""
import argparse
import collections
import ctypes
import json
import os
import signal
import socket
import socketserver
import struct
import sys
import threading

# The wire (winscard.cpp): little-endian; a request is u32 size, u32 operation, fields; an answer is u32 size,
# u32 code, fields.
ESTABLISH, RELEASE, CANCEL, IS_VALID, LIST_READERS, CONNECT, TRANSMIT, DISCONNECT, GET_STATUS_CHANGE = range(1, 10)
CONTROL = 100
OPERATION_NAMES = {ESTABLISH: "establish", RELEASE: "release", CANCEL: "cancel", IS_VALID: "is-valid",
                   LIST_READERS: "list", CONNECT: "connect", TRANSMIT: "transmit", DISCONNECT: "disconnect",
                   GET_STATUS_CHANGE: "status-change", CONTROL: "control"}
LIST_LENGTH, LIST_NAMES = 0, 1
REQUEST_MAX = 1 << 20

# WinSCard's codes, as the 32-bit patterns Windows hands out.
SUCCESS = 0
E_CANCELLED = 0x80100002
E_INVALID_HANDLE = 0x80100003
E_INVALID_PARAMETER = 0x80100004
E_INSUFFICIENT_BUFFER = 0x80100008
E_UNKNOWN_READER = 0x80100009
E_TIMEOUT = 0x8010000A
E_NO_SMARTCARD = 0x8010000C
E_PROTO_MISMATCH = 0x8010000F
E_NO_SERVICE = 0x8010001D
E_SERVICE_STOPPED = 0x8010001E
W_REMOVED_CARD = 0x80100069
# pcsc-lite's ATR field of a reader state; Windows' holds 36 bytes.
PCSC_MAX_ATR_SIZE = 33

# Windows' SCARD_IO_REQUEST: two DWORDs.
WINDOWS_PCI_LENGTH = 8
# Room for the longest extended answer, as pcsc-lite's MAX_BUFFER_SIZE_EXTENDED.
RECEIVE_BUFFER_SIZE = 65548
# Where the handles given to Windows programs start: above 32 bits, the top bit set.
HANDLE_BASE = 0xC1A0_0000_0000_0000


def windows_code(value):
    """A pcsc-lite result (a C long, 64 bits here, sign-extended or not) as Windows' 32-bit code."""
    return value & 0xFFFFFFFF


def utf8_names(multi_string):
    """The names of pcsc-lite's multi-string (UTF-8, each ended by a NUL, the list by one more)."""
    return [name.decode("utf-8", "replace") for name in multi_string.split(b"\0") if name]


def wide_multi_string(names):
    """The names as Windows' wide multi-string: UTF-16LE, each ended by a NUL, the list by one more."""
    return b"".join(name.encode("utf-16-le") + b"\0\0" for name in names) + b"\0\0"


def name_from_wide(data):
    """A reader name from the UTF-16LE units a program passed; None when they are not valid UTF-16."""
    try:
        return data.decode("utf-16-le")
    except UnicodeDecodeError:
        return None


class PcscLite:
    """pcsc-lite's calls, answering Windows' 32-bit codes; handles stay pcsc-lite's own."""

    LONG = ctypes.c_long
    DWORD = ctypes.c_ulong  # pcsc-lite on Linux: DWORD and LONG are the C long types

    class IoRequest(ctypes.Structure):
        _fields_ = [("protocol", ctypes.c_ulong), ("length", ctypes.c_ulong)]

    class ReaderState(ctypes.Structure):
        _fields_ = [("reader", ctypes.c_char_p), ("user_data", ctypes.c_void_p), ("current_state", ctypes.c_ulong),
                    ("event_state", ctypes.c_ulong), ("atr_length", ctypes.c_ulong),
                    ("atr", ctypes.c_ubyte * PCSC_MAX_ATR_SIZE)]

    def __init__(self):
        self.lib = ctypes.CDLL("libpcsclite.so.1")
        for name in ("SCardEstablishContext", "SCardReleaseContext", "SCardCancel", "SCardIsValidContext",
                     "SCardListReaders", "SCardConnect", "SCardTransmit", "SCardDisconnect", "SCardGetStatusChange"):
            getattr(self.lib, name).restype = self.LONG

    def establish(self, scope):
        context = self.LONG()
        code = self.lib.SCardEstablishContext(self.DWORD(scope), None, None, ctypes.byref(context))
        return windows_code(code), context.value

    def release(self, context):
        return windows_code(self.lib.SCardReleaseContext(self.LONG(context)))

    def cancel(self, context):
        return windows_code(self.lib.SCardCancel(self.LONG(context)))

    def is_valid(self, context):
        return windows_code(self.lib.SCardIsValidContext(self.LONG(context)))

    def list_readers(self, context):
        size = self.DWORD(0)
        code = self.lib.SCardListReaders(self.LONG(context), None, None, ctypes.byref(size))
        if code != SUCCESS:
            return windows_code(code), []
        buffer = ctypes.create_string_buffer(size.value)
        code = self.lib.SCardListReaders(self.LONG(context), None, buffer, ctypes.byref(size))
        return windows_code(code), utf8_names(buffer.raw[:size.value]) if code == SUCCESS else []

    def connect(self, context, reader, share_mode, protocols):
        card, protocol = self.LONG(), self.DWORD()
        code = self.lib.SCardConnect(self.LONG(context), reader.encode("utf-8"), self.DWORD(share_mode),
                                     self.DWORD(protocols), ctypes.byref(card), ctypes.byref(protocol))
        return windows_code(code), card.value, protocol.value

    def transmit(self, card, protocol, command):
        header = self.IoRequest(protocol, ctypes.sizeof(self.IoRequest))
        answer = ctypes.create_string_buffer(RECEIVE_BUFFER_SIZE)
        length = self.DWORD(RECEIVE_BUFFER_SIZE)
        code = self.lib.SCardTransmit(self.LONG(card), ctypes.byref(header), command, self.DWORD(len(command)), None,
                                      answer, ctypes.byref(length))
        return windows_code(code), answer.raw[:length.value] if code == SUCCESS else b""

    def disconnect(self, card, disposition):
        return windows_code(self.lib.SCardDisconnect(self.LONG(card), self.DWORD(disposition)))

    def get_status_change(self, context, timeout, readers):
        """Waits on [(name, current state)]: the code and [(event state, ATR)] of each reader."""
        states = (self.ReaderState * len(readers))()
        for state, (name, current) in zip(states, readers):
            state.reader = name.encode("utf-8")
            state.current_state = current
        code = self.lib.SCardGetStatusChange(self.LONG(context), self.DWORD(timeout), states, self.DWORD(len(readers)))
        return windows_code(code), [(state.event_state & 0xFFFFFFFF, bytes(state.atr[:min(state.atr_length, 33)]))
                                    for state in states]


class Fields:
    """Reads the fields of a request; a short or malformed one raises ValueError."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, size):
        if size < 0 or len(self.data) - self.at < size:
            raise ValueError("request cut short")
        part = self.data[self.at:self.at + size]
        self.at += size
        return part

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]


class Relay:
    """The smart-card service a Windows program sees: each operation of the wire made on `pcsc`, plus the
    Windows behaviours played on command (see the module's text). Thread-safe: one lock over its tables,
    not held during a pcsc-lite call."""

    def __init__(self, pcsc, log=None):
        self.pcsc = pcsc
        self.log = log  # a file opened for appending, or None
        self.lock = threading.Lock()
        self.contexts = {}  # Windows handle -> [pcsc-lite handle, generation]
        self.cards = {}  # Windows handle -> [pcsc-lite handle, generation, reader, protocol, removed]
        self.next_handle = HANDLE_BASE
        self.generation = 0  # of the service; a stop ends every context of the ones before
        self.stopped = False
        self.grow_pending = False
        self.pulled = {}  # reader -> commands the card still answers before it is out
        self.waits = {}  # Windows handle -> pcsc-lite handle of a context with a status-change wait in progress
        self.calls = collections.Counter()

    def _new_handle(self):
        self.next_handle += 0x10
        return self.next_handle

    def handle(self, operation, data):
        """Answers one request: (code, answer fields)."""
        handlers = {ESTABLISH: self._establish, RELEASE: self._release, CANCEL: self._cancel,
                    IS_VALID: self._is_valid, LIST_READERS: self._list_readers, CONNECT: self._connect,
                    TRANSMIT: self._transmit, DISCONNECT: self._disconnect,
                    GET_STATUS_CHANGE: self._get_status_change, CONTROL: self._control}
        if operation not in handlers:
            return E_INVALID_PARAMETER, b""
        with self.lock:
            self.calls[operation] += 1
        try:
            code, fields = handlers[operation](Fields(data))
        except (ValueError, struct.error):
            code, fields = E_INVALID_PARAMETER, b""
        if self.log is not None:
            with self.lock:
                self.log.write("%s %08X\n" % (OPERATION_NAMES[operation], code))
                self.log.flush()
        return code, fields

    def _context(self, handle):
        """The pcsc-lite context of a Windows handle, or the code that refuses it."""
        with self.lock:
            entry = self.contexts.get(handle)
            if entry is None:
                return None, E_INVALID_HANDLE
            if entry[1] != self.generation:
                return None, E_SERVICE_STOPPED
            return entry[0], SUCCESS

    def _establish(self, fields):
        scope = fields.u32()
        with self.lock:
            if self.stopped:
                return E_NO_SERVICE, b""
            generation = self.generation
        code, real = self.pcsc.establish(scope)
        if code != SUCCESS:
            return code, b""
        with self.lock:
            handle = self._new_handle()
            self.contexts[handle] = [real, generation]
        return SUCCESS, struct.pack("<Q", handle)

    def _release(self, fields):
        handle = fields.u64()
        with self.lock:
            entry = self.contexts.pop(handle, None)
        if entry is None:
            return E_INVALID_HANDLE, b""
        code = self.pcsc.release(entry[0])
        return (code if entry[1] == self.generation else E_SERVICE_STOPPED), b""

    def _cancel(self, fields):
        real, code = self._context(fields.u64())
        return (self.pcsc.cancel(real) if code == SUCCESS else code), b""

    def _is_valid(self, fields):
        real, code = self._context(fields.u64())
        return (self.pcsc.is_valid(real) if code == SUCCESS else code), b""

    def _list_readers(self, fields):
        real, code = self._context(fields.u64())
        mode = fields.u32()
        if code != SUCCESS:
            return code, b""
        code, names = self.pcsc.list_readers(real)
        if code != SUCCESS:
            return code, b""
        with self.lock:
            if self.grow_pending and mode == LIST_LENGTH and len(names) > 1:
                self.grow_pending = False
                names = names[:-1]
        units = wide_multi_string(names)
        return SUCCESS, struct.pack("<I", len(units) // 2) + (units if mode == LIST_NAMES else b"")

    def _connect(self, fields):
        context = fields.u64()
        share_mode, protocols = fields.u32(), fields.u32()
        reader = name_from_wide(fields.take(fields.u32()))
        real, code = self._context(context)
        if code != SUCCESS:
            return code, b""
        if reader is None:
            return E_UNKNOWN_READER, b""
        with self.lock:
            if self.pulled.get(reader) == 0:
                return E_NO_SMARTCARD, b""
            generation = self.contexts[context][1] if context in self.contexts else -1
        code, card, protocol = self.pcsc.connect(real, reader, share_mode, protocols)
        if code != SUCCESS:
            return code, b""
        with self.lock:
            handle = self._new_handle()
            self.cards[handle] = [card, generation, reader, protocol, False]
        return SUCCESS, struct.pack("<QI", handle, protocol)

    def _card_refusal(self, entry):
        """The code that stops a command to a card before it reaches it, or SUCCESS; counts down a pull."""
        if entry[1] != self.generation:
            return E_SERVICE_STOPPED
        if entry[4]:
            return W_REMOVED_CARD
        left = self.pulled.get(entry[2])
        if left == 0:
            entry[4] = True
            return W_REMOVED_CARD
        if left is not None:
            self.pulled[entry[2]] = left - 1
        return SUCCESS

    def _transmit(self, fields):
        handle = fields.u64()
        protocol, header_length, capacity = fields.u32(), fields.u32(), fields.u32()
        command = fields.take(fields.u32())
        with self.lock:
            entry = self.cards.get(handle)
            if entry is None:
                return E_INVALID_HANDLE, b""
            refusal = self._card_refusal(entry)
            real, active = entry[0], entry[3]
        if refusal != SUCCESS:
            return refusal, b""
        # Windows checks the send header against the connection: its length and its protocol.
        if header_length != WINDOWS_PCI_LENGTH:
            return E_INVALID_PARAMETER, b""
        if protocol != active:
            return E_PROTO_MISMATCH, b""
        code, answer = self.pcsc.transmit(real, protocol, command)
        if code != SUCCESS:
            return code, b""
        if len(answer) > capacity:
            return E_INSUFFICIENT_BUFFER, struct.pack("<I", len(answer))
        return SUCCESS, struct.pack("<I", len(answer)) + answer

    def _disconnect(self, fields):
        handle, disposition = fields.u64(), fields.u32()
        with self.lock:
            entry = self.cards.pop(handle, None)
        if entry is None:
            return E_INVALID_HANDLE, b""
        code = self.pcsc.disconnect(entry[0], disposition)
        if entry[1] != self.generation:
            return E_SERVICE_STOPPED, b""
        return (SUCCESS if entry[4] else code), b""

    def _get_status_change(self, fields):
        handle = fields.u64()
        timeout, count = fields.u32(), fields.u32()
        readers = []
        for _ in range(count):
            current = fields.u32()
            name = name_from_wide(fields.take(fields.u32()))
            if name is None:
                return E_UNKNOWN_READER, b""
            readers.append((name, current))
        real, code = self._context(handle)
        if code != SUCCESS:
            return code, b""
        with self.lock:
            self.waits[handle] = real
        try:
            code, states = self.pcsc.get_status_change(real, timeout, readers)
        finally:
            with self.lock:
                self.waits.pop(handle, None)
        # A wait that the service's stop ended (it cancels them) says so, as Windows does.
        _, now = self._context(handle)
        if now != SUCCESS:
            return now, b""
        if code != SUCCESS:
            return code, b""
        return SUCCESS, struct.pack("<I", len(states)) + b"".join(
            struct.pack("<II", event, len(atr)) + atr for event, atr in states)

    def _control(self, fields):
        words = fields.take(len(fields.data)).decode("utf-8", "replace").split()
        try:
            return SUCCESS, self.command(words).encode("utf-8")
        except (IndexError, ValueError, KeyError) as error:
            return E_INVALID_PARAMETER, ("bad command %r: %s" % (" ".join(words), error)).encode("utf-8")

    def command(self, words):
        """Runs one control command (see the module's text); gives its answer."""
        verb, args = words[0], words[1:]
        with self.lock:
            if verb == "service-stop":
                self.stopped = True
                self.generation += 1
                for real in self.waits.values():
                    self.pcsc.cancel(real)
            elif verb == "service-start":
                self.stopped = False
            elif verb == "grow":
                self.grow_pending = True
            elif verb == "pull":
                after = int(args.pop()) if len(args) > 1 and args[-1].isdigit() else 0
                self.pulled[self._reader_name(" ".join(args))] = after
            elif verb == "insert":
                self.pulled.pop(self._reader_name(" ".join(args)), None)
            elif verb == "stats":
                return json.dumps({str(k): v for k, v in sorted(self.calls.items())})
            else:
                raise ValueError("no such command")
        return "ok"

    def _reader_name(self, reader):
        """A reader named by an index into the daemon's list, or by its name."""
        code, real = self.pcsc.establish(2)
        if code != SUCCESS:
            raise ValueError("the daemon does not answer")
        try:
            names = self.pcsc.list_readers(real)[1]
        finally:
            self.pcsc.release(real)
        if reader.isdigit():
            return names[int(reader)]
        if reader not in names:
            raise ValueError("no such reader")
        return reader


def read_exact(stream, size):
    data = b""
    while len(data) < size:
        part = stream.recv(size - len(data))
        if not part:
            raise ConnectionError("closed")
        data += part
    return data


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            size = struct.unpack("<I", read_exact(self.request, 4))[0]
            if size < 4 or size > REQUEST_MAX:
                return
            request = read_exact(self.request, size)
        except (ConnectionError, OSError):
            return
        operation = struct.unpack("<I", request[:4])[0]
        code, fields = self.server.relay.handle(operation, request[4:])
        try:
            self.request.sendall(struct.pack("<II", 4 + len(fields), code) + fields)
        except OSError:
            pass  # the caller has gone: nobody to tell


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, relay, port=0):
        super().__init__(("127.0.0.1", port), _Handler)
        self.relay = relay

    @property
    def port(self):
        return self.server_address[1]


def control(port, command, timeout=10):
    """Sends a control command to the relay on `port`; gives (accepted, answer text)."""
    payload = command.encode("utf-8")
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(struct.pack("<II", 4 + len(payload), CONTROL) + payload)
        size = struct.unpack("<I", read_exact(connection, 4))[0]
        answer = read_exact(connection, size)
    return struct.unpack("<I", answer[:4])[0] == SUCCESS, answer[4:].decode("utf-8", "replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="action", required=True)
    serve = sub.add_parser("serve", help="relay WinSCard calls to pcsc-lite")
    serve.add_argument("--port", type=int, default=0)
    serve.add_argument("--log", default=os.environ.get("WINSCARD_RELAY_LOG"))
    send = sub.add_parser("control", help="send a command to a running relay")
    send.add_argument("--port", type=int, required=True)
    send.add_argument("command", nargs="+")
    args = parser.parse_args()
    if args.action == "control":
        accepted, answer = control(args.port, " ".join(args.command))
        print(answer)
        return 0 if accepted else 1
    log = open(args.log, "a", encoding="utf-8") if args.log else None
    server = Server(Relay(PcscLite(), log), args.port)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("listening %d" % server.port, flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
