"""Silent installs of the MSI under Wine, one table of property sets: the configuration file each writes (byte for
byte), the services' start types in the registry, the chosen service answering on its port, the browser policy;
an invalid value stopping the install with its message in the MSI log and nothing installed; and upgrades that
keep the site's first file. Every row starts and ends on a machine without the agent, in the run's one prefix."""
import glob
import json
import os
import shutil
import subprocess

import pytest

from rig.agent import PortTaken, on_free_port, says_port_taken, wait_until
from rig.web import request
from test_msi import built_msi, renumbered

SERVICES = {
    "card": ("Card reader extencion", "card_reader.json", "card_reader_service"),
    "scanner": ("Barcode scanner extencion", "scanner.json", "scanner_service"),
    "both": ("Card reader and scanner extension", "mix.json", "mix_service"),
}
DATA = "C:\\ProgramData\\Clinic Agent"
# Chrome's and Edge's lists of origins, and Firefox's of host names: its policies.json's objects are subkeys in the
# registry and its lists subkeys of values 1, 2, ..., so LocalNetworkAccess's SkipDomains is this key.
FIREFOX_POLICY = "HKLM\\SOFTWARE\\Policies\\Mozilla\\Firefox\\LocalNetworkAccess"
FIREFOX_KEY = FIREFOX_POLICY + "\\SkipDomains"
POLICY_KEYS = ["HKLM\\SOFTWARE\\Policies\\%s\\%s" % (browser, name)
               for browser in ("Google\\Chrome", "Microsoft\\Edge")
               for name in ("LocalNetworkAccessAllowedForUrls", "LoopbackNetworkAllowedForUrls")] + [FIREFOX_KEY]


def entry(key, origin):
    """What the list `key` holds for `origin`: the origin itself, or for Firefox its host name."""
    return origin.split("://", 1)[1] if key == FIREFOX_KEY else origin
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\"
AUTOMATIC, BY_HAND = 2, 3  # the Start values


def agent_file(service, port=5000, listen="", use_ssl=False, cert=DATA + "\\cert.pem", key=DATA + "\\key.pem",
               push=False, allowed="*", serial="", log_dir=DATA + "\\logs", card_reader=""):
    """The configuration file the install writes, as text: the agent's file layout, two-space indents."""
    return json.dumps({
        "server": {"server_port": port, "listen_address": listen, "use_ssl": use_ssl, "cert_file_path": cert,
                   "key_file_path": key, "use_ws": push, "allowed_hosts": allowed},
        "device": dict(serial_port=serial, **({"card_reader": card_reader} if card_reader else {})),
        "log": {"write_to_file": True, "log_file_path": log_dir + "\\" + SERVICES[service][2] + ".log",
                "max_size": 5, "max_backups": 3, "max_age": 14},
    }, indent=2, ensure_ascii=False) + "\n"


# Each row: the properties ({port} a free port), the service chosen (None: none), whether it starts with the
# install, the file written, and the test's certificate files put in the data folder first (as the site would,
# before the install). 5000 is the default port itself.
ROWS = {
    "defaults": ([], "card", True, lambda port: agent_file("card"), ()),
    # No scanner port to hand: the card side serves, the scanner waits for a port to be set.
    "both in push mode": (["SERVICE=both", "PORT={port}", "ALLOWED_HOSTS=mis.example", "MODE=push"], "both", True,
                          lambda port: agent_file("both", port=port, push=True, allowed="mis.example"), ()),
    "scanner started by hand": (["SERVICE=scanner", "SERIAL_PORT=COM1", "PORT={port}", "AUTOSTART=0",
                                 "LISTEN_ADDRESS=127.0.0.1", "LOG_DIR=C:\\agent-logs\\"], "scanner", False,
                                lambda port: agent_file("scanner", port=port, listen="127.0.0.1", serial="COM1",
                                                        log_dir="C:\\agent-logs"), ()),
    # An empty property is one left out (last on the line: Wine's msiexec takes "A= B=1" for A = "B=1"). The
    # key left out is the data folder's key.pem, by full path: a service does not start in that folder.
    "card over https, an empty property as its default": (
        ["SERVICE=card", "PORT={port}", "USE_SSL=1", "CERT_FILE=C:\\certs\\agent.pem", "AUTOSTART="], "card", True,
        lambda port: agent_file("card", port=port, use_ssl=True, cert="C:\\certs\\agent.pem"),
        (("agent.key", "key.pem"),)),
    # A desk with a signature token beside the policy card reader: the first reader whose card is a policy card.
    "card, reading the reader of the policy card": (["SERVICE=card", "PORT={port}", "CARD_READER=*"], "card", True,
                                                    lambda port: agent_file("card", port=port, card_reader="*"), ()),
    "none, with the browser policy": (["SERVICE=none", "BROWSER_ORIGIN=HTTPS://MIS.Clinic.example/"], None, False,
                                      None, ()),
}

# Each row: the properties, and the message the MSI log must hold.
INVALID = {
    "port not a number": (["PORT=abc"], 'PORT "abc": not a whole number from 1 to 65535'),
    "unknown service": (["SERVICE=all"], 'SERVICE "all": not card, scanner, both or none'),
    "scanner without its port": (["SERVICE=scanner"], "SERIAL_PORT is needed for SERVICE scanner"),
    "autostart not 0 or 1": (["AUTOSTART=yes"], 'AUTOSTART "yes": not 0 or 1'),
    "not an origin": (["BROWSER_ORIGIN=mis.example"], "BROWSER_ORIGIN"),
    "unknown mode": (["MODE=pull"], 'MODE "pull": not polling or push'),
    "relative certificate": (["USE_SSL=1", "CERT_FILE=cert.pem"], 'CERT_FILE "cert.pem": not an absolute path'),
    # Valid values, but the service would not start: its certificate is not in the data folder yet.
    "https without its certificate": (
        ["USE_SSL=1"], 'Card reader extencion cannot start on %s\\card_reader.json: CERT_FILE "%s": no such file'
        % (DATA, (DATA + "\\cert.pem").replace("\\", "\\\\"))),
}


@pytest.fixture
def machine(prefix, tmp_path, line):
    """The prefix with COM1 on a pseudo-terminal and an HTTPS certificate in C:\\certs, its session kept (the
    services live in it), and the agent taken away again afterwards, whatever the test left."""
    prefix.map_com(1, line.path)
    certs = os.path.join(prefix.drive_c, "certs")
    os.makedirs(certs, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", os.path.join(certs, "agent.key"), "-out", os.path.join(certs, "agent.pem")],
                   check=True, capture_output=True)
    msi = shutil.copy(built_msi(), tmp_path)
    with prefix.session():
        assert_no_agent(prefix)
        yield msi
        # Each version the test installed (the upgrade test makes more).
        for package in glob.glob(os.path.join(str(tmp_path), "*.msi")):
            uninstall(prefix, package, check=False)
    for folder in (os.path.join("ProgramData", "Clinic Agent"), "agent-logs", "certs"):
        shutil.rmtree(os.path.join(prefix.drive_c, folder), ignore_errors=True)


def install(prefix, msi, properties, log):
    """msiexec /i /qn with the properties and a verbose log; gives (status, log text)."""
    status, out = prefix.run("msiexec", "/i", msi, "/qn", "/l*v", windows(log), *properties, timeout=180)
    with open(log, encoding="utf-8", errors="replace") as f:
        return status, f.read()


def live_programs(prefix):
    """The command lines of the prefix's processes that have not ended yet (an ended one, a zombie, has let go
    of its program file)."""
    marker = ("WINEPREFIX=" + prefix.path).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid, "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
            with open("/proc/%s/environ" % pid, "rb") as f:
                environment = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except (OSError, IndexError):
            continue  # ended meanwhile
        if state != b"Z" and marker in environment:
            found.append(command)
    return found


def stop_services(prefix, check=True):
    """Stops the running services and waits until their processes have ended, as Windows' installer waits
    before it removes one (ServiceControl Wait="yes"). Wine's asks a running service to stop and goes on, and a
    service reads "STOPPED" a moment before its process ends: an uninstall then cannot delete the service's
    program, and an upgrade finds the service it registers again "marked for delete" by the old version's
    removal."""
    for name, _, program in SERVICES.values():
        if "RUNNING" in prefix.run("sc", "query", name)[1]:
            prefix.run("sc", "stop", name)
            assert wait_until(lambda: "STOPPED" in prefix.run("sc", "query", name)[1], timeout=30) or not check
        ended = wait_until(lambda: not any(program + ".exe" in c for c in live_programs(prefix)), timeout=30, step=0.2)
        assert ended or not check, program


def uninstall(prefix, msi, check=True):
    """msiexec /x, the services stopped first (stop_services)."""
    stop_services(prefix, check)
    status, out = prefix.run("msiexec", "/x", msi, "/qn", timeout=180)
    assert status == 0 or not check, out
    # The service manager drops a deleted service's registry key once nothing holds the service any more; a
    # session ended before that would bring the service back in the next one.
    for name, _, _ in SERVICES.values():
        gone = wait_until(lambda: prefix.run("reg", "query", SERVICE_KEY + name)[0] != 0, timeout=30, step=0.5)
        assert gone or not check, name


def windows(path):
    return "Z:" + str(path).replace("/", "\\")


def data_path(prefix, *names):
    return os.path.join(prefix.drive_c, "ProgramData", "Clinic Agent", *names)


def same_file(prefix, written):
    with open(data_path(prefix, "scanner.json"), "rb") as f:
        return f.read() == written


def start_type(prefix, name):
    status, out = prefix.run("reg", "query", SERVICE_KEY + name, "/v", "Start")
    assert status == 0, out
    return int(out.split()[-1], 16)


def registry_value(prefix, key, name):
    status, out = prefix.run("reg", "query", key, "/v", name)
    return out.split("REG_SZ")[-1].strip() if status == 0 else None


def answers(port, tls=False):
    """The agent's /status on the port within a minute (a service under Wine starts slowly), or None."""
    def status():
        try:
            code, _, body = request(port, "/status", tls=tls)
            return json.loads(body) if code == 200 else None
        except OSError:
            return None
    return wait_until(status, timeout=60, step=0.5)


def answers_now(port):
    try:
        return request(port, "/status")[0]
    except OSError:
        return None


def assert_no_agent(prefix):
    # Wine's uninstall may leave the programs' folder behind, empty (as test_msi.py finds too).
    programs = os.path.join(prefix.drive_c, "Program Files", "Clinic Agent")
    assert not os.path.exists(programs) or os.listdir(programs) == [], os.listdir(programs)
    assert not os.path.exists(data_path(prefix)) or os.listdir(data_path(prefix)) == [], os.listdir(data_path(prefix))
    for name, _, _ in SERVICES.values():
        assert prefix.run("sc", "query", name)[0] != 0, name
        assert prefix.run("reg", "query", SERVICE_KEY + name)[0] != 0, name
    assert prefix.run("reg", "query", "HKLM\\SOFTWARE\\Clinic Agent")[0] != 0
    for key in POLICY_KEYS:
        assert registry_value(prefix, key, "1") is None


def service_lost_its_port(prefix, service, properties):
    """Whether the service's log says that another process held its port when it started."""
    folder = next((p.split("=", 1)[1] for p in properties if p.startswith("LOG_DIR=")), DATA + "\\logs")
    log = os.path.join(prefix.drive_c, *folder[3:].rstrip("\\").split("\\"), SERVICES[service][2] + ".log")
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            return says_port_taken(f.read())
    except FileNotFoundError:
        return False


def raise_if_port_taken(prefix, msi, service, properties):
    """PortTaken, with the agent uninstalled (if the failed start did not roll the install back) and its files
    gone, when the service lost a probed port to another process: on_free_port installs again on another."""
    if service_lost_its_port(prefix, service, properties):
        uninstall(prefix, msi, check=False)
        for folder in (os.path.join("ProgramData", "Clinic Agent"), "agent-logs"):
            shutil.rmtree(os.path.join(prefix.drive_c, folder), ignore_errors=True)
        raise PortTaken("%s lost its port" % SERVICES[service][0])


@pytest.mark.parametrize("row", ROWS)
def test_silent_install(prefix, machine, tmp_path, row):
    if "PORT={port}" in ROWS[row][0]:
        on_free_port(lambda port: install_and_serve(prefix, machine, tmp_path, row, port))
    else:
        install_and_serve(prefix, machine, tmp_path, row, 5000)


def install_and_serve(prefix, machine, tmp_path, row, port):
    """The row installed with `port` for {port}, checked, and taken away again."""
    properties, chosen, started, expected, placed = ROWS[row]
    assert answers_now(port) is None, "port %d is taken by another program" % port
    if placed:
        os.makedirs(data_path(prefix), exist_ok=True)
    for source, name in placed:
        shutil.copy(os.path.join(prefix.drive_c, "certs", source), data_path(prefix, name))
    status, log = install(prefix, machine, [p.format(port=port) for p in properties], tmp_path / "install.log")
    if status != 0 and chosen and "PORT={port}" in properties:
        raise_if_port_taken(prefix, machine, chosen, properties)  # the service did not start: the install rolled back
    assert status == 0, log[-3000:]

    files = sorted(n for n in os.listdir(data_path(prefix)) if n.endswith(".json") and n != "example-conf.json")
    assert files == ([SERVICES[chosen][1]] if chosen else [])
    if chosen:
        with open(data_path(prefix, SERVICES[chosen][1]), encoding="utf-8") as f:
            assert f.read() == expected(port)
    for key, (name, _, _) in SERVICES.items():
        assert start_type(prefix, name) == (AUTOMATIC if key == chosen and started else BY_HAND), name

    if chosen and not started:
        assert "STOPPED" in prefix.run("sc", "query", SERVICES[chosen][0])[1]
        assert answers_now(port) is None
        prefix.start_service(SERVICES[chosen][0])
    if chosen:
        tls = "USE_SSL=1" in properties
        status = answers(port, tls)
        if "PORT={port}" in properties:
            raise_if_port_taken(prefix, machine, chosen, properties)
        assert status is not None, "nothing answers on port %d" % port
        assert (status["program"], status["mode"], status["tls"]) == (
            SERVICES[chosen][2], "push" if "MODE=push" in properties else "polling", tls)
        assert "RUNNING" in prefix.run("sc", "query", SERVICES[chosen][0])[1]

    origin = next((p.split("=", 1)[1] for p in properties if p.startswith("BROWSER_ORIGIN=")), None)
    for key in POLICY_KEYS:
        # As browsers write an origin: scheme and host in lower case, no closing slash.
        assert registry_value(prefix, key, "1") == (entry(key, "https://mis.clinic.example") if origin else None)

    uninstall(prefix, machine)
    for key in POLICY_KEYS:
        assert registry_value(prefix, key, "1") is None
    assert prefix.run("reg", "query", FIREFOX_POLICY)[0] != 0  # the policy's key that the install made goes too
    for name, _, _ in SERVICES.values():
        assert prefix.run("sc", "query", name)[0] != 0, name


@pytest.mark.parametrize("row", INVALID)
def test_invalid_value_installs_nothing(prefix, machine, tmp_path, row):
    properties, message = INVALID[row]
    status, log = install(prefix, machine, properties, tmp_path / "install.log")
    assert status != 0
    assert message in log, log[-3000:]
    assert_no_agent(prefix)


def test_upgrade_and_reinstall_keep_the_first_file_and_the_chosen_service(prefix, machine, tmp_path):
    name = SERVICES["scanner"][0]
    properties = ["SERVICE=scanner", "SERIAL_PORT=COM1"]

    def install_first(port):
        status, log = install(prefix, machine, properties + ["PORT=%d" % port], tmp_path / "first.log")
        if status != 0:
            raise_if_port_taken(prefix, machine, "scanner", properties)
        assert status == 0, log[-3000:]
        with open(data_path(prefix, "scanner.json"), "rb") as f:
            written = f.read()
        status = answers(port)
        raise_if_port_taken(prefix, machine, "scanner", properties)
        assert status["program"] == "scanner_service"
        return port, written

    first, written = on_free_port(install_first)
    second = 5001  # never listened on: a reinstall does not even check it

    # A newer version, plainly: the service chosen first is started again, on its file.
    newer = renumbered(machine, tmp_path, "1.0.99")
    stop_services(prefix)
    status, log = install(prefix, newer, [], tmp_path / "upgrade.log")
    assert status == 0, log[-3000:]
    assert same_file(prefix, written)
    assert start_type(prefix, name) == AUTOMATIC
    assert answers(first)["program"] == "scanner_service"

    # Reinstalled with other values (SERVICE left out): still the same file, and they are not even checked.
    status, log = install(prefix, newer, ["REINSTALL=ALL", "REINSTALLMODE=vomus", "PORT=%d" % second,
                                          "ALLOWED_HOSTS=other.example", "SERIAL_PORT=", "MODE=pull"],
                          tmp_path / "reinstall.log")
    assert status == 0, log[-3000:]
    assert same_file(prefix, written)
    assert answers(first)["program"] == "scanner_service"

    # An upgrade with a value it does use, invalid: nothing changes, the service runs on.
    status, log = install(prefix, renumbered(machine, tmp_path, "1.0.100"), ["SERVICE=all"], tmp_path / "bad.log")
    assert status != 0 and 'SERVICE "all": not card, scanner, both or none' in log, log[-3000:]
    assert same_file(prefix, written)
    assert start_type(prefix, name) == AUTOMATIC
    assert answers(first)["program"] == "scanner_service"

    uninstall(prefix, newer)
    assert same_file(prefix, written)  # an uninstall leaves the site's file too


def policy_lists(prefix):
    """Each policy key's values as {name: text}, None for a key that does not exist."""
    lists = {}
    for key in POLICY_KEYS:
        status, out = prefix.run("reg", "query", key)
        lists[key] = {line.split()[0]: line.split(None, 2)[2] for line in out.splitlines()
                      if " REG_SZ " in line} if status == 0 else None
    return lists


def test_browser_policy_takes_the_next_free_entry_and_takes_away_only_its_own(prefix, machine, tmp_path):
    chrome, chrome_loopback, edge, edge_loopback, firefox = POLICY_KEYS
    ours, other, new = "https://mis.clinic.example", "https://other.example", "https://new.example"
    # IT manages entry 1 of three lists already: another origin in Chrome's and another host in Firefox's, this
    # very origin in Edge's; and a Firefox policy of its own beside.
    for key, text in ((chrome, other), (edge, ours), (firefox, "other.example")):
        assert prefix.run("reg", "add", key, "/v", "1", "/t", "REG_SZ", "/d", text, "/f")[0] == 0
    assert prefix.run("reg", "add", FIREFOX_POLICY, "/v", "Enabled", "/t", "REG_DWORD", "/d", "1", "/f")[0] == 0
    try:
        status, log = install(prefix, machine, ["SERVICE=none", "BROWSER_ORIGIN=" + ours], tmp_path / "install.log")
        assert status == 0, log[-3000:]
        assert policy_lists(prefix) == {chrome: {"1": other, "2": ours}, chrome_loopback: {"1": ours},
                                        edge: {"1": ours}, edge_loopback: {"1": ours},
                                        firefox: {"1": "other.example", "2": "mis.clinic.example"}}

        # IT takes one of the install's entries over; then an upgrade with another origin replaces the
        # install's entries that still hold the first one, and leaves the others.
        assert prefix.run("reg", "add", edge_loopback, "/v", "1", "/t", "REG_SZ", "/d", other, "/f")[0] == 0
        newer = renumbered(machine, tmp_path, "1.0.99")
        status, log = install(prefix, newer, ["BROWSER_ORIGIN=" + new], tmp_path / "upgrade.log")
        assert status == 0, log[-3000:]
        assert policy_lists(prefix) == {chrome: {"1": other, "2": new}, chrome_loopback: {"1": new},
                                        edge: {"1": ours, "2": new}, edge_loopback: {"1": other, "2": new},
                                        firefox: {"1": "other.example", "2": "new.example"}}

        uninstall(prefix, newer)
        assert policy_lists(prefix) == {chrome: {"1": other}, chrome_loopback: None, edge: {"1": ours},
                                        edge_loopback: {"1": other}, firefox: {"1": "other.example"}}
        assert "Enabled" in prefix.run("reg", "query", FIREFOX_POLICY, "/v", "Enabled")[1]  # IT's, left alone
        assert prefix.run("reg", "query", "HKLM\\SOFTWARE\\Clinic Agent")[0] != 0
    finally:
        for key in POLICY_KEYS + [FIREFOX_POLICY]:
            prefix.run("reg", "delete", key, "/f")


def test_configure_writes_the_same_policies_and_the_uninstall_takes_them_away(prefix, machine, tmp_path):
    status, log = install(prefix, machine, ["SERVICE=none"], tmp_path / "install.log")
    assert status == 0, log[-3000:]
    tool = "C:\\Program Files\\Clinic Agent\\clinic_agent_configure.exe"
    ours = "https://mis.clinic.example"
    try:
        status, out = prefix.run(tool, "--service", "none", "--browser-origin", "HTTPS://MIS.Clinic.example/")
        assert status == 0, out
        assert out.startswith("Browser policy for %s in the registry: " % ours), out
        assert policy_lists(prefix) == {key: {"1": entry(key, ours)} for key in POLICY_KEYS}
        # Run again: nothing more is added.
        assert prefix.run(tool, "--service", "none", "--browser-origin", ours)[0] == 0
        assert policy_lists(prefix) == {key: {"1": entry(key, ours)} for key in POLICY_KEYS}

        uninstall(prefix, machine)
        assert policy_lists(prefix) == {key: None for key in POLICY_KEYS}
        assert prefix.run("reg", "query", FIREFOX_POLICY)[0] != 0
        assert prefix.run("reg", "query", "HKLM\\SOFTWARE\\Clinic Agent")[0] != 0
    finally:
        for key in POLICY_KEYS + [FIREFOX_POLICY]:
            prefix.run("reg", "delete", key, "/f")
