"""scanner_service and card_reader_service: serving like the console programs, the service manager's notify
messages, and a stop signal that releases the device (the scanner's port, the PC/SC context) before the
process ends with status 0, even while a request is being served."""
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from rig.agent import Agent, run_to_end, wait_until
from rig.cards import SAMPLE_CARDS
from rig.pcsc import PcscDaemon
from rig.scanner import barcode
from records import MHI_JSON

SERVICES = ["scanner_service", "card_reader_service", "mix_service"]
SCANNER = (200, b'[{"name":"scanner","card":true}]')
MHI_FIELDS = SAMPLE_CARDS["mhi"]


class NotifySocket:
    """The service manager's end of the notify protocol: a datagram socket, by path or abstract name."""

    def __init__(self, abstract=False):
        self.folder = tempfile.mkdtemp(prefix="notify-", dir="/tmp")  # short: socket paths hold 107 bytes
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = os.path.basename(self.folder)
            self.socket.bind("\0" + name)
            self.address = "@" + name
        else:
            self.address = os.path.join(self.folder, "notify")
            self.socket.bind(self.address)

    def env(self):
        return {"NOTIFY_SOCKET": self.address}

    def receive(self, timeout=10.0):
        """The next message as text, or None when none comes within `timeout` seconds."""
        self.socket.settimeout(timeout)
        try:
            return self.socket.recv(4096).decode()
        except socket.timeout:
            return None

    def close(self):
        self.socket.close()
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def notify():
    opened = NotifySocket()
    yield opened
    opened.close()


class DebugPcscDaemon(PcscDaemon):
    """The rig's daemon logging every command it receives, so that the release of a client's context can be
    told apart from the clean-up the daemon does itself when a client goes away without one."""

    def wrap(self, args, cwd=None):
        if list(args[:1]) == ["pcscd"]:
            args = list(args) + ["--debug"]
        return super().wrap(args, cwd)

    def log(self):
        with open(os.path.join(self.workdir, "pcscd.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")


@pytest.fixture
def daemon(tmp_path):
    with DebugPcscDaemon(tmp_path) as running:
        yield running


def end_status(agent, timeout=10.0):
    try:
        return agent.process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return "still running"


class RequestLoop:
    """Asks `path` again and again from a thread of its own until the agent stops answering."""

    def __init__(self, agent, path):
        self.answers = []
        self.thread = threading.Thread(target=self._run, args=(agent, path), daemon=True)

    def _run(self, agent, path):
        while True:
            try:
                self.answers.append(agent.request(path)[0])
            except OSError:  # the process has ended: refused, reset, or cut off mid-answer
                return

    def __enter__(self):
        self.thread.start()
        assert wait_until(lambda: len(self.answers) >= 3, timeout=10.0), "no answers from the agent"
        return self

    def __exit__(self, *exc):
        self.thread.join(timeout=10.0)


def all_threads_traced(pid):
    try:
        return all(re.search(r"TracerPid:\s*[1-9]", open(status).read())
                   for status in glob.glob(f"/proc/{pid}/task/*/status"))
    except OSError:
        return False


def scanner_port_descriptor(pid, path):
    """The descriptor number under which the process holds the terminal `path` open, or None."""
    for fd in glob.glob(f"/proc/{pid}/fd/*"):
        try:
            if os.readlink(fd) == path:
                return int(os.path.basename(fd))
        except OSError:
            continue
    return None


# ---- start and notify ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_notify_socket_gets_ready_after_start_and_stopping_on_sigterm(tmp_path, line, abstract):
    notify = NotifySocket(abstract)
    try:
        with Agent("scanner_service", tmp_path, {"device": {"serial_port": line.path}}, env=notify.env()) as agent:
            assert notify.receive() == "READY=1"
            agent.process.send_signal(signal.SIGTERM)
            assert notify.receive() == "STOPPING=1"
            assert end_status(agent) == 0
    finally:
        notify.close()


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_scanner_service_serves_then_ends_with_status_0_on_a_stop_signal(tmp_path, line, notify, stop):
    with Agent("scanner_service", tmp_path, {"device": {"serial_port": line.path}}, env=notify.env()) as agent:
        assert wait_until(lambda: agent.request("/readers")[::2] == SCANNER)
        assert agent.request("/data")[0] == 404
        assert notify.receive() == "READY=1"
        agent.process.send_signal(stop)
        assert notify.receive() == "STOPPING=1"
        assert end_status(agent) == 0
    assert "Application: Tavro client extension." in agent.stderr()


def test_card_reader_service_serves_the_card_then_ends_with_status_0_on_sigterm(tmp_path, daemon, notify):
    daemon.insert_card("mhi", **MHI_FIELDS)
    with daemon.agent("card_reader_service", tmp_path, {"server": {}}, env=notify.env()) as agent:
        assert notify.receive() == "READY=1"
        status, _, body = agent.request("/readers")
        assert (status, body) == (200, f'[{{"name":"{daemon.readers[0]}","card":true}},'
                                       f'{{"name":"{daemon.readers[1]}","card":false}}]'.encode())
        assert agent.request("/data")[::2] == (200, MHI_JSON.encode())
        agent.process.send_signal(signal.SIGTERM)
        assert notify.receive() == "STOPPING=1"
        assert end_status(agent) == 0


def test_mix_service_answers_as_mix_console_for_a_card_and_a_scan(tmp_path, daemon, line, notify):
    daemon.insert_card("mhi", **MHI_FIELDS)
    answers = {}
    for program in ["mix_console", "mix_service"]:
        folder = tmp_path / program
        folder.mkdir()
        env = notify.env() if program == "mix_service" else {}
        with daemon.agent(program, folder, {"device": {"serial_port": line.path}}, env=env) as agent:
            started = time.monotonic()
            if program == "mix_service":
                assert notify.receive() == "READY=1"
            assert wait_until(lambda: b'"scanner"' in agent.request("/readers")[2])
            card = agent.request("/data")[::2]
            time.sleep(max(0.0, started + 2.0 - time.monotonic()))  # past the reading task's start-up gap
            line.send(barcode(kind="ENP", number="7700000012345678"))
            assert wait_until(lambda: b"BARCODE_SCANNER" in agent.request("/data")[2])
            answers[program] = (agent.request("/readers")[::2], card, agent.request("/data")[::2],
                                json.loads(agent.request("/status")[2])["devices"])
            if program == "mix_service":
                agent.process.send_signal(signal.SIGTERM)
                assert notify.receive() == "STOPPING=1"
                assert end_status(agent) == 0
        time.sleep(1.6)  # the next scan must not fall into this one's gap
    assert answers["mix_service"] == answers["mix_console"]
    assert answers["mix_service"][1] == (200, MHI_JSON.encode())


# ---- the device released on the way out ---------------------------------------------------------------------

def test_sigterm_while_requests_run_closes_the_scanner_port_before_the_process_ends(tmp_path, line, notify):
    # Closing the port in Destroy and the kernel closing it at the process's exit look the same from the
    # terminal's side, so the process's own system calls are watched: the port's descriptor must be closed
    # by the process itself before it exits.
    trace = tmp_path / "trace.txt"
    # The leak check at exit cannot run under a tracer; everywhere else it does.
    env = dict(notify.env(), ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    with Agent("scanner_service", tmp_path, {"device": {"serial_port": line.path}}, env=env) as agent:
        assert wait_until(lambda: agent.request("/readers")[::2] == SCANNER)
        pid = agent.process.pid
        port = scanner_port_descriptor(pid, line.path)
        assert port is not None
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-p", str(pid), "-e", "trace=close,exit_group",
                                   "-o", str(trace)])
        try:
            assert wait_until(lambda: all_threads_traced(pid), timeout=10.0)
            with RequestLoop(agent, "/readers"):
                agent.process.send_signal(signal.SIGTERM)
                assert end_status(agent) == 0
            tracer.wait(timeout=10)
        finally:
            if tracer.poll() is None:
                tracer.kill()
                tracer.wait()
    calls = [entry.split(None, 1)[1] for entry in trace.read_text().splitlines() if " " in entry]
    closed = [i for i, call in enumerate(calls) if re.match(rf"close\({port}\)\s+= 0", call)]
    exited = [i for i, call in enumerate(calls) if call.startswith("exit_group(0)")]
    assert closed and exited and closed[0] < exited[0], trace.read_text()[-2000:]


def test_sigterm_during_a_card_read_releases_the_pcsc_context_before_the_process_ends(tmp_path, daemon, notify):
    card = daemon.insert_card("mhi", **MHI_FIELDS)
    with daemon.agent("card_reader_service", tmp_path, {"server": {}}, env=notify.env()) as agent:
        assert notify.receive() == "READY=1"
        assert agent.request("/data")[::2] == (200, MHI_JSON.encode())
        # A card that stops answering holds the next read in the middle of its command sequence.
        os.kill(card.process.pid, signal.SIGSTOP)
        try:
            answers = []
            reading = threading.Thread(target=lambda: answers.append(agent.request("/data")[0]), daemon=True)
            reading.start()
            reading.join(timeout=1.0)
            assert reading.is_alive(), "the card read did not wait for the card"
            before = len(daemon.log())
            agent.process.send_signal(signal.SIGTERM)
            assert notify.receive() == "STOPPING=1"
        finally:
            os.kill(card.process.pid, signal.SIGCONT)
        assert end_status(agent) == 0
        reading.join(timeout=10.0)
    whole = daemon.log()
    log = whole[before:]
    released = re.search(r"Received command: RELEASE_CONTEXT from client (\d+)", log)
    assert released, "the service ended without releasing its context"
    client = released.group(1)
    # The client that was reading the card: the one whose command the card was holding. (The stop cuts the
    # read short, so no later command of it need reach the daemon.)
    reading = re.findall(r"Received command: TRANSMIT from client (\d+)", whole[:before])
    assert reading and reading[-1] == client, (reading[-1:], client)
    assert f"RELEASE_CONTEXT for client {client}, rv=SCARD_S_SUCCESS" in log
    # The daemon writes that the client died once it has seen the socket close, a moment after the end.
    died = f"Client die: {client}\n"
    assert wait_until(lambda: died in daemon.log()[before:], timeout=5.0), "the daemon never saw the client go"
    log = daemon.log()[before:]
    assert log.index(f"RELEASE_CONTEXT for client {client}") < log.index(died)


# ---- a stop that never waits for the device ------------------------------------------------------------------

STOP_WITHIN = 4.0  # seconds from the stop signal to the process's end: the aim is 2, this leaves room for load
CARD_PROGRAMS = ["card_reader_console", "mix_console", "card_reader_service", "mix_service"]


def ask_in_background(agent, path):
    """Asks `path` from a thread of its own; the answer, if any comes, goes nowhere."""
    def ask():
        try:
            agent.request(path)
        except OSError:  # the process ended mid-request
            pass
    thread = threading.Thread(target=ask, daemon=True)
    thread.start()
    return thread


def commands_received(card):
    with open(card.log_path) as log:
        return log.read().count("command: ")


def stop_time(agent, stop=signal.SIGTERM):
    """The stop signal sent: the process's exit status and the seconds it took to end."""
    signalled = time.monotonic()
    agent.process.send_signal(stop)
    status = end_status(agent, timeout=30.0)
    return status, time.monotonic() - signalled


def device_config(program, line):
    return {"device": {"serial_port": line.path}} if program.startswith(("mix", "scanner")) else {"server": {}}


# A card holding each answer back for 5 s (a slow card, whose read would take half a minute), or for an hour
# (a card that never answers): the read is in the card's hands when the stop comes, and the process must end
# within the bound all the same.
@pytest.mark.parametrize("delay", [5.0, 3600.0], ids=["slow_card", "silent_card"])
@pytest.mark.parametrize("program", CARD_PROGRAMS)
def test_a_stop_during_a_card_read_ends_the_process_at_once_with_status_0(tmp_path, daemon, line, program, delay):
    card = daemon.insert_card("mhi", delay=delay, log_commands=True, **MHI_FIELDS)
    with daemon.agent(program, tmp_path, device_config(program, line)) as agent:
        ask_in_background(agent, "/data")
        assert wait_until(lambda: commands_received(card) >= 1, timeout=10.0), "the read never reached the card"
        status, took = stop_time(agent)
    assert status == 0
    assert took < STOP_WITHIN, f"the stop took {took:.1f} s"


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("program", ["scanner_console", "scanner_service"])
def test_a_stop_during_a_scan_read_ends_the_process_at_once_with_status_0(tmp_path, line, program, stop):
    with Agent(program, tmp_path, device_config(program, line)) as agent:
        assert wait_until(lambda: agent.request("/readers")[::2] == SCANNER)
        line.send(b"@half a barcode")  # the reading task is in the middle of a message
        status, took = stop_time(agent, stop)
    assert status == 0
    assert took < STOP_WITHIN, f"the stop took {took:.1f} s"


# ---- start-up failures and the command line -----------------------------------------------------------------

@pytest.mark.parametrize("program", SERVICES)
def test_missing_configuration_ends_with_config_read_error_and_status_1(tmp_path, program):
    status, stderr = run_to_end(program, tmp_path)
    assert status == 1
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Config read error: .*conf\.json", stderr, re.M), stderr


@pytest.mark.parametrize("program", SERVICES)
def test_plain_word_install_is_ignored(tmp_path, notify, program):
    with Agent(program, tmp_path, {"server": {}}, args=["install"], env=notify.env()) as agent:
        assert notify.receive() == "READY=1"
        assert agent.request("/nowhere")[::2] == (404, b"404 page not found\n")
        agent.process.send_signal(signal.SIGTERM)
        assert end_status(agent) == 0


@pytest.mark.parametrize("program", SERVICES)
def test_install_written_as_an_option_ends_with_status_2(tmp_path, program):
    status, stderr = run_to_end(program, tmp_path, args=["-install"])
    assert status == 2
    assert "flag provided but not defined: -install" in stderr
    assert "Usage of " in stderr and "-confFilePath" in stderr
