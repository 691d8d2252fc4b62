"""scanner_console.exe under Wine with its scanner unplugged and plugged in again: COM1's line is hung up,
then COM1 is pointed at a new terminal, as Windows gives a USB serial adapter that comes back its COM name
again. The agent lets go of the dead port, stops listing the scanner, opens COM1 again and serves the next
scan byte for byte, with one log line when the scanner goes and one when it is back."""
import json
import time

from wine_rig import WineScannerAgent
from rig.agent import wait_until
from rig.scanner import SCAN_GAP, SCANNER, Line, barcode

FIRST = dict(kind="ENP", number="7700000012345678")
SECOND = dict(kind="ENP", number="7700000087654321")


def record(number):
    return ('{"device":"BARCODE_SCANNER","card":"card","name":"","surname":"","patronymic":"","birthDate":"",'
            '"gender":0,"policyType":"ENP","policyNumber":"%s","policyIssueDate":"","insuranceAccountNumber":""}'
            % number)


def scanner_status(agent):
    """The program's name and its scanner side, from /status."""
    status, body = agent.json_get("/status")
    assert status == 200, body
    answer = json.loads(body)
    return answer["program"], answer["devices"]


def test_com1_pointed_at_a_new_line_after_a_hang_up_is_found_and_served(prefix, tmp_path):
    with Line() as first, Line() as second:
        prefix.map_com(1, first.path)
        with WineScannerAgent(prefix, tmp_path) as agent:
            assert wait_until(lambda: agent.json_get("/readers") == (200, SCANNER), timeout=10)
            agent.wait_start_gap()
            first.send(barcode(**FIRST))
            assert wait_until(lambda: agent.json_get("/data") == (200, record(FIRST["number"])))
            ready = {"kind": "scanner", "port": "COM1", "state": "ready", "error": ""}
            assert scanner_status(agent) == ("scanner_console", [ready])

            first.hang_up()
            assert wait_until(lambda: agent.json_get("/readers")[0] == 404, timeout=2.0), agent.stderr()
            assert scanner_status(agent)[1][0]["state"] == "absent"
            prefix.map_com(1, second.path)
            # The same bound as on Linux: COM1 is opened again on the reading task's next pass (measured under
            # Wine 8: 0.36 to 0.41 s after the re-pointing, also beside the Wine card tests).
            assert wait_until(lambda: agent.json_get("/readers") == (200, SCANNER), timeout=2.0), agent.stderr()
            time.sleep(SCAN_GAP)
            second.send(barcode(**SECOND))
            assert wait_until(lambda: agent.json_get("/data") == (200, record(SECOND["number"])))

            assert len(agent.log_lines('Barcode scanner lost: "COM1"')) == 1, agent.stderr()
            assert len(agent.log_lines('Barcode scanner found again: "COM1"')) == 1, agent.stderr()
