"""A scanner pulled out and plugged back in, as USB serial adapters are at a reception desk every day: the
agent closes the dead port, stops listing the scanner, opens the configured name again (a link that now
points at another terminal) and serves the next scan, with one log line when the scanner goes and one when
it is back."""
import errno
import os
import time

import pytest

from rig.agent import library_path, wait_until
from rig.scanner import SCAN_GAP, SCANNER, Line, ScannerAgent, barcode, served

FIRST = dict(kind="OMS20", surname="ИВАНОВ", name="ИВАН", patronymic="ИВАНОВИЧ", gender="male",
             birth_date="16.05.1980", number="1234567890123456")
SECOND = dict(kind="OMS10", surname="ПЕТРОВА", name="АННА", patronymic="СЕРГЕЕВНА", gender="female",
              birth_date="02.12.1979", number="7700000012345678")


def record(fields):
    """The exact /data body of a scan of `fields`."""
    gender = {"male": 1, "female": 2}[fields["gender"]]
    return ('{"device":"BARCODE_SCANNER","card":"card","name":"%s","surname":"%s","patronymic":"%s",'
            '"birthDate":"%s","gender":%d,"policyType":"%s","policyNumber":"%s","policyIssueDate":"",'
            '"insuranceAccountNumber":""}' % (fields["name"], fields["surname"], fields["patronymic"],
                                               fields["birth_date"], gender, fields["kind"], fields["number"]))


# How a read fails once the device is gone: a line hung up under a read, a USB adapter pulled out.
READ_FAULTS = {"eio": (errno.EIO, "Input/output error"), "enodev": (errno.ENODEV, "No such device"),
               "enxio": (errno.ENXIO, "No such device or address")}


def faulty_reads(tmp_path, fault="eio"):
    """Environment that makes the agent's terminal reads fail with `fault` while `flag` exists."""
    flag = tmp_path / "eio"
    env = {"LD_PRELOAD": library_path("libread_fault.so"), "READ_FAULT_EIO_WHILE": str(flag),
           "READ_FAULT_ERRNO": str(READ_FAULTS[fault][0])}
    # Under AddressSanitizer the fault library comes before the sanitizer's runtime: allowed here.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return env, flag


@pytest.mark.parametrize("loss", ["hang_up", *READ_FAULTS])
def test_replugged_scanner_behind_a_link_is_found_and_served(tmp_path, loss):
    link = tmp_path / "by-id-scanner"
    env, flag = faulty_reads(tmp_path, loss) if loss in READ_FAULTS else ({}, None)
    first, second = Line(), Line()
    try:
        os.symlink(first.path, link)
        with ScannerAgent(tmp_path, str(link), env=env) as agent:
            agent.wait_start_gap()
            assert wait_until(lambda: agent.json_get("/readers") == (200, SCANNER))
            first.send(barcode(**FIRST))
            assert served(agent) == record(FIRST)

            if flag:
                flag.touch()  # from now on a read of the line fails instead of giving an end of stream
            first.hang_up()
            link.unlink()
            assert wait_until(lambda: agent.json_get("/readers")[0] == 404, timeout=2.0)
            if flag:
                flag.unlink()

            os.symlink(second.path, link)  # back, as another terminal under the same name
            assert wait_until(lambda: agent.json_get("/readers") == (200, SCANNER), timeout=2.0)
            time.sleep(SCAN_GAP)  # the first scan opened a 1.5 s gap on its own; it has passed by now anyway
            second.send(barcode(**SECOND))
            assert wait_until(lambda: agent.json_get("/data") == (200, record(SECOND)))

            why = READ_FAULTS[loss][1] if flag else "the line was hung up"
            log = agent.stderr()
            assert f'Barcode scanner read error: "read {link}: {why}"' in log
            assert log.count(f'Barcode scanner lost: "{link}"') == 1
            assert log.count(f'Barcode scanner found again: "{link}"') == 1
            for line in log.splitlines():
                if "Barcode scanner" in line:
                    assert not any(str(value) in line for value in (*FIRST.values(), *SECOND.values())), line
            assert agent.process.poll() is None
    finally:
        first.close()
        second.close()


def test_every_replug_is_one_loss_and_one_return(tmp_path):
    link = tmp_path / "scanner"
    lines = []
    try:
        with ScannerAgent(tmp_path, str(link)) as agent:
            for replug in range(3):
                lines.append(Line())
                os.symlink(lines[-1].path, link)
                assert wait_until(lambda: agent.json_get("/readers") == (200, SCANNER), timeout=2.0)
                time.sleep(1.0)  # read well for a while
                lines[-1].hang_up()
                link.unlink()
                assert wait_until(lambda: agent.json_get("/readers")[0] == 404, timeout=2.0)
            log = agent.stderr()
            assert log.count("Barcode scanner lost: ") == 3
            assert log.count("Barcode scanner found again: ") == 2  # the first open is no return
    finally:
        for line in lines:
            line.close()
