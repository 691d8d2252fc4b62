"""clinic-agent-configure against the real agent: each valid set of options writes exactly the file expected,
which the service program it is meant for then reads and serves by; each invalid set is refused with one
line naming the option, and leaves the file that was there byte for byte. --enable drives systemctl (here a
recording stand-in on PATH, since these tests run without systemd as init)."""
import grp
import json
import os
import stat
import subprocess

import pytest

from rig.agent import Agent, on_free_port, program_path, wait_until

TOOL = "clinic-agent-configure"
FILES = {"card": "card_reader.json", "scanner": "scanner.json", "both": "mix.json"}
PROGRAMS = {"card": "card_reader_service", "scanner": "scanner_service", "both": "mix_service"}


def configure(*args, env=None):
    result = subprocess.run([program_path(TOOL)] + [str(a) for a in args], capture_output=True, text=True,
                            timeout=30, env=env)
    return result.returncode, result.stdout, result.stderr


def expected_text(conf, port, listen="", use_ssl=False, use_ws=False, allowed="*", serial="", log_file="",
                  card_reader=""):
    """The file as the packaged examples lay it out: every key, two spaces of indent, a final line feed. The
    TLS files are the configuration folder's, by full path."""
    return json.dumps({
        "server": {"server_port": port, "listen_address": listen, "use_ssl": use_ssl,
                   "cert_file_path": str(conf / "cert.pem"), "key_file_path": str(conf / "key.pem"),
                   "use_ws": use_ws, "allowed_hosts": allowed},
        "device": dict(serial_port=serial, **({"card_reader": card_reader} if card_reader else {})),
        "log": {"write_to_file": bool(log_file), "log_file_path": log_file, "max_size": 5, "max_backups": 3,
                "max_age": 14},
    }, indent=2, ensure_ascii=False) + "\n"


def status(agent, origin=None):
    code, _, body = agent.request("/status", headers={"Origin": origin} if origin else None)
    return code, (json.loads(body) if code == 200 else body)


# Each row: the service, its options (PORT stands for a free port), the file's fields, what the running
# program must show.
VALID = [
    ("card", [], {}, {}),
    ("both", ["--allowed-hosts", "mis.example", "--mode", "push", "--serial-port", "SERIAL"],
     {"allowed": "mis.example", "use_ws": True, "serial": "SERIAL"}, {"allowed": "mis.example"}),
    ("scanner", ["--serial-port", "SERIAL", "--listen-address", "127.0.0.1", "--mode", "polling"],
     {"serial": "SERIAL", "listen": "127.0.0.1"}, {}),
    ("card", ["--log-dir", "LOGS/", "--allowed-hosts", "https://мис.пример, mis.example:8443", "--use-ssl", "0"],
     {"log_file": "LOGS/card_reader_service.log", "allowed": "https://мис.пример, mis.example:8443"},
     {"allowed": "mis.example:8443", "log": "LOGS/card_reader_service.log"}),
    ("both", ["--card-reader", "*", "--serial-port", "SERIAL"], {"card_reader": "*", "serial": "SERIAL"},
     {"device": "Device config: serial port - SERIAL, card reader - *\n"}),
]


@pytest.mark.parametrize("service,options,fields,shows", VALID, ids=["defaults", "both-push-hosts",
                                                                     "scanner-address", "card-log-dir",
                                                                     "both-card-reader"])
def test_valid_options_write_the_exact_file_the_service_then_serves_by(tmp_path, service, options, fields, shows):
    on_free_port(lambda port: write_and_serve(tmp_path / f"port-{port}", port, service, options, fields, shows))


def write_and_serve(workdir, port, service, options, fields, shows):
    """One attempt of the valid-options case, in a folder of its own: a port taken before the bind is tried again."""
    workdir.mkdir()
    serial = str(workdir / "no-scanner")  # absent: the scanner side waits for it, the server answers anyway
    logs = workdir / "logs"
    logs.mkdir()

    def filled(value):
        return value.replace("SERIAL", serial).replace("LOGS", str(logs))

    options = [filled(o) for o in options]
    fields = {k: filled(v) if isinstance(v, str) else v for k, v in fields.items()}
    conf = workdir / "conf"
    code, out, err = configure("--conf-dir", conf, "--service", service, "--port", port, *options)
    assert (code, err) == (0, "")
    path = conf / FILES[service]
    assert out == f"Wrote {path}.\n"
    assert os.listdir(conf) == [FILES[service]]
    assert path.read_text(encoding="utf-8") == expected_text(conf, port, **fields)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640  # it may name a TLS key

    with Agent(PROGRAMS[service], workdir, args=["-confFilePath", str(path)], port=port,
               port_probed=True) as agent:
        mode = "push" if fields.get("use_ws") else "polling"
        if "allowed" in shows:
            listed = "https://" + shows["allowed"]
            assert status(agent, "https://other.example")[0] == 403
            code, body = status(agent, listed)
        else:
            code, body = status(agent, "https://any.example")
        assert code == 200
        assert (body["program"], body["mode"]) == (PROGRAMS[service], mode)
        if "log" in shows:
            log = shows["log"].replace("LOGS", str(logs))
            assert wait_until(lambda: os.path.exists(log) and "Server config: port - %d" % port in open(log).read())
        else:
            assert "Server config: port - %d" % port in agent.stderr()
        if "device" in shows:
            assert filled(shows["device"]) in agent.stderr()


# Each row: the options and the start of the one line on standard error (after "clinic-agent-configure: ").
INVALID = [
    (["--port", "abc"], '--port "abc": not a whole number from 1 to 65535'),
    (["--port", "65536"], '--port "65536": not a whole number from 1 to 65535'),
    (["--mode", "pull"], '--mode "pull": not polling or push'),
    (["--use-ssl", "yes"], '--use-ssl "yes": not 0, 1, true or false'),
    (["--listen-address", "localhost"], '--listen-address "localhost": server.listen_address "localhost": '),
    (["--allowed-hosts", "mis.example/app"], '--allowed-hosts "mis.example/app": allowed_hosts entry'),
    (["--allowed-hosts", "a.example, mis.example\u2028"],
     '--allowed-hosts "a.example, mis.example\\u2028": allowed_hosts entry "mis.example\\u2028" can never match a '
     'page: a host name cannot hold U+2028\n'),
    (["--allowed-hosts", "*.clinic.example"],
     '--allowed-hosts "*.clinic.example": allowed_hosts entry "*.clinic.example" can never match a page: a host name '
     'cannot hold "*"\n'),
    (["--allowed-hosts", "a" * 64 + ".example"],
     '--allowed-hosts "%s.example": allowed_hosts entry "%s.example" can never match a page: a label of 64 bytes is '
     "longer than the 63 a host name's label may have\n" % ("a" * 64, "a" * 64)),
] + [
    # Addresses the agent would take for one and then fail to bind ("bind: Invalid argument") or serve nobody on.
    (["--listen-address", address], '--listen-address "%s": server.listen_address "%s": %s\n' % (address, address, why))
    for address, why in [
        ("::ffff:127.0.0.1", "an IPv4-mapped IPv6 address, which an IPv6 socket cannot listen on; write 127.0.0.1 "
                             "instead"),
        ("::ffff:0.0.0.0", "an IPv4-mapped IPv6 address, which an IPv6 socket cannot listen on; write 0.0.0.0 instead"),
        ("224.0.0.1", "a multicast address (224.0.0.0/4), which no connection can reach"),
        ("ff02::1", "a multicast address (ff00::/8), which no connection can reach"),
        ("255.255.255.255", "the broadcast address, which no connection can reach"),
        ("fe80::1", "a link-local address (fe80::/10), which can only be listened on through a network interface, "
                    "and listen_address names none"),
    ]
] + [
    (["--service", "scanner", "--serial-port", ""], "--serial-port is needed for --service scanner"),
    (["--log-dir", "logs"], '--log-dir "logs": not an absolute path'),
    (["--use-ssl", "1", "--cert-file", "cert.pem"], '--cert-file "cert.pem": not an absolute path'),
    # HTTPS to be enabled without its certificate in the conf folder.
    (["--use-ssl", "1", "--enable"], '--cert-file "'),
    (["--browser-origin", "https://mis.example/app"], '--browser-origin "https://mis.example/app": '),
    (["--service", "all"], '--service "all": not card, scanner, both or none'),
    (["--port"], "--port needs a value"),
    (["--prot", "5000"], "unknown option --prot"),
]


@pytest.mark.parametrize("options,message", INVALID, ids=[" ".join(o)[:30] for o, _ in INVALID])
def test_invalid_options_leave_every_file_byte_for_byte(tmp_path, options, message):
    conf = tmp_path / "conf"
    conf.mkdir()
    before = {name: ('{"server": {"server_port": 6001}}\r\n  // the site\'s own, %s\n' % name).encode()
              for name in FILES.values()}
    for name, content in before.items():
        (conf / name).write_bytes(content)
    service = [] if "--service" in options else ["--service", "both", "--serial-port", "/dev/ttyACM0"]
    code, out, err = configure("--conf-dir", conf, "--policy-dir", tmp_path / "policies", *service, *options)
    assert code == 2 and out == ""
    assert err.startswith("clinic-agent-configure: " + message) and err.count("\n") == 1, err
    assert {name: (conf / name).read_bytes() for name in os.listdir(conf)} == before
    assert not (tmp_path / "policies").exists()


def test_https_takes_the_conf_folders_files_by_full_path_and_is_enabled_only_with_them(tmp_path):
    conf = tmp_path / "conf"
    env = recording_systemctl(tmp_path / "bin")

    def arguments(port):
        return ["--conf-dir", conf, "--port", port, "--use-ssl", "1", "--enable"]

    code, out, err = configure(*arguments(5000), env=env)  # refused before any port is used
    assert (code, out) == (2, "")
    assert err == ('clinic-agent-configure: --cert-file "%s": no such file, and HTTPS (use_ssl) cannot start '
                   'without it (put it there first, or leave out --enable)\n' % (conf / "cert.pem"))
    assert not conf.exists() and not (tmp_path / "bin" / "calls.txt").exists()

    conf.mkdir()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=localhost", "-keyout", str(conf / "key.pem"), "-out", str(conf / "cert.pem")],
                   check=True, capture_output=True)

    def write_and_serve(port):
        code, out, err = configure(*arguments(port), env=env)
        assert (code, err) == (0, "")
        path = conf / FILES["card"]
        assert path.read_text(encoding="utf-8") == expected_text(conf, port, use_ssl=True)
        # Started in another folder (a service manager's choice), the agent still finds them.
        with Agent(PROGRAMS["card"], tmp_path, args=["-confFilePath", str(path)], port=port,
                   port_probed=True) as agent:
            code, _, body = agent.request("/status", tls=True)
            assert code == 200 and json.loads(body)["tls"] is True

    on_free_port(write_and_serve)


def test_keep_existing_and_check_leave_the_sites_file(tmp_path):
    conf = tmp_path / "conf"
    conf.mkdir()
    (conf / "mix.json").write_bytes(b"site's own\n")
    assert configure("--conf-dir", conf, "--service", "both", "--serial-port", "COM1", "--port", "5123",
                     "--keep-existing")[0] == 0
    assert configure("--conf-dir", conf, "--service", "card", "--check")[0] == 0
    assert os.listdir(conf) == ["mix.json"] and (conf / "mix.json").read_bytes() == b"site's own\n"
    # Without --keep-existing the site's file is replaced, with the mode every written file has.
    os.chmod(conf / "mix.json", 0o604)
    assert configure("--conf-dir", conf, "--service", "both", "--serial-port", "COM1")[0] == 0
    assert json.loads((conf / "mix.json").read_text())["device"]["serial_port"] == "COM1"
    assert stat.S_IMODE((conf / "mix.json").stat().st_mode) == 0o640


def documented_group():
    """The group a written file gets: clinic-agent where the system has it (a workstation with the package),
    else the tool's own, as for any file it makes."""
    try:
        return grp.getgrnam("clinic-agent").gr_gid
    except KeyError:
        return os.getegid()


NOBODY = 65534
LINK_NOTE = ("clinic-agent-configure: %s was a link to \"%s\": replaced by a file of its own (the link's target is "
             "left as it was)\n")


# What stands at conf/mix.json before the tool runs, and whether it is a link the tool must say it replaced.
BEFORE = ["link-to-another-users-world-writable-file", "dangling-link", "world-writable-file", "new-file"]


@pytest.mark.parametrize("before", BEFORE)
def test_the_file_written_is_root_and_clinic_agents_whatever_stood_there(tmp_path, before):
    conf, elsewhere = tmp_path / "conf", tmp_path / "elsewhere"
    conf.mkdir()
    elsewhere.mkdir()
    path, target = conf / "mix.json", elsewhere / "mix.json"
    if before == "link-to-another-users-world-writable-file":
        target.write_text("the target's own\n")
        os.chmod(target, 0o666)
        os.chown(target, NOBODY, NOBODY)
    if before == "world-writable-file":
        path.write_text("the site's own\n")
        os.chmod(path, 0o666)
        os.chown(path, NOBODY, NOBODY)
    if before.endswith("link"):
        path.symlink_to(target)
    code, out, err = configure("--conf-dir", conf, "--service", "both", "--port", 5123)
    assert (code, out) == (0, "Wrote %s.\n" % path)
    assert err == (LINK_NOTE % (path, target) if before.endswith("link") else "")
    info = os.lstat(path)
    assert stat.S_ISREG(info.st_mode)
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (os.geteuid(), documented_group(), 0o640)
    assert path.read_text(encoding="utf-8") == expected_text(conf, 5123)
    if before == "link-to-another-users-world-writable-file":
        info = os.stat(target)
        assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (NOBODY, 0o666)
        assert target.read_text() == "the target's own\n"
    else:
        assert not target.exists()


def test_browser_origin_writes_chromium_and_chrome_policies(tmp_path):
    code, out, err = configure("--service", "none", "--browser-origin", "HTTPS://Mis.Clinic.Example/",
                               "--policy-dir", tmp_path)
    assert (code, err) == (0, "")
    want = ["https://mis.clinic.example"]
    for folder in ["etc/chromium/policies/managed", "etc/opt/chrome/policies/managed"]:
        path = tmp_path / folder / "clinic-agent.json"
        assert json.loads(path.read_text()) == {"LocalNetworkAccessAllowedForUrls": want,
                                                "LoopbackNetworkAllowedForUrls": want}
        assert stat.S_IMODE(path.stat().st_mode) == 0o644


def test_browser_origin_merges_its_host_into_firefoxs_policies(tmp_path):
    policies = tmp_path / "etc/firefox/policies/policies.json"
    origin = ["--service", "none", "--browser-origin", "https://mis.clinic.example:8443", "--policy-dir", tmp_path]
    code, out, err = configure(*origin)
    assert (code, err) == (0, "")
    assert "Wrote %s.\n" % policies in out
    assert json.loads(policies.read_text()) == {"policies": {"LocalNetworkAccess":
                                                             {"SkipDomains": ["mis.clinic.example"]}}}
    assert stat.S_IMODE(policies.stat().st_mode) == 0o644

    # IT's own policies and hosts stay, in their order; the file gets the policy files' mode, as every file the
    # tool writes gets its documented one.
    site = {"policies": {"DisableTelemetry": True,
                         "LocalNetworkAccess": {"Enabled": True, "SkipDomains": ["lab.example"]}},
            "comment": "IT's"}
    policies.write_text(json.dumps(site))
    policies.chmod(0o640)
    code, out, err = configure(*origin)
    assert (code, err) == (0, "")
    site["policies"]["LocalNetworkAccess"]["SkipDomains"].append("mis.clinic.example")
    assert list(json.loads(policies.read_text())["policies"]) == ["DisableTelemetry", "LocalNetworkAccess"]
    assert json.loads(policies.read_text()) == site
    assert stat.S_IMODE(policies.stat().st_mode) == 0o644


def test_firefox_policies_that_are_not_json_are_left_alone(tmp_path):
    policies = tmp_path / "etc/firefox/policies/policies.json"
    policies.parent.mkdir(parents=True)
    policies.write_text('{"policies": {"DisableTelemetry": true,}}')
    code, out, err = configure("--conf-dir", tmp_path / "conf", "--browser-origin", "https://mis.clinic.example",
                               "--policy-dir", tmp_path)
    assert (code, out) == (1, "")
    assert err == ("clinic-agent-configure: %s: it is not valid JSON; it was left as it is (mend it and run again)\n"
                   % policies)
    assert policies.read_text() == '{"policies": {"DisableTelemetry": true,}}'
    assert not (tmp_path / "conf").exists() and not (tmp_path / "etc/chromium").exists()  # nothing else written


def recording_systemctl(folder, status=0):
    """A systemctl that appends its arguments to calls.txt and exits with `status`."""
    folder.mkdir()
    script = folder / "systemctl"
    script.write_text('#!/bin/sh\necho "$*" >>"%s/calls.txt"\nexit %d\n' % (folder, status))
    script.chmod(0o755)
    return dict(os.environ, PATH=str(folder))


def test_enable_starts_the_service_and_disables_the_others_on_its_port(tmp_path):
    conf = tmp_path / "conf"
    conf.mkdir()
    (conf / "card_reader.json").write_text('{"server": {"server_port": 5000}}')  # the same port: disabled
    (conf / "scanner.json").write_text('{"server": {"server_port": 5001}}')      # another port: left alone
    env = recording_systemctl(tmp_path / "bin")
    code, out, err = configure("--conf-dir", conf, "--service", "both", "--serial-port", "/dev/ttyACM0",
                               "--enable", env=env)
    assert (code, err) == (0, "")
    assert out.endswith("Enabled and started mix_service.\n")
    assert (tmp_path / "bin" / "calls.txt").read_text().splitlines() == [
        "disable --now --quiet card_reader_service.service", "enable --quiet mix_service.service",
        "restart mix_service.service"]


def test_enable_without_systemd_or_when_systemctl_fails_is_an_error(tmp_path):
    conf = tmp_path / "conf"
    code, _, err = configure("--conf-dir", conf, "--enable", env=dict(os.environ, PATH=str(tmp_path / "none")))
    assert (code, err) == (1, "clinic-agent-configure: --enable needs systemd, and systemctl was not found\n")
    env = recording_systemctl(tmp_path / "bin", status=4)
    code, _, err = configure("--conf-dir", conf, "--enable", env=env)
    assert (code, err) == (1, "clinic-agent-configure: systemctl enable --quiet card_reader_service.service "
                              "failed with status 4\n")
