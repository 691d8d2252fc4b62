"""The MSI made by scripts/build-msi: its tables (files, services, upgrade code), then installed, upgraded and
removed with msiexec in a Wine prefix of the test's own."""
import glob
import os
import shutil
import subprocess

from wine_rig import WINDOWS_BUILD_DIR

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
UPGRADE_CODE = "{EBD554B5-3898-4F14-BCCB-1FA1A1F7620E}"
PROGRAMS = ["card_reader_console.exe", "scanner_console.exe", "mix_console.exe", "card_reader_service.exe",
            "scanner_service.exe", "mix_service.exe", "clinic_agent_configure.exe"]
SERVICES = {"Card reader extencion": "card_reader.json", "Barcode scanner extencion": "scanner.json",
            "Card reader and scanner extension": "mix.json"}
PROGRAM_OF = {"Card reader extencion": "card_reader_service.exe", "Barcode scanner extencion": "scanner_service.exe",
              "Card reader and scanner extension": "mix_service.exe"}


def built_msi():
    found = glob.glob(os.path.join(WINDOWS_BUILD_DIR, "clinic-agent-*-x64.msi"))
    assert len(found) == 1, "run scripts/build-msi first: %r" % found
    return found[0]


def tables(msi, folder):
    """Every table of the MSI (msidump), each as rows of fields; an .idt file starts with its column names,
    their types and the table's key. msidump writes the binary streams into a Binary folder of its working
    directory, hence the folder as that too."""
    subprocess.run(["msidump", "-d", str(folder), os.path.abspath(msi)], check=True, capture_output=True,
                   cwd=str(folder))

    def rows(name):
        with open(os.path.join(str(folder), name + ".idt"), encoding="utf-8") as f:
            return [row.split("\t") for row in f.read().splitlines()[3:]]
    return rows


def test_tables_name_the_programs_the_services_and_the_upgrade_code(tmp_path):
    msi = built_msi()
    summary = subprocess.run(["msiinfo", "suminfo", msi], check=True, capture_output=True, text=True).stdout
    assert "Template: x64;1033" in summary, summary
    table = tables(msi, tmp_path)
    files = {row[2].split("|")[-1] for row in table("File")}
    assert files == set(PROGRAMS) | {"example-conf.json"}
    services = {row[1]: row for row in table("ServiceInstall")}
    assert set(services) == set(SERVICES)
    for name, config in SERVICES.items():
        row = services[name]
        assert row[2] == name and row[12] == name  # display name and description
        assert row[4] == "3"  # by hand; the install's EnableService sets the chosen one to start automatically
        assert row[10] == '-confFilePath "[DATADIR]%s"' % config
    assert {row[0] for row in table("Upgrade")} == {UPGRADE_CODE}
    # The custom actions travel in the Binary table, not as an installed file.
    assert [row[0] for row in table("Binary")] == ["InstallerActions"]
    # The programs travel inside the MSI, not beside it.
    streams = subprocess.run(["msiinfo", "streams", msi], check=True, capture_output=True, text=True).stdout
    assert "agent.cab" in streams.split()


def renumbered(msi, folder, version):
    """The same installer as another version, for the upgrade: wixl run again on the same staged files."""
    stage = os.path.join(WINDOWS_BUILD_DIR, "msi")
    out = os.path.join(str(folder), "clinic-agent-%s-x64.msi" % version)
    subprocess.run(["wixl", "--arch", "x64", "-D", "BinDir=bin", "-D", "ConfDir=conf",
                    "-D", "ActionsDll=installer_actions.dll", "-D", "Version=" + version, "-o", out,
                    os.path.join(SOURCE_DIR, "packaging", "windows", "clinic-agent.wxs")],
                   cwd=stage, check=True, capture_output=True)
    return out


def test_install_upgrade_and_uninstall(prefix, tmp_path):
    msi = shutil.copy(built_msi(), tmp_path)
    newer = renumbered(msi, tmp_path, "1.0.99")
    programs = os.path.join(prefix.drive_c, "Program Files", "Clinic Agent")
    data = os.path.join(prefix.drive_c, "ProgramData", "Clinic Agent")

    # Nothing started: this test is about files and registrations (test_msi_properties.py starts services).
    status, out = prefix.run("msiexec", "/i", msi, "/qn", "AUTOSTART=0", timeout=180)
    assert status == 0, out
    assert sorted(os.listdir(programs)) == sorted(PROGRAMS)
    assert os.path.isfile(os.path.join(data, "example-conf.json"))
    assert os.path.isdir(os.path.join(data, "logs"))
    for name, config in SERVICES.items():
        status, out = prefix.run("reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\" + name, "/v",
                                 "ImagePath")
        assert status == 0 and "C:\\Program Files\\Clinic Agent\\" + PROGRAM_OF[name] in out, out
        assert '-confFilePath "C:\\ProgramData\\Clinic Agent\\%s"' % config in out, out
        assert "STOPPED" in prefix.run("sc", "query", name)[1]

    # The site's own configuration, made from the example, survives an upgrade.
    assert os.path.isfile(os.path.join(data, "card_reader.json"))  # SERVICE's default (test_msi_properties.py)
    with open(os.path.join(data, "scanner.json"), "w") as f:
        f.write('{"device": {"serial_port": "COM4"}}')
    status, out = prefix.run("msiexec", "/i", newer, "/qn", timeout=180)
    assert status == 0, out
    assert sorted(os.listdir(programs)) == sorted(PROGRAMS)
    with open(os.path.join(data, "scanner.json")) as f:
        assert "COM4" in f.read()
    for name in SERVICES:
        assert prefix.run("sc", "query", name)[0] == 0

    status, out = prefix.run("msiexec", "/x", newer, "/qn", timeout=180)
    assert status == 0, out
    assert not os.path.exists(programs) or os.listdir(programs) == []
    assert not os.path.exists(os.path.join(data, "example-conf.json"))
    assert os.path.isfile(os.path.join(data, "scanner.json"))
    for name in SERVICES:
        assert prefix.run("sc", "query", name)[0] != 0
    # The next test of the prefix starts from a machine that never had the agent.
    shutil.rmtree(data)
