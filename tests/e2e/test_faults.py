"""Faults from outside while the agent runs: the PC/SC daemon killed during a card read, a card pulled out
between two commands, a log directory that turns read-only or a disk that fills up, a certificate that cannot
be read at start. Each time the agent stays up (or ends cleanly at start), says what went wrong, and recovers
where it can."""
import os
import re
import shutil
import stat
import subprocess
import threading
import time

import pytest

from rig.agent import Agent, on_free_port, run_to_end, wait_until
from rig.cards import SAMPLE_CARDS
from rig.pcsc import MountNamespace
from rig.web import get

READ_ERROR = (500, b"Card read data error\n")
MHI_FIELDS = dict(SAMPLE_CARDS["mhi"], gender=2)


# ---- the card side ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("commands", [0, 1, 2, 3])
def test_card_pulled_out_between_two_commands_of_a_read(daemon, card_agent, commands):
    card = daemon.insert_card("mhi", drop_after=commands, **MHI_FIELDS)
    assert get(card_agent, "/data") == READ_ERROR
    # The log tells the reader's own reason (the virtual reader says the transmission failed), not an unknown
    # card.
    assert "no card type recognised" not in card_agent.stderr()
    assert re.search(r'Card read error: "Card read data error \(SCard(Connect|Transmit) failed: 0x8010[0-9A-F]{4} ',
                     card_agent.stderr()), card_agent.stderr()
    card.remove()
    status, body = get(card_agent, "/readers")
    assert status == 200 and b'"card":false' in body
    daemon.insert_card("mhi", **MHI_FIELDS)
    status, body = get(card_agent, "/data")
    assert status == 200 and b'"policyNumber":"1234567890123456"' in body
    assert card_agent.process.poll() is None


def test_daemon_killed_during_a_card_read_then_restarted(daemon, card_agent):
    daemon.insert_card("mhi", delay=0.4, **MHI_FIELDS)  # a read of five commands takes two seconds
    answers = []
    reading = threading.Thread(target=lambda: answers.append(get(card_agent, "/data")))
    reading.start()
    time.sleep(0.9)
    daemon.kill()
    reading.join(timeout=20)
    assert not reading.is_alive()
    # The read in progress fails with the card side's error, and so does everything until the daemon is back.
    assert answers == [READ_ERROR]
    status, body = get(card_agent, "/readers")
    assert status == 500 and body.startswith(b"SCard") and body.endswith(b")\n"), body
    daemon.start()
    daemon.insert_card("mhi", **MHI_FIELDS)
    status, body = wait_until(lambda: (lambda r: r if r[0] == 200 else None)(get(card_agent, "/data")), timeout=10)
    assert b'"policyNumber":"1234567890123456"' in body
    assert card_agent.process.poll() is None


# ---- the log file ----------------------------------------------------------------------------------------

class LogVolume(MountNamespace):
    """A small tmpfs of `size` mounted on `directory` in a private mount namespace; programs started with
    `wrap` see it, the test reads it through `outside`. `read_only()` lays a read-only view over it (files
    already open stay writable, as on a real volume turned read-only under a running program)."""

    def __init__(self, directory, size):
        self.directory = str(directory)
        super().__init__(self.directory, f"size={size}", "agent-logs")

    def run(self, *command):
        subprocess.run(self.wrap(list(command), "/"), check=True)

    def read_only(self):
        self.run("mount", "--bind", self.directory, self.directory)
        self.run("mount", "-o", "remount,bind,ro", self.directory)

    def writable(self):
        self.run("umount", self.directory)

    def outside(self, name=""):
        return self.path(os.path.join(self.directory, name))

    def files(self):
        return sorted(os.listdir(self.outside()))


@pytest.fixture
def volume(tmp_path):
    logs = LogVolume(tmp_path / "logs", "1536k")
    yield logs
    logs.close()


MAX_SIZE = 1 << 20  # the log's max_size of 1 MB
# A refused page's line at its longest: what the log keeps of an origin is cut at 200 bytes.
LONGEST_REFUSAL = len('2026/01/01 00:00:00 Refused a page from origin "%s": not in allowed_hosts\n' % ("x" * 200))


def log_config(volume, padding=0):
    """scanner_console writing a 1 MB log file, and refusing pages other than its clinic's. The agent logs at
    most a few lines a minute for what outside requests do, so the bulk of a log comes from its start: the
    configuration line, `padding` bytes longer (spaces around the allowed_hosts entry, which are ignored)."""
    return {"server": {"allowed_hosts": "mis.clinic.example" + " " * padding},
            "device": {"serial_port": "/dev/no-such-scanner"},
            "log": {"write_to_file": True, "log_file_path": os.path.join(volume.directory, "agent.log"),
                    "max_size": 1, "max_backups": 5, "max_age": 1}}


def start_size(volume, tmp_path):
    """The bytes an agent without padding writes to its log at start (the log is removed afterwards)."""
    with volume.agent("scanner_console", tmp_path, log_config(volume)):
        pass
    size = os.path.getsize(volume.outside("agent.log"))
    os.remove(volume.outside("agent.log"))
    return size


def log_size(volume):
    return os.path.getsize(volume.outside("agent.log"))


def refuse(agent, origin):
    """One refused page: one line of the log, ending with the origin (cut at 200 bytes)."""
    status, _, _ = agent.request("/readers", headers={"Origin": origin, "Host": "localhost"})
    assert status == 403, (origin, status)


def logged(volume, needle):
    text = b""
    for name in volume.files():
        with open(volume.outside(name), "rb") as f:
            text += f.read()
    return needle.encode() in text


def test_log_directory_turned_read_only_at_rotation(tmp_path, volume):
    # The start leaves the log a few lines short of its maximum size.
    padding = MAX_SIZE - 4 * LONGEST_REFUSAL - start_size(volume, tmp_path)
    with volume.agent("scanner_console", tmp_path, log_config(volume, padding)) as agent:
        refuse(agent, "end-of-before")
        assert wait_until(lambda: logged(volume, "end-of-before"))
        volume.read_only()
        lines = (MAX_SIZE - log_size(volume)) // LONGEST_REFUSAL + 1  # the last one rotates the file
        assert lines <= 5, lines
        for n in range(lines):
            refuse(agent, "https://during%d-" % n + "x" * 200)
        assert wait_until(lambda: "Log write error: can't rename log file: Read-only file system" in agent.stderr())
        assert get(agent, "/readers")[0] == 404  # still answering
        volume.writable()
        refuse(agent, "end-of-after-" + "x" * 200)  # as long as the one that did not fit
        assert wait_until(lambda: logged(volume, "end-of-after"))
        assert len(volume.files()) == 2  # the active file and the one backup of the rotation that now went through
        assert agent.process.poll() is None


def test_disk_full_during_rotation(tmp_path, volume):
    # Two starts of 0.9 MB each into a 1.5 MB volume: the second rotates the log once, then the volume is full.
    padding = 900_000
    with volume.agent("scanner_console", tmp_path, log_config(volume, padding)):
        pass
    with volume.agent("scanner_console", tmp_path, log_config(volume, padding)) as agent:
        assert wait_until(lambda: "Log write error: write " in agent.stderr())
        err = agent.stderr()
        assert "No space left on device" in err, err
        assert err.count("Log write error:") == 1, err  # said once, not once per lost line
        assert get(agent, "/readers")[0] == 404
        # Room again: the next line goes to the file.
        for name in volume.files():
            if name != "agent.log":
                os.remove(volume.outside(name))
        refuse(agent, "end-of-after")
        assert wait_until(lambda: logged(volume, "end-of-after"))
        assert agent.process.poll() is None


def test_log_file_or_its_folder_removed_while_running_is_made_again(tmp_path):
    folder = tmp_path / "logs"
    folder.mkdir()
    config = {"server": {"allowed_hosts": "mis.clinic.example"}, "device": {"serial_port": "/dev/no-such-scanner"},
              "log": {"write_to_file": True, "log_file_path": str(folder / "agent.log")}}
    with Agent("scanner_console", tmp_path, config=config) as agent:
        for tag, remove in (("file", lambda: os.remove(folder / "agent.log")),
                            ("folder", lambda: shutil.rmtree(folder))):
            refuse(agent, "end-of-before-" + tag)
            assert wait_until(lambda: b"end-of-before-" + tag.encode() in (folder / "agent.log").read_bytes())
            remove()
            time.sleep(1.1)  # the agent looks for a removed file at most once a second
            refuse(agent, "end-of-after-" + tag)
            assert wait_until(lambda: (folder / "agent.log").exists() and
                              b"end-of-after-" + tag.encode() in (folder / "agent.log").read_bytes(), timeout=3.0)
            assert stat.S_IMODE(os.stat(folder / "agent.log").st_mode) == 0o640
        assert agent.process.poll() is None


# ---- the certificate -------------------------------------------------------------------------------------

@pytest.mark.parametrize("make_unreadable, error", [
    (lambda path: os.mkdir(path), "Web server run error: open cert.pem: is a directory"),
    (lambda path: os.symlink("/nonexistent/cert.pem", path),
     "Web server run error: open cert.pem: no such file or directory"),
    (lambda path: open(path, "wb").close(), "Web server run error: tls: certificate cert.pem: "),
], ids=["directory", "dangling-link", "empty"])
def test_certificate_unreadable_at_start(tmp_path, make_unreadable, error):
    make_unreadable(tmp_path / "cert.pem")
    (tmp_path / "key.pem").write_text("not a key")

    def run(port):
        with open(tmp_path / "conf.json", "w") as f:
            f.write('{"server": {"use_ssl": true, "server_port": %d}}' % port)
        return run_to_end("scanner_console", tmp_path, port_probed=True)

    status, err = on_free_port(run)
    assert status == 1, err
    assert error in err, err
