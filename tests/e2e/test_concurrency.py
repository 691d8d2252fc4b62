"""Many clients at once against the device state that tasks share: the card reader's context and card under
parallel requests while the card is swapped, and the scanner's current scan read by parallel requests while
the reading task replaces it. Every answer must be whole and one of the possible ones. Run in the
ThreadSanitizer build too, where a data race ends the agent."""
import json
import threading
import time

from rig.cards import SAMPLE_CARDS
from rig.scanner import SCAN_GAP, ScannerAgent, barcode

MHI_FIELDS = dict(SAMPLE_CARDS["mhi"], gender=2)
CLIENTS = 6


def hammer(agent, paths, until, answers, failures):
    """Asks for `paths` in turn until the monotonic time `until`, keeping every (path, status, body)."""
    i = 0
    while time.monotonic() < until:
        path = paths[i % len(paths)]
        i += 1
        try:
            status, _, body = agent.request(path)
            answers.append((path, status, body))
        except Exception as error:  # noqa: BLE001 - any failure to get an answer is what the test looks for
            failures.append(f"{path}: {error!r}")


def run_clients(agent, paths, seconds, during=None):
    answers, failures = [], []
    until = time.monotonic() + seconds
    clients = [threading.Thread(target=hammer, args=(agent, paths, until, answers, failures))
               for _ in range(CLIENTS)]
    for client in clients:
        client.start()
    if during is not None:
        during()
    for client in clients:
        client.join(timeout=seconds + 30)
    assert not any(client.is_alive() for client in clients)
    assert failures == []
    return answers


def test_parallel_requests_while_the_card_is_swapped(daemon, card_agent):
    card = daemon.insert_card("mhi", **MHI_FIELDS)

    def swap():
        time.sleep(1.0)
        card.remove()
        time.sleep(0.5)
        daemon.insert_card("rk", **SAMPLE_CARDS["rk"])

    answers = run_clients(card_agent, ["/data", "/readers"], 4.0, during=swap)
    assert card_agent.process.poll() is None
    numbers = set()
    for path, status, body in answers:
        if path == "/readers":
            assert status == 200 and len(json.loads(body)) == 2, (status, body)
        elif status == 200:
            numbers.add(json.loads(body)["policyNumber"])
        else:
            assert (status, body) == (500, b"Card read data error\n")
    assert numbers <= {"1234567890123456", "7755443322110099"} and numbers, numbers


def test_parallel_requests_while_scans_replace_each_other(tmp_path, line):
    numbers = ["1111111111111111", "2222222222222222", "3333333333333333"]
    gap = SCAN_GAP + 1.0  # the reading task's own pause moves each acceptance by up to a second
    with ScannerAgent(tmp_path, line.path) as agent:
        agent.wait_start_gap()

        # The reading task replaces the scan while the clients copy it.
        def scans():
            for number in numbers:
                line.send(barcode(kind="ENP", number=number))
                time.sleep(gap)

        answers = run_clients(agent, ["/data", "/readers"], len(numbers) * gap + 2.0, during=scans)
        assert agent.process.poll() is None
    served = set()
    for path, status, body in answers:
        if path == "/readers":
            assert (status, body) == (200, b'[{"name":"scanner","card":true}]')
        elif status == 200:
            record = json.loads(body)
            assert record["policyType"] == "ENP" and record["device"] == "BARCODE_SCANNER"
            served.add(record["policyNumber"])
        else:
            assert status == 404
    assert served == set(numbers)
