"""The Windows edition under Wine: scanner_console.exe on a COM port that is a Linux pseudo-terminal, checked
byte for byte against the Linux build; push mode and HTTPS; card_reader_console.exe on Wine's stub of the
smart-card service, and mix_console.exe beside it; both service programs under the service control manager;
the rotating log on a C: path."""
import asyncio
import json
import os
import subprocess
import time

import pytest
import websockets

from wine_rig import WineScannerAgent, exe_path, under_wine
from rig.agent import Agent, wait_until
from rig.scanner import SCAN_GAP, ScannerAgent, barcode

SCANNER = '[{"name":"scanner","card":true}]'
# Wine's smart-card service is a stub that refuses every context with SCARD_F_INTERNAL_ERROR.
STUB_REFUSAL = b"SCardEstablishContext failed: 0x80100001 ("


def record(name="", surname="", patronymic="", birth="", gender=0, kind="", number=""):
    """The exact JSON text the page gets for a scan."""
    return ('{"device":"BARCODE_SCANNER","card":"card","name":"%s","surname":"%s","patronymic":"%s",'
            '"birthDate":"%s","gender":%d,"policyType":"%s","policyNumber":"%s","policyIssueDate":"",'
            '"insuranceAccountNumber":""}' % (name, surname, patronymic, birth, gender, kind, number))


# What a page sees for each scan, the same on both builds: sent in this order to one running program.
SCANS = [
    ("OMS20", dict(kind="OMS20", surname="ИВАНОВ", name="ИВАН", patronymic="ИВАНОВИЧ", gender="male",
                   birth_date="16.05.1980", number="1234567890123456"),
     record("ИВАН", "ИВАНОВ", "ИВАНОВИЧ", "16.05.1980", 1, "OMS20", "1234567890123456")),
    ("OMS10", dict(kind="OMS10", surname="ПЕТРОВА", name="АННА", patronymic="СЕРГЕЕВНА", gender="female",
                   birth_date="02.12.1979", expiry="01.01.2030", number="123456789012345"),
     record("АННА", "ПЕТРОВА", "СЕРГЕЕВНА", "02.12.1979", 2, "OMS10", "0123456789012345")),
    ("ENP", dict(kind="ENP", number="7700000012345678"), record(kind="ENP", number="7700000012345678")),
]


def scanner_agent(build, prefix, workdir, line, **kwargs):
    if build == "linux":
        return ScannerAgent(workdir, line.path, **kwargs)
    prefix.map_com(1, line.path)
    return WineScannerAgent(prefix, workdir, **kwargs)


@pytest.mark.parametrize("build", ["linux", "windows"])
def test_both_builds_serve_the_same_bytes_for_every_scan(build, prefix, tmp_path, line):
    with scanner_agent(build, prefix, tmp_path, line) as agent:
        assert wait_until(lambda: agent.json_get("/readers") == (200, SCANNER), timeout=10)
        assert agent.json_get("/data")[0] == 404
        agent.wait_start_gap()
        for kind, fields, expected in SCANS:
            line.send(barcode(**fields))
            assert wait_until(lambda: agent.json_get("/data") == (200, expected)), kind
            time.sleep(SCAN_GAP)
        line.send(b"short\x00")
        assert wait_until(lambda: agent.log_lines("Incorrect reading data: 6 bytes, binary"))
        assert agent.json_get("/data") == (200, SCANS[-1][2])


@pytest.mark.parametrize("build", ["linux", "windows"])
def test_missing_port_is_logged_once_and_lists_no_reader(build, prefix, tmp_path):
    if build == "linux":
        agent = ScannerAgent(tmp_path, "/dev/no-such-scanner")
    else:
        agent = WineScannerAgent(prefix, tmp_path, serial_port="COM7")
    with agent:
        time.sleep(2.0)  # four passes of the reading task, each failing the same way
        assert agent.json_get("/readers")[0] == 404
        lines = agent.log_lines("Barcode scanner read error")
        assert len(lines) == 1, lines


def test_push_mode_sends_the_reader_list_and_a_scan(prefix, tmp_path, line):
    prefix.map_com(1, line.path)
    config = {"server": {"use_ws": True}, "device": {"serial_port": "COM1"}}
    kind, fields, expected = SCANS[-1]

    async def page(agent):
        async with websockets.connect("ws://127.0.0.1:%d/" % agent.port, ping_interval=None, close_timeout=0.5) as ws:
            await ws.send('{"type":"readers"}')
            readers = await asyncio.wait_for(ws.recv(), 10)
            agent.wait_start_gap()
            line.send(barcode(**fields))
            return readers, await asyncio.wait_for(ws.recv(), 10)

    with WineScannerAgent(prefix, tmp_path, config=config) as agent:
        readers, data = asyncio.run(page(agent))
        assert readers == '{"type":"readers","data":%s}\n' % SCANNER
        assert data == '{"type":"data","data":%s}\n' % expected


def test_https_answers(prefix, tmp_path, line):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-keyout", str(tmp_path / "key.pem"), "-out", str(tmp_path / "cert.pem")],
                   check=True, capture_output=True)
    prefix.map_com(1, line.path)
    config = {"server": {"use_ssl": True}, "device": {"serial_port": "COM1"}}
    with WineScannerAgent(prefix, tmp_path, config=config) as agent:
        assert wait_until(lambda: agent.request("/readers", tls=True)[::2] == (200, SCANNER.encode()), timeout=10)
        status, headers, body = agent.request("/nowhere", tls=True)
        assert (status, body) == (404, b"404 page not found\n")


def test_card_reader_answers_the_smart_card_services_failure_as_a_500(prefix, tmp_path):
    with under_wine(Agent("card_reader_console", tmp_path, config={}), prefix) as agent:
        status, headers, body = agent.request("/readers")
        assert status == 500
        assert body.startswith(STUB_REFUSAL) and body.endswith(b")\n"), body
        assert headers["content-type"] == "text/plain; charset=utf-8"
        assert agent.request("/data")[0] == 500
        assert agent.process.poll() is None


def test_mix_console_lists_the_scanner_beside_the_refused_smart_card_service(prefix, tmp_path, line):
    prefix.map_com(1, line.path)
    with under_wine(Agent("mix_console", tmp_path, config={"device": {"serial_port": "COM1"}}), prefix) as agent:
        assert wait_until(lambda: _get(agent, "/readers") == (200, SCANNER.encode()), timeout=10)
        status, _, body = agent.request("/data")
        assert status == 500 and body.startswith(STUB_REFUSAL), body


def test_log_file_on_a_windows_path_rotates(prefix, tmp_path):
    logs = os.path.join(prefix.drive_c, "clinic", "logs")
    os.makedirs(logs, exist_ok=True)
    active = os.path.join(logs, "agent.log")
    with open(active, "wb") as f:
        f.write(b"x" * (1024 * 1024 - 10) + b"\n")  # one more line fills the 1 MB
    config = {"log": {"write_to_file": True, "log_file_path": prefix.windows_path(active), "max_size": 1},
              "device": {"serial_port": "COM7"}}
    with WineScannerAgent(prefix, tmp_path, config=config):
        backups = wait_until(lambda: [n for n in os.listdir(logs) if n.startswith("agent-") and n.endswith(".log")])
    assert len(backups) == 1, os.listdir(logs)
    assert os.path.getsize(os.path.join(logs, backups[0])) == 1024 * 1024 - 9
    with open(active, "rb") as f:
        text = f.read().decode("utf-8")
    assert "1.0.2" in text and "\r\n" not in text, text


def install_service(prefix, tmp_path, name, program, config):
    """Copies `program`.exe and its configuration to C:\\agent and creates the service `name` for them;
    gives a client of the port the service will serve."""
    folder = os.path.join(prefix.drive_c, "agent")
    os.makedirs(folder, exist_ok=True)
    port = Agent(program, tmp_path).port
    with open(os.path.join(folder, program + ".json"), "w") as f:
        json.dump(dict(config, server={"server_port": port}), f)
    subprocess.run(["cp", exe_path(program), folder], check=True)
    command = '"C:\\agent\\%s.exe" -confFilePath C:\\agent\\%s.json' % (program, program)
    status, out = prefix.run("sc", "create", name, "binPath=", command)
    assert status == 0, out
    return Agent(program, tmp_path, port=port, wait=False)


def test_card_reader_service_is_started_answers_the_stub_and_stops(prefix, tmp_path):
    name = "Card reader extencion"
    with prefix.session():
        probe = install_service(prefix, tmp_path, name, "card_reader_service", {})
        prefix.start_service(name)
        assert wait_until(lambda: (_get(probe, "/readers") or (0, b""))[0] == 500, timeout=30)
        assert _get(probe, "/readers")[1].startswith(STUB_REFUSAL)
        assert "RUNNING" in prefix.run("sc", "query", name)[1]
        assert prefix.run("sc", "stop", name)[0] == 0
        assert wait_until(lambda: "STOPPED" in prefix.run("sc", "query", name)[1], timeout=30)
        assert wait_until(lambda: _get(probe, "/readers") is None, timeout=10)
        assert prefix.run("sc", "delete", name)[0] == 0


# mix_service lists the scanner beside the stub's refused smart-card service, as mix_console does.
@pytest.mark.parametrize("program, name", [("scanner_service", "Barcode scanner extencion"),
                                           ("mix_service", "Card reader and scanner extension")])
def test_scanner_service_is_created_started_serves_and_stops_releasing_the_port(prefix, tmp_path, line, program,
                                                                                name):
    prefix.map_com(1, line.path)
    with prefix.session():
        probe = install_service(prefix, tmp_path, name, program, {"device": {"serial_port": "COM1"}})
        prefix.start_service(name)
        assert wait_until(lambda: _get(probe, "/readers") == (200, SCANNER.encode()), timeout=30)
        assert "RUNNING" in prefix.run("sc", "query", name)[1]
        status, out = prefix.run("sc", "stop", name)
        assert status == 0, out
        assert wait_until(lambda: "STOPPED" in prefix.run("sc", "query", name)[1], timeout=30)
        assert wait_until(lambda: _get(probe, "/readers") is None, timeout=10)
        # The port is free again: a console program takes it.
        (tmp_path / "after").mkdir()
        with WineScannerAgent(prefix, tmp_path / "after") as after:
            assert wait_until(lambda: after.json_get("/readers") == (200, SCANNER), timeout=10)
        assert prefix.run("sc", "delete", name)[0] == 0


def _get(agent, path):
    try:
        status, _, body = agent.request(path)
        return status, body
    except OSError:
        return None
