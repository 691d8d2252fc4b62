"""The soak run itself, for half a minute: every kind of traffic it makes, scanner replugs included, keeps
working against the current programs, so that the hour-long run stays ready to use."""
import json
import os
import re
import subprocess
import sys

from rig.agent import BUILD_DIR, SOURCE_DIR


def test_short_soak_with_replugs_passes(tmp_path):
    result = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tests", "soak", "soak.py"), "--seconds", "30",
                             "--replug-every", "10", "--build-dir", BUILD_DIR, "--csv", str(tmp_path / "soak.csv")],
                            capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    counts = json.loads(re.search(r"^counts: (.*)$", result.stdout, re.MULTILINE).group(1))
    assert counts.get("replugs", 0) >= 2 and "replug errors" not in counts, counts
    assert counts.get("poll /data 200", 0) > 0 and counts.get("page visits", 0) > 0, counts
