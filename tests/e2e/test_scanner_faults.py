"""scanner_console against a misbehaving line: a flood that never falls silent, a line hung up in the middle
of a message. The agent keeps serving, logs a clear error, gives the memory back and takes the next scan."""
import os
import select
import time

from rig.agent import rss_bytes, wait_until
from rig.scanner import SCANNER, SILENCE, ScannerAgent, barcode, served

MiB = 1 << 20


def send_without_pause(line, data, timeout=60.0):
    """Writes `data` as fast as the agent reads it, so that the line never falls silent for 500 ms."""
    deadline = time.monotonic() + timeout
    view = memoryview(data)
    while view:
        assert time.monotonic() < deadline, "the agent stopped reading the line"
        _, writable, _ = select.select([], [line.master], [], 0.2)
        if writable:
            view = view[os.write(line.master, view[:65536]):]


def test_flood_is_dropped_memory_returns_and_the_next_scan_is_served(tmp_path, line):
    with ScannerAgent(tmp_path, line.path) as agent:
        agent.wait_start_gap()
        assert wait_until(lambda: agent.json_get("/readers") == (200, SCANNER))
        before = rss_bytes(agent.process.pid)
        flood = os.urandom(8 * MiB)
        send_without_pause(line, flood)
        assert wait_until(lambda: agent.log_lines(
            f'Decode error: "message of {len(flood)} bytes is longer than the 4096 a barcode may have"'))
        # Kept buffers would show here: before the ceiling 8 MiB of input held 38 MB.
        assert rss_bytes(agent.process.pid) < before + 2 * MiB
        line.send(barcode(number="1234567890123456"))
        body = served(agent)
        assert '"policyNumber":"1234567890123456"' in body
        assert agent.process.poll() is None


def test_scan_inside_a_flood_is_lost_but_the_one_after_it_is_not(tmp_path, line):
    with ScannerAgent(tmp_path, line.path) as agent:
        agent.wait_start_gap()
        send_without_pause(line, b"\xff" * 8192 + barcode(number="1111111111111111") + b"\xff" * 8192)
        assert wait_until(lambda: agent.log_lines("is longer than the 4096 a barcode may have"))
        assert agent.json_get("/data")[0] == 404
        line.send(barcode(number="2222222222222222"))
        body = served(agent)
        assert '"policyNumber":"2222222222222222"' in body


def test_line_hung_up_in_the_middle_of_a_message(tmp_path, line):
    with ScannerAgent(tmp_path, line.path) as agent:
        agent.wait_start_gap()
        assert wait_until(lambda: agent.json_get("/readers") == (200, SCANNER))
        line.send(barcode()[:30])
        line.hang_up()
        assert wait_until(lambda: agent.log_lines("Barcode scanner read error"))
        time.sleep(4 * SILENCE)
        # One clear line for the failure and one for the device that is gone, however often the agent tries
        # it again; half a message is no scan (the terminal throws away what its reader had not taken when it
        # is hung up).
        errors = agent.log_lines("Barcode scanner read error")
        assert errors[0].endswith(f'Barcode scanner read error: "read {line.path}: the line was hung up"'), errors
        assert len(errors) == 2 and errors[1].endswith(f'"open {line.path}: No such file or directory"'), errors
        assert len(agent.log_lines("Barcode scanner lost")) == 1
        assert agent.json_get("/data")[0] == 404
        assert agent.json_get("/readers")[0] == 404
        assert agent.process.poll() is None
