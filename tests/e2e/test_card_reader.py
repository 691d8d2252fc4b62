"""card_reader_console on a real PC/SC daemon with virtual readers and virtual cards."""
import pytest

from pcsc_rig import PcscDaemon

PROGRAM = "card_reader_console"
READ_ERROR = (500, b"Card read data error\n")
NO_SERVICE = (500, b"SCardEstablishContext failed: 0x8010001D (Service not available.)\n")

MHI_FIELDS = dict(surname="Петров", name="Иван", patronymic="Сергеевич", birth_date="25.12.1980", gender=2,
                  policy_number="1234567890123456", issue_date="01.02.2005")
MHI_JSON = ('{"device":"CARD_READER","card":"MHICard","name":"Иван","surname":"Петров","patronymic":"Сергеевич",'
            '"birthDate":"25.12.1980","gender":2,"policyType":"OMS20","policyNumber":"1234567890123456",'
            '"policyIssueDate":"01.02.2005","insuranceAccountNumber":""}')
KZNO_FIELDS = dict(surname="Ёлкина", name="Анна", patronymic="Юрьевна", birth_date="05.03.1985",
                   insurance_number="11223344595")
KZNO_JSON = ('{"device":"CARD_READER","card":"KZNOCard","name":"Анна","surname":"Ёлкина","patronymic":"Юрьевна",'
             '"birthDate":"05.03.1985","gender":0,"policyType":"OMS20","policyNumber":"","policyIssueDate":"",'
             '"insuranceAccountNumber":"11223344595"}')
RK_FIELDS = dict(surname="Смирнов", name="Олег", patronymic="Ильич", birth_date="01.02.2005",
                 insurance_number="98765432100", policy_number="7755443322110099")
RK_JSON = ('{"device":"CARD_READER","card":"RKSberCard","name":"Олег","surname":"Смирнов","patronymic":"Ильич",'
           '"birthDate":"01.02.2005","gender":0,"policyType":"OMS20","policyNumber":"7755443322110099",'
           '"policyIssueDate":"","insuranceAccountNumber":"98765432100"}')


@pytest.fixture
def daemon(tmp_path):
    with PcscDaemon(tmp_path) as running:
        yield running


@pytest.fixture
def agent(daemon, tmp_path):
    with daemon.agent(PROGRAM, tmp_path, {"server": {}}) as running:
        yield running


def get(agent, path):
    status, _, body = agent.request(path)
    return status, body


def readers_json(daemon, first, second):
    flag = {True: "true", False: "false"}
    return (f'[{{"name":"{daemon.readers[0]}","card":{flag[first]}}},'
            f'{{"name":"{daemon.readers[1]}","card":{flag[second]}}}]').encode()


def test_readers_lists_the_virtual_readers_with_card_flags(daemon, agent):
    assert get(agent, "/readers") == (200, readers_json(daemon, False, False))
    daemon.insert_card("unknown", reader=1)
    assert get(agent, "/readers") == (200, readers_json(daemon, False, True))
    daemon.insert_card("mhi", reader=0, **MHI_FIELDS)
    assert get(agent, "/readers") == (200, readers_json(daemon, True, True))


@pytest.mark.parametrize("kind, protocol, fields, expected", [
    ("mhi", "T1", MHI_FIELDS, MHI_JSON),
    ("mhi", "T0", MHI_FIELDS, MHI_JSON),
    ("kzno", "T1", KZNO_FIELDS, KZNO_JSON),
    ("kzno", "T0", KZNO_FIELDS, KZNO_JSON),
    ("rk", "T1", RK_FIELDS, RK_JSON),
    ("rk", "T0", RK_FIELDS, RK_JSON),
])
def test_data_is_the_record_of_the_card(daemon, agent, kind, protocol, fields, expected):
    daemon.insert_card(kind, protocol=protocol, **fields)
    assert get(agent, "/data") == (200, expected.encode())
    assert get(agent, "/data") == (200, expected.encode())  # the type found first is asked first next time


def test_unknown_card_is_a_read_error(daemon, agent):
    daemon.insert_card("unknown")
    assert get(agent, "/data") == READ_ERROR


def test_only_the_first_reader_is_read(daemon, agent):
    daemon.insert_card("mhi", reader=1, **MHI_FIELDS)
    assert get(agent, "/data") == READ_ERROR


def test_card_pulled_and_inserted_again_reads_again(daemon, agent):
    card = daemon.insert_card("mhi", **MHI_FIELDS)
    assert get(agent, "/data") == (200, MHI_JSON.encode())
    card.remove()
    assert get(agent, "/data") == READ_ERROR
    daemon.insert_card("rk", **RK_FIELDS)
    assert get(agent, "/data") == (200, RK_JSON.encode())


def test_daemon_stopped_gives_the_pcsc_error_text(daemon, agent):
    daemon.insert_card("mhi", **MHI_FIELDS)
    assert get(agent, "/data")[0] == 200
    daemon.stop()
    assert get(agent, "/readers") == NO_SERVICE
    assert get(agent, "/data") == NO_SERVICE


def test_agent_recovers_when_the_daemon_is_back(daemon, agent):
    daemon.insert_card("mhi", **MHI_FIELDS)
    assert get(agent, "/data") == (200, MHI_JSON.encode())
    daemon.stop()
    assert get(agent, "/readers") == NO_SERVICE
    daemon.start()
    daemon.insert_card("kzno", **KZNO_FIELDS)
    assert get(agent, "/readers") == (200, readers_json(daemon, True, False))
    assert get(agent, "/data") == (200, KZNO_JSON.encode())


def test_hundreds_of_empty_reader_checks_leave_the_daemon_serving(daemon, agent):
    # Every check of an empty reader replaces the agent's context; replaced contexts must not pile up in the
    # daemon, which refuses a client that holds too many.
    for _ in range(150):
        assert get(agent, "/readers") == (200, readers_json(daemon, False, False))
    daemon.insert_card("mhi", **MHI_FIELDS)
    assert get(agent, "/data") == (200, MHI_JSON.encode())
