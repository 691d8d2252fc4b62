"""Prints the readers of the PC/SC daemon this process sees and their card-present flags, as JSON:
[[reader, card present], ...]. The rig runs it inside a daemon's namespace to see what that daemon sees.
Standard library only: it runs as a script, outside the package."""
import ctypes
import json
import sys


def print_states():
    """Prints [[reader, card present], ...] of the daemon this process sees."""
    lib = ctypes.CDLL("libpcsclite.so.1")
    DWORD = ctypes.c_ulong  # pcsc-lite on Linux: DWORD and LONG are the C long types

    class ReaderState(ctypes.Structure):
        _fields_ = [("reader", ctypes.c_char_p), ("user", ctypes.c_void_p), ("current", DWORD),
                    ("event", DWORD), ("atr_length", DWORD), ("atr", ctypes.c_ubyte * 33)]

    SCARD_SCOPE_SYSTEM, SCARD_STATE_PRESENT = 2, 0x20
    context = ctypes.c_long()
    if lib.SCardEstablishContext(DWORD(SCARD_SCOPE_SYSTEM), None, None, ctypes.byref(context)) != 0:
        return 1
    try:
        size = DWORD(0)
        if lib.SCardListReaders(context, None, None, ctypes.byref(size)) != 0:
            return 1
        buffer = ctypes.create_string_buffer(size.value)
        if lib.SCardListReaders(context, None, buffer, ctypes.byref(size)) != 0:
            return 1
        names = [n for n in buffer.raw[:size.value].split(b"\0") if n]
        states = (ReaderState * len(names))()
        for state, name in zip(states, names):
            state.reader = name
        lib.SCardGetStatusChange.argtypes = [ctypes.c_long, DWORD, ctypes.c_void_p, DWORD]
        if lib.SCardGetStatusChange(context, 0, states, len(names)) != 0:
            return 1
        print(json.dumps([[n.decode(), bool(s.event & SCARD_STATE_PRESENT)] for n, s in zip(names, states)]))
        return 0
    finally:
        lib.SCardReleaseContext(context)


if __name__ == "__main__":
    sys.exit(print_states())
