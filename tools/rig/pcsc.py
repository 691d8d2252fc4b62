"""A real PC/SC daemon with virtual readers and virtual cards, for the tests and the simulated workstation.

pcscd always serves on /run/pcscd, so each rig runs it in a private mount namespace with a tmpfs of its own on
/run/pcscd: tests never meet another daemon on the machine, nor each other. The namespace is held by a small
process of its own, so the daemon can be stopped and started again inside it; whatever must talk to this
daemon (the agent) runs in the same namespace through `wrap` or `popen`.

    with PcscDaemon(tmp_path) as daemon:
        card = daemon.insert_card("mhi", surname="Петров", name="Иван")
        with daemon.agent("card_reader_console", tmp_path, config) as agent:
            agent.request("/data")
        card.remove()
        daemon.stop(); daemon.start()

What the daemon sees is asked by rig/reader_states.py, run inside the namespace.
"""
import json
import os
import random
import socket
import subprocess

from rig.agent import Agent, die_with_parent, wait_for

TOOLS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
VIRTUAL_CARD = os.path.join(TOOLS_DIR, "virtual_card", "virtual_card.py")
READER_STATES = os.path.join(TOOLS_DIR, "rig", "reader_states.py")
PYTHON = "/usr/bin/python3"
CARD_FIELDS = ("surname", "name", "patronymic", "birth_date", "gender", "policy_number", "issue_date",
               "insurance_number")


def _free_port_pair():
    """A TCP port p with p + 1 also free: vpcd listens on both, one per virtual reader."""
    for _ in range(200):
        port = random.randint(20000, 60000)
        try:
            with socket.socket() as a, socket.socket() as b:
                a.bind(("0.0.0.0", port))
                b.bind(("0.0.0.0", port + 1))
            return port
        except OSError:
            continue
    raise RuntimeError("no free pair of TCP ports")


class RunsInside:
    """Starting programs where they see what a `wrap(args, cwd)` of the subclass puts them in."""

    def popen(self, args, cwd=None, **kwargs):
        """Starts `args` in `cwd` inside."""
        return subprocess.Popen(self.wrap(args, cwd), cwd=cwd, **kwargs)

    def agent(self, program, workdir, config=None, **kwargs):
        """An Agent for a built program that runs inside."""
        started = Agent(program, workdir, config, **kwargs)
        started.args = self.wrap(started.args, workdir)
        if hasattr(self, "path"):
            started.seen_from_here = self.path
        return started


class MountNamespace(RunsInside):
    """A private mount namespace with an empty tmpfs on `directory` (by default pcscd's /run/pcscd), alive
    while its holder process runs."""

    def __init__(self, directory="/run/pcscd", options="mode=0755", source="rig-pcscd"):
        script = (f"mkdir -p {directory} && mount -t tmpfs -o {options} {source} {directory} && echo ready && "
                  "exec cat >/dev/null")
        # The holder waits on its standard input, so it also ends when the test process dies.
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=die_with_parent)
        line = self.holder.stdout.readline()
        if line.strip() != b"ready":
            self.close()
            raise RuntimeError("could not make a mount namespace (unshare and mount need root)")

    def wrap(self, args, cwd=None):
        """The command line that runs `args` inside the namespace, in `cwd` (default: the current directory).
        Entering a mount namespace moves a process to its root, so the directory is named again."""
        return ["nsenter", f"--mount=/proc/{self.holder.pid}/ns/mnt", f"--wd={os.path.abspath(cwd or os.getcwd())}",
                "--"] + list(args)

    def path(self, inner):
        """Where a path inside the namespace can be seen from outside."""
        return f"/proc/{self.holder.pid}/root{inner}"

    def close(self):
        if self.holder.poll() is None:
            self.holder.stdin.close()
            try:
                self.holder.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait()
        self.holder.stdout.close()


class VirtualCard:
    """A virtual card process in one of the daemon's readers."""

    def __init__(self, daemon, reader, process):
        self.daemon = daemon
        self.reader = reader
        self.process = process

    def remove(self, wait=True):
        """Pulls the card out (ends its process); waits until the daemon sees the reader empty."""
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()
        if self in self.daemon.cards:
            self.daemon.cards.remove(self)
        if wait and self.daemon.running():
            self.daemon.wait_for_card(self.reader, present=False)


class PcscDaemon(RunsInside):
    """pcscd in the foreground with one vpcd entry: two virtual readers, "<name> 00 00" and "<name> 00 01".
    A context manager: the namespace, the daemon and all cards are gone after the with block."""

    def __init__(self, workdir, name="Virtual PCD", with_readers=True):
        self.workdir = str(workdir)
        self.name = name
        self.with_readers = with_readers  # False: a daemon with no reader at all
        self.port = None
        self.namespace = None
        self.process = None
        self.cards = []
        self._log = None

    @property
    def readers(self):
        return [f"{self.name} 00 00", f"{self.name} 00 01"] if self.with_readers else []

    PORT_ATTEMPTS = 5

    def __enter__(self):
        self.namespace = MountNamespace()
        self.config_dir = os.path.join(self.workdir, "reader.conf.d")
        os.makedirs(self.config_dir, exist_ok=True)
        try:
            self._start_on_free_ports()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start_on_free_ports(self):
        """Starts the daemon with vpcd on a pair of ports free when probed; on another pair while vpcd finds one
        taken by another process between the probe and its bind."""
        log_path = os.path.join(self.workdir, "pcscd.log")
        for left in reversed(range(self.PORT_ATTEMPTS)):
            self.port = _free_port_pair()
            self._write_reader_config()
            logged = os.path.getsize(log_path) if os.path.exists(log_path) else 0
            try:
                self.start()
                return
            except TimeoutError:
                with open(log_path, "rb") as f:
                    f.seek(logged)
                    taken = b"Address already in use" in f.read()
                if not (taken and left):
                    raise
                self.stop()

    def _write_reader_config(self):
        if self.with_readers:
            with open(os.path.join(self.config_dir, "vpcd"), "w") as f:
                f.write(f'FRIENDLYNAME "{self.name}"\n'
                        f"DEVICENAME /dev/null:0x{self.port:04X}\n"
                        f"LIBPATH {VPCD_DRIVER}\n"
                        f"CHANNELID 0x{self.port:04X}\n")

    def __exit__(self, *exc):
        for card in list(self.cards):
            card.remove(wait=False)
        self.stop()
        if self.namespace is not None:
            self.namespace.close()
        if self._log is not None:
            self._log.close()

    def running(self):
        return self.process is not None and self.process.poll() is None

    def start(self):
        """Starts the daemon and waits until it lists both virtual readers."""
        if self._log is None:
            self._log = open(os.path.join(self.workdir, "pcscd.log"), "ab")
        self.process = subprocess.Popen(self.wrap(["pcscd", "--foreground", "--config", self.config_dir]),
                                        stdout=self._log, stderr=self._log, preexec_fn=die_with_parent)
        comm = self.namespace.path("/run/pcscd/pcscd.comm")
        wait_for(lambda: os.path.exists(comm) or self.process.poll() is not None, 10, "pcscd to listen")
        if self.process.poll() is not None:
            raise RuntimeError(f"pcscd ended with status {self.process.returncode}; see {self._log.name}")
        wait_for(lambda: len(self.reader_states()) == len(self.readers), 10, "pcscd to list the virtual readers")

    def stop(self):
        """Stops the daemon (SIGTERM) and waits for it. Cards in its readers end by themselves with it."""
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        for card in list(self.cards):
            card.remove(wait=False)

    def wrap(self, args, cwd=None):
        """The command line that runs `args` in `cwd` (default: the current directory) where it sees this
        daemon."""
        return self.namespace.wrap(args, cwd)

    def reader_states(self):
        """{reader name: card present} as the daemon sees it now; {} when it cannot be asked."""
        result = subprocess.run(self.wrap([PYTHON, READER_STATES]), capture_output=True,
                                timeout=10)
        if result.returncode != 0:
            return {}
        return dict(json.loads(result.stdout))

    def wait_for_card(self, reader, present=True, timeout=10):
        """Waits until the daemon sees a card in `reader` (an index or a name), or sees none."""
        name = self.readers[reader] if isinstance(reader, int) else reader
        wait_for(lambda: self.reader_states().get(name) is present, timeout,
              f"the card to be {'in' if present else 'out of'} {name}")

    def kill(self):
        """Kills the daemon without warning (SIGKILL), as a crash would; `start` brings it back."""
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process = None
        for card in list(self.cards):
            card.remove(wait=False)

    def insert_card(self, kind, reader=0, protocol="T1", wait=True, drop_after=None, delay=0.0, log_commands=False,
                    **fields):
        """Puts a virtual card of `kind` ("kzno", "rk", "mhi", "unknown") into reader 0 or 1, holding the given
        fields (surname, name, patronymic, birth_date and issue_date as dd.mm.yyyy, gender, policy_number,
        insurance_number); waits until the daemon sees it. `drop_after`: the card leaves the reader after
        answering that many commands; `delay`: seconds each answer is held back; `log_commands`: each
        command's bytes go to the card's log (`card.log_path`) as "command: <hex>"."""
        unknown = set(fields) - set(CARD_FIELDS)
        if unknown:
            raise ValueError(f"no such card fields: {sorted(unknown)}")
        args = [PYTHON, VIRTUAL_CARD, "--type", kind, "--port", str(self.port + reader), "--protocol", protocol]
        if drop_after is not None:
            args += ["--drop-after", str(drop_after)]
        if delay:
            args += ["--delay", str(delay)]
        if log_commands:
            args.append("--log-commands")
        for field, value in fields.items():
            args += ["--" + field.replace("_", "-"), str(value)]
        log_path = os.path.join(self.workdir, f"card-{len(self.cards)}-{kind}.log")
        log = open(log_path, "ab")
        process = subprocess.Popen(args, stdout=log, stderr=log, preexec_fn=die_with_parent)
        log.close()
        card = VirtualCard(self, self.readers[reader], process)
        card.log_path = log_path
        self.cards.append(card)
        if wait:
            self.wait_for_card(reader, present=True)
        return card
