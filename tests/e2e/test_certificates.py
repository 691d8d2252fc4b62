"""HTTPS certificates as clinics meet them: one that expired, one not yet valid, one about to expire, one in
good time. The agent serves each (refusing would leave the page with nothing), and says at start-up what
browsers will make of it. And the ciphers: forward secrecy and AEAD only on TLS 1.2."""
import datetime
import os
import pty
import re
import select
import signal
import subprocess
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

from rig.agent import Agent, program_path, run_to_end

NOW = datetime.datetime.now(datetime.timezone.utc)


def write_certificate(folder, not_before, not_after, rsa_key=False):
    """A self-signed certificate for localhost with the given validity, as cert.pem and key.pem: ECDSA P-256,
    or RSA 2048 bits."""
    key = rsa.generate_private_key(65537, 2048) if rsa_key else ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                   .serial_number(x509.random_serial_number()).not_valid_before(not_before)
                   .not_valid_after(not_after).sign(key, hashes.SHA256()))
    (folder / "cert.pem").write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    (folder / "key.pem").write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                       serialization.NoEncryption()))


def utc(moment):
    return moment.strftime("%Y-%m-%d %H:%M:%S UTC")


DAY = datetime.timedelta(days=1)
CASES = [
    ("expired", NOW - 400 * DAY, NOW - 2 * DAY, "expired on {after}: browsers refuse this agent's HTTPS"),
    ("not-yet-valid", NOW + 2 * DAY, NOW + 400 * DAY, "is not valid before {before}: browsers refuse"),
    ("expiring", NOW - 300 * DAY, NOW + 10 * DAY + datetime.timedelta(hours=1), "expires on {after}, in 10 days"),
    ("valid", NOW - 300 * DAY, NOW + 300 * DAY, None),
]


@pytest.mark.parametrize("name, not_before, not_after, warning", CASES, ids=[case[0] for case in CASES])
def test_start_up_says_what_browsers_will_make_of_the_certificate(tmp_path, name, not_before, not_after, warning):
    not_before, not_after = not_before.replace(microsecond=0), not_after.replace(microsecond=0)
    write_certificate(tmp_path, not_before, not_after)
    with Agent("scanner_console", tmp_path, config={"server": {"use_ssl": True}}) as agent:
        assert agent.request("/status", tls=True)[0] == 200  # served all the same
        lines = [line for line in agent.stderr().splitlines() if "Warning: the certificate" in line]
    if warning is None:
        assert lines == []
    else:
        expected = "Warning: the certificate cert.pem " + warning.format(before=utc(not_before), after=utc(not_after))
        assert len(lines) == 1 and expected in lines[0], lines


def handshake(port, ciphers):
    """Whether a TLS 1.2 client offering only `ciphers` gets through."""
    try:
        result = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_2", "-cipher",
                                 ciphers], input=b"", capture_output=True, timeout=20)
        return b"Cipher is " + ciphers.encode() in result.stdout
    except subprocess.TimeoutExpired:
        return False


@pytest.mark.parametrize("rsa_key, ciphers, served", [
    (False, "ECDHE-ECDSA-AES128-GCM-SHA256", True),
    (False, "ECDHE-ECDSA-CHACHA20-POLY1305", True),
    (False, "ECDHE-ECDSA-AES128-SHA", False),  # CBC
    (True, "ECDHE-RSA-AES256-GCM-SHA384", True),
    (True, "AES128-GCM-SHA256", False),        # no forward secrecy
    (True, "ECDHE-RSA-AES128-SHA256", False),  # CBC
])
def test_tls_1_2_offers_forward_secret_aead_ciphers_only(tmp_path, rsa_key, ciphers, served):
    write_certificate(tmp_path, NOW - DAY, NOW + 300 * DAY, rsa_key)
    with Agent("scanner_console", tmp_path, config={"server": {"use_ssl": True}}) as agent:
        assert handshake(agent.port, ciphers) is served


# ---- an encrypted private key ---------------------------------------------------------------------------

def write_encrypted_key(folder):
    """A valid certificate whose key.pem is encrypted with a pass phrase, as a key made by hand often is."""
    write_certificate(folder, NOW - DAY, NOW + 300 * DAY)
    key = serialization.load_pem_private_key((folder / "key.pem").read_bytes(), None)
    (folder / "key.pem").write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                       serialization.BestAvailableEncryption(b"secret")))


def run_on_a_terminal(args, cwd, timeout):
    """Runs a program with a pseudo-terminal as its controlling terminal and its standard streams, as on the
    console of a workstation; gives (exit status, what it wrote), or (None, what it wrote) if it was still
    running after `timeout` seconds (then it is killed)."""
    pid, master = pty.fork()
    if pid == 0:  # the child: its terminal is the pseudo-terminal's other end
        try:
            os.chdir(cwd)
            os.execv(args[0], args)
        finally:
            os._exit(127)
    output, deadline = b"", time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the child's end closed
                break
            if not chunk:
                break
            output += chunk
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status), output.decode("utf-8", "replace")
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return None, output.decode("utf-8", "replace")
    finally:
        os.close(master)


ENCRYPTED_KEY_ERROR = "Web server run error: tls: private key key.pem: the key is encrypted"


def test_an_encrypted_key_fails_the_start_at_once_without_a_terminal(tmp_path):
    write_encrypted_key(tmp_path)
    agent = Agent("scanner_console", tmp_path, config={"server": {"use_ssl": True}})
    status, said = run_to_end("scanner_console", tmp_path, timeout=10)
    assert status == 1, said
    assert ENCRYPTED_KEY_ERROR in said, said
    assert agent.port  # the configuration it read


def test_an_encrypted_key_fails_the_start_at_once_on_a_terminal_without_asking(tmp_path):
    write_encrypted_key(tmp_path)
    Agent("scanner_console", tmp_path, config={"server": {"use_ssl": True}})  # writes conf.json
    started = time.monotonic()
    status, said = run_on_a_terminal([program_path("scanner_console")], tmp_path, timeout=10)
    assert status == 1, "status %s after %.1f s, said %r" % (status, time.monotonic() - started, said)
    assert ENCRYPTED_KEY_ERROR in said, said
    assert "pass phrase" not in said.split(ENCRYPTED_KEY_ERROR)[0], said  # nothing asked before the error


# ---- key exchange groups --------------------------------------------------------------------------------

def key_exchange(port, groups, version):
    """The group a client offering only `groups` agrees on over TLS `version` ("1.2", "1.3"), or None when
    the handshake fails."""
    try:
        result = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls" + version.replace(".", "_"),
                                 "-groups", groups], input=b"", capture_output=True, timeout=20)
    except subprocess.TimeoutExpired:
        return None
    # "Server Temp Key: X25519, 253 bits", or "Server Temp Key: ECDH, prime256v1, 256 bits"
    found = re.search(rb"Server Temp Key: ([^\r\n]+)", result.stdout)
    if result.returncode != 0 or b"Cipher is (NONE)" in result.stdout or found is None:
        return None
    parts = [part.strip() for part in found.group(1).decode().split(",")]
    return parts[1] if parts[0] == "ECDH" else parts[0]


@pytest.mark.parametrize("version", ["1.2", "1.3"])
def test_tls_offers_x25519_p256_and_p384_and_no_other_group(tmp_path, version):
    # On TLS 1.2 the groups a client offers also name the curves of the certificates it takes: an RSA
    # certificate keeps the key exchange apart.
    write_certificate(tmp_path, NOW - DAY, NOW + 300 * DAY, rsa_key=version == "1.2")
    with Agent("scanner_console", tmp_path, config={"server": {"use_ssl": True}}) as agent:
        agreed = {groups: key_exchange(agent.port, groups, version)
                  for groups in ["X25519", "P-256", "P-384", "P-521", "X448", "ffdhe2048"]}
    assert agreed == {"X25519": "X25519", "P-256": "prime256v1", "P-384": "secp384r1", "P-521": None, "X448": None,
                      "ffdhe2048": None}, agreed
