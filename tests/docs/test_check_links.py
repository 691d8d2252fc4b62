"""The link checker on small trees: each case is one document set and the broken links it must report."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import check_links  # noqa: E402

CASES = [
    ("file and heading exist", {"a.md": "[b](b.md#the-part)", "b.md": "# The part\n"}, []),
    ("missing file", {"a.md": "see [b](docs/b.md)"}, ["a.md:1: docs/b.md (no such file)"]),
    ("missing heading", {"a.md": "[b](b.md#other)", "b.md": "# The part\n"}, ["a.md:1: b.md#other (no such heading)"]),
    ("heading of the same file", {"a.md": "# Is it `ok`? (yes)\n[up](#is-it-ok-yes)"}, []),
    ("repeated heading numbered", {"a.md": "# Tests\n# Tests\n[second](#tests-1)"}, []),
    ("links inside code are not links", {"a.md": "```\n[x](nowhere.md)\n```\n`[y](nowhere.md)`"}, []),
    ("web addresses are not followed", {"a.md": "[w](https://example.invalid/x.md)"}, []),
    ("a link to a folder or a non-Markdown file", {"a.md": "[d](docs/) [p](docs/page.html)",
                                                   "docs/page.html": ""}, []),
    ("heading inside code is no anchor", {"a.md": "```\n# Hidden\n```\n[h](#hidden)"},
     ["a.md:4: #hidden (no such heading)"]),
]


@pytest.mark.parametrize("files,expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_reports_exactly_the_broken_links(tmp_path, files, expected):
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text, encoding="utf-8")
    assert list(check_links.broken_links(tmp_path)) == expected
