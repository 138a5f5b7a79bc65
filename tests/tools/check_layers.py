#!/usr/bin/python3
"""Fails when a source file includes a header of a higher layer.

The layers, lowest first: platform/ <- VorlundObjects/ <- network/ <- updater/.
A file may include headers of its own layer and of the layers below it. The
controller (updater/) also never includes an operating-system header: what it
needs of the system comes through platform/.

Usage: check_layers.py <source-dir>
"""
import os
import re
import sys

LAYERS = ["platform", "VorlundObjects", "network", "updater"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
# System headers that would let the controller reach the operating system.
OS_HEADER = re.compile(r"^(unistd|fcntl|pwd|grp|signal|dirent|dlfcn|spawn|termios|sys/.*|linux/.*|netinet/.*)\.h$")


def problems(root):
    for layer_rank, layer in enumerate(LAYERS):
        for folder, _, files in os.walk(os.path.join(root, layer)):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        kind, header = match.groups()
                        where = f"{os.path.relpath(path, root)}:{number}: {header}"
                        if kind == '"':
                            top = header.split("/", 1)[0]
                            if top in LAYERS and LAYERS.index(top) > layer_rank:
                                yield f"{where}: {layer}/ may not include {top}/"
                        elif layer == "updater" and OS_HEADER.match(header):
                            yield f"{where}: the controller reaches the system only through platform/"


def main():
    found = list(problems(sys.argv[1]))
    for problem in found:
        print(problem)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
