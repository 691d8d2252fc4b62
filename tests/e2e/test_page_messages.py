"""What a page can put into the agent's log with messages before its announcement: escaped, cut short, a
few a minute, and a page that keeps sending them is let go, so that no page can forge log lines or rotate
the clinic's log history away."""
import asyncio
import json
import os

import pytest
import websockets
import websockets.exceptions  # not loaded by the package itself until a connection fails

from push import PushAgent, page
from rig.agent import Agent, wait_until

PREFIX = "Received incorrect input message: Type - "


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 30))


def logged_types(agent):
    return [line.split(PREFIX, 1)[1] for line in agent.stderr().splitlines() if PREFIX in line]


@pytest.mark.parametrize("sent, shown", [
    ("hello", "hello"),
    ("two\nlines", "two\\nlines"),
    ("\r2026/01/01 00:00:00 Card readers: none", "\\r2026/01/01 00:00:00 Card readers: none"),
    ("\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"),
    ("a\u2028b", "a\\u2028b"),
    ("x" * 60_000, "x" * 100 + "... (60000 bytes)"),
], ids=["word", "line-feed", "carriage-return", "escape-codes", "line-separator", "60-kB"])
def test_each_message_is_one_escaped_short_line(tmp_path, line, sent, shown):
    with PushAgent(tmp_path, line.path) as agent:
        async def scenario():
            async with page(agent) as ws:
                await ws.send(json.dumps({"type": sent}))
                await ws.send('{"type":"readers"}')  # still registers the page afterwards
        run(scenario())
        assert wait_until(lambda: logged_types(agent))
        assert logged_types(agent) == [shown]
        assert agent.stderr().count("\n") == len(agent.stderr().splitlines())  # no line ends inside another


def test_a_flood_leaves_the_history_in_place_and_the_page_is_let_go(tmp_path, line):
    folder = tmp_path / "logs"
    folder.mkdir()
    config = {"server": {"use_ws": True}, "device": {"serial_port": line.path},
              "log": {"write_to_file": True, "log_file_path": str(folder / "agent.log"), "max_size": 1}}
    with Agent("scanner_console", tmp_path, config=config) as agent:
        (folder / "history.txt").write_text("the clinic's history")

        async def flood():
            async with page(agent) as ws:
                for i in range(360):
                    await ws.send(json.dumps({"type": f"{i}-" + "y" * 60_000}))
                await ws.recv()  # the agent lets the page go before all 360 are read
        with pytest.raises(websockets.exceptions.ConnectionClosed):
            run(flood())
        log = (folder / "agent.log").read_text()
        assert log.count(PREFIX) == 3, log
        assert "Websocket page closed: 16 messages that were not its announcement (13 of them not logged)" in log
        assert sorted(os.listdir(folder)) == ["agent.log", "history.txt"]  # nothing rotated away
        assert os.path.getsize(folder / "agent.log") < 4096
