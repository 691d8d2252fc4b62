"""card_reader_console on a real PC/SC daemon with virtual readers and virtual cards."""
import json

import pytest

from rig.cards import SAMPLE_CARDS
from rig.web import get

READ_ERROR = (500, b"Card read data error\n")
NO_SERVICE = (500, b"SCardEstablishContext failed: 0x8010001D (Service not available.)\n")

MHI_FIELDS = dict(SAMPLE_CARDS["mhi"], gender=2)
MHI_JSON = ('{"device":"CARD_READER","card":"MHICard","name":"Иван","surname":"Петров","patronymic":"Сергеевич",'
            '"birthDate":"25.12.1980","gender":2,"policyType":"OMS20","policyNumber":"1234567890123456",'
            '"policyIssueDate":"01.02.2005","insuranceAccountNumber":""}')
KZNO_FIELDS = SAMPLE_CARDS["kzno"]
KZNO_JSON = ('{"device":"CARD_READER","card":"KZNOCard","name":"Анна","surname":"Ёлкина","patronymic":"Юрьевна",'
             '"birthDate":"05.03.1985","gender":0,"policyType":"OMS20","policyNumber":"","policyIssueDate":"",'
             '"insuranceAccountNumber":"11223344595"}')
RK_FIELDS = SAMPLE_CARDS["rk"]
RK_JSON = ('{"device":"CARD_READER","card":"RKSberCard","name":"Олег","surname":"Смирнов","patronymic":"Ильич",'
           '"birthDate":"01.02.2005","gender":0,"policyType":"OMS20","policyNumber":"7755443322110099",'
           '"policyIssueDate":"","insuranceAccountNumber":"98765432100"}')


def readers_json(daemon, first, second):
    flag = {True: "true", False: "false"}
    return (f'[{{"name":"{daemon.readers[0]}","card":{flag[first]}}},'
            f'{{"name":"{daemon.readers[1]}","card":{flag[second]}}}]').encode()


def test_readers_lists_the_virtual_readers_with_card_flags(daemon, card_agent):
    assert get(card_agent, "/readers") == (200, readers_json(daemon, False, False))
    daemon.insert_card("unknown", reader=1)
    assert get(card_agent, "/readers") == (200, readers_json(daemon, False, True))
    daemon.insert_card("mhi", reader=0, **MHI_FIELDS)
    assert get(card_agent, "/readers") == (200, readers_json(daemon, True, True))


@pytest.mark.parametrize("kind, protocol, fields, expected", [
    ("mhi", "T1", MHI_FIELDS, MHI_JSON),
    ("mhi", "T0", MHI_FIELDS, MHI_JSON),
    ("kzno", "T1", KZNO_FIELDS, KZNO_JSON),
    ("kzno", "T0", KZNO_FIELDS, KZNO_JSON),
    ("rk", "T1", RK_FIELDS, RK_JSON),
    ("rk", "T0", RK_FIELDS, RK_JSON),
])
def test_data_is_the_record_of_the_card(daemon, card_agent, kind, protocol, fields, expected):
    daemon.insert_card(kind, protocol=protocol, **fields)
    assert get(card_agent, "/data") == (200, expected.encode())
    assert get(card_agent, "/data") == (200, expected.encode())  # the type found first is asked first next time


def test_unknown_card_is_a_read_error(daemon, card_agent):
    daemon.insert_card("unknown")
    assert get(card_agent, "/data") == READ_ERROR


def test_only_the_first_reader_is_read(daemon, card_agent):
    daemon.insert_card("mhi", reader=1, **MHI_FIELDS)
    assert get(card_agent, "/data") == READ_ERROR


def test_card_pulled_and_inserted_again_reads_again(daemon, card_agent):
    card = daemon.insert_card("mhi", **MHI_FIELDS)
    assert get(card_agent, "/data") == (200, MHI_JSON.encode())
    card.remove()
    assert get(card_agent, "/data") == READ_ERROR
    daemon.insert_card("rk", **RK_FIELDS)
    assert get(card_agent, "/data") == (200, RK_JSON.encode())


def test_daemon_stopped_gives_the_pcsc_error_text(daemon, card_agent):
    daemon.insert_card("mhi", **MHI_FIELDS)
    assert get(card_agent, "/data")[0] == 200
    daemon.stop()
    assert get(card_agent, "/readers") == NO_SERVICE
    assert get(card_agent, "/data") == NO_SERVICE


def test_agent_recovers_when_the_daemon_is_back(daemon, card_agent):
    daemon.insert_card("mhi", **MHI_FIELDS)
    assert get(card_agent, "/data") == (200, MHI_JSON.encode())
    daemon.stop()
    assert get(card_agent, "/readers") == NO_SERVICE
    daemon.start()
    daemon.insert_card("kzno", **KZNO_FIELDS)
    assert get(card_agent, "/readers") == (200, readers_json(daemon, True, False))
    assert get(card_agent, "/data") == (200, KZNO_JSON.encode())


def test_hundreds_of_empty_reader_checks_leave_the_daemon_serving(daemon, card_agent):
    # Every check of an empty reader replaces the agent's context; replaced contexts must not pile up in the
    # daemon, which refuses a client that holds too many.
    for _ in range(150):
        assert get(card_agent, "/readers") == (200, readers_json(daemon, False, False))
    daemon.insert_card("mhi", **MHI_FIELDS)
    assert get(card_agent, "/data") == (200, MHI_JSON.encode())


# A desk with a signature token (a card that no card type accepts) in the first reader and a policy card in
# the second: each card_reader setting, what /data answers, the reader /status names, the log line.
@pytest.mark.parametrize("setting, answer, reader", [
    (None, READ_ERROR, 0),
    ("*", (200, MHI_JSON.encode()), 1),
    ("pcd 00 01", (200, MHI_JSON.encode()), 1),  # part of the name, letter case aside
    ("Omnikey", READ_ERROR, None),  # no reader's name holds it: what the page is told of a missing reader
], ids=["unset", "star", "name", "unknown-name"])
def test_card_reader_setting_chooses_the_reader(daemon, tmp_path, setting, answer, reader):
    daemon.insert_card("unknown", reader=0)
    daemon.insert_card("mhi", reader=1, **MHI_FIELDS)
    device = {} if setting is None else {"card_reader": setting}
    with daemon.agent("card_reader_console", tmp_path, {"server": {}, "device": device}) as agent:
        assert get(agent, "/data") == answer
        (side,) = json.loads(agent.request("/status")[2])["devices"]
        assert side["reader"] == ("" if reader is None else daemon.readers[reader])
        assert list(side) == ["kind", "state", "readers", "error", "reader"]
        log = agent.stderr()
        # The configuration line names the key only when it is set.
        line = "Device config: serial port - " + ("" if setting is None else f", card reader - {setting}") + "\n"
        assert line in log, log
        in_use = f'Card reader in use: "{daemon.readers[1]}"'
        assert (in_use in log) == (setting is not None and reader == 1), log
        if setting == "Omnikey":
            assert side["error"] == 'Card read data error (no card reader\'s name contains "Omnikey")', side


def commands_received(card):
    with open(card.log_path) as log:
        return sum(line.startswith("command: ") for line in log)


def test_star_sends_a_refused_card_no_command_until_it_is_taken_out(daemon, tmp_path):
    token = daemon.insert_card("unknown", reader=0, log_commands=True)
    daemon.insert_card("mhi", reader=1, **MHI_FIELDS)
    with daemon.agent("card_reader_console", tmp_path, {"server": {}, "device": {"card_reader": "*"}}) as agent:
        assert get(agent, "/data") == (200, MHI_JSON.encode())
        refused = commands_received(token)
        assert refused >= 3, "each card type asks the token once"
        for _ in range(10):
            assert get(agent, "/data") == (200, MHI_JSON.encode())
        assert commands_received(token) == refused
        # Taken out and put back in: asked once more, then left alone again.
        token.remove()
        token = daemon.insert_card("unknown", reader=0, log_commands=True)
        for _ in range(3):
            assert get(agent, "/data") == (200, MHI_JSON.encode())
        assert commands_received(token) == refused
        assert agent.stderr().count("Card reader in use: ") == 1


def test_star_with_only_a_token_is_the_read_error_and_the_policy_card_is_found_when_it_comes(daemon, tmp_path):
    daemon.insert_card("unknown", reader=0)
    with daemon.agent("card_reader_console", tmp_path, {"server": {}, "device": {"card_reader": "*"}}) as agent:
        assert get(agent, "/data") == READ_ERROR
        assert get(agent, "/data") == READ_ERROR
        daemon.insert_card("kzno", reader=1, **KZNO_FIELDS)
        assert get(agent, "/data") == (200, KZNO_JSON.encode())
