"""The service units and the Debian package: each rendered unit rated by systemd's own security analysis,
the package built with its one command, its contents, lintian's verdict on it, and the package installed into
a throw-away root (an overlay over this machine's root, in a mount namespace of the test's own), configured
there with clinic-agent-configure, where the card reader service reads a virtual card as the services'
unprivileged user."""
import os
import re
import subprocess
import textwrap

import pytest

from rig.agent import BUILD_DIR, SOURCE_DIR, on_free_port, wait_for_own_port
from rig.cards import SAMPLE_CARDS
from rig.web import request
from records import MHI_JSON

UNITS = ["card_reader_service", "scanner_service", "mix_service"]
MOST_EXPOSURE = 3.0
USER = "clinic-agent"


# ---- units ---------------------------------------------------------------------------------------------

def unit_text(unit):
    with open(os.path.join(BUILD_DIR, "packaging", unit + ".service")) as f:
        return f.read()


def directives(text):
    found = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            found.setdefault(key, []).append(value)
    return found


@pytest.mark.parametrize("unit", UNITS)
def test_unit_is_rated_safe_by_systemd(tmp_path, unit):
    path = tmp_path / (unit + ".service")
    path.write_text(unit_text(unit))
    result = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", str(path)],
                            capture_output=True, text=True, timeout=60, cwd=tmp_path)
    rating = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout + result.stderr)
    assert rating, result.stdout + result.stderr
    assert float(rating.group(1)) <= MOST_EXPOSURE, result.stdout


@pytest.mark.parametrize("unit", UNITS)
def test_unit_runs_unprivileged_with_room_for_connections(unit):
    text = unit_text(unit)
    assert not re.search(r"@[A-Z_]+@", text), "a placeholder was left"
    found = directives(text)
    assert found["WantedBy"] == ["multi-user.target"]  # what systemctl enable needs
    assert found["User"] == [USER]
    assert found["CapabilityBoundingSet"] == [""]
    assert int(found["LimitNOFILE"][0]) >= 4096
    assert found["ProtectSystem"] == ["strict"] and found["LogsDirectory"] == ["clinic-agent"]
    # A stop ends within 2 seconds whatever the device does: systemd waits a little longer, not its 90 s.
    assert 2 < int(found["TimeoutStopSec"][0]) <= 10


@pytest.mark.parametrize("unit", ["scanner_service", "mix_service"])
def test_scanner_units_reach_the_serial_ports_alone(unit):
    found = directives(unit_text(unit))
    assert found["SupplementaryGroups"] == ["dialout"]
    assert found["DevicePolicy"] == ["closed"]
    assert set(found["DeviceAllow"]) == {"char-ttyACM rw", "char-ttyUSB rw", "char-ttyS rw"}


# ---- package -------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    result = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "package-deb"), "--no-build", BUILD_DIR, "-o",
                             str(out), "-Z", "gzip"], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    deb = result.stdout.strip().splitlines()[-1]
    assert os.path.isfile(deb) and os.path.dirname(deb) == str(out)
    return deb


def test_package_holds_programs_units_and_kept_configuration(package):
    listing = subprocess.run(["dpkg-deb", "--contents", package], capture_output=True, text=True, check=True).stdout
    paths = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    for program in ["card_reader_console", "scanner_console", "mix_console", "card_reader_service",
                    "scanner_service", "mix_service"]:
        assert "/usr/bin/" + program in paths
    for unit in UNITS:
        assert f"/lib/systemd/system/{unit}.service" in paths
    assert {"/usr/sbin/clinic-agent-configure", "/usr/share/doc/clinic-agent/copyright",
            "/usr/share/doc/clinic-agent/changelog.gz", "/usr/share/man/man8/clinic-agent-configure.8.gz",
            "/usr/share/man/man1/mix_service.1.gz", "/usr/share/lintian/overrides/clinic-agent"} <= paths
    assert {"/etc/clinic-agent/card_reader.json", "/etc/clinic-agent/scanner.json", "/etc/clinic-agent/mix.json"} <= paths
    owners = {line.split()[1] for line in listing.splitlines()}
    assert owners == {"root/root"}
    files = subprocess.run(["dpkg-deb", "--fsys-tarfile", package], capture_output=True, check=True).stdout
    unit = subprocess.run(["tar", "-xO", "./lib/systemd/system/card_reader_service.service"], input=files,
                          capture_output=True, check=True).stdout.decode()
    assert "\nExecStart=/usr/bin/card_reader_service -confFilePath /etc/clinic-agent/card_reader.json\n" in unit

    fields = subprocess.run(["dpkg-deb", "--field", package], capture_output=True, text=True, check=True).stdout
    depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
    for runtime in ["pcscd", "libpcsclite1", "libssl3", "adduser"]:
        assert re.search(r"(^|, )%s\b" % runtime, depends), depends
    control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", package], capture_output=True, check=True).stdout
    conffiles = subprocess.run(["tar", "-xO", "./conffiles"], input=control, capture_output=True, check=True).stdout
    assert conffiles.decode().split() == ["/etc/clinic-agent/card_reader.json", "/etc/clinic-agent/scanner.json",
                                          "/etc/clinic-agent/mix.json"]
    mix_unit = subprocess.run(["tar", "-xO", "./lib/systemd/system/mix_service.service"], input=files,
                              capture_output=True, check=True).stdout.decode()
    assert "\nExecStart=/usr/bin/mix_service -confFilePath /etc/clinic-agent/mix.json\n" in mix_unit


def sanitizer_build():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        return re.search(r"^EXTENSION_(SANITIZE|TSAN):BOOL=ON$", f.read(), re.M) is not None


def test_lintian_finds_no_error_and_no_warning(package):
    if sanitizer_build():
        pytest.skip("lintian judges the package that is shipped, not one of sanitizer-built programs")
    result = subprocess.run(["lintian", "--fail-on", "error,warning", package], capture_output=True, text=True,
                            timeout=300)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert result.returncode == 0 and tags == [], result.stdout + result.stderr


# Inside a mount namespace that already sees the rig's pcscd: an overlay over / with a tmpfs upper layer,
# the package installed there with dpkg, the card reader service's configuration written by the installed
# clinic-agent-configure (its port, a page host), and the installed service started in that root as the
# services' user.
INSTALL_AND_RUN = textwrap.dedent("""\
    set -e
    scratch=$(mktemp -d /tmp/deb-root.XXXXXX)
    mount -t tmpfs scratch "$scratch"
    mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
    root="$scratch/root"
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mkdir -p "$root/run/pcscd"
    mount --bind /run/pcscd "$root/run/pcscd"
    mount -t tmpfs tmp "$root/tmp"
    cp "$PACKAGE" "$root/tmp/"
    chroot "$root" dpkg --force-confold -i "/tmp/$(basename "$PACKAGE")" >"$LOG" 2>&1
    chroot "$root" id clinic-agent >"$ID_FILE"
    chroot "$root" stat -c '%U:%G %a' /etc/clinic-agent /etc/clinic-agent/card_reader.json \
        /etc/clinic-agent/mix.json >"$PERMS_FILE"
    chroot "$root" /usr/sbin/clinic-agent-configure --service card --port "$PORT" --allowed-hosts mis.clinic.example \
        >"$CONFIGURE_FILE" 2>&1
    chroot "$root" stat -c '%U:%G %a' /etc/clinic-agent/card_reader.json >>"$PERMS_FILE"
    exec chroot "$root" setpriv --reuid=clinic-agent --regid=clinic-agent --init-groups --no-new-privs \\
        --inh-caps=-all --bounding-set=-all /usr/bin/card_reader_service \\
        -confFilePath /etc/clinic-agent/card_reader.json
    """)


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def test_installed_card_service_reads_a_card_as_the_services_user(tmp_path, package, daemon):
    daemon.insert_card("mhi", **SAMPLE_CARDS["mhi"])
    on_free_port(lambda port: install_and_serve(tmp_path / f"port-{port}", port, package, daemon))


def install_and_serve(workdir, port, package, daemon):
    """One attempt, in a folder of its own: a port taken before the service binds it is tried again."""
    workdir.mkdir()
    files = {name: str(workdir / name) for name in ["dpkg.log", "id.txt", "perms.txt", "configure.txt"]}
    env = dict(os.environ, PACKAGE=package, PORT=str(port), LOG=files["dpkg.log"], ID_FILE=files["id.txt"],
               PERMS_FILE=files["perms.txt"], CONFIGURE_FILE=files["configure.txt"])
    with open(workdir / "agent.err", "wb") as err:
        service = subprocess.Popen(daemon.wrap(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                                INSTALL_AND_RUN], "/"),
                                   env=env, stdout=subprocess.DEVNULL, stderr=err)
    try:
        wait_for_own_port(service, port, (workdir / "agent.err").read_text, timeout=120)
        assert request(port, "/data")[::2] == (200, MHI_JSON.encode())
        # The written allowed hosts are in force: the listed page is served, any other refused.
        assert request(port, "/data", headers={"Origin": "https://mis.clinic.example"})[::2] == \
            (200, MHI_JSON.encode())
        assert request(port, "/data", headers={"Origin": "https://elsewhere.example"})[0] == 403
        assert open(files["configure.txt"]).read() == "Wrote /etc/clinic-agent/card_reader.json.\n"

        status = proc_status(service.pid)
        identity = open(files["id.txt"]).read()
        uid = re.search(r"uid=(\d+)\(clinic-agent\)", identity).group(1)
        gid = re.search(r"gid=(\d+)\(clinic-agent\)", identity).group(1)
        dialout = re.search(r"(\d+)\(dialout\)", identity).group(1)
        assert status["Uid"].split() == [uid] * 4 and status["Gid"].split() == [gid] * 4
        assert dialout in status["Groups"].split()
        assert int(uid) < 1000 and status["CapEff"] == "0000000000000000" and status["NoNewPrivs"] == "1"
        # As installed, and the card reader's file again as clinic-agent-configure left it.
        assert open(files["perms.txt"]).read().split() == ["root:clinic-agent", "750", "root:clinic-agent", "640",
                                                           "root:clinic-agent", "640", "root:clinic-agent", "640"]
    finally:
        service.terminate()
        ended = service.wait(timeout=10)
    assert ended == 0, open(workdir / "agent.err").read()
    assert subprocess.run(["getent", "passwd", USER], capture_output=True).returncode != 0, \
        "the throw-away root leaked a user onto this machine"
