"""The Windows card path end to end: the Windows programs under Wine with the tests' WinSCard
(tools/wine_winscard), which relays to the real PC/SC daemon with the virtual readers and cards.

The Linux card table and mix_console's scan-over-card cases run here unchanged against the .exe programs;
then what Windows' smart-card service does and pcscd does not (the service stopping with the last reader,
the reader list growing under a read, a card pulled between commands, a reader name outside ASCII), each
while it happens and with a correct record afterwards from the same running agent; /status of the card
programs through the relay; wine-run's stop signals (SIGTERM ends the program and the relay, Ctrl-C stops the
program with its contexts released); the simulated workstation under Wine; and card_reader_service.exe and
mix_service.exe under the service control manager."""
import asyncio
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from wine_rig import WINDOWS_BUILD_DIR, WINE_RUN, RelayPort, exe_path, with_winscard
from rig.agent import BUILD_DIR, Agent, PortTaken, on_free_port, says_port_taken, wait_until
from rig.pcsc import PcscDaemon
from rig.web import get, get_text

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "wine_winscard"))

import relay  # noqa: E402
import test_card_reader  # noqa: E402
import test_mix  # noqa: E402
import test_push_events  # noqa: E402
from test_wine import _get, install_service  # noqa: E402
from test_card_reader import (  # noqa: E402,F401 - the Linux table, collected here against the .exe
    MHI_FIELDS, MHI_JSON, READ_ERROR, RK_FIELDS, RK_JSON, readers_json, test_agent_recovers_when_the_daemon_is_back,
    test_card_pulled_and_inserted_again_reads_again, test_daemon_stopped_gives_the_pcsc_error_text,
    test_data_is_the_record_of_the_card, test_hundreds_of_empty_reader_checks_leave_the_daemon_serving,
    test_only_the_first_reader_is_read, test_readers_lists_the_virtual_readers_with_card_flags,
    test_unknown_card_is_a_read_error)
from test_mix import (  # noqa: E402,F401
    SCANNER, test_data_is_the_card_record_while_nothing_was_scanned,
    test_readers_lists_the_card_readers_in_order_then_the_scanner, test_scan_is_served_while_the_card_side_fails,
    test_scan_wins_over_the_card_for_five_seconds_then_the_card_returns)

# A code's text is the system's: pcsc-lite's on Linux, Windows' message table on Windows, where Wine's has no
# text for the smart-card codes.
WINDOWS_NO_SERVICE = "SCardEstablishContext failed: 0x8010001D (Unknown error.)\n"
RELAY_KEY = "HKLM\\Software\\WineWinSCard"
# Codes as the relay's log writes them.
SUCCESS, NO_SMARTCARD, REMOVED_CARD = ("%08X" % code for code in (relay.SUCCESS, relay.E_NO_SMARTCARD,
                                                                  relay.W_REMOVED_CARD))


@pytest.fixture(autouse=True)
def windows_message_texts(monkeypatch):
    monkeypatch.setattr(test_card_reader, "NO_SERVICE", (500, WINDOWS_NO_SERVICE.encode()))
    monkeypatch.setattr(test_mix, "NO_SERVICE", WINDOWS_NO_SERVICE)


@pytest.fixture
def relay_port(tmp_path):
    return RelayPort(tmp_path / "relay.port")


def windows_agent(program, daemon, prefix, relay_port, workdir, config):
    return with_winscard(Agent(program, workdir, config), daemon, prefix, relay_port)


@pytest.fixture
def card_agent(daemon, prefix, relay_port, tmp_path):
    """card_reader_console.exe in polling mode on the test's daemon (the fixture the Linux table uses)."""
    with windows_agent("card_reader_console", daemon, prefix, relay_port, tmp_path, {"server": {}}) as running:
        yield running


class RelayLog:
    """The relay's log of answered calls (WINSCARD_RELAY_LOG): calling it gives the (operation, code) pairs
    logged since the last call."""

    def __init__(self, path):
        self.path = path
        self.read = 0

    def __call__(self):
        text = self.path.read_text() if self.path.exists() else ""
        new, self.read = text[self.read:], len(text)
        return [tuple(line.split(" ")) for line in new.splitlines()]


@pytest.fixture
def logged_card_agent(daemon, prefix, relay_port, tmp_path):
    """card_reader_console.exe as card_agent, with the relay's call log: (agent, RelayLog)."""
    agent = windows_agent("card_reader_console", daemon, prefix, relay_port, tmp_path, {"server": {}})
    agent.env["WINSCARD_RELAY_LOG"] = str(tmp_path / "relay.log")
    with agent as running:
        yield running, RelayLog(tmp_path / "relay.log")


@pytest.fixture
def mix(daemon, prefix, relay_port, line, tmp_path):
    """mix_console.exe with COM1 on the scanner line (the fixture the Linux mix cases use)."""
    agent = windows_agent("mix_console", daemon, prefix, relay_port, tmp_path, {"device": {"serial_port": "COM1"}})
    agent.env["WINE_COM1"] = line.path
    with agent as running:
        # The reading task starts before the server listens; Wine's slow start must not eat the start-up gap.
        running.started = time.monotonic()
        assert wait_until(lambda: SCANNER in (test_mix.readers(running) or []), timeout=15.0)
        yield running


def control(port, command):
    accepted, answer = relay.control(int(port), command)
    assert accepted, answer
    return answer


def list_calls(port):
    return int(relay.json.loads(control(port, "stats")).get(str(relay.LIST_READERS), 0))


# ---- what Windows' smart-card service does and pcscd does not ------------------------------------------------

def test_service_stopped_with_the_last_reader_then_back_serves_the_card_again(daemon, card_agent, relay_port):
    daemon.insert_card("mhi", **MHI_FIELDS)
    assert get(card_agent, "/data") == (200, MHI_JSON.encode())
    control(relay_port, "service-stop")
    # The agent's context fails with SCARD_E_SERVICE_STOPPED; the new one it asks for, with SCARD_E_NO_SERVICE.
    assert get(card_agent, "/readers") == (500, WINDOWS_NO_SERVICE.encode())
    assert get(card_agent, "/data") == (500, WINDOWS_NO_SERVICE.encode())
    control(relay_port, "service-start")
    assert get(card_agent, "/readers") == (200, readers_json(daemon, True, False))
    assert get(card_agent, "/data") == (200, MHI_JSON.encode())


@pytest.mark.parametrize("path", ["/readers", "/data"])
def test_reader_list_growing_under_the_read_is_read_again(daemon, card_agent, relay_port, path):
    daemon.insert_card("mhi", **MHI_FIELDS)
    expected = {"/readers": readers_json(daemon, True, False), "/data": MHI_JSON.encode()}[path]
    before = list_calls(relay_port)
    control(relay_port, "grow")
    assert get(card_agent, path) == (200, expected)
    # Length, read (too small a buffer), and both again.
    assert list_calls(relay_port) - before == 4
    assert get(card_agent, "/data") == (200, MHI_JSON.encode())


# The card leaves before the read's connect (0), or after that many of its commands were answered. The relay's
# call log tells which code the agent met where: a pull before the connect is met by the connect itself.
@pytest.mark.parametrize("answered", [0, 1, 2, 3], ids=["before the connect", "after 1", "after 2", "after 3"])
def test_card_pulled_between_commands_then_inserted_reads_again(daemon, logged_card_agent, relay_port, answered):
    agent, calls = logged_card_agent
    daemon.insert_card("mhi", **MHI_FIELDS)
    assert get(agent, "/data") == (200, MHI_JSON.encode())
    calls()
    control(relay_port, "pull 0 %d" % answered)
    assert get(agent, "/data") == READ_ERROR
    pulled = calls()
    transmits = [code for operation, code in pulled if operation == "transmit"]
    if answered == 0:
        assert ("connect", NO_SMARTCARD) in pulled and not transmits, pulled
    else:
        # The answered commands, then the card is gone for every command after (none is answered again).
        assert transmits[:answered] == [SUCCESS] * answered, pulled
        assert transmits[answered:] and set(transmits[answered:]) == {REMOVED_CARD}, pulled
        assert ("connect", SUCCESS) in pulled and ("connect", NO_SMARTCARD) not in pulled, pulled
    # The next read finds no card to connect to, and sends it nothing.
    assert get(agent, "/data") == READ_ERROR
    again = calls()
    assert ("connect", NO_SMARTCARD) in again and "transmit" not in dict(again), again
    assert get(agent, "/readers") == (200, readers_json(daemon, False, False))
    control(relay_port, "insert 0")
    assert get(agent, "/readers") == (200, readers_json(daemon, True, False))
    assert get(agent, "/data") == (200, MHI_JSON.encode())


@pytest.mark.parametrize("build", ["linux", "windows"])
def test_reader_name_outside_ascii_is_listed_as_utf8_and_read(build, prefix, relay_port, tmp_path):
    # Cyrillic and typographic marks in the basic plane, a note beyond it (a surrogate pair in UTF-16).
    with PcscDaemon(tmp_path, name="Считыватель «Ёж» №1 𝄞") as daemon:
        daemon.insert_card("mhi", **MHI_FIELDS)
        if build == "linux":
            agent = daemon.agent("card_reader_console", tmp_path, {"server": {}})
        else:
            agent = windows_agent("card_reader_console", daemon, prefix, relay_port, tmp_path, {"server": {}})
        with agent:
            assert get_text(agent, "/readers") == (200, '[{"name":"Считыватель «Ёж» №1 𝄞 00 00","card":true},'
                                                        '{"name":"Считыватель «Ёж» №1 𝄞 00 01","card":false}]')
            assert get(agent, "/data") == (200, MHI_JSON.encode())


# /status through the relay. The scanner of mix_console is on COM1, a terminal (ready) or a device that is not
# there (absent); every row also stops the smart-card service and starts it again under the same agent.
@pytest.mark.parametrize("program, push, scanner", [
    ("card_reader_console", False, None),
    ("card_reader_console", True, None),
    ("mix_console", False, "ready"),
    ("mix_console", True, "ready"),
    ("mix_console", False, "absent"),
    ("mix_console", True, "absent"),
], ids=["card polling", "card push", "mix polling", "mix push", "mix polling, no scanner", "mix push, no scanner"])
def test_status_names_the_program_and_its_devices_through_the_smart_card_service(prefix, relay_port, line, tmp_path,
                                                                                  program, push, scanner):
    config = {"server": {"use_ws": push}, "device": {"serial_port": "COM1" if scanner else ""}}
    with PcscDaemon(tmp_path, name="Считыватель «Ёж» №1 𝄞") as daemon:
        daemon.insert_card("mhi", **MHI_FIELDS)
        agent = windows_agent(program, daemon, prefix, relay_port, tmp_path, config)
        agent.env["WINSCARD_RELAY_LOG"] = str(tmp_path / "relay.log")
        calls = RelayLog(tmp_path / "relay.log")
        if scanner:
            agent.env["WINE_COM1"] = line.path if scanner == "ready" else str(tmp_path / "unplugged")
        with agent:
            card = {"kind": "card_reader", "state": "ready", "readers": daemon.readers, "error": "", "reader": ""}

            def sides():
                code, headers, body = agent.request("/status")
                assert (code, headers["content-type"]) == (200, "application/json; charset=utf8"), body
                answer = json.loads(body)
                assert (answer["program"], answer["mode"]) == (program, "push" if push else "polling"), answer
                assert list(answer) == ["application", "version", "program", "mode", "tls", "uptime_s", "devices"]
                # The names as UTF-8 on the wire, not escaped.
                assert all(name.encode() in body for name in answer["devices"][0]["readers"]), body
                return answer["devices"]

            def scanner_side():
                (side,) = sides()[1:]
                assert (side["kind"], side["port"]) == ("scanner", "COM1"), side
                return side["state"], side["error"]

            assert wait_until(lambda: sides()[0] == card, timeout=15), sides()
            if scanner == "ready":
                assert wait_until(lambda: scanner_side() == ("ready", ""), timeout=15), scanner_side()
            elif scanner == "absent":
                state, error = scanner_side()
                # Wine's text for a COM port whose device is not there ("Invalid function") is not Windows' own.
                assert state == "absent" and error.startswith("open COM1: "), error
            else:
                assert len(sides()) == 1
            control(relay_port, "service-stop")
            stopped = dict(card, state="error", readers=[], error=WINDOWS_NO_SERVICE.strip())
            assert sides()[0] == stopped
            if scanner:
                assert scanner_side()[0] == scanner  # the scanner side is not the smart-card service's
            control(relay_port, "service-start")
            assert sides()[0] == card
        # The card in the first reader was never connected to: /status lists the readers only (in push mode the
        # card watch also waits for the readers' states to change, which connects to no card either).
        assert {operation for operation, _ in calls()} <= {"establish", "list", "cancel", "release", "is-valid",
                                                       "control", "status-change"}


def test_wine_run_ends_the_program_and_its_relay_on_sigterm(daemon, card_agent, relay_port):
    daemon.insert_card("mhi", **MHI_FIELDS)
    assert get(card_agent, "/data") == (200, MHI_JSON.encode())
    started = test_mix.descendants(card_agent.process.pid)
    assert any("relay.py" in command for command in started.values()), started
    card_agent.process.terminate()
    assert card_agent.process.wait(timeout=15) in (0, 128 + 15)
    assert wait_until(lambda: not test_mix.still_running(started), timeout=10), test_mix.still_running(started)
    with pytest.raises(ConnectionRefusedError):
        relay.control(int(relay_port), "stats")


def test_workstation_runs_mix_console_exe_with_the_same_commands(prefix, tmp_path):
    process = None

    def said(text):
        return text in (tmp_path / "workstation.txt").read_text(errors="replace")

    def end():
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()

    def start(port):
        nonlocal process
        args = ["/usr/bin/python3", test_mix.WORKSTATION, "--build-dir", BUILD_DIR, "--port", str(port), "--workdir",
                str(tmp_path / "workstation"), "--windows-build-dir", WINDOWS_BUILD_DIR]
        with open(tmp_path / "workstation.txt", "wb") as output:
            process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=output, stderr=subprocess.STDOUT,
                                       env=dict(prefix.env), start_new_session=True)
        ready = wait_until(lambda: said("Simulated workstation ready") or process.poll() is not None, timeout=120)
        output = (tmp_path / "workstation.txt").read_text(errors="replace")
        if says_port_taken(output):  # the agent lost the port to another process: another one
            end()
            raise PortTaken(output)
        assert ready
        return port

    try:
        client = Agent("mix_console", tmp_path, port=on_free_port(start))  # only its client side: nothing started
        assert said("mix_console.exe under Wine") and process.poll() is None
        ready = time.monotonic()
        assert [r["name"] for r in test_mix.readers(client)] == ["Virtual PCD 00 00", "Virtual PCD 00 01", "scanner"]
        assert get_text(client, "/data") == (200, test_mix.MHI_JSON)  # the sample card
        time.sleep(max(0.0, ready + 1.5 - time.monotonic()))  # the scanner's start-up gap
        process.stdin.write(b"scan --kind ENP --number 7700000012345678\n")
        process.stdin.flush()
        assert wait_until(lambda: get_text(client, "/data") == (200, test_mix.SCAN_JSON), timeout=10)
        process.stdin.write(b"quit\n")
        process.stdin.flush()
        assert process.wait(timeout=30) == 0
    finally:
        if process is not None:
            end()


def test_ctrl_c_releases_every_context_before_the_program_ends(daemon, prefix, relay_port, tmp_path):
    log = tmp_path / "relay.log"
    agent = windows_agent("card_reader_console", daemon, prefix, relay_port, tmp_path, {"server": {}})
    agent.env["WINSCARD_RELAY_LOG"] = str(log)
    daemon.insert_card("mhi", **MHI_FIELDS)
    with agent:
        assert get(agent, "/readers") == (200, readers_json(daemon, True, False))  # replaces a context
        assert get(agent, "/data") == (200, MHI_JSON.encode())
        agent.process.send_signal(signal.SIGINT)  # wine-run passes it on: Ctrl-C for the program
        assert agent.process.wait(timeout=15) == 0
    calls = log.read_text().split("\n")
    established = calls.count("establish 00000000")
    assert established >= 2 and calls.count("release 00000000") == established, calls


# ---- a stop that never waits for the card, and the card watch --------------------------------------------------

STOP_WITHIN = 4.0  # seconds from the stop signal to the end: the aim is 2, this leaves room for Wine and load


@pytest.mark.parametrize("delay", [5.0, 3600.0], ids=["slow_card", "silent_card"])
@pytest.mark.parametrize("program", ["card_reader_console", "mix_console", "card_reader_service", "mix_service"])
def test_a_stop_during_a_card_read_ends_the_program_at_once_with_status_0(daemon, prefix, relay_port, line, tmp_path,
                                                                         program, delay):
    # The service programs run as from a console here, stopped by Ctrl-C; the service manager's stop goes the
    # same way through the agent's stop.
    card = daemon.insert_card("mhi", delay=delay, log_commands=True, **MHI_FIELDS)
    config = {"device": {"serial_port": "COM1"}} if program.startswith("mix") else {"server": {}}
    agent = windows_agent(program, daemon, prefix, relay_port, tmp_path, config)
    agent.env["WINE_COM1"] = line.path
    with agent:
        asking = threading.Thread(target=lambda: _get(agent, "/data"), daemon=True)
        asking.start()
        assert wait_until(lambda: "command: " in open(card.log_path).read(), timeout=30.0), "no read reached the card"
        signalled = time.monotonic()
        agent.process.send_signal(signal.SIGINT)  # wine-run passes it on: Ctrl-C for the program
        status = agent.process.wait(timeout=30)
        took = time.monotonic() - signalled
    assert status == 0
    assert took < STOP_WITHIN, f"the stop took {took:.1f} s"


@pytest.mark.parametrize("program", ["scanner_console", "scanner_service"])
def test_a_stop_during_a_scan_read_ends_the_program_at_once_with_status_0(daemon, prefix, relay_port, line, tmp_path,
                                                                         program):
    agent = windows_agent(program, daemon, prefix, relay_port, tmp_path, {"device": {"serial_port": "COM1"}})
    agent.env["WINE_COM1"] = line.path
    with agent:
        assert wait_until(lambda: SCANNER in (test_mix.readers(agent) or []), timeout=15.0)
        line.send(b"@half a barcode")  # the reading task is in the middle of a message
        signalled = time.monotonic()
        agent.process.send_signal(signal.SIGINT)
        status = agent.process.wait(timeout=30)
        took = time.monotonic() - signalled
    assert status == 0
    assert took < STOP_WITHIN, f"the stop took {took:.1f} s"


def test_the_service_managers_stop_during_a_silent_card_read_ends_the_service_at_once(daemon, prefix, relay_port,
                                                                                     tmp_path):
    name = "Card reader extencion"
    card = daemon.insert_card("mhi", delay=3600.0, log_commands=True, **MHI_FIELDS)
    # As in the service case below: a session whose service manager loads the WinSCard, the relay's port in
    # the registry.
    prefix.end_session()
    relay_port.forget()
    env = {"WINSCARD_RELAY_PORT_FILE": relay_port.path, "EXTENSION_WINDOWS_BUILD_DIR": WINDOWS_BUILD_DIR}
    try:
        with prefix.session(launcher=daemon.wrap([WINE_RUN], str(tmp_path)), env=env):
            assert prefix.run("reg", "add", RELAY_KEY, "/v", "RelayPort", "/d", str(relay_port), "/f")[0] == 0
            probe = install_service(prefix, tmp_path, name, "card_reader_service", {})
            prefix.start_service(name)
            assert wait_until(lambda: _get(probe, "/status") is not None, timeout=30)
            threading.Thread(target=lambda: _get(probe, "/data"), daemon=True).start()
            assert wait_until(lambda: "command: " in open(card.log_path).read(), timeout=30.0), "no read"
            signalled = time.monotonic()
            assert prefix.run("sc", "stop", name)[0] == 0
            assert wait_until(lambda: "STOPPED" in prefix.run("sc", "query", name)[1], timeout=30, step=0.1)
            took = time.monotonic() - signalled
            assert wait_until(lambda: _get(probe, "/status") is None, timeout=10)
            assert prefix.run("sc", "delete", name)[0] == 0
            assert took < STOP_WITHIN, f"the stop took {took:.1f} s"
    finally:
        prefix.run("reg", "delete", RELAY_KEY, "/f")
        prefix.end_session()


def test_the_card_watch_tells_of_a_card_put_in_and_taken_out_through_the_smart_card_service(daemon, prefix,
                                                                                           relay_port, tmp_path):
    probe = with_winscard(Agent("card_watch_probe", tmp_path), daemon, prefix, relay_port)
    probe.args[probe.args.index(exe_path("card_watch_probe"))] = os.path.join(WINDOWS_BUILD_DIR, "wine",
                                                                             "card_watch_probe.exe")
    lines = []
    process = subprocess.Popen(probe.args, cwd=probe.workdir, env=probe.env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    reading = threading.Thread(target=lambda: lines.extend(raw.decode().strip() for raw in process.stdout),
                               daemon=True)
    reading.start()
    try:
        assert wait_until(lambda: "watching" in lines, timeout=60.0), lines
        changes = lambda: sum(1 for line in lines if line.startswith("change "))  # noqa: E731
        time.sleep(1.0)
        assert changes() == 0, lines
        card = daemon.insert_card("mhi", **MHI_FIELDS)
        assert wait_until(lambda: changes() == 1, timeout=2.0), lines
        card.remove()
        assert wait_until(lambda: changes() == 2, timeout=2.0), lines
        signalled = time.monotonic()
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=30) == 0
        assert time.monotonic() - signalled < STOP_WITHIN
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def test_an_opted_in_page_has_each_card_at_once_through_the_smart_card_service(daemon, prefix, relay_port, tmp_path):
    """The push case of the Linux tests against card_reader_console.exe: each card, and its removal, on the
    opted-in page within a second of the daemon seeing it; the old page only at the passes."""
    with windows_agent("card_reader_console", daemon, prefix, relay_port, tmp_path,
                       {"server": {"use_ws": True}}) as agent:
        asyncio.run(test_push_events.card_rounds(daemon)(agent))


# ---- the service program ----------------------------------------------------------------------------------------

# mix_service also has its scanner on COM1, listed after the card readers.
@pytest.mark.parametrize("program, name", [("card_reader_service", "Card reader extencion"),
                                           ("mix_service", "Card reader and scanner extension")])
def test_card_service_is_started_serves_a_card_and_is_stopped_and_deleted(daemon, prefix, relay_port, line, tmp_path,
                                                                           program, name):
    daemon.insert_card("rk", **RK_FIELDS)
    readers = readers_json(daemon, True, False)
    config = {}
    if program == "mix_service":
        config = {"device": {"serial_port": "COM1"}}
        readers = readers[:-1] + b',{"name":"scanner","card":true}]'
    # A fresh session whose first program runs through wine-run: the service manager, and the service it
    # starts, load the WinSCard. A service's environment is not its starter's: it finds the relay's port in
    # the registry.
    prefix.end_session()
    relay_port.forget()
    env = {"WINSCARD_RELAY_PORT_FILE": relay_port.path, "EXTENSION_WINDOWS_BUILD_DIR": WINDOWS_BUILD_DIR}
    try:
        with prefix.session(launcher=daemon.wrap([WINE_RUN], str(tmp_path)), env=env):
            assert prefix.run("reg", "add", RELAY_KEY, "/v", "RelayPort", "/d", str(relay_port), "/f")[0] == 0
            prefix.map_com(1, line.path)
            probe = install_service(prefix, tmp_path, name, program, config)
            prefix.start_service(name)
            assert wait_until(lambda: _get(probe, "/data") == (200, RK_JSON.encode()), timeout=30), _get(probe, "/data")
            assert wait_until(lambda: get(probe, "/readers") == (200, readers), timeout=10), get(probe, "/readers")
            assert prefix.run("sc", "stop", name)[0] == 0
            assert wait_until(lambda: "STOPPED" in prefix.run("sc", "query", name)[1], timeout=30)
            assert wait_until(lambda: _get(probe, "/readers") is None, timeout=10)
            assert prefix.run("sc", "delete", name)[0] == 0
            # Wine deletes a service once its process has ended, a moment after it said STOPPED (measured:
            # card_reader_service 0.1 s, mix_service 0.3 s).
            assert wait_until(lambda: prefix.run("sc", "query", name)[0] != 0, timeout=10)
    finally:
        prefix.run("reg", "delete", RELAY_KEY, "/f")
        # The session's service manager would hand the WinSCard on to the services of later tests.
        prefix.end_session()
