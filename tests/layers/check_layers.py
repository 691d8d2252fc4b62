#!/usr/bin/python3
"""Checks that the packages of extension/ depend one way: a file may include its own package and the
packages of lower layers, never a package of its own layer or above. The layers below are the architecture
the README describes; a new package gets its place here. Inside a package its sub-packages follow layers of
their own the same way, and the package's own files sit above all of them. The libraries that
extension/CMakeLists.txt and extension/*/CMakeLists.txt link follow the same layers, and each links only
packages that its package's files include.

    /usr/bin/python3 tests/layers/check_layers.py [SOURCE_DIR]
"""
import os
import re
import sys

# Lowest first. Packages on one line are peers and must not include each other.
LAYERS = [
    ["model"],                        # the records
    ["api"],                          # the handler interface, results and errors, the clock
    ["text", "platform"],             # text helpers, the calls that differ between operating systems
    ["config", "logger"],             # the configuration reader, the logger and its sinks
    ["card_reader", "scanner"],       # the devices
    ["mix"],                          # both devices behind one handler
    ["webserver"],                    # the HTTP/HTTPS server and the polling endpoints
    ["websocket"],                    # the push channel, on top of the server
    ["initializer"],                  # the start-up sequence: builds and owns the web front
    ["service_host", "configure"],    # the service frameworks, and the configuration tool's logic
    ["starter"],                      # the programs' life, console or service
    ["main"],                         # the programs
]
# The sub-packages of a package, lowest first, peers on one line; a package without sub-packages has none.
SUB_LAYERS = {
    "model": [
        ["config"],                   # the configuration's values
    ],
    "card_reader": [
        ["pcsc", "tlv", "utils"],     # the PC/SC calls, the TLV parser, the card types' commands
        ["card_type"],                # the three card types, over all three
    ],
    "scanner": [
        ["model", "serial"],          # the scanner's records, the serial port
        ["utils"],                    # the name alphabet, the layouts of the barcode kinds
        ["decoder"],                  # the policy barcode decoder
    ],
    "main": [
        ["service"],                  # the service programs' entry points
    ],
}
# Links that no include needs, left until their CMake files drop them: (library, linked library). An entry
# that stops being true is reported too, so the list only shrinks.
UNNEEDED_LINKS_KEPT = set()
INCLUDE = re.compile(r'^\s*#\s*include\s+"extension/([a-z_0-9]+)/(?:([a-z_0-9]+)/)?', re.M)
# A CMake command and its arguments; the files read here nest no parentheses inside a call.
CMAKE_CALL = re.compile(r"\b([A-Za-z_]+)\s*\(([^()]*)\)")
CMAKE_COMMENT = re.compile(r"#[^\n]*")
LINK_SCOPES = {"PUBLIC", "PRIVATE", "INTERFACE"}


def rank_of():
    return {package: rank for rank, layer in enumerate(LAYERS) for package in layer}


def sub_rank_of(package):
    return {sub: rank for rank, layer in enumerate(SUB_LAYERS.get(package, [])) for sub in layer}


def unit_name(package, sub):
    return package if sub is None else f"{package}/{sub}"


def source_files(root):
    """Yields (path, package, sub-package or None) for each C++ file under extension/."""
    for folder, _, files in os.walk(root):
        parts = os.path.relpath(folder, root).split(os.sep)
        sub = parts[1] if len(parts) > 1 else None
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                yield os.path.join(folder, name), parts[0], sub


def include_violation(ranks, package, sub, included, included_sub):
    """What is wrong with `package/sub` including `included/included_sub`, or None."""
    if included not in ranks:
        return f"includes {included!r}, which has no layer"
    if included_sub is not None and included_sub not in sub_rank_of(included):
        return f"includes {unit_name(included, included_sub)!r}, which has no layer"
    if included != package:
        if ranks[included] >= ranks[package]:
            return f"{package} (layer {ranks[package]}) includes {included} (layer {ranks[included]})"
        return None
    if included_sub == sub:
        return None
    sub_ranks = sub_rank_of(package)
    own = len(SUB_LAYERS.get(package, [])) if sub is None else sub_ranks[sub]
    other = len(SUB_LAYERS.get(package, [])) if included_sub is None else sub_ranks[included_sub]
    if other >= own:
        return (f"{unit_name(package, sub)} (sub-layer {own}) includes {unit_name(included, included_sub)} "
                f"(sub-layer {other})")
    return None


def include_violations(root, ranks):
    found = []
    for path, package, sub in source_files(root):
        if package not in ranks:
            found.append(f"{path}: package {package!r} has no layer")
            continue
        if sub is not None and sub not in sub_rank_of(package):
            found.append(f"{path}: package {unit_name(package, sub)!r} has no layer")
            continue
        with open(path, encoding="utf-8") as f:
            for included, included_sub in INCLUDE.findall(f.read()):
                problem = include_violation(ranks, package, sub, included, included_sub or None)
                if problem:
                    found.append(f"{path}: {problem}")
    return found


def included_packages(root):
    """The other packages that each package's files include."""
    included = {}
    for path, package, _ in source_files(root):
        with open(path, encoding="utf-8") as f:
            for other, _ in INCLUDE.findall(f.read()):
                if other != package:
                    included.setdefault(package, set()).add(other)
    return included


def cmake_calls(path):
    with open(path, encoding="utf-8") as f:
        text = CMAKE_COMMENT.sub("", f.read())
    for command, arguments in CMAKE_CALL.findall(text):
        yield command.lower(), arguments.split()


def cmake_targets(root):
    """Reads extension's CMake files: {target: (package, file)} and a list of (file, target, linked target)."""
    targets, links = {}, []
    for folder in sorted(os.listdir(root)):
        path = os.path.join(root, folder, "CMakeLists.txt")
        if folder != "." and os.path.isfile(path):
            read_cmake_file(path, folder, targets, links)
    read_cmake_file(os.path.join(root, "CMakeLists.txt"), None, targets, links)
    return targets, links


def read_cmake_file(path, folder, targets, links):
    """A library belongs to the folder of its CMake file, or, in extension/CMakeLists.txt, to the folder of the
    first source extension_library() lists for it. The programs are declared by extension_program()."""
    for command, args in cmake_calls(path):
        if command in ("add_library", "extension_library") and args and not args[0].startswith("$"):
            sources = [a for a in args[1:] if a.endswith(".cpp")]
            package = folder or (sources[0].split("/")[0] if sources and "/" in sources[0] else None)
            targets[args[0]] = (package, path)
        elif command in ("extension_program", "extension_program_in") and len(args) > 1:
            name_at = 1 if command == "extension_program_in" else 0
            if args[name_at].startswith("$"):
                continue  # the function's own definition
            targets[args[name_at]] = (folder, path)
            links.extend((path, args[name_at], library) for library in args[name_at + 2:])
        elif command == "target_link_libraries" and args and not args[0].startswith("$"):
            links.extend((path, args[0], library) for library in args[1:] if library not in LINK_SCOPES)


def link_violations(root, ranks):
    targets, links = cmake_targets(root)
    included = included_packages(root)
    found = [f"{path}: library {name} has no package" for name, (package, path) in targets.items()
             if package not in ranks]
    unneeded = set()
    for path, target, library in links:
        if library not in targets or target not in targets:
            continue  # a library from outside extension/ (fmt, OpenSSL, the platform's PC/SC, ...)
        package, other = targets[target][0], targets[library][0]
        if package == other or package not in ranks or other not in ranks:
            continue
        if ranks[other] >= ranks[package]:
            found.append(f"{path}: {target} ({package}, layer {ranks[package]}) links {library} "
                         f"({other}, layer {ranks[other]})")
        elif other not in included.get(package, set()):
            unneeded.add((target, library))
            if (target, library) in UNNEEDED_LINKS_KEPT:
                continue
            found.append(f"{path}: {target} ({package}) links {library}, but no file of {package} includes {other}")
    found.extend(f"check_layers.py: {target} links {library} no more or needs it now: drop it from UNNEEDED_LINKS_KEPT"
                 for target, library in sorted(UNNEEDED_LINKS_KEPT - unneeded))
    return found


def violations(source_dir):
    ranks = rank_of()
    root = os.path.join(source_dir, "extension")
    return include_violations(root, ranks) + link_violations(root, ranks)


def main(argv):
    source_dir = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    found = violations(source_dir)
    for line in found:
        print(line)
    if not found:
        print("packages depend one way")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
