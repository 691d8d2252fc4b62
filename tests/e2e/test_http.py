"""The start-up sequence and the polling endpoints of a real program, over real sockets."""
import os
import re
import socket
import subprocess

import pytest

from rig.agent import Agent, on_free_port, run_to_end, wait_until
from rig.scanner import Line, ScannerAgent, barcode

PROGRAM = "card_reader_console"  # with no PC/SC daemon in reach it lists no reader and fails every read
DATED = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def write_config(workdir, text):
    (workdir / "conf.json").write_text(text)


# ---- start-up failures ---------------------------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (["-x"], "flag provided but not defined: -x\n"),
    (["--confFilePath"], "flag needs an argument: -confFilePath\n"),
    (["-help"], ""),
])
def test_bad_command_line_prints_usage_and_ends_with_status_2(tmp_path, args, message):
    status, err = run_to_end(PROGRAM, tmp_path, args)
    assert status == 2
    assert err.startswith(message + "Usage of ")
    assert "-confFilePath string" in err and '(default "conf.json")' in err


@pytest.mark.parametrize("content, error", [
    (None, "Config read error: open conf.json: "),
    ("", "Config read error: EOF\n"),
    ('{"server": {"server_port": "5000"}}', "Config read error: "),
    ('{"server": ', "Config read error: "),
])
def test_unusable_config_ends_with_status_1(tmp_path, content, error):
    if content is not None:
        write_config(tmp_path, content)
    status, err = run_to_end(PROGRAM, tmp_path)
    assert status == 1
    assert re.match(DATED + re.escape(error), err), err
    assert err.count("\n") == 1


def test_log_file_in_missing_directory_ends_with_status_1_before_the_banner(tmp_path):
    write_config(tmp_path, '{"log": {"write_to_file": true, "log_file_path": "no/such/dir/agent.log"}}')
    status, err = run_to_end(PROGRAM, tmp_path)
    assert status == 1
    assert re.fullmatch(DATED + r"Error opening log file: .*no/such/dir/agent\.log.*\n", err), err
    assert not (tmp_path / "no").exists()


def test_port_taken_ends_with_web_server_run_error(tmp_path):
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as holder:
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        holder.bind(("::", 0))
        holder.listen()
        port = holder.getsockname()[1]
        write_config(tmp_path, '{"server": {"server_port": %d}}' % port)
        status, err = run_to_end(PROGRAM, tmp_path)
    assert status == 1
    assert re.search(DATED + r"Web server run error: listen tcp 127\.0\.0\.1:%d: bind: .*\n$" % port, err), err


@pytest.mark.parametrize("server, files, fragment", [
    ({"server_port": 70000}, {}, "Web server run error: listen tcp: address 70000: invalid port"),
    ({"use_ssl": True}, {}, "Web server run error: open cert.pem: "),
    ({"use_ssl": True}, {"cert.pem": "not a certificate", "key.pem": "not a key"},
     "Web server run error: tls: certificate cert.pem"),
], ids=["port-out-of-range", "no-certificate", "garbage-certificate"])
def test_unservable_settings_end_with_web_server_run_error(tmp_path, server, files, fragment):
    for name, text in files.items():
        (tmp_path / name).write_text(text)

    def run(port):
        # The server binds before it reads the certificate: the port must be its own.
        settings = dict(server, server_port=port) if server.get("use_ssl") else server
        write_config(tmp_path, __import__("json").dumps({"server": settings}))
        return run_to_end(PROGRAM, tmp_path, port_probed=True)

    status, err = on_free_port(run)
    assert status == 1
    assert fragment in err, err


# ---- banner and configuration ------------------------------------------------------------------------

def test_banner_and_configuration_lines(tmp_path):
    with Agent(PROGRAM, tmp_path, config={}) as agent:
        port = agent.port
        err = agent.stderr()
    lines = err.splitlines()
    assert re.fullmatch(DATED + r'Application: Tavro client extension\. Version: "1\.0\.2"', lines[0])
    assert re.fullmatch(DATED + r"Config: ", lines[1])
    assert lines[2] == ("Server config: port - %d, use ssl - false, certificate file path - cert.pem, "
                        "key file path - key.pem, use ws - false, allowed hosts - [*], listen address - loopback" % port)
    assert lines[3] == "Device config: serial port - "
    assert lines[4] == "Log config: write to file - false, log file path - , max size - 5, max backups - 3, max age - 14"


def test_option_joined_by_equals_names_the_config_file(tmp_path):
    def start(port):
        (tmp_path / "other.json").write_text('{"server": {"server_port": %d}}' % port)
        with Agent(PROGRAM, tmp_path, args=["-confFilePath=other.json"], port=port, port_probed=True) as agent:
            assert agent.request("/readers")[0] in (404, 500)

    on_free_port(start)


# ---- answers -----------------------------------------------------------------------------------------

def test_unrouted_paths_get_the_standard_not_found_answer(tmp_path):
    with Agent(PROGRAM, tmp_path, config={}) as agent:
        for path in ["/", "/data/", "/readers/", "/favicon.ico"]:
            status, headers, body = agent.request(path)
            assert (status, body) == (404, b"404 page not found\n"), path
            assert headers["content-type"] == "text/plain; charset=utf-8"
            assert headers["x-content-type-options"] == "nosniff"
            assert "access-control-allow-origin" not in headers
            assert "date" in headers and headers["content-length"] == "19"


def test_device_failure_is_a_500_with_the_error_text_for_any_method(tmp_path):
    # No PC/SC daemon runs in this test's mount namespace, so establishing the context fails.
    with Agent(PROGRAM, tmp_path, config={}) as agent:
        for method in ["GET", "POST", "OPTIONS"]:
            for path in ["/readers", "/data?x=1"]:
                status, headers, body = agent.request(path, method=method)
                assert status == 500, (method, path)
                assert headers["content-type"] == "text/plain; charset=utf-8"
                assert headers["access-control-allow-origin"] == "*"
                assert headers["x-content-type-options"] == "nosniff"
                assert body.endswith(b"\n") and len(body) > 1


def test_https_with_a_generated_certificate(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-keyout", str(tmp_path / "key.pem"), "-out", str(tmp_path / "cert.pem")],
                   check=True, capture_output=True)
    with Agent(PROGRAM, tmp_path, config={"server": {"use_ssl": True}}) as agent:
        status, headers, body = agent.request("/nothing", tls=True)
        assert (status, body) == (404, b"404 page not found\n")
        status, headers, _ = agent.request("/readers", tls=True)
        assert status == 500 and headers["access-control-allow-origin"] == "*"


def test_listens_on_ipv6_too(tmp_path):
    if not socket.has_ipv6:
        pytest.skip("no IPv6 on this machine")
    with Agent(PROGRAM, tmp_path, config={}) as agent:
        try:
            with socket.create_connection(("::1", agent.port), timeout=2) as s:
                s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                assert s.recv(100).startswith(b"HTTP/1.1 404")
        except OSError as e:
            pytest.skip("no IPv6 loopback: %s" % e)


# ---- log file ----------------------------------------------------------------------------------------

def log_config(extra=None):
    log = {"write_to_file": True, "log_file_path": "logs/agent.log"}
    log.update(extra or {})
    return {"log": log}


def test_log_file_is_appended_across_restarts(tmp_path):
    (tmp_path / "logs").mkdir()
    for _ in range(2):
        with Agent(PROGRAM, tmp_path, config=log_config()) as agent:
            pass
        assert agent.stderr() == ""
    lines = (tmp_path / "logs" / "agent.log").read_text().splitlines()
    assert len(lines) == 10
    assert "Application: Tavro client extension" in lines[0] and "Application: Tavro client extension" in lines[5]
    assert lines[6].endswith("Config: ")


def test_oversized_log_file_is_rotated_at_start(tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    (logs / "agent.log").write_bytes(b"x" * (1024 * 1024))
    (logs / "unrelated.txt").write_text("keep me")
    with Agent(PROGRAM, tmp_path, config=log_config({"max_size": 1})):
        pass
    backups = [n for n in os.listdir(logs) if n.startswith("agent-")]
    assert len(backups) == 1
    assert re.fullmatch(r"agent-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log", backups[0])
    assert (logs / backups[0]).read_bytes() == b"x" * (1024 * 1024)
    assert "Application: Tavro client extension" in (logs / "agent.log").read_text().splitlines()[0]
    assert (logs / "unrelated.txt").read_text() == "keep me"


def test_successful_answers_carry_the_json_headers_and_no_line_feed(tmp_path):
    with Line() as line, ScannerAgent(tmp_path, line.path) as agent:
        assert wait_until(lambda: agent.request("/readers")[0] == 200)
        agent.wait_start_gap()
        line.send(barcode(kind="ENP", number="7700000012345678"))
        assert wait_until(lambda: agent.request("/data")[0] == 200)
        for path, body in [("/readers", b'[{"name":"scanner","card":true}]'),
                           ("/data?anything", b'{"device":"BARCODE_SCANNER","card":"card","name":"","surname":"",'
                                              b'"patronymic":"","birthDate":"","gender":0,"policyType":"ENP",'
                                              b'"policyNumber":"7700000012345678","policyIssueDate":"",'
                                              b'"insuranceAccountNumber":""}')]:
            status, headers, received = agent.request(path, method="POST")
            assert (status, received) == (200, body), path
            assert headers["content-type"] == "application/json; charset=utf8"
            assert headers["access-control-allow-origin"] == "*"
            assert "x-content-type-options" not in headers
            assert headers["content-length"] == str(len(body)) and "date" in headers
