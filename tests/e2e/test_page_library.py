"""The page library (clients/js) in Node against the real agent: mix_console on a virtual card and a scanner
line, in polling and push mode, one test per event: a card inserted, a scan, the card removed, an empty
reader (no error) and a card nobody can read (an error), a refused origin, the agent stopped and started
again (also in the other mode, for auto mode), the agent hung (a time limit), and the page closing. (The same table in headless Chromium:
test_browser.py, whose page is docs/example-page.html on a non-local origin.)"""
import json
import os
import signal
import subprocess
import time

import pytest

from rig.agent import SOURCE_DIR, die_with_parent, wait_until
from rig.cards import SAMPLE_CARDS
from rig.scanner import ScannerAgent, barcode, wait_start_gap
from library_page import (NODE, QUIET, SEEN_WITHIN, STARTED_WITHIN, NodePage,
                          card_readers_empty, mix_config, open_connections)
from records import MHI_JSON

MHI = json.loads(MHI_JSON)
NUMBER = "7700000000000077"
MODES = ["polling", "push"]


@pytest.fixture
def start_mix(daemon, line, tmp_path):
    """Starts mix_console in a mode (again on the same port, after a stop)."""
    started = []

    def start(mode, port=None, allowed_hosts=None):
        agent = daemon.agent("mix_console", tmp_path, mix_config(mode, line, allowed_hosts), port=port)
        agent.started = time.monotonic()
        started.append(agent)
        return agent.__enter__()

    yield start
    for agent in started:
        agent.__exit__(None, None, None)


def up(mode):
    return {"up": True, "mode": mode}


@pytest.mark.parametrize("mode", MODES)
def test_card_inserted_is_one_record(daemon, start_mix, mode):
    agent = start_mix(mode)
    with NodePage(agent.port, mode) as page:
        assert page.wait_for("status", STARTED_WITHIN) == up(mode)
        daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
        assert page.wait_for("record") == MHI
        assert [name for name, _ in page.quiet(2.0) if name == "record"] == []  # the same record: one event


@pytest.mark.parametrize("agent_mode", MODES)
def test_auto_mode_says_which_it_chose_and_gets_the_record(daemon, start_mix, agent_mode):
    agent = start_mix(agent_mode)
    daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
    with NodePage(agent.port, "auto") as page:
        assert page.wait_for("status", STARTED_WITHIN) == up(agent_mode)
        assert page.wait_for("record") == MHI


@pytest.mark.parametrize("mode", MODES)
def test_scan_is_a_record_from_the_scanner(line, start_mix, mode):
    agent = start_mix(mode)
    with NodePage(agent.port, mode) as page:
        page.wait_for("readers", STARTED_WITHIN, where=lambda readers: {"name": "scanner", "card": True} in readers)
        wait_start_gap(agent)
        line.send(barcode(kind="ENP", number=NUMBER))
        record = page.wait_for("record")
        assert (record["device"], record["policyNumber"], record["policyType"]) == ("BARCODE_SCANNER", NUMBER, "ENP")


@pytest.mark.parametrize("mode", MODES)
def test_card_removed_is_removed(daemon, start_mix, mode):
    agent = start_mix(mode)
    card = daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
    with NodePage(agent.port, mode) as page:
        assert page.wait_for("record", STARTED_WITHIN) == MHI
        card.remove()
        assert page.wait_for("removed") is None
        assert page.seen[-1] == ("removed", None)


def errors(events):
    return [payload for name, payload in events if name == "error"]


@pytest.mark.parametrize("mode", ["polling", "push"])
def test_empty_reader_is_no_error_and_a_card_nobody_reads_is_one(daemon, start_mix, mode):
    """The agent answers a read of the empty reader as a failed one ("Card read data error"), which the page
    must not show as a fault each time the receptionist takes the card out: it hears `removed` and nothing
    else. A card in the reader that no card type reads is still the error."""
    agent = start_mix(mode)
    with NodePage(agent.port, mode) as page:
        page.wait_for("readers", STARTED_WITHIN, where=card_readers_empty)
        assert errors(page.quiet(QUIET)) == []  # empty from the start
        card = daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
        assert page.wait_for("record") == MHI
        card.remove()
        assert page.wait_for("removed") is None
        assert [name for name, _ in page.quiet(QUIET) if name in ("error", "removed")] == []  # removed once
        daemon.insert_card("unknown")
        assert page.wait_for("error") == {"code": "DEVICE_ERROR", "message": "Card read data error"}
        assert errors(page.seen)[:-1] == []


@pytest.mark.parametrize("mode", MODES)
def test_device_error_is_told_once_with_the_agents_text(daemon, start_mix, mode):
    agent = start_mix(mode)
    daemon.insert_card("unknown")
    with NodePage(agent.port, mode) as page:
        assert page.wait_for("error", STARTED_WITHIN) == {"code": "DEVICE_ERROR", "message": "Card read data error"}
        assert [name for name, _ in page.quiet(3.5) if name == "error"] == []  # once, though every read fails


@pytest.mark.parametrize("mode", MODES)
def test_refused_origin_is_origin_forbidden(start_mix, mode):
    agent = start_mix(mode, allowed_hosts="mis.clinic.example")
    with NodePage(agent.port, mode, origin="http://evil.example") as page:
        error = page.wait_for("error", STARTED_WITHIN)
        assert error["code"] == "ORIGIN_FORBIDDEN"
        assert "allowed_hosts" in error["message"]
        assert ("status", up(mode)) in page.seen  # the agent is there; it refuses the page
        assert [name for name, _ in page.quiet(1.5) if name == "record"] == []


@pytest.mark.parametrize("mode", MODES)
def test_agent_stopped_and_started_again(daemon, start_mix, mode):
    agent = start_mix(mode)
    daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
    with NodePage(agent.port, mode) as page:
        assert page.wait_for("record", STARTED_WITHIN) == MHI
        agent.__exit__(None, None, None)  # stopped at once
        assert page.wait_for("removed", SEEN_WITHIN) is None  # a record nobody vouches for is not kept
        assert page.wait_for("status", SEEN_WITHIN) == {"up": False, "mode": mode}
        assert page.wait_for("error", SEEN_WITHIN)["code"] == "AGENT_UNREACHABLE"
        start_mix(mode, port=agent.port)
        assert page.wait_for("status", STARTED_WITHIN) == up(mode)  # the back-off is capped at 1 s here
        assert page.wait_for("record") == MHI  # announced again in push mode


@pytest.mark.parametrize("mode", MODES)
def test_hung_agent_is_a_timeout_and_the_page_goes_on_once_it_answers(daemon, start_mix, mode):
    """An agent that takes connections and answers nothing (stopped: the system still accepts them for it): the
    library's time limit ends each request, or the socket's opening, with TIMEOUT, and once the agent answers
    again the page is served by itself."""
    agent = start_mix(mode)
    daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
    os.kill(agent.process.pid, signal.SIGSTOP)
    try:
        with NodePage(agent.port, mode, timeout=1000) as page:
            error = page.wait_for("error", STARTED_WITHIN)
            assert error["code"] == "TIMEOUT" and "did not answer within 1000 ms" in error["message"], error
            assert page.seen[0] == ("status", {"up": False, "mode": mode})
            os.kill(agent.process.pid, signal.SIGCONT)
            assert page.wait_for("status", SEEN_WITHIN) == up(mode)
            assert page.wait_for("record") == MHI
    finally:
        os.kill(agent.process.pid, signal.SIGCONT)


@pytest.mark.parametrize("agent_mode", MODES)
def test_auto_mode_follows_the_agent_restarted_in_the_other_mode(daemon, start_mix, agent_mode):
    other = MODES[1 - MODES.index(agent_mode)]
    agent = start_mix(agent_mode)
    daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
    with NodePage(agent.port, "auto") as page:
        assert page.wait_for("record", STARTED_WITHIN) == MHI
        agent.__exit__(None, None, None)
        start_mix(other, port=agent.port)
        assert page.wait_for("status", STARTED_WITHIN, where=lambda status: status == up(other)) == up(other)
        assert page.wait_for("record") == MHI
        # The other mode is no fault: the library looked again instead of reporting unreadable answers.
        assert [payload for name, payload in page.seen if name == "error" and payload["code"] == "PROTOCOL"] == []


@pytest.mark.parametrize("mode", MODES)
def test_page_that_closes_stops_everything(daemon, start_mix, mode):
    agent = start_mix(mode)
    with NodePage(agent.port, mode) as page:
        assert page.wait_for("status", STARTED_WITHIN) == up(mode)
        page.send("status")
        status = page.wait_for("agent-status", SEEN_WITHIN)
        assert (status["program"], status["mode"]) == ("mix_console", mode)
        page.send("close")
        page.wait_for("closed", SEEN_WITHIN)
        daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
        # No timer, request or socket is left: the process ends by itself, and said nothing more.
        assert page.process.wait(timeout=SEEN_WITHIN) == 0
        assert page.quiet(0.5) == []
        # The agent let go of its connections.
        assert wait_until(lambda: open_connections(agent.port) == 0, timeout=SEEN_WITHIN)



TEN_LINES = """import {connect} from "clinic-agent";
const agent = connect({url: process.argv[2], pollInterval: 300});
const say = (...words) => console.log(words.join(" "));
agent.on("status", ({up, mode}) => say("status", up, mode));
agent.on("record", (record) => say("record", record.device, record.policyNumber));
agent.on("removed", () => {
  say("removed");
  agent.close();
});
agent.on("error", ({code, message}) => say("error", code, message));
"""


def test_packed_package_installs_and_ten_lines_get_records_and_removals(tmp_path, line):
    """What a page developer does: npm install the packed tarball and write ten lines (here in Node)."""
    npm = ["npm", "--no-audit", "--no-fund", "--loglevel=error"]
    packed = subprocess.run(npm + ["pack", "--pack-destination", str(tmp_path), os.path.join(SOURCE_DIR, "clients", "js")],
                            capture_output=True, text=True, check=True, timeout=120)
    tarball = tmp_path / packed.stdout.strip().splitlines()[-1]
    project = tmp_path / "page"
    project.mkdir()
    (project / "package.json").write_text('{"name": "page", "version": "1.0.0", "type": "module", "private": true}')
    subprocess.run(npm + ["install", "--offline", str(tarball)], cwd=project, check=True, timeout=120,
                   capture_output=True)
    installed = project / "node_modules" / "clinic-agent"
    manifest = json.loads((installed / "package.json").read_text())
    assert (manifest["version"], manifest["license"]) == ("1.0.2", "MIT")
    assert "Copyright (c) 2027 the clinic agent developers" in (installed / "LICENSE").read_text()
    assert "globalThis.ClinicAgent" in (installed / "clinic-agent.js").read_text()  # the plain script
    (project / "page.mjs").write_text(TEN_LINES)

    with ScannerAgent(tmp_path, line.path) as agent:
        page = subprocess.Popen([NODE, "page.mjs", "http://localhost:%d" % agent.port], cwd=project,
                                stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        try:
            agent.wait_start_gap()
            line.send(barcode(kind="ENP", number=NUMBER))
            # The scan is served for 5 s; then it is removed and the page closes, and Node ends by itself.
            output, _ = page.communicate(timeout=STARTED_WITHIN + 10.0)
        finally:
            page.kill()
    assert output.splitlines() == ["status true polling", "record BARCODE_SCANNER " + NUMBER, "removed"], output
