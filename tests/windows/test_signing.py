"""scripts/build-msi --sign: the programs and the installer signed with a site's PKCS#12 certificate, checked by
osslsigncode against the certificate authority that issued it; and never an unsigned installer left behind
when signing fails."""
import os
import subprocess

import pytest

from wine_rig import WINDOWS_BUILD_DIR

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BUILD_MSI = os.path.join(SOURCE_DIR, "scripts", "build-msi")
PASSWORD = "correct horse battery staple"


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A throwaway authority, a code-signing certificate it issued, and that certificate with its key in a
    password-protected PKCS#12 file, as a site hands it over."""
    folder = tmp_path_factory.mktemp("signing")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Clinic test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.csr",
            "-subj", "/CN=Clinic test signer", cwd=folder)
    (folder / "signer.ext").write_text(
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "signer.pem", "-days", "2", "-extfile", "signer.ext", cwd=folder)
    (folder / "password").write_text(PASSWORD + "\n")
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile", "ca.pem",
            "-out", "signer.pfx", "-passout", "file:password", cwd=folder)
    # Another authority, which must not vouch for these signatures.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.pem",
            "-days", "2", "-subj", "/CN=Another CA", cwd=folder)
    return folder


def build_msi(out, *args, stdin=None):
    """scripts/build-msi on the cross build's programs, with its output (the staged programs, the installer) in
    the folder `out` rather than beside the build the other tests use."""
    os.makedirs(out, exist_ok=True)
    for folder in ("bin", "installer"):
        if not os.path.exists(os.path.join(out, folder)):
            os.symlink(os.path.abspath(os.path.join(WINDOWS_BUILD_DIR, folder)), os.path.join(out, folder))
    return subprocess.run([BUILD_MSI] + list(args) + [str(out)], capture_output=True, text=True, stdin=stdin,
                          timeout=300)


def verify(path, ca):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(ca), "-in", str(path)], capture_output=True,
                          text=True)


def unsigned(path, ca):
    checked = verify(path, ca)
    return checked.returncode != 0 and "no signature" in (checked.stdout + checked.stderr).lower()


def installer(out):
    [name] = [n for n in os.listdir(out) if n.endswith(".msi")]
    return os.path.join(out, name)


def extracted(msi, folder):
    """The programs as the installer carries them (msiextract drops the folders' roots)."""
    subprocess.run(["msiextract", "-C", str(folder), msi], check=True, capture_output=True)
    return os.path.join(str(folder), "Clinic Agent")


def test_programs_and_installer_are_signed_by_the_site_certificate(site, tmp_path):
    result = build_msi(tmp_path / "out", "--sign", str(site / "signer.pfx"),
                       "--sign-password-file", str(site / "password"))
    assert result.returncode == 0, result.stderr
    assert PASSWORD not in result.stdout + result.stderr
    msi = installer(tmp_path / "out")
    checked = verify(msi, site / "ca.pem")
    assert checked.returncode == 0 and "Signature verification: ok" in checked.stdout, checked.stdout
    assert "CN=Clinic test signer" in checked.stdout
    programs = extracted(msi, tmp_path / "files")
    for name in ("mix_service.exe", "clinic_agent_configure.exe"):
        checked = verify(os.path.join(programs, name), site / "ca.pem")
        assert checked.returncode == 0 and "Signature verification: ok" in checked.stdout, (name, checked.stdout)
    # Signed by this certificate and nothing else: another authority does not vouch for it.
    assert verify(msi, site / "other.pem").returncode != 0
    # The build's own programs stay as they were built: only the installer's copies are signed.
    assert unsigned(os.path.join(WINDOWS_BUILD_DIR, "bin", "mix_service.exe"), site / "ca.pem")


def test_password_from_standard_input_and_unsigned_without_sign(site, tmp_path):
    with open(site / "password") as password:
        result = build_msi(tmp_path / "signed", "--sign", str(site / "signer.pfx"), "--sign-password-file", "-",
                           stdin=password)
    assert result.returncode == 0, result.stderr
    assert verify(installer(tmp_path / "signed"), site / "ca.pem").returncode == 0

    result = build_msi(tmp_path / "plain")
    assert result.returncode == 0, result.stderr
    msi = installer(tmp_path / "plain")
    assert unsigned(msi, site / "ca.pem")
    assert unsigned(os.path.join(extracted(msi, tmp_path / "files"), "mix_service.exe"), site / "ca.pem")


def test_wrong_password_fails_and_leaves_no_installer(site, tmp_path):
    (tmp_path / "wrong").write_text("not the password\n")
    result = build_msi(tmp_path / "out", "--sign", str(site / "signer.pfx"), "--sign-password-file",
                       str(tmp_path / "wrong"))
    assert result.returncode == 1
    assert "signing" in result.stderr and "Wrong password" in result.stderr, result.stderr
    assert "not the password" not in result.stdout + result.stderr
    assert not [n for n in os.listdir(tmp_path / "out") if n.endswith(".msi")]
