"""scanner_console on a real pseudo-terminal: the reader list, every barcode kind under /data for 5 seconds,
bad messages logged and ignored, a missing or busy device."""
import json
import os
import time

import pytest

from rig.agent import wait_until
from rig.scanner import SCAN_GAP, SCANNER, ScannerAgent, Simulator, barcode, served


def record(name="", surname="", patronymic="", birth="", gender=0, kind="", number=""):
    """The exact JSON text the page gets for a scan."""
    return ('{"device":"BARCODE_SCANNER","card":"card","name":"%s","surname":"%s","patronymic":"%s",'
            '"birthDate":"%s","gender":%d,"policyType":"%s","policyNumber":"%s","policyIssueDate":"",'
            '"insuranceAccountNumber":""}' % (name, surname, patronymic, birth, gender, kind, number))


def test_readers_lists_the_scanner_once_its_port_is_open(tmp_path, line):
    with ScannerAgent(tmp_path, line.path) as agent:
        assert wait_until(lambda: agent.json_get("/readers") == (200, SCANNER))
        assert agent.json_get("/data")[0] == 404


@pytest.mark.parametrize("fields, expected", [
    (dict(kind="OMS20", surname="ИВАНОВ", name="ИВАН", patronymic="ИВАНОВИЧ", gender="male",
          birth_date="16.05.1980", number="1234567890123456"),
     record("ИВАН", "ИВАНОВ", "ИВАНОВИЧ", "16.05.1980", 1, "OMS20", "1234567890123456")),
    (dict(kind="OMS10", surname="ПЕТРОВА", name="АННА", patronymic="СЕРГЕЕВНА", gender="female",
          birth_date="02.12.1979", expiry="01.01.2030", number="123456789012345"),
     record("АННА", "ПЕТРОВА", "СЕРГЕЕВНА", "02.12.1979", 2, "OMS10", "0123456789012345")),
    (dict(kind="ENP", number="7700000012345678"),
     record(kind="ENP", number="7700000012345678")),
], ids=["OMS20", "OMS10", "ENP"])
def test_each_kind_is_served_as_the_exact_record(tmp_path, line, fields, expected):
    with ScannerAgent(tmp_path, line.path) as agent:
        agent.wait_start_gap()
        line.send(barcode(**fields))
        assert served(agent) == expected


def test_scan_is_served_for_five_seconds_then_disappears(tmp_path, line):
    with ScannerAgent(tmp_path, line.path) as agent:
        agent.wait_start_gap()
        line.send(barcode())
        sent = time.monotonic()
        assert served(agent)
        # Decoded 0.5 to 1 s after the last byte (silence, plus at most one pause of the reading task).
        time.sleep(max(0.0, sent + 4.5 - time.monotonic()))
        assert agent.json_get("/data")[0] == 200
        time.sleep(max(0.0, sent + 7.0 - time.monotonic()))
        assert agent.json_get("/data") [0] == 404
        assert agent.json_get("/readers") == (200, SCANNER)


def test_bad_messages_are_logged_and_leave_the_scan_alone(tmp_path, line):
    good = record("ИВАН", "ИВАНОВ", "ИВАНОВИЧ", "16.05.1980", 1, "OMS20", "1234567890123456")
    with ScannerAgent(tmp_path, line.path) as agent:
        agent.wait_start_gap()
        line.send(barcode())
        assert served(agent) == good
        accepted = time.monotonic()
        line.send(b"short\x00")
        assert wait_until(lambda: agent.log_lines("Incorrect reading data: 6 bytes, binary"))
        # Most of a policy number: the log says what it was, and no run of its digits.
        digits = "990000009876543"
        line.send(digits.encode())
        assert wait_until(lambda: agent.log_lines("Incorrect reading data: 15 bytes, digits"))
        log = agent.stderr()
        assert not [digits[i:i + 6] for i in range(len(digits) - 5) if digits[i:i + 6] in log], log
        assert agent.json_get("/data") == (200, good)
        time.sleep(max(0.0, accepted + SCAN_GAP - time.monotonic()))
        line.send(bytes([3]) + bytes(69))
        assert wait_until(lambda: agent.log_lines('Decode error: "Unknown policy type"'))
        assert agent.json_get("/data") == (200, good)


def test_truncated_layout_is_a_decode_error(tmp_path, line):
    with ScannerAgent(tmp_path, line.path) as agent:
        agent.wait_start_gap()
        line.send(barcode()[:40])
        assert wait_until(lambda: agent.log_lines(
            'Decode error: "Policy barcode too short: OMS20 needs 65 bytes, got 40"'))
        assert agent.json_get("/data")[0] == 404
        assert agent.process.poll() is None


def test_missing_device_logs_one_read_error_and_lists_no_reader(tmp_path):
    with ScannerAgent(tmp_path, "/dev/no-such-scanner") as agent:
        time.sleep(2.0)  # four passes of the reading task, each failing the same way
        assert agent.json_get("/readers") [0] == 404
        assert agent.json_get("/data") [0] == 404
        lines = agent.log_lines("Barcode scanner read error")
        assert lines == [lines[0]] and lines[0].endswith(
            'Barcode scanner read error: "open /dev/no-such-scanner: No such file or directory"')


def test_scanner_plugged_in_after_start_is_found(tmp_path, line):
    device = tmp_path / "ttyScanner"
    with ScannerAgent(tmp_path, str(device)) as agent:
        assert wait_until(lambda: agent.log_lines("Barcode scanner read error"))
        assert agent.json_get("/readers")[0] == 404
        os.symlink(line.path, device)
        assert wait_until(lambda: agent.json_get("/readers") == (200, SCANNER), timeout=3.0)
        agent.wait_start_gap()
        line.send(barcode(kind="ENP", number="7700000012345678"))
        assert json.loads(served(agent))["policyNumber"] == "7700000012345678"


def test_second_program_cannot_take_a_port_in_use(tmp_path, line):
    first_dir, second_dir = tmp_path / "first", tmp_path / "second"
    first_dir.mkdir()
    second_dir.mkdir()
    with ScannerAgent(first_dir, line.path) as first:
        assert wait_until(lambda: first.json_get("/readers") == (200, SCANNER))
        with ScannerAgent(second_dir, line.path) as second:
            assert wait_until(lambda: second.log_lines("port is in use by another program"))
            assert second.json_get("/readers") [0] == 404


def test_simulator_terminal_drives_the_program(tmp_path):
    simulator = Simulator()
    try:
        with ScannerAgent(tmp_path, simulator.path) as agent:
            agent.wait_start_gap()
            answer = simulator.command("scan --kind OMS10 --surname ПЕТРОВ --name ПЁТР --patronymic ПЕТРОВИЧ")
            assert answer.strip() == "sent 56 bytes"
            assert served(agent) == record("ПЁТР", "ПЕТРОВ", "ПЕТРОВИЧ", "16.05.1980", 1, "OMS10",
                                           "1234567890123456")
    finally:
        assert simulator.quit(timeout=5) == 0
