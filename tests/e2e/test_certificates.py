"""HTTPS certificates as clinics meet them: one that expired, one not yet valid, one about to expire, one in
good time. The agent serves each (refusing would leave the page with nothing), and says at start-up what
browsers will make of it. And the ciphers: forward secrecy and AEAD only on TLS 1.2."""
import datetime
import subprocess

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

from rig.agent import Agent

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
