# SPDX-License-Identifier: Apache-2.0
"""The rooms of src/ and the direction of their includes: the check's run uses the link and
the core, the link uses the core, the core the JSON scan, the scan nothing of ours, and the
simulator its own and the scan.
Held twice: in the sources' own includes (every one found, none up or across, no circle),
and in the build's compile database, where a translation unit of one room may be given the
include folders of the rooms below it and no others."""
import json
import os
import re
import shlex
import unittest

SOURCE = os.path.realpath(
    os.environ.get("VORN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))
SRC = os.path.join(SOURCE, "src")
BUILD = os.environ.get("VORN_BUILD_DIR")

# Each room and the rooms it may include from besides itself, written out by hand.
ROOMS = {
    "json": set(),
    "core": {"json"},
    "link": {"core"},
    "check": {"link", "core"},
    "relay_sim": {"json"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
# The rooms whose programs end their processes: the check's run and the simulator. The rooms
# below report to them instead.
ENDS_PROCESS = {"check", "relay_sim"}
PROCESS_END = re.compile(r"\b(?:std::)?(?:_exit|_Exit|exit|quick_exit|abort|terminate)\s*\(")
LINE_COMMENT = re.compile(r"//.*$", re.MULTILINE)


def room_of(path):
    """The room a file under src/ is in: the first folder below src/."""
    return os.path.relpath(path, SRC).split(os.sep)[0]


def sources():
    for folder, _, names in os.walk(SRC):
        for name in sorted(names):
            if name.endswith((".hpp", ".cpp", ".h")):
                yield os.path.join(folder, name)


def resolve(path, target):
    """Where `#include "target"` in `path` lands: beside the file first, then in any room's
    folder, as a quoted include with the rooms' folders as include folders would find it."""
    here = os.path.normpath(os.path.join(os.path.dirname(path), target))
    if os.path.isfile(here):
        return here
    found = [os.path.join(SRC, room, target) for room in ROOMS]
    found = [f for f in found if os.path.isfile(f)]
    return found[0] if len(found) == 1 else None


class Rooms(unittest.TestCase):
    def test_every_source_is_in_a_known_room(self):
        for path in sources():
            with self.subTest(path=path):
                self.assertIn(room_of(path), ROOMS)
                self.assertNotEqual(os.path.dirname(path), SRC, "a file outside every room")

    def test_only_the_programs_rooms_end_the_process(self):
        for path in sources():
            if room_of(path) in ENDS_PROCESS:
                continue
            with open(path, encoding="utf-8") as f:
                code = LINE_COMMENT.sub("", f.read())
            with self.subTest(path=path):
                self.assertEqual(PROCESS_END.findall(code), [])

    def test_includes_point_down_and_make_no_circle(self):
        graph = {}
        for path in sources():
            room = room_of(path)
            with open(path, encoding="utf-8") as f:
                targets = INCLUDE.findall(f.read())
            graph[path] = []
            for target in targets:
                with self.subTest(path=path, include=target):
                    landed = resolve(path, target)
                    self.assertIsNotNone(landed, "found in no room, or in more than one")
                    self.assertIn(room_of(landed), ROOMS[room] | {room})
                    graph[path].append(landed)
        # A depth-first walk over the files' includes: a file met again while it is still on
        # the walk's path closes a circle.
        done, path_now = set(), []

        def walk(node):
            if node in path_now:
                self.fail("a circle of includes: " + " -> ".join(path_now + [node]))
            if node in done:
                return
            path_now.append(node)
            for nxt in graph.get(node, []):
                walk(nxt)
            path_now.pop()
            done.add(node)

        for node in graph:
            walk(node)

    def test_build_gives_each_room_only_the_folders_below_it(self):
        self.assertTrue(BUILD, "VORN_BUILD_DIR names the build to read")
        with open(os.path.join(BUILD, "compile_commands.json"), encoding="utf-8") as f:
            entries = json.load(f)
        seen = set()
        for entry in entries:
            unit = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
            if not unit.startswith(SRC + os.sep):
                continue
            args = entry.get("arguments") or shlex.split(entry["command"])
            folders = set()
            for i, arg in enumerate(args):
                for flag in ("-I", "-isystem", "-iquote"):
                    if arg == flag and i + 1 < len(args):
                        folders.add(args[i + 1])
                    elif arg.startswith(flag) and len(arg) > len(flag):
                        folders.add(arg[len(flag):])
            ours = {os.path.realpath(os.path.join(entry["directory"], f)) for f in folders}
            ours = {f for f in ours if f == SRC or f.startswith(SRC + os.sep)}
            room = room_of(unit)
            seen.add(room)
            with self.subTest(unit=unit):
                self.assertNotIn(SRC, ours, "all of src/ as an include folder")
                self.assertLessEqual({room_of(f) for f in ours}, ROOMS[room] | {room})
        self.assertEqual(seen, {"json", "core", "check", "relay_sim"}, "rooms with sources built")


if __name__ == "__main__":
    unittest.main()
