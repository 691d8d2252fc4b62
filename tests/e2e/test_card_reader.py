"""card_reader_console on a real PC/SC daemon with virtual readers and virtual cards."""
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
