#!/usr/bin/python3
"""A virtual policy card for the vpcd virtual reader of pcscd.

Connects to vpcd (the virtual reader driver) and behaves as a KZNO, RK or MHI policy card holding the personal
fields given on the command line, or as an unknown card that refuses every command. It answers the command
sequences the agent sends, status words 61 xx and 6C xx included. The card stays inserted while the program
runs; ending the program pulls it out.

Example: virtual_card.py --port 0x8C7B --type mhi --surname Петров --name Иван --birth-date 05.03.1985
"""
import argparse
import logging
import os
import re
import socket
import sys
import time
import types

# Debian's python3-virtualsmartcard installs its package outside the default module path.
VICC_PATH = "/usr/lib/python3/site-packages/virtualsmartcard"


def import_vicc():
    """Imports the vicc framework. Its modules import PyCrypto names at load time although a card without
    secure messaging never uses them; when no such library is installed, empty stand-ins let the import pass."""
    if VICC_PATH not in sys.path:
        sys.path.append(VICC_PATH)
    try:
        import Crypto.Cipher  # noqa: F401
        import Crypto.Hash  # noqa: F401
    except ImportError:
        crypto = types.ModuleType("Crypto")
        cipher = types.ModuleType("Crypto.Cipher")
        hashes = types.ModuleType("Crypto.Hash")
        for name in ("DES3", "DES", "AES", "ARC4"):
            setattr(cipher, name, None)
        for name in ("HMAC", "SHA", "MD5"):
            setattr(hashes, name, None)
        crypto.Cipher, crypto.Hash = cipher, hashes
        sys.modules.update({"Crypto": crypto, "Crypto.Cipher": cipher, "Crypto.Hash": hashes})
    from virtualsmartcard import VirtualSmartcard
    return VirtualSmartcard


VirtualSmartcard = import_vicc()

OK = b"\x90\x00"
NOT_FOUND = b"\x6a\x82"
NO_CURRENT_FILE = b"\x69\x86"
RECORD_NOT_FOUND = b"\x6a\x83"
WRONG_PARAMETERS = b"\x6b\x00"
INS_NOT_SUPPORTED = b"\x6d\x00"
CLA_NOT_SUPPORTED = b"\x6e\x00"
WRONG_LENGTH = b"\x67\x00"
END_OF_FILE = b"\x62\x82"

INS_SELECT, INS_READ_BINARY, INS_READ_RECORD, INS_GET_RESPONSE = 0xA4, 0xB0, 0xB2, 0xC0


# ---- field encodings, the inverse of what the agent decodes -------------------------------------------------

def tlv(tag, value):
    """One element: tag bytes, length (0x81 form above 127), value."""
    if len(value) > 255:
        raise ValueError(f"value of tag {tag.hex()} is longer than 255 bytes")
    length = bytes([len(value)]) if len(value) < 0x80 else bytes([0x81, len(value)])
    return tag + length + value


def shifted_text(text):
    """Windows-1251 Cyrillic as the record cards store it: each character's code point less 848."""
    out = bytearray()
    for ch in text:
        code = ord(ch) - 848
        if not 0 <= code <= 0xFF:
            raise ValueError(f"{ch!r} cannot be written on this card (only U+0350..U+044F)")
        out.append(code)
    return bytes(out)


def utf8_text(text):
    """The MHI card's names: UTF-8 two-byte Cyrillic (U+0400..U+047F)."""
    for ch in text:
        if not 0x400 <= ord(ch) <= 0x47F:
            raise ValueError(f"{ch!r} cannot be written on this card (only U+0400..U+047F)")
    return text.encode("utf-8")


def bcd_date(text, century_first=False):
    """dd.mm.yyyy as four BCD bytes: day, month, century, year; or century, year, month, day."""
    match = re.fullmatch(r"(\d\d)\.(\d\d)\.(\d\d)(\d\d)", text)
    if not match:
        raise ValueError(f"date {text!r} is not dd.mm.yyyy")
    day, month, century, year = (bytes.fromhex(part) for part in match.groups())
    return century + year + month + day if century_first else day + month + century + year


def digits(text):
    """A number as its ASCII digits."""
    if not re.fullmatch(r"\d*", text):
        raise ValueError(f"number {text!r} is not digits only")
    return text.encode("ascii")


def elements(fields, table):
    """The elements of a card's table (tag, field, encoding) for the fields that were given."""
    out = b""
    for tag, field, encode in table:
        value = fields.get(field)
        if value not in (None, ""):
            out += tlv(tag, encode(value))
    return out


KZNO_TABLE = [
    (b"\xdf\x10", "surname", shifted_text),
    (b"\xdf\x11", "name", shifted_text),
    (b"\xdf\x12", "patronymic", shifted_text),
    (b"\x5f\x2b", "birth_date", lambda v: bcd_date(v, century_first=True)),
    (b"\xdf\x50", "insurance_number", digits),
]
RK_TABLE = [
    (b"\xdf\x10", "name", shifted_text),
    (b"\xdf\x11", "surname", shifted_text),
    (b"\xdf\x12", "patronymic", shifted_text),
    (b"\x5f\x2b", "birth_date", bcd_date),
    (b"\xdf\x50", "insurance_number", digits),
    (b"\xdf\x52", "policy_number", digits),
]
MHI_TABLE = [
    (b"\x5f\x21", "surname", utf8_text),
    (b"\x5f\x22", "name", utf8_text),
    (b"\x5f\x23", "patronymic", utf8_text),
    (b"\x5f\x24", "birth_date", bcd_date),
    (b"\x5f\x25", "gender", lambda v: bytes([int(v)])),
    (b"\x5f\x26", "policy_number", digits),
    (b"\x5f\x2a", "issue_date", bcd_date),
]


# ---- the card operating systems -------------------------------------------------------------------------------

def split_apdu(apdu):
    """CLA, INS, P1, P2, command data, expected length (None when absent; 00 means 256) of a short APDU."""
    if len(apdu) < 4:
        return None
    cla, ins, p1, p2 = apdu[:4]
    body = apdu[4:]
    if not body:
        return cla, ins, p1, p2, b"", None
    if len(body) == 1:
        return cla, ins, p1, p2, b"", body[0] or 256
    lc = body[0]
    if len(body) == 1 + lc:
        return cla, ins, p1, p2, body[1:], None
    if len(body) == 2 + lc:
        return cla, ins, p1, p2, body[1:1 + lc], body[-1] or 256
    return None


class PolicyCardOS(VirtualSmartcard.SmartcardOS):
    """What every policy card shares: the ATR of the chosen protocol, APDU parsing, refusals."""

    def __init__(self, protocol):
        self.atr = VirtualSmartcard.Iso7816OS.makeATR(T=protocol, directConvention=True, histChars=b"POLICY")
        self.reset()

    def getATR(self):
        return self.atr

    def powerUp(self):
        self.reset()

    def reset(self):
        pass

    # Faults a test may ask for: the card leaves the reader at the command after `drop_after` (as when it is
    # pulled out in the middle of a read), and each answer may be held back for `delay` seconds.
    drop_after = None
    delay = 0.0
    commands = 0
    log_commands = False  # each command's bytes to standard output, for replaying them elsewhere

    def execute(self, msg):
        PolicyCardOS.commands += 1
        if self.log_commands:
            print(f"command: {bytes(msg).hex()}", flush=True)
        if self.drop_after is not None and PolicyCardOS.commands > self.drop_after:
            logging.warning("leaving the reader at command %d", PolicyCardOS.commands)
            os._exit(0)
        if self.delay:
            time.sleep(self.delay)
        parts = split_apdu(bytes(msg))
        if parts is None:
            return WRONG_LENGTH
        cla, ins, p1, p2, data, le = parts
        if cla != 0x00:
            return CLA_NOT_SUPPORTED
        return self.command(ins, p1, p2, data, le)

    def command(self, ins, p1, p2, data, le):
        return NOT_FOUND if ins == INS_SELECT else INS_NOT_SUPPORTED


class RecordCardOS(PolicyCardOS):
    """KZNO and RK cards: an application selected by its identifier, one record read with READ RECORD. Like
    a T=0 card, it answers a SELECT with 61 xx (the FCI waits for GET RESPONSE) and a READ RECORD with the
    wrong expected length with 6C xx (the record's true length)."""

    def __init__(self, protocol, aid, sfi, record):
        if len(record) > 255:
            raise ValueError("the record is longer than 255 bytes")
        self.aid, self.sfi, self.record = aid, sfi, record
        self.fci = tlv(b"\x6f", tlv(b"\x84", aid))
        super().__init__(protocol)

    def reset(self):
        self.selected = False
        self.pending = b""

    def command(self, ins, p1, p2, data, le):
        if ins == INS_SELECT:
            if p1 != 0x04 or data != self.aid:
                return NOT_FOUND
            self.selected, self.pending = True, self.fci
            return bytes([0x61, len(self.fci)])
        if ins == INS_GET_RESPONSE:
            answer, self.pending = self.pending[:le], b""
            return answer + OK if answer else WRONG_PARAMETERS
        if ins == INS_READ_RECORD:
            if not self.selected:
                return NO_CURRENT_FILE
            if p1 != 1 or p2 != (self.sfi << 3) | 0x04:
                return RECORD_NOT_FOUND
            if le != len(self.record):
                return bytes([0x6C, len(self.record)])
            return self.record + OK
        return INS_NOT_SUPPORTED


class MhiCardOS(PolicyCardOS):
    """The MHI card: directory foms_root, application FOMS_ID, transparent file 02 01 read with READ
    BINARY; the file begins 62 81 LL."""

    def __init__(self, protocol, contents):
        if len(contents) > 253:
            raise ValueError("the MHI file holds at most 253 bytes of fields")
        self.file = b"\x62\x81" + bytes([len(contents)]) + contents
        super().__init__(protocol)

    def reset(self):
        self.directory = None
        self.file_selected = False

    def command(self, ins, p1, p2, data, le):
        if ins == INS_SELECT:
            return self.select(p1, data)
        if ins == INS_READ_BINARY:
            if not self.file_selected:
                return NO_CURRENT_FILE
            offset = (p1 << 8) | p2
            if offset > len(self.file):
                return WRONG_PARAMETERS
            chunk = self.file[offset:offset + (le or 0)]
            return chunk + (OK if len(chunk) == le else END_OF_FILE)
        return INS_NOT_SUPPORTED

    def select(self, p1, data):
        if p1 == 0x04 and data == b"foms_root":
            self.directory, self.file_selected = "root", False
        elif p1 == 0x04 and data == b"FOMS_ID" and self.directory == "root":
            self.directory, self.file_selected = "id", False
        elif p1 == 0x02 and data == b"\x02\x01" and self.directory == "id":
            self.file_selected = True
        else:
            return NOT_FOUND
        return OK


def make_card(kind, protocol, fields):
    if kind == "kzno":
        record = tlv(b"\x70", elements(fields, KZNO_TABLE))
        aid = bytes.fromhex("FACD000357FF536F63494401")
        return RecordCardOS(protocol, aid, 2, record)
    if kind == "rk":
        record = tlv(b"\x70", elements(fields, RK_TABLE))
        return RecordCardOS(protocol, bytes.fromhex("A00000049999D64320"), 1, record)
    if kind == "mhi":
        return MhiCardOS(protocol, elements(fields, MHI_TABLE))
    return PolicyCardOS(protocol)


# ---- the connection to vpcd -----------------------------------------------------------------------------------

class QuickAckSocket:
    """The vpcd connection. Without quick ACKs each APDU waits ~40 ms for a delayed ACK that vpcd's small
    writes are held back for (0.25 s instead of 5 ms for a whole card read); the kernel leaves quick ACK mode by
    itself, so it is re-armed before every receive. Receives wait for the whole count asked for, since the
    framework reads the length and the body with one call each."""

    def __init__(self, sock):
        self.sock = sock

    def recv(self, size):
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        return self.sock.recv(size, socket.MSG_WAITALL)

    def sendall(self, data):
        self.sock.sendall(data)

    def settimeout(self, timeout):
        self.sock.settimeout(timeout)

    def close(self):
        self.sock.close()


class PolicyCardICC(VirtualSmartcard.VirtualICC):
    """The framework's relay between vpcd and a card OS, over our own card and socket."""

    def __init__(self, card_os, host, port, connect_timeout):
        self.os = card_os
        self.type = "policy"
        self.host, self.port = host, port
        self.server_sock = None
        self.sock = QuickAckSocket(connect(host, port, connect_timeout))


def connect(host, port, timeout):
    """Connects to vpcd, waiting for the daemon to load it for up to `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            sock = socket.create_connection((host, port))
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock
        except OSError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--type", required=True, choices=["kzno", "rk", "mhi", "unknown"], help="kind of card")
    parser.add_argument("--port", required=True, type=lambda v: int(v, 0), help="vpcd TCP port (0x8C7B or 35963)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--protocol", default="T1", choices=["T0", "T1"], help="protocol the ATR offers")
    parser.add_argument("--connect-timeout", type=float, default=10.0, help="seconds to wait for vpcd")
    parser.add_argument("--verbose", action="store_true", help="log every APDU")
    parser.add_argument("--drop-after", type=int, default=None,
                        help="answer this many commands, then leave the reader (a card pulled out mid-read)")
    parser.add_argument("--log-commands", action="store_true", help="print each command's bytes as hex")
    parser.add_argument("--delay", type=float, default=0.0, help="seconds each answer is held back")
    for field in ("surname", "name", "patronymic", "birth-date", "gender", "policy-number", "issue-date",
                  "insurance-number"):
        parser.add_argument("--" + field, default="")
    return parser.parse_args(argv)


def main(argv):
    args = parse_arguments(argv)
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING,
                        format="virtual card: %(message)s")
    fields = {k: v for k, v in vars(args).items()}
    PolicyCardOS.drop_after, PolicyCardOS.delay = args.drop_after, args.delay
    PolicyCardOS.log_commands = args.log_commands
    try:
        card = make_card(args.type, 0 if args.protocol == "T0" else 1, fields)
    except ValueError as error:
        print(f"virtual card: {error}", file=sys.stderr)
        return 2
    try:
        icc = PolicyCardICC(card, args.host, args.port, args.connect_timeout)
    except OSError as error:
        print(f"virtual card: cannot reach vpcd at {args.host}:{args.port}: {error}", file=sys.stderr)
        return 1
    # The moment it went in, on the system's monotonic clock, for benchmarks that time what follows.
    print(f"virtual card: {args.type} card in the reader at {args.host}:{args.port} "
          f"(monotonic {time.monotonic():.6f})", flush=True)
    try:
        icc.run()  # until vpcd goes away; the framework then ends the program
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
