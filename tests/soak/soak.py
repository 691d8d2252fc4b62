#!/usr/bin/python3
"""A long run of mixed traffic against mix_console on the simulated workstation, watching for growth.

Two mix_console agents share one PC/SC daemon with a virtual reader: one in polling mode, one in push mode
(a program serves one mode at a time), each with its own scanner simulator on a pseudo-terminal. For the
whole run: polling clients ask /readers and /data without pause, WebSocket pages connect, announce
themselves, take data messages for a few seconds and leave, each scanner reads a barcode every few seconds,
the card is swapped every 20 s, the daemon is restarted every ten minutes, and every three minutes each
scanner is unplugged and plugged in again (its line hung up, and a new terminal behind the same link, which
each agent must list again within 2 seconds and read the next scan from). Every minute the resident
memory, threads and open files of both agents are sampled and printed. At the end the run fails when any of
them grew: the mean of the last three samples against the mean of minutes 2 to 4 (warm-up excluded), with a
small allowance for memory. Traffic goes to loopback only; every loop ends with the run.

    /usr/bin/python3 tests/soak/soak.py [--seconds 3600] [--replug-every 180] [--build-dir build] [--csv FILE]
"""
import argparse
import asyncio
import itertools
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

from rig.agent import fd_count, rss_bytes, status_value, use_build_dir, wait_until  # noqa: E402
from rig.cards import SAMPLE_CARDS  # noqa: E402
from rig.pcsc import PcscDaemon  # noqa: E402
from rig.scanner import Simulator  # noqa: E402

MEMORY_ALLOWANCE = 2 * 1024 * 1024  # bytes of resident memory a steady agent may still wander by
FILE_ALLOWANCE = 2                   # open files in flight at the moment of a sample (a connection, a card)
LOST_LINE, FOUND_LINE = "Barcode scanner lost: ", "Barcode scanner found again: "


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=3600)
    parser.add_argument("--replug-every", type=int, default=180, help="seconds between scanner replugs")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--csv", default=None, help="also write the samples to this file")
    return parser.parse_args(argv)


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, name, by=1):
        with self.lock:
            self.values[name] = self.values.get(name, 0) + by

    def snapshot(self):
        with self.lock:
            return dict(self.values)


def process_figures(pid):
    return rss_bytes(pid), status_value(pid, "Threads"), fd_count(pid)


def polling_client(agent, until, counters):
    while time.monotonic() < until:
        for path in ("/readers", "/data"):
            try:
                status, _, _ = agent.request(path)
                counters.add(f"poll {path} {status}")
            except Exception as error:  # noqa: BLE001 - counted; the run fails on it
                counters.add(f"poll error {type(error).__name__}")
                time.sleep(0.2)
        time.sleep(0.01)


async def page_visit(port, counters, rng):
    import websockets
    async with websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=10) as page:
        await page.send('{"type":"readers"}')
        stay = time.monotonic() + rng.uniform(1.0, 12.0)
        while time.monotonic() < stay:
            try:
                message = await asyncio.wait_for(page.recv(), timeout=max(0.1, stay - time.monotonic()))
                counters.add("page message " + json.loads(message)["type"])
            except asyncio.TimeoutError:
                break
    counters.add("page visits")


def page_client(port, until, counters, seed):
    rng = random.Random(seed)

    async def visits():
        while time.monotonic() < until:
            try:
                await asyncio.wait_for(page_visit(port, counters, rng), timeout=30)
            except Exception as error:  # noqa: BLE001 - counted; the run fails on it
                counters.add(f"page error {type(error).__name__}")
                await asyncio.sleep(0.5)
    asyncio.run(visits())


PUSH_PERIOD = 3.0  # the wait for readers and the broadcast passes both tick every 3 s


async def page_sees(port, number, registered, timeout):
    """True when a page that opens now, once registered (it has its "readers" message; `registered` is set
    then), is sent a data message carrying policy `number` within `timeout` of its registration."""
    import websockets
    async with websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=timeout) as page:
        await page.send('{"type":"readers"}')
        # The readers come at the first tick after the announcement, when there is at least one reader.
        answer = json.loads(await asyncio.wait_for(page.recv(), timeout=PUSH_PERIOD + 3.0))
        if answer.get("type") != "readers":
            return False
        registered.set()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                message = json.loads(await asyncio.wait_for(page.recv(), timeout=deadline - time.monotonic()))
            except asyncio.TimeoutError:
                return False
            if message.get("type") == "data" and number in json.dumps(message.get("data")):
                return True
    return False


class PageWatch:
    """A page opened and registered before a scan, in a thread of its own, that tells whether the scan reached
    it. A page is registered only once it has its "readers" message, a tick after its announcement, and gets
    the record at the broadcast pass after that: a page that opened as the scan came could see the 5 s of
    serving end before that pass, so the scan waits for the registration (as a page open at the desk is)."""

    def __init__(self, port, number, timeout):
        self.seen = False
        self.registered = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(port, number, timeout), daemon=True)
        self.thread.start()

    def run(self, port, number, timeout):
        try:
            self.seen = asyncio.run(page_sees(port, number, self.registered, timeout))
        except Exception:  # noqa: BLE001 - a page that cannot connect has not been served
            self.seen = False
        finally:
            self.registered.set()  # a page that failed on its way in holds nobody up

    def wait_registered(self):
        self.registered.wait()

    def result(self):
        self.thread.join()
        return self.seen


def scanner_state(agent):
    """The scanner side's state in the agent's /status, or None when it cannot be asked."""
    try:
        status, _, body = agent.request("/status")
        return json.loads(body)["devices"][-1]["state"] if status == 200 else None
    except Exception:  # noqa: BLE001 - a moment of no answer is not a state
        return None


class PluggedScanner:
    """A scanner simulator behind a link that the agent is configured with, as /dev/serial/by-id/... is: a
    replug hangs its terminal up, takes the link away and brings a new terminal back under the same name."""

    def __init__(self, link):
        self.link = link
        self.simulator = None
        self.plug()

    def plug(self):
        self.simulator = Simulator()
        os.symlink(self.simulator.path, self.link)

    def unplug(self):
        os.unlink(self.link)
        self.simulator.quit()

    def command(self, line):
        return self.simulator.command(line)


def replug(scanner, agent, counters, number, polling):
    """Unplugs and plugs in again; counted as a replug error unless the agent lets go of the scanner and
    lists it again, each within 2 seconds, logs it found again at the next scan and serves that scan (to a
    polling client, or to a page registered in push mode before the scan). The run may end right after, so the
    replug is complete when this returns."""
    found_before = agent.stderr().count(FOUND_LINE)
    scanner.unplug()
    gone = wait_until(lambda: scanner_state(agent) == "absent", 2.0)
    scanner.plug()
    back = wait_until(lambda: scanner_state(agent) == "ready", 2.0)
    found = served = False
    if back:
        time.sleep(1.6)  # past the 1.5 s gap that the last scan before the replug opened
        page = None
        if not polling:
            # The scan is decoded half a second after its last byte and goes out at the next pass.
            page = PageWatch(agent.port, number, PUSH_PERIOD + 3.0)
            page.wait_registered()
        scanner.command(f"scan --kind ENP --number {number}")
        found = wait_until(lambda: agent.stderr().count(FOUND_LINE) > found_before, 3.0)
        if polling:
            served = wait_until(lambda: number.encode() in agent.request("/data")[2], 3.0)
        else:
            served = page.result()
    counters.add("replugs" if gone and back and found and served else "replug errors")


def grew(samples, index, allowance):
    """(baseline, end) of one figure when it grew beyond the allowance, else None."""
    if len(samples) < 7:
        return None
    baseline = sum(s[index] for s in samples[1:4]) / 3
    end = sum(s[index] for s in samples[-3:]) / 3
    return (baseline, end) if end > baseline + allowance else None


def main(argv):
    args = parse_arguments(argv)
    use_build_dir(args.build_dir)
    workdir = tempfile.mkdtemp(prefix="clinic-agent-soak-")
    counters = Counters()
    start = time.monotonic()
    until = start + args.seconds
    samples = {"polling": [], "push": []}
    unplugged = dict.fromkeys(samples, 0)  # replugs tried, per agent
    csv = open(args.csv, "w") if args.csv else None
    if csv:
        csv.write("minute,agent,rss_bytes,threads,open_files\n")

    with PcscDaemon(workdir) as daemon:
        scanners = {mode: PluggedScanner(os.path.join(workdir, f"{mode}-scanner")) for mode in samples}
        agents = {}
        for mode, scanner in scanners.items():
            folder = os.path.join(workdir, mode)
            os.makedirs(folder)
            config = {"server": {"use_ws": mode == "push"}, "device": {"serial_port": scanner.link}}
            agents[mode] = daemon.agent("mix_console", folder, config).__enter__()
        card = daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])

        clients = [threading.Thread(target=polling_client, args=(agents["polling"], until, counters))
                   for _ in range(3)]
        clients += [threading.Thread(target=page_client, args=(agents["push"].port, until, counters, seed))
                    for seed in range(3)]
        for client in clients:
            client.start()

        numbers = (f"77{n:014d}" for n in itertools.count(1))
        kinds = itertools.cycle(["rk", "kzno", "none", "mhi"])
        next_scan = next_swap = next_restart = next_sample = next_replug = time.monotonic()
        next_swap += 20
        next_restart += 600
        next_replug += args.replug_every
        minute = 0
        try:
            while time.monotonic() < until:
                now = time.monotonic()
                if now >= next_sample:
                    for mode, running in agents.items():
                        if running.process.poll() is not None:
                            raise RuntimeError(f"the {mode} agent ended with status {running.process.returncode}")
                        figures = process_figures(running.process.pid)
                        samples[mode].append(figures)
                        if csv:
                            csv.write(f"{minute},{mode},{figures[0]},{figures[1]},{figures[2]}\n")
                            csv.flush()
                    print(f"minute {minute:3d}: " + "; ".join(
                        f"{mode} rss {s[-1][0] / 1048576:.1f} MiB, {s[-1][1]} threads, {s[-1][2]} files"
                        for mode, s in samples.items()), flush=True)
                    minute += 1
                    next_sample += 60
                if now >= next_scan:
                    for scanner in scanners.values():
                        answer = scanner.command(f"scan --kind ENP --number {next(numbers)}")
                        counters.add("scans" if answer.startswith("sent") else "scan errors")
                    next_scan += 3
                if now >= next_swap:
                    if card is not None:
                        card.remove()
                    kind = next(kinds)
                    card = daemon.insert_card(kind, **SAMPLE_CARDS[kind]) if kind != "none" else None
                    counters.add("card swaps")
                    next_swap += 20
                if now >= next_replug:
                    for mode, scanner in scanners.items():
                        replug(scanner, agents[mode], counters, next(numbers), mode == "polling")
                        unplugged[mode] += 1
                    next_replug += args.replug_every
                if now >= next_restart:
                    daemon.stop()
                    daemon.start()
                    card = daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
                    counters.add("daemon restarts")
                    next_restart += 600
                time.sleep(0.2)
        finally:
            for client in clients:
                client.join(timeout=60)
            logs = {mode: running.stderr() for mode, running in agents.items()}
            for running in agents.values():
                running.__exit__(None, None, None)
            for scanner in scanners.values():
                scanner.unplug()
    if csv:
        csv.close()

    print("counts:", json.dumps(counters.snapshot(), sort_keys=True, ensure_ascii=False))
    failures = []
    for mode, series in samples.items():
        for index, name, allowance in ((0, "resident memory", MEMORY_ALLOWANCE), (1, "threads", 0),
                                       (2, "open files", FILE_ALLOWANCE)):
            growth = grew(series, index, allowance)
            if growth:
                failures.append(f"{mode} agent: {name} grew from {growth[0]:.0f} to {growth[1]:.0f}")
    # Each agent's lines against its own unplugs: a replug that failed elsewhere (served late, say) is counted
    # once, as a replug error, and not again here.
    for mode, log in logs.items():
        lost, found = log.count(LOST_LINE), log.count(FOUND_LINE)
        if (lost, found) != (unplugged[mode], unplugged[mode]):
            failures.append(f"{mode} agent: {lost} lost and {found} found lines for {unplugged[mode]} replugs")
    errors = {k: v for k, v in counters.snapshot().items() if "error" in k}
    if errors:
        failures.append(f"client errors: {errors}")
    for failure in failures:
        print("FAIL:", failure)
    print("soak: " + ("failed" if failures else "passed") + f" after {(time.monotonic() - start) / 60:.0f} minutes")
    if failures:
        print("the agents' folders and logs are kept in", workdir)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
