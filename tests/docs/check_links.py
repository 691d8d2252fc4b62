"""Follows every relative link of the project's Markdown documents: the file it names must exist, and the
heading it names (after '#') must be one of that file's headings, in the anchor form Markdown viewers give
them (lower case, punctuation dropped, spaces as hyphens, repeated headings numbered -1, -2, ...).

    /usr/bin/python3 tests/docs/check_links.py ROOT

Prints each broken link as FILE:LINE: TARGET (why) and exits 1 when there is one, 0 otherwise. Links to web
addresses (scheme://, mailto:) are not followed: the tests have no network.
"""
import re
import sys
from pathlib import Path

LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
EXTERNAL = re.compile(r"^[a-z][a-z0-9+.-]*:", re.IGNORECASE)


def documents(root):
    """The Markdown files the project keeps: everything tracked outside build folders and node_modules."""
    for path in sorted(root.rglob("*.md")):
        parts = path.relative_to(root).parts
        if any(part.startswith("build") or part in ("node_modules", ".git") for part in parts):
            continue
        yield path


def lines_outside_code(text):
    """(number, line) of each line not inside a fenced code block."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def slug(heading):
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen = {}
    result = set()
    for _, line in lines_outside_code(path.read_text(encoding="utf-8")):
        match = HEADING.match(line)
        if not match:
            continue
        base = slug(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def broken_links(root):
    cache = {}
    for document in documents(root):
        for number, line in lines_outside_code(document.read_text(encoding="utf-8")):
            for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
                if EXTERNAL.match(target):
                    continue
                name, _, anchor = target.partition("#")
                linked = (document.parent / name).resolve() if name else document
                where = f"{document.relative_to(root)}:{number}: {target}"
                if not linked.exists():
                    yield f"{where} (no such file)"
                    continue
                if anchor and linked.suffix == ".md":
                    if linked not in cache:
                        cache[linked] = anchors(linked)
                    if anchor not in cache[linked]:
                        yield f"{where} (no such heading)"


def main(argv):
    root = Path(argv[1] if len(argv) > 1 else ".").resolve()
    broken = list(broken_links(root))
    for line in broken:
        print(line)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
