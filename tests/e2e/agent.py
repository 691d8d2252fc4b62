"""Starting the real programs for end-to-end tests: a temp working directory, a real config file, a free port."""
import json
import os
import socket
import subprocess
import time
import http.client
import ssl

BUILD_DIR = os.environ.get("EXTENSION_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("EXTENSION_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def program_path(name):
    return os.path.join(BUILD_DIR, "bin", name)


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


def wait_for_port(port, process=None, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"program ended with status {process.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"nothing listens on port {port}")


class Agent:
    """One running program. Use as a context manager; the process is killed on exit."""

    def __init__(self, program, workdir, config=None, args=None, port=None, env=None, wait=True):
        self.workdir = str(workdir)
        self.port = port if port is not None else free_port()
        self.config = config
        if config is not None:
            config = json.loads(json.dumps(config))
            config.setdefault("server", {}).setdefault("server_port", self.port)
            with open(os.path.join(self.workdir, "conf.json"), "w") as f:
                json.dump(config, f)
        self.args = [program_path(program)] + list(args or [])
        self.env = dict(os.environ, **(env or {}))
        self.wait = wait
        self.start_timeout = 10.0
        self.process = None

    def __enter__(self):
        self.stderr_path = os.path.join(self.workdir, "stderr.txt")
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(self.args, cwd=self.workdir, stdout=subprocess.DEVNULL,
                                        stderr=self._stderr, env=self.env)
        if self.wait:
            wait_for_port(self.port, self.process, self.start_timeout)
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._stderr.close()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def request(self, path, method="GET", tls=False, headers=None, body=None):
        """Gives (status, headers as a dict of lower-case names, body bytes)."""
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10, context=ctx)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            conn.close()


def run_to_end(program, workdir, args=None, timeout=10):
    """Runs a program that is expected to end by itself; gives (status, stderr text)."""
    result = subprocess.run([program_path(program)] + list(args or []), cwd=str(workdir), capture_output=True,
                            timeout=timeout)
    return result.returncode, result.stderr.decode("utf-8", "replace")
