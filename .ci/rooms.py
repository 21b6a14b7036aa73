#!/usr/bin/env python3
"""The daemon's rooms stand on each other in one order, and every include
and every call runs down that order, never up: a file fails when it
includes a header of a room above its own, declares a function that a room
above defines, or (its compiled object) calls one. atm-oamctl builds on
protocol/ alone.

    rooms.py BUILD_DIR     checks the tree against the objects of BUILD_DIR
    rooms.py --self-test   shows that each kind of climb is caught

The objects tell which room defines a function, so BUILD_DIR must hold a
build of the daemon's library; only the sources in its compile commands
count, so objects of sources gone since are never read."""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

# Lowest first: a room may use the rooms before it and none after it.
ROOMS = ["protocol", "base", "kernel", "timer", "registry", "event", "alarm", "report", "loopback", "daemon"]
RANK = {room: i for i, room in enumerate(ROOMS)}
# Other directories held to a set of rooms of their own.
CONFINED = {"tools/ctl": {"protocol", "tools"}}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.M)
# A declaration without a body at namespace level: a return type, a name,
# its parameters, then a semicolon (the line's end, or a comment after it).
DECLARATION = re.compile(r"^(?:[A-Za-z_][\w:<>,]*[\s*&]+)+([A-Za-z_]\w*)\s*\([^;{}]*\)\s*(?:const\s*)?;", re.M)
EXTENSIONS = (".h", ".cpp")


def room_of(path):
    top = path.split("/", 1)[0]
    return top if top in RANK else None


def sources(root):
    for room in ROOMS:
        directory = os.path.join(root, room)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if name.endswith(EXTENSIONS):
                yield f"{room}/{name}"


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def objects(build_dir, root):
    """Maps each room to the objects of its sources in the compile commands."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    by_room = {}
    for entry in commands:
        rel = os.path.relpath(entry["file"], root)
        room = room_of(rel)
        if room is None:
            continue
        args = shlex.split(entry["command"])
        if "-o" not in args:
            continue
        obj = os.path.join(entry["directory"], args[args.index("-o") + 1])
        if os.path.exists(obj):
            by_room.setdefault(room, []).append((rel, obj))
    return by_room


def nm(obj, *flags):
    out = subprocess.run(["nm", *flags, obj], check=True, capture_output=True, text=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def demangle(symbols):
    if not symbols:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(symbols), check=True, capture_output=True, text=True).stdout
    return dict(zip(symbols, out.splitlines()))


def base_name(demangled):
    head = demangled.split("(", 1)[0]
    return head.rsplit("::", 1)[-1]


def check(root, build_dir):
    faults = []
    # Includes: never a room above, and the confined directories stay in theirs.
    for rel in sources(root):
        rank = RANK[room_of(rel)]
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = strip_comments(f.read())
        for top in INCLUDE.findall(text):
            if top in RANK and RANK[top] > rank:
                faults.append(f"{rel}: includes a header of {top}/, a room above {room_of(rel)}/")
    for directory, allowed in CONFINED.items():
        full = os.path.join(root, directory)
        for name in sorted(os.listdir(full)) if os.path.isdir(full) else []:
            if not name.endswith(EXTENSIONS):
                continue
            with open(os.path.join(full, name), encoding="utf-8") as f:
                text = strip_comments(f.read())
            for top in INCLUDE.findall(text):
                if top not in allowed:
                    faults.append(f"{directory}/{name}: includes a header of {top}/; it builds on {'/, '.join(sorted(allowed))}/ alone")

    # Calls and declarations: against what each room's objects define.
    by_room = objects(build_dir, root)
    defined = {}  # mangled symbol -> room
    for room, objs in by_room.items():
        for _, obj in objs:
            for sym in nm(obj, "-g", "--defined-only"):
                defined.setdefault(sym, room)
    names = {}
    for sym, name in demangle(sorted(defined)).items():
        names.setdefault(base_name(name), set()).add(defined[sym])
    for room, objs in by_room.items():
        for rel, obj in objs:
            climbs = sorted(s for s in nm(obj, "-u") if s in defined and RANK[defined[s]] > RANK[room])
            for sym, name in demangle(climbs).items():
                faults.append(f"{rel}: calls {name}, defined in {defined[sym]}/, a room above {room}/")
    for rel in sources(root):
        rank = RANK[room_of(rel)]
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = strip_comments(f.read())
        for name in DECLARATION.findall(text):
            rooms = names.get(name, set())
            # A name its own room (or one below) also defines is its own.
            if rooms and all(RANK[r] > rank for r in rooms):
                faults.append(f"{rel}: declares {name}, defined in {'/, '.join(sorted(rooms))}/, above {room_of(rel)}/")
    return faults


SELF_TEST_TREE = {
    "protocol/wire.h": "#pragma once\nint wire();\n",
    "protocol/wire.cpp": '#include "protocol/wire.h"\nint wire() { return 1; }\n',
    "kernel/socket.h": "#pragma once\nint socket_send();\n",
    "kernel/socket.cpp": '#include "kernel/socket.h"\n#include "protocol/wire.h"\nint socket_send() { return wire(); }\n',
    "daemon/loop.h": "#pragma once\nint loop_hold();\n",
    "daemon/loop.cpp": '#include "daemon/loop.h"\n#include "kernel/socket.h"\nint loop_hold() { return socket_send(); }\n',
}
# Each climb planted alone, and the line that must report it.
SELF_TEST_CLIMBS = [
    ("kernel/socket.cpp", '#include "daemon/loop.h"\n', "kernel/socket.cpp: includes a header of daemon/"),
    ("kernel/socket.h", "int loop_hold();\n", "kernel/socket.h: declares loop_hold"),
    ("kernel/socket.cpp", "int loop_hold();\nint socket_peek() { return loop_hold(); }\n", "kernel/socket.cpp: calls loop_hold()"),
]


def build_tree(root, tree):
    for rel, text in tree.items():
        os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
            f.write(text)
    build = os.path.join(root, "build")
    os.makedirs(build, exist_ok=True)
    commands = []
    for rel in tree:
        if not rel.endswith(".cpp"):
            continue
        obj = os.path.join("objects", rel + ".o")
        os.makedirs(os.path.join(build, os.path.dirname(obj)), exist_ok=True)
        command = f"c++ -I{root} -c {os.path.join(root, rel)} -o {obj}"
        subprocess.run(shlex.split(command), cwd=build, check=True)
        commands.append({"directory": build, "command": command, "file": os.path.join(root, rel)})
    with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(commands, f)
    return build


def self_test():
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        clean = check(root, build_tree(root, SELF_TEST_TREE))
        if clean:
            print("rooms self-test: a tree that runs down was refused:", *clean, sep="\n  ")
            failures += 1
    for rel, extra, want in SELF_TEST_CLIMBS:
        tree = dict(SELF_TEST_TREE)
        tree[rel] = tree[rel] + extra
        with tempfile.TemporaryDirectory() as root:
            faults = check(root, build_tree(root, tree))
        if not any(f.startswith(want) for f in faults):
            print(f"rooms self-test: not caught: {want}", *faults, sep="\n  ")
            failures += 1
    return failures


def main():
    if sys.argv[1:] == ["--self-test"]:
        return 1 if self_test() else 0
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults = check(root, os.path.abspath(sys.argv[1]))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
