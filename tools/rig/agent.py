"""Starting the built programs: a working directory, a real config file, a free port."""
import ctypes
import json
import os
import signal
import socket
import subprocess
import time

from rig import web

SOURCE_DIR = os.environ.get("EXTENSION_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD_DIR = os.environ.get("EXTENSION_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))


def use_build_dir(path):
    """Programs are taken from `path`/bin from now on (tools that get the build folder as an argument)."""
    global BUILD_DIR
    BUILD_DIR = os.path.abspath(path)


def program_path(name):
    return os.path.join(BUILD_DIR, "bin", name)


def library_path(name):
    """A shared library of the build's test tools, such as "libread_fault.so"."""
    return os.path.join(BUILD_DIR, "lib", name)


def die_with_parent():
    """Runs in a child before exec: a run that dies leaves no daemon, card or device behind."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def stop_process(process, timeout=5):
    """SIGTERM, then SIGKILL after `timeout` seconds; waits for the end."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def stop_process_and_children(process, timeout=5):
    """stop_process, then the children it had (a server's workers, which outlive a killed master), each by
    its pid."""
    children = _process_tree(process.pid)[1:] if process.poll() is None else []
    stop_process(process, timeout)
    for child in children:
        wait_until(lambda: not os.path.exists(f"/proc/{child}"), timeout)
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass


def status_value(pid, field):
    """A number from /proc/PID/status: Threads is a count, VmRSS is in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for text in f:
            if text.startswith(field + ":"):
                return int(text.split()[1])
    raise KeyError(field)


def rss_bytes(pid):
    return status_value(pid, "VmRSS") * 1024


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


class EndedBeforeListening(RuntimeError):
    pass


# What a program says when another process holds its port; under Wine, whatever holds it, access is denied.
# The last is nginx's, which the web bench runs beside the agent.
PORT_TAKEN = ("bind: Address already in use", "bind: Access denied", "failed (98: Address already in use)")
PORT_ATTEMPTS = 5


def says_port_taken(output):
    return any(text in output for text in PORT_TAKEN)


class PortTaken(EndedBeforeListening):
    """A port free when probed was taken by another process before the program could bind it."""


def on_free_port(attempt, attempts=PORT_ATTEMPTS):
    """attempt(port) on a port free when probed, again on another while it raises PortTaken: for a port that
    reaches the program by another way than the rig's own config file (another tool's file, an argument)."""
    return on_free_ports(attempt, 1, attempts=attempts)


def on_free_ports(attempt, count, avoid=(), attempts=PORT_ATTEMPTS):
    """attempt(*ports) on `count` different ports free when probed and not in `avoid` (ports already given to
    another program that may not listen yet), again on others while it raises PortTaken."""
    for left in reversed(range(attempts)):
        ports = []
        while len(ports) < count:
            port = free_port()
            if port not in avoid and port not in ports:
                ports.append(port)
        try:
            return attempt(*ports)
        except PortTaken:
            if not left:
                raise
    raise AssertionError("unreachable")


def raise_if_port_taken(output):
    """Raises PortTaken when a program's `output` says another process held its port."""
    if says_port_taken(output):
        raise PortTaken(output)


def wait_for_port(port, process=None, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise EndedBeforeListening(f"program ended with status {process.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"nothing listens on port {port}")


def wait_for_own_port(process, port, output, timeout=10.0):
    """wait_for_port, then until the listener is `process`'s own (or a program's it started): PortTaken when it
    ended having lost the port to another process, as `output()`, its standard error, says."""
    try:
        wait_for_port(port, process, timeout)
        wait_until(lambda: listens_on(process, port) or process.poll() is not None, timeout)
    except EndedBeforeListening:
        pass
    if process.poll() is not None:
        raise_if_port_taken(output())
        raise EndedBeforeListening(f"program ended with status {process.returncode} before listening")


def _listening_inodes(port):
    """The socket inodes listening on `port` (TCP, IPv4 and IPv6)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:  # LISTEN
                    inodes.add(fields[9])
    return inodes


def _process_tree(pid):
    """`pid` and its descendants (a program may run under a wrapper that starts it)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        tree.append(todo.pop())
        todo.extend(children.get(tree[-1], []))
    return tree


def listens_on(process, port):
    """True when `process` (or a program it started) holds a socket listening on `port`: not merely some
    other process that took the port first."""
    inodes = _listening_inodes(port)
    for pid in _process_tree(process.pid):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    return True
        except OSError:
            continue
    return False


def wait_until(predicate, timeout=5.0, step=0.05):
    """The first true value of predicate() within `timeout` seconds, or the last false one."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def wait_for(predicate, timeout, what, step=0.05):
    """As wait_until, but a time-out is an error naming `what` was waited for."""
    value = wait_until(predicate, timeout, step)
    if not value:
        raise TimeoutError(f"timed out waiting for {what}")
    return value


class Agent:
    """One running program. Use as a context manager; the process is killed on exit."""

    def __init__(self, program, workdir, config=None, args=None, port=None, env=None, wait=True, port_probed=False):
        self.workdir = str(workdir)
        self.port = port if port is not None else free_port()
        self.config = config
        # A port this rig chose may be taken by another process between the probe and the agent's bind;
        # then the agent is started again on another.
        self.port_chosen = port is None and config is not None and "server_port" not in config.get("server", {})
        # A port that on_free_port probed and that reached the program by another way: one taken before the
        # bind raises PortTaken, for on_free_port to try another.
        self.port_probed = port_probed
        if config is not None:
            self._write_config()
        self.args = [program_path(program)] + list(args or [])
        self.env = dict(os.environ, **(env or {}))
        self.wait = wait
        self.start_timeout = 10.0
        # Whether the program's listening socket shows among its own descendants' descriptors: not under
        # Wine, whose server holds the sockets of the programs it runs.
        self.sockets_visible = True
        # Where a path the program sees shows from here (another mount namespace may hold its log folder).
        self.seen_from_here = lambda path: path
        self.process = None

    PORT_ATTEMPTS = PORT_ATTEMPTS

    def _write_config(self):
        config = json.loads(json.dumps(self.config))
        server = config.setdefault("server", {})
        if self.port_chosen or "server_port" not in server:
            server["server_port"] = self.port
        with open(os.path.join(self.workdir, "conf.json"), "w") as f:
            json.dump(config, f)

    def __enter__(self):
        self.stderr_path = os.path.join(self.workdir, "stderr.txt")
        for attempt in range(self.PORT_ATTEMPTS):
            self._stderr = open(self.stderr_path, "wb")
            self.process = subprocess.Popen(self.args, cwd=self.workdir, stdout=subprocess.DEVNULL,
                                            stderr=self._stderr, env=self.env)
            if not self.wait:
                return self
            try:
                self._wait_listening()
                return self
            except EndedBeforeListening:
                self.__exit__(None, None, None)
                if self.port_probed:
                    raise_if_port_taken(self.said())
                if not (self.port_chosen and says_port_taken(self.said()) and attempt + 1 < self.PORT_ATTEMPTS):
                    raise
                self.port = free_port()
                self._write_config()
            except BaseException:
                self.__exit__(None, None, None)  # a program that never listened must not outlive the test
                raise
        raise AssertionError("unreachable")

    def _wait_listening(self):
        wait_for_port(self.port, self.process, self.start_timeout)
        if not ((self.port_chosen or self.port_probed) and self.sockets_visible):
            return
        # Something answers on the port; it must be this agent, not a process that took the port first.
        wait_until(lambda: listens_on(self.process, self.port) or self.process.poll() is not None,
                   timeout=self.start_timeout)
        if self.process.poll() is not None:
            raise EndedBeforeListening(f"program ended with status {self.process.returncode} before listening")

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._stderr.close()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def said(self):
        """Its standard error and, when it logs to a file, that file: a failed bind is told in the one in use."""
        text = self.stderr()
        log = self._config_in_force().get("log", {})
        if log.get("write_to_file") and log.get("log_file_path"):
            try:
                with open(self.seen_from_here(os.path.join(self.workdir, log["log_file_path"])), "rb") as f:
                    text += f.read().decode("utf-8", "replace")
            except OSError:
                pass
        return text

    def _config_in_force(self):
        """The configuration the program reads: conf.json, or the file its -confFilePath names."""
        path = "conf.json"
        for name, value in zip(self.args, self.args[1:] + [None]):
            if name == "-confFilePath" and value is not None:
                path = value
            elif name.startswith("-confFilePath="):
                path = name.split("=", 1)[1]
        try:
            with open(os.path.join(self.workdir, path), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def request(self, path, method="GET", tls=False, headers=None, body=None):
        """Gives (status, headers as a dict of lower-case names, body bytes)."""
        return web.request(self.port, path, method, tls, headers, body)


def run_to_end(program, workdir, args=None, timeout=10, port_probed=False):
    """Runs a program that is expected to end by itself; gives (status, stderr text). With `port_probed`, the
    program was given a port from on_free_port, and raises PortTaken when another process held it."""
    result = subprocess.run([program_path(program)] + list(args or []), cwd=str(workdir), capture_output=True,
                            timeout=timeout)
    err = result.stderr.decode("utf-8", "replace")
    if port_probed:
        raise_if_port_taken(err)
    return result.returncode, err
