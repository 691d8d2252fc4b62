"""GET /status over real HTTP, in every program and both modes: which agent answers and how its devices are,
for IT's scripts and people at the desk. It reads no card, carries no patient's data, follows the page
rules of /readers, and answers while a card read is held up."""
import json
import subprocess
import threading
import time

import pytest

from rig.agent import Agent, wait_until
from rig.cards import SAMPLE_CARDS
from rig.pcsc import PcscDaemon
from rig.scanner import Line

PROGRAMS = ["card_reader_console", "card_reader_service", "scanner_console", "scanner_service", "mix_console",
            "mix_service"]
MHI_FIELDS = dict(SAMPLE_CARDS["mhi"], gender=2)


def status(agent, tls=False, headers=None):
    """(HTTP status, headers, the JSON object or the body bytes)."""
    code, answer_headers, body = agent.request("/status", tls=tls, headers=headers)
    return code, answer_headers, json.loads(body) if code == 200 else body


def devices(agent, **kwargs):
    return status(agent, **kwargs)[2]["devices"]


def sides(program, daemon, port):
    """The devices of a program whose card readers are the daemon's (empty) and whose scanner is open."""
    card = {"kind": "card_reader", "state": "ready", "readers": daemon.readers, "error": "", "reader": ""}
    scanner = {"kind": "scanner", "port": port, "state": "ready", "error": ""}
    return {"card_reader": [card], "scanner": [scanner], "mix": [card, scanner]}[program.rsplit("_", 1)[0]]


@pytest.mark.parametrize("push", [False, True], ids=["polling", "push"])
@pytest.mark.parametrize("program", PROGRAMS)
def test_each_program_and_mode_names_itself_and_its_devices(tmp_path, daemon, line, program, push):
    config = {"server": {"use_ws": push}, "device": {"serial_port": line.path}}
    with daemon.agent(program, tmp_path, config) as agent:
        want = sides(program, daemon, line.path)
        assert wait_until(lambda: devices(agent) == want, timeout=3.0), devices(agent)
        code, headers, body = status(agent)
        assert code == 200
        assert headers["content-type"] == "application/json; charset=utf8"
        assert headers["access-control-allow-origin"] == "*"
        assert body["application"] == "Tavro client extension"
        assert body["version"] == "1.0.2"
        assert (body["program"], body["mode"], body["tls"]) == (program, "push" if push else "polling", False)
        assert isinstance(body["uptime_s"], int) and 0 <= body["uptime_s"] < 60
        assert list(body) == ["application", "version", "program", "mode", "tls", "uptime_s", "devices"]


def test_https_says_so(tmp_path, line):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=localhost", "-keyout", str(tmp_path / "key.pem"), "-out", str(tmp_path / "cert.pem")],
                   check=True, capture_output=True)
    config = {"server": {"use_ssl": True, "use_ws": True}, "device": {"serial_port": line.path}}
    with Agent("scanner_console", tmp_path, config=config) as agent:
        code, _, body = status(agent, tls=True)
        assert code == 200 and body["tls"] is True and body["mode"] == "push"


def test_scanner_absent_then_present_then_gone(tmp_path):
    port = tmp_path / "scanner"
    with Agent("scanner_console", tmp_path, config={"device": {"serial_port": str(port)}}) as agent:
        absent = {"kind": "scanner", "port": str(port), "state": "absent",
                  "error": f"open {port}: No such file or directory"}
        assert wait_until(lambda: devices(agent) == [absent]), devices(agent)
        with Line() as line:
            port.symlink_to(line.path)
            assert wait_until(lambda: devices(agent)[0]["state"] == "ready", timeout=2.0)
            assert devices(agent)[0]["error"] == ""
            line.hang_up()
            port.unlink()
            assert wait_until(lambda: devices(agent) == [absent], timeout=2.0), devices(agent)


def test_card_side_states_follow_the_reader_list_and_the_last_read(tmp_path, daemon, card_agent):
    ready = {"kind": "card_reader", "state": "ready", "readers": daemon.readers, "error": "", "reader": ""}
    assert devices(card_agent) == [ready]
    daemon.insert_card("unknown")
    assert card_agent.request("/data")[0] == 500  # a card nobody can read
    first = daemon.readers[0]  # the reader read, card_reader being unset
    assert devices(card_agent) == [dict(ready, state="error", reader=first,
                                        error="Card read data error (no card type recognised the card)")]
    daemon.cards[-1].remove()
    assert card_agent.request("/data")[0] == 500  # the reader is empty: no fault of the device
    assert devices(card_agent) == [dict(ready, reader=first)]
    daemon.stop()
    assert card_agent.request("/data")[0] == 500  # a read while the daemon is gone
    (side,) = devices(card_agent)
    assert (side["state"], side["readers"]) == ("error", []) and side["error"].startswith("SCardEstablishContext"), side
    assert "0x8010001D" in side["error"]
    # Back without another read: the daemon's failure is over once it lists the readers again.
    daemon.start()
    assert wait_until(lambda: devices(card_agent) == [ready], timeout=5.0), devices(card_agent)


def test_no_reader_and_no_service(tmp_path, line):
    config = {"device": {"serial_port": line.path}}
    with PcscDaemon(tmp_path, with_readers=False) as readerless:
        with readerless.agent("mix_console", tmp_path, config) as agent:
            assert devices(agent)[0] == {"kind": "card_reader", "state": "no_reader", "readers": [], "error": "",
                                          "reader": ""}
    # No daemon where the agent looks for one: the service is missing, and the scanner side is unaffected.
    missing = {"PCSCLITE_CSOCK_NAME": str(tmp_path / "no-pcscd.comm")}
    with Agent("mix_console", tmp_path, config=config, env=missing) as agent:
        assert wait_until(lambda: devices(agent)[1]["state"] == "ready")
        card = devices(agent)[0]
        assert (card["state"], card["readers"]) == ("error", []) and "0x8010001D" in card["error"], card


# One read under way, or more than the device pool has threads (the later ones waiting their turn).
@pytest.mark.parametrize("reads, delay", [(1, 0.4), (6, 0.1)], ids=["one read", "a full device pool"])
def test_answered_while_a_card_read_is_held_up_and_never_carries_the_record(tmp_path, daemon, card_agent, reads,
                                                                           delay):
    daemon.insert_card("mhi", delay=delay, **MHI_FIELDS)  # a read of five commands takes five delays
    threads = [threading.Thread(target=lambda: card_agent.request("/data")) for _ in range(reads)]
    for read in threads:
        read.start()
    try:
        time.sleep(0.3)  # the reads are under way
        started = time.monotonic()
        code, _, body = status(card_agent)
        took = time.monotonic() - started
        assert threads[-1].is_alive(), "the card reads ended before /status was asked"
        assert code == 200 and took < 0.05, took
    finally:
        for read in threads:
            read.join()
    after = card_agent.request("/status")[2].decode()
    for value in MHI_FIELDS.values():
        assert len(str(value)) < 4 or str(value) not in after  # a name, a date or a number of the record


@pytest.mark.parametrize("push", [False, True], ids=["polling", "push"])
@pytest.mark.parametrize("headers, code", [
    ({"Host": "localhost:5000", "Origin": "https://mis.clinic.example"}, 200),
    ({"Host": "localhost:5000", "Origin": "https://evil.example"}, 403),
    ({"Host": "localhost:5000"}, 200),
    ({"Host": "rebound.evil.example:5000"}, 403),
], ids=["listed page", "other page", "program", "rebound host"])
def test_page_rules_are_those_of_readers(tmp_path, line, push, headers, code):
    config = {"server": {"use_ws": push, "allowed_hosts": "mis.clinic.example"},
              "device": {"serial_port": line.path}}
    with Agent("scanner_console", tmp_path, config=config) as agent:
        answer, answer_headers, _ = agent.request("/status", headers=headers)
        assert answer == code
        assert answer_headers.get("access-control-allow-origin") == headers.get("Origin") if code == 200 else True
        if not push:
            assert agent.request("/readers", headers=headers)[0] in (code, 404)


def test_push_mode_still_refuses_a_failed_handshake_on_status(tmp_path, line):
    config = {"server": {"use_ws": True}, "device": {"serial_port": line.path}}
    with Agent("scanner_console", tmp_path, config=config) as agent:
        code, _, body = agent.request("/status", headers={"Connection": "Upgrade", "Upgrade": "websocket"})
        assert (code, body) == (400, b"Bad Request\nCould not open websocket connection\n")
        assert agent.request("/elsewhere")[0] == 400
