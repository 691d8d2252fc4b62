"""The Windows edition under Wine for end-to-end tests: a Wine prefix of the test's own in a temp folder,
COM ports mapped to Linux pseudo-terminals through the prefix's dosdevices folder, and the .exe programs
started like the Linux ones (rig.agent.Agent), so that one table of cases runs against both builds."""
import os
import contextlib
import shutil
import subprocess
import time

from rig.agent import Agent, wait_for
from rig.scanner import ScannerAgent

WINDOWS_BUILD_DIR = os.environ.get(
    "EXTENSION_WINDOWS_BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build-windows"))
BOOT_TIMEOUT = 180
WINE_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "wine-run")


def exe_path(name):
    return os.path.join(WINDOWS_BUILD_DIR, "bin", name + ".exe")


class Prefix:
    """A fresh Wine prefix under `root`, booted once; `close` ends every process of it (and only of it)."""

    def __init__(self, root):
        self.path = os.path.join(str(root), "prefix")
        # No Mono or Gecko (nothing here needs them, and their installers would ask), no debug chatter, no
        # display: the programs are console programs and services.
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                        DISPLAY="")
        subprocess.run(["wineboot", "-i"], env=self.env, check=True, timeout=BOOT_TIMEOUT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The boot can leave a second service manager behind in the same session; two managers share one
        # database, so each refuses the other's services (errors 1055 and 1060). A new session has one.
        self.end_session()

    @property
    def drive_c(self):
        return os.path.join(self.path, "drive_c")

    def map_com(self, number, device):
        """COMn of the prefix becomes the Linux device `device` (a pseudo-terminal's slave side). Wine's mount
        manager remakes the dosdevices links from the machine's serial ports whenever a session starts (COM1
        becomes /dev/ttyS0), unless the registry names the port's device, so both are set."""
        status, out = self.run("reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", "COM%d" % number, "/t", "REG_SZ",
                               "/d", device, "/f")
        assert status == 0, out
        link = os.path.join(self.path, "dosdevices", "com%d" % number)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(device, link)

    def windows_path(self, path):
        """The C: path of a file under drive_c."""
        relative = os.path.relpath(str(path), self.drive_c)
        assert not relative.startswith(".."), path
        return "C:\\" + relative.replace("/", "\\")

    def run(self, *args, timeout=60):
        """Runs a Windows command to its end; gives (status, stdout text)."""
        result = subprocess.run(["wine"] + list(args), env=self.env, capture_output=True, timeout=timeout)
        return result.returncode, result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")

    @contextlib.contextmanager
    def session(self, launcher=("wine",), env=None):
        """Keeps the prefix's session, and with it the service manager and the services it started, alive
        between separate commands: Wine ends a session (services included) when its last program ends.
        The session's programs, services included, inherit the environment of the first: `launcher` (the
        command that runs the keeper, cmd) and `env` set it."""
        keeper = subprocess.Popen(list(launcher) + ["cmd"], env=dict(self.env, **(env or {})), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            # Programs that start a session together race to start its service manager, and two managers
            # refuse each other's services (errors 1055 and 1060): nothing else runs until the keeper answers.
            keeper.stdin.write(b"echo session-ready\r\n")
            keeper.stdin.flush()
            deadline = time.monotonic() + BOOT_TIMEOUT
            while b"session-ready" not in keeper.stdout.readline().replace(b"echo session-ready", b""):
                assert time.monotonic() < deadline and keeper.poll() is None, "the Wine session did not start"
            yield
        finally:
            keeper.stdin.close()
            keeper.kill()
            keeper.wait()

    def start_service(self, name, timeout=60):
        """`sc start`, repeated while the service manager refuses it: a session's manager holds its database
        lock while it starts the prefix's own services, and refuses every start meanwhile (error 1055)."""
        deadline = time.monotonic() + timeout
        while True:
            status, out = self.run("sc", "start", name)
            if status == 0:
                return
            state = self.run("sc", "query", name)[1]
            if "RUNNING" in state or "START_PENDING" in state:
                return
            assert time.monotonic() < deadline, "sc start %s: %s %s" % (name, out, state)
            time.sleep(0.5)

    def end_session(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=30)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=30)

    def close(self):
        self.end_session()
        shutil.rmtree(self.path, ignore_errors=True)


def under_wine(agent, prefix):
    """Makes a rig.agent.Agent run the Windows build of its program in `prefix` instead of the Linux one."""
    agent.args = ["wine", exe_path(os.path.basename(agent.args[0]))] + agent.args[1:]
    agent.env.update(prefix.env)
    # Loading a program under Wine takes a few seconds on a busy machine.
    agent.start_timeout = 60.0
    agent.sockets_visible = False
    return agent


class RelayPort:
    """The port of the relay that wine-run starts: the relay binds a free one itself, so no other process can
    take it between a probe and the bind, and wine-run writes it to `path`. int() waits for it."""

    def __init__(self, path):
        self.path = str(path)

    def forget(self):
        """Before another wine-run: the port of the last one's relay is no longer the one to read."""
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.path)

    def __int__(self):
        wait_for(lambda: os.path.exists(self.path), BOOT_TIMEOUT, "wine-run to name its relay's port")
        with open(self.path) as f:
            return int(f.read())

    def __str__(self):
        return str(int(self))


def with_winscard(agent, daemon, prefix, relay_port):
    """Makes a rig.agent.Agent run the Windows build of its program through scripts/wine-run, whose WinSCard
    relays to `daemon` (its relay's port in `relay_port`, a RelayPort, for control commands), in `prefix`."""
    program = exe_path(os.path.basename(agent.args[0]))
    agent.args = daemon.wrap([WINE_RUN, program] + agent.args[1:], agent.workdir)
    relay_port.forget()
    agent.env.update(prefix.env, WINSCARD_RELAY_PORT_FILE=relay_port.path,
                     EXTENSION_WINDOWS_BUILD_DIR=WINDOWS_BUILD_DIR)
    agent.start_timeout = 60.0
    agent.sockets_visible = False
    return agent


class WineScannerAgent(ScannerAgent):
    """scanner_console.exe reading a COM port of the prefix."""

    def __init__(self, prefix, workdir, serial_port="COM1", config=None, **kwargs):
        config = config or {"device": {"serial_port": serial_port}}
        Agent.__init__(self, "scanner_console", workdir, config=config, **kwargs)
        under_wine(self, prefix)

    def __enter__(self):
        super().__enter__()
        # The reading task starts before the server listens; Wine's slow start must not eat the start-up gap.
        self.started = time.monotonic()
        return self
