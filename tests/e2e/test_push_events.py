"""The push channel's opt-in with a virtual card and a scanner line: a page that announces
{"type":"readers","events":2} is also told when the record goes away (an empty reader is no error), when a
read fails (once per text) and when the reader list changes, and has a scan as soon as the scanner's line
goes quiet; a page announced the old way beside it gets exactly the messages it always got, at the 3-second
passes."""
import asyncio
import json
import time

from rig.cards import SAMPLE_CARDS
from rig.scanner import SCAN_GAP
from push import READERS, TICK, PushAgent, data_message, page, receive, scan
from records import MHI_JSON

OPT_IN = '{"type":"readers","events":2}'
REMOVED = '{"type":"removed"}\n'
READ_ERROR = '{"type":"error","data":"Card read data error"}\n'
DATA = '{"type":"data","data":%s}\n' % MHI_JSON
WAIT = 2 * TICK + 8.0  # the next pass after a change the daemon already shows; generous for a loaded machine
SCAN_WAIT = 1.0  # an opted-in page has a scan this soon after its last byte: the line's 0.5 s of silence, a pass
SERVED = 5.0  # how long a scan is served
GRID_SLACK = 0.5  # how far from the 3-second grid a pass's message may reach a page on a loaded machine


def readers_message(daemon, first_card, scanner=True):
    listed = [{"name": daemon.readers[0], "card": first_card}, {"name": daemon.readers[1], "card": False}]
    if scanner:
        listed.append({"name": "scanner", "card": True})
    return json.dumps({"type": "readers", "data": listed}, separators=(",", ":")) + "\n"


async def silent(ws, seconds):
    """Every message that arrives within `seconds` (none expected)."""
    got = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            got.append(await asyncio.wait_for(ws.recv(), left))
        except asyncio.TimeoutError:
            break
    return got


async def until(ws, wanted, timeout, before=lambda message: message.startswith('{"type":"readers"')):
    """The messages up to and with the first one that `wanted` accepts, which must come within `timeout`; those
    before it must be what `before` accepts (by default reader lists)."""
    got = []
    deadline = time.monotonic() + timeout
    while not got or not wanted(got[-1]):
        got.append(await asyncio.wait_for(ws.recv(), max(0.0, deadline - time.monotonic())))
    assert all(before(message) for message in got[:-1]), got
    return got


def test_opted_in_page_hears_of_removals_errors_and_reader_lists_and_the_old_page_does_not(daemon, line, tmp_path):
    async def scenario(agent):
        async with page(agent) as plain, page(agent) as opted:
            await plain.send('{"type":"readers"}')
            await opted.send(OPT_IN)
            assert await receive(plain, WAIT) == readers_message(daemon, False)
            assert await receive(opted, WAIT) == readers_message(daemon, False)

            card = daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
            # The list first, then the record (on a loaded machine a card just inserted may fail its first read:
            # then the error comes between, and the record at the next pass).
            got = await until(opted, lambda message: message == DATA, WAIT + TICK,
                              before=lambda message: message.startswith('{"type":"readers"') or message == READ_ERROR)
            assert got[0] == readers_message(daemon, True), got
            assert await receive(plain, WAIT) == DATA

            card.remove()
            assert await receive(opted, WAIT) == readers_message(daemon, False)
            assert await receive(opted, 1.0) == REMOVED
            # An empty reader is a card taken out, not a failure: no error at the passes that find it empty.
            assert await silent(opted, TICK + 1.0) == []

            card = daemon.insert_card("unknown")
            # The reader shows the card at the pass that fails to read it, or (while the failed card is busy)
            # at the next one: the order of the two is the device's; the error comes once over two passes.
            got = await until(opted, lambda message: message == READ_ERROR, WAIT)
            got += await silent(opted, TICK + 1.0)
            assert got.count(READ_ERROR) == 1, got
            assert set(got) - {READ_ERROR} <= {readers_message(daemon, True)}, got

            line.hang_up()  # the scanner is gone from the list
            await until(opted, lambda message: message == readers_message(daemon, True, scanner=False), WAIT)
            card.remove()
            await until(opted, lambda message: message == readers_message(daemon, False, scanner=False), WAIT)
            # Beside all this, the old page got its record and nothing else.
            assert await silent(plain, 0.5) == []

    with daemon.agent("mix_console", tmp_path, {"server": {"use_ws": True},
                                                "device": {"serial_port": line.path}}) as agent:
        asyncio.run(scenario(agent))


def test_opted_in_page_has_each_scan_at_once_and_the_old_page_only_at_the_passes(tmp_path, line):
    numbers = ["77000000000001%02d" % i for i in range(6)]

    async def scenario(agent):
        async with page(agent) as plain, page(agent) as opted:
            await plain.send('{"type":"readers"}')
            await opted.send(OPT_IN)
            assert await receive(plain, WAIT) == READERS
            assert await receive(opted, WAIT) == READERS
            agent.wait_start_gap()
            plain_got = []

            async def collect():
                while True:
                    message = await plain.recv()
                    plain_got.append((time.monotonic(), message))

            collecting = asyncio.ensure_future(collect())
            try:
                waits = []
                for number in numbers:
                    line.send(scan(number))
                    sent = time.monotonic()
                    assert await receive(opted, WAIT) == data_message(number)
                    arrived = time.monotonic()
                    waits.append(arrived - sent)
                    # Scans 2.2 s apart: each one replaces the last before a 3-second pass can see them all.
                    await asyncio.sleep(max(0.0, sent + SCAN_GAP + 0.5 - time.monotonic()))
                # The last scan's window ends 5 s after it was decoded: the page hears of it then.
                assert await receive(opted, SERVED + 2.0) == REMOVED
                assert SERVED - 1.0 < time.monotonic() - arrived < SERVED + 1.0
                await asyncio.sleep(TICK + 0.5)  # whatever the plain page's last pass brings
            finally:
                collecting.cancel()
            assert max(waits) < SCAN_WAIT, waits
            # The plain page had records only, only at the passes, so not every one of them.
            plain_messages = [message for _, message in plain_got]
            assert 0 < len(plain_messages) < len(numbers), plain_messages
            assert set(plain_messages) <= {data_message(number) for number in numbers}, plain_messages
            first = plain_got[0][0]
            for at, _ in plain_got[1:]:
                off_grid = (at - first) % TICK
                assert min(off_grid, TICK - off_grid) < GRID_SLACK, [at - first for at, _ in plain_got]

    with PushAgent(tmp_path, line.path) as agent:
        asyncio.run(scenario(agent))


CARD_WAIT = 1.0  # an opted-in page has the record (or `removed`) this soon after the daemon sees the change


def card_rounds(daemon):
    """Cards put in and taken out with an opted-in and an old page open on a push agent over `daemon`: the
    scenario to run against the agent (also the Windows build's, under Wine)."""

    async def scenario(agent):
        async with page(agent) as plain, page(agent) as opted:
            await plain.send('{"type":"readers"}')
            await opted.send(OPT_IN)
            assert await receive(plain, WAIT) == readers_message(daemon, False, scanner=False)
            assert await receive(opted, WAIT) == readers_message(daemon, False, scanner=False)
            plain_got = []

            async def collect():
                while True:
                    plain_got.append((time.monotonic(), await plain.recv()))

            collecting = asyncio.ensure_future(collect())
            waits = []
            try:
                for _ in range(4):
                    card = daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
                    seen = time.monotonic()  # the daemon shows the card now
                    await until(opted, lambda message: message == DATA, WAIT)
                    waits.append(("in", time.monotonic() - seen))
                    await asyncio.sleep(0.5)
                    card.remove()
                    seen = time.monotonic()
                    await until(opted, lambda message: message == REMOVED, WAIT)
                    waits.append(("out", time.monotonic() - seen))
                    await asyncio.sleep(0.5)
                # A card left in for longer than a pass: the plain page has it then, at a pass.
                card = daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
                await asyncio.sleep(TICK + 1.0)
            finally:
                collecting.cancel()
            assert all(wait < CARD_WAIT for _, wait in waits), waits
            # The plain page hears only at the passes: records on the 3-second grid, never a removal.
            assert plain_got and all(message == DATA for _, message in plain_got), plain_got
            first = plain_got[0][0]
            for at, _ in plain_got[1:]:
                off_grid = (at - first) % TICK
                assert min(off_grid, TICK - off_grid) < GRID_SLACK, [at - first for at, _ in plain_got]

    return scenario


def test_opted_in_page_has_each_card_at_once_and_the_old_page_only_at_the_passes(daemon, tmp_path):
    with daemon.agent("card_reader_console", tmp_path, {"server": {"use_ws": True}}) as agent:
        asyncio.run(card_rounds(daemon)(agent))
