#!/usr/bin/python3
"""A whole simulated clinic workstation around mix_console, for trying the agent on a machine without devices.

Starts, in this order: the PC/SC daemon with the vpcd virtual reader in a private mount namespace (the
rig in tools/rig that the tests use too), a virtual policy card in its first reader, the scanner simulator on
a pseudo-terminal, and mix_console on a configuration that points at that terminal. Then reads commands, one
per line, on standard input (see COMMANDS) until "quit", Ctrl-C or SIGTERM, and stops everything it started.
Needs root (a mount namespace), and the programs built (./scripts/build build). With --windows-build-dir the
agent is the Windows build's mix_console.exe under Wine (scripts/wine-run), its COM1 on the simulator's line.

    /usr/bin/python3 tools/workstation/workstation.py [--build-dir build] [--port 5000] [--workdir run/workstation]
        [--windows-build-dir build-windows]
"""
import argparse
import contextlib
import json
import os
import select
import signal
import sys

TOOLS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(TOOLS_DIR)
sys.path.insert(0, TOOLS_DIR)

from rig.agent import die_with_parent, program_path, stop_process, use_build_dir, wait_for_port  # noqa: E402
from rig.cards import SAMPLE_CARDS  # noqa: E402
from rig.pcsc import PcscDaemon  # noqa: E402
from rig.scanner import Simulator  # noqa: E402

WINE_RUN = os.path.join(SOURCE_DIR, "scripts", "wine-run")
# The first run under Wine makes wine-run's prefix, which takes a minute or more.
WINE_START_TIMEOUT = 300

COMMANDS = """\
Commands (type them here, one per line):
  scan [field options]              the scanner reads a policy barcode, e.g.
                                      scan --kind OMS10 --surname ПЕТРОВА --name АННА --gender female
                                      scan --kind ENP --number 7700000012345678
                                    /data serves a scan for 5 s, then the card's record again
  hex DIGITS                        the scanner sends raw bytes, e.g. hex 0102ff (a bad barcode)
  card mhi|rk|kzno|unknown|none     swap the card in the first reader (unknown: a card nobody can read)
  help                              this list
  quit                              stop everything (Ctrl-C does the same)
Field options of scan: --kind OMS10|OMS20|ENP, --surname, --name, --patronymic, --gender male|female,
  --birth-date dd.mm.yyyy, --expiry dd.mm.yyyy|none, --number DIGITS (names in Cyrillic capitals).
Leave 1.5 s between scans (a scanner repeats a barcode while its trigger is held; the agent drops repeats)."""

class Stop(Exception):
    """A request to stop: quit, Ctrl-C, SIGTERM or a hang-up."""


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build"),
                        help="build folder holding bin/mix_console and bin/scanner_simulator (default: build)")
    parser.add_argument("--port", type=int, default=5000, help="mix_console's HTTP port (default: 5000)")
    parser.add_argument("--workdir", default=os.path.join(SOURCE_DIR, "run", "workstation"),
                        help="folder for the configuration and the daemon's and cards' logs (default: run/workstation)")
    parser.add_argument("--windows-build-dir",
                        help="run the Windows build's bin/mix_console.exe of this folder under Wine instead")
    return parser.parse_args(argv)


class Workstation:
    """The started devices and agent; `run_command` acts on one command line."""

    def __init__(self, stack, args):
        use_build_dir(args.build_dir)
        self.port = args.port
        self.windows_build_dir = args.windows_build_dir and os.path.abspath(args.windows_build_dir)
        self.workdir = os.path.abspath(args.workdir)
        os.makedirs(self.workdir, exist_ok=True)
        for program in ("scanner_simulator",) + (() if self.windows_build_dir else ("mix_console",)):
            if not os.path.exists(program_path(program)):
                raise RuntimeError(f"{program_path(program)} is missing: build first "
                                   f"(./scripts/build {args.build_dir})")
        self.daemon = stack.enter_context(PcscDaemon(self.workdir))
        self.card = None
        self.card_kind = "none"
        stack.callback(self._remove_card, False)
        self.simulator = Simulator()
        stack.callback(self.simulator.kill)
        self.serial_port = self.simulator.path
        self.swap_card("mhi")
        self.agent = self._start_agent(stack)

    def _start_agent(self, stack):
        config_path = os.path.join(self.workdir, "conf.json")
        serial_port = "COM1" if self.windows_build_dir else self.serial_port
        with open(config_path, "w") as f:
            json.dump({"server": {"server_port": self.port}, "device": {"serial_port": serial_port}}, f)
        # Its log goes to this terminal; it runs where it sees the private daemon.
        if self.windows_build_dir:
            program = os.path.join(self.windows_build_dir, "bin", "mix_console.exe")
            env = dict(os.environ, WINE_COM1=self.serial_port, EXTENSION_WINDOWS_BUILD_DIR=self.windows_build_dir)
            agent = self.daemon.popen([WINE_RUN, program, "-confFilePath", config_path], cwd=self.workdir, env=env,
                                      preexec_fn=die_with_parent)
        else:
            agent = self.daemon.popen([program_path("mix_console"), "-confFilePath", config_path],
                                      cwd=self.workdir, preexec_fn=die_with_parent)
        stack.callback(stop_process, agent)
        wait_for_port(self.port, agent, timeout=WINE_START_TIMEOUT if self.windows_build_dir else 15)
        return agent

    def _remove_card(self, wait=True):
        if self.card is not None:
            self.card.remove(wait=wait)
            self.card = None
            self.card_kind = "none"

    def swap_card(self, kind):
        """Pulls out the card in the first reader, if any, and puts in a sample card of `kind` ("none": none)."""
        self._remove_card()
        if kind != "none":
            self.card = self.daemon.insert_card(kind, reader=0, **SAMPLE_CARDS[kind])
            self.card_kind = kind

    def describe_card(self):
        fields = SAMPLE_CARDS.get(self.card_kind)
        if fields is None:
            return "empty"
        holder = " ".join(fields[k] for k in ("surname", "name", "patronymic") if k in fields)
        return f"{self.card_kind} card" + (f" of {holder}" if holder else " that answers no command")

    def scanner(self, line):
        """Hands a scan or hex command to the simulator; gives its answer."""
        answer = self.simulator.command(line)
        return answer.strip() if answer else "error: the scanner simulator has ended"

    def run_command(self, line):
        """The answer to one command line; raises Stop for quit."""
        words = line.split()  # as the simulator splits its own commands
        if not words:
            return None
        command = words[0]
        if command in ("scan", "hex"):
            return self.scanner(line.strip())
        if command == "card":
            if len(words) != 2 or (words[1] not in SAMPLE_CARDS and words[1] != "none"):
                return "error: card mhi|rk|kzno|unknown|none"
            try:
                self.swap_card(words[1])
            except TimeoutError as error:
                return f"error: {error}"
            return f"{self.daemon.readers[0]}: {self.describe_card()}"
        if command == "help":
            return COMMANDS
        if command in ("quit", "exit"):
            raise Stop()
        return f"error: unknown command {command} (help lists the commands)"

    def agent_name(self):
        return "mix_console.exe under Wine" if self.windows_build_dir else "mix_console"

    def banner(self):
        return "\n".join([
            "",
            "Simulated workstation ready:",
            f"  agent    {self.agent_name()} on http://localhost:{self.port} (its log above; configuration "
            f"{os.path.join(self.workdir, 'conf.json')})",
            f"  readers  {self.daemon.readers[0]}: {self.describe_card()}; {self.daemon.readers[1]}: empty",
            f"  scanner  the scanner simulator on {self.serial_port}",
            "",
            "Try from another terminal:",
            f"  curl -i localhost:{self.port}/readers",
            f"  curl -i localhost:{self.port}/data",
            "",
            COMMANDS,
            "",
        ])


def ignore_signals():
    """From here on the clean-up runs to its end: a second Ctrl-C must not break into it."""
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)


def raise_stop(signum, frame):
    ignore_signals()
    raise Stop()


def serve(workstation):
    """Reads commands until quit; after the end of input, waits for a signal. Ends early if the agent ends."""
    # Read by hand rather than through sys.stdin: its buffer could hold lines that select() no longer reports.
    reading, pending = True, b""
    while True:
        if workstation.agent.poll() is not None:
            raise RuntimeError(f"mix_console ended with status {workstation.agent.returncode}")
        ready, _, _ = select.select([0] if reading else [], [], [], 0.5)
        if not ready:
            continue
        chunk = os.read(0, 4096)
        if not chunk:
            reading = False  # started without input (in the background): runs until a signal
        pending += chunk if chunk else b"\n"
        *lines, pending = pending.split(b"\n")
        for line in lines:
            answer = workstation.run_command(line.decode("utf-8", "replace"))
            if answer:
                print(answer, flush=True)


def main(argv):
    args = parse_arguments(argv)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, raise_stop)
    status = 0
    with contextlib.ExitStack() as stack:
        try:
            workstation = Workstation(stack, args)
            print(workstation.banner(), flush=True)
            serve(workstation)
        except Stop:
            pass
        except (RuntimeError, TimeoutError, OSError) as error:
            print(f"workstation: {error}", file=sys.stderr, flush=True)
            status = 1
        finally:
            ignore_signals()
            print("Stopping the workstation...", flush=True)
    print("Stopped.", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
