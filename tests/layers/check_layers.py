#!/usr/bin/python3
"""Checks that the packages of extension/ depend one way: a file may include its own package and the
packages of lower layers, never a package of its own layer or above. The layers below are the architecture
the README describes; a new package gets its place here.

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
INCLUDE = re.compile(r'^\s*#\s*include\s+"extension/([a-z_0-9]+)/', re.M)


def rank_of():
    return {package: rank for rank, layer in enumerate(LAYERS) for package in layer}


def violations(source_dir):
    ranks = rank_of()
    root = os.path.join(source_dir, "extension")
    found = []
    for folder, _, files in os.walk(root):
        package = os.path.relpath(folder, root).split(os.sep)[0]
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            if package not in ranks:
                found.append(f"{path}: package {package!r} has no layer")
                continue
            with open(path, encoding="utf-8") as f:
                for included in INCLUDE.findall(f.read()):
                    if included == package:
                        continue
                    if included not in ranks:
                        found.append(f"{path}: includes {included!r}, which has no layer")
                    elif ranks[included] >= ranks[package]:
                        found.append(f"{path}: {package} (layer {ranks[package]}) includes {included} "
                                     f"(layer {ranks[included]})")
    return found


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
