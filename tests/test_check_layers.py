"""platform/check-layers: the real tree keeps to its layers, and each rule
catches a violation planted in a small fake tree."""
import json
import subprocess
import sys

import pytest

from conftest import BUILD, SOURCE

CHECK = SOURCE / "platform" / "check-layers"

# A tiny tree with one unit of every layer, each including what it may.
FAKE_TREE = {
    "lib/platform/log.h": "#pragma once\n#include <cstdio>\n",
    "lib/platform/log.cc": '#include "lib/platform/log.h"\n',
    "lib/inistore/ini.h": '#pragma once\n#include "lib/platform/log.h"\n',
    "lib/hubclient/hub.h": '#pragma once\n#include "lib/inistore/ini.h"\n',
    "hub/engine.h": '#pragma once\n#include "lib/hubclient/hub.h"\n',
    "hub/main.cc": '#include "hub/engine.h"\n#include "engine.h"\n',
    "capture/camtap.cc": '#include "lib/hubclient/hub.h"\n',
    "tools/initool/main.cc": '#include "lib/inistore/ini.h"\n',
    "tools/dvcodec/in.h": "#pragma once\n",
    "bench/hub/bench.cc": '#include "hub/engine.h"\n#include "capture/camtap.cc"\n',
    "CMakeLists.txt": "add_subdirectory(hub)  # file(GLOB) would be wrong here\n",
    "hub/CMakeLists.txt": "add_executable(memhub main.cc)\n",
    "build-x/CMakeCache.txt": "",
    "build-x/hub/CMakeFiles/gen.cc": '#include "capture/camtap.cc"\n',
}


def fake_tree(root, extra=None):
    """The fake tree, each line of extra appended to its file."""
    for files in (FAKE_TREE, extra or {}):
        for rel, text in files.items():
            p = root / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            with open(p, "a") as f:
                f.write(text)
    return root


def check(*args):
    return subprocess.run([sys.executable, str(CHECK), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


def test_the_real_tree_keeps_its_layers():
    # With the build's compile commands: no source is compiled into two targets.
    commands = BUILD / "compile_commands.json"
    r = check(*([commands] if commands.exists() else []))
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == ""


def test_the_fake_tree_keeps_its_layers(tmp_path):
    r = check("--root", fake_tree(tmp_path))
    assert r.returncode == 0, r.stdout + r.stderr


PLANTED = [
    ("program includes another program", "hub/main.cc", '#include "capture/camtap.cc"\n',
     "hub/main.cc:3: includes capture/camtap.cc: hub (program) may not include capture "
     "(program): a program folder includes only lib/ and itself, never another program folder"),
    ("tool includes another tool", "tools/initool/main.cc", '#include "tools/dvcodec/in.h"\n',
     "tools/initool/main.cc:2: includes tools/dvcodec/in.h: tools/initool (program) may not "
     "include tools/dvcodec (program)"),
    ("program reached by a relative path", "hub/main.cc", '#include "../capture/camtap.cc"\n',
     "hub/main.cc:3: includes capture/camtap.cc: hub (program) may not include capture"),
    ("lib includes a program", "lib/hubclient/hub.h", '#include "hub/engine.h"\n',
     "lib/hubclient/hub.h:3: includes hub/engine.h: lib/hubclient (lib) may not include hub "
     "(program): lib/ includes only lib/, never a program folder"),
    ("lib includes a bench", "lib/inistore/ini.h", '#  include "bench/hub/bench.cc"\n',
     "lib/inistore/ini.h:3: includes bench/hub/bench.cc: lib/inistore (lib) may not include "
     "bench/hub (top)"),
    ("lib/platform includes another lib", "lib/platform/log.cc",
     '#include "lib/inistore/ini.h"\n',
     "lib/platform/log.cc:2: includes lib/inistore/ini.h: lib/platform (lib/platform) may not "
     "include lib/inistore (lib): lib/platform includes only itself"),
    ("libraries include each other", "lib/inistore/ini.h", '#include "lib/hubclient/hub.h"\n',
     "lib/hubclient/hub.h:2: libraries include each other: lib/hubclient -> lib/inistore -> "
     "lib/hubclient"),
    ("folder outside the table", "extras/x.c", '#include "lib/platform/log.h"\n',
     "extras/x.c:1: folder extras is not in the layer table"),
    ("GLOB in a CMakeLists.txt", "hub/CMakeLists.txt", "file(GLOB_RECURSE SRC *.cc)\n",
     "hub/CMakeLists.txt:2: file(GLOB) collects sources; list them explicitly"),
    ("GLOB in a .cmake file", "cmake/helpers.cmake", "  FILE (GLOB x y)\n",
     "cmake/helpers.cmake:1: file(GLOB) collects sources"),
]


@pytest.mark.parametrize("file,line,message", [p[1:] for p in PLANTED],
                         ids=[p[0] for p in PLANTED])
def test_a_planted_violation_fails_with_its_rule(tmp_path, file, line, message):
    r = check("--root", fake_tree(tmp_path, {file: line}))
    assert r.returncode == 1, r.stdout
    lines = r.stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith(message), lines
    assert "1 problem(s)" in r.stderr


def compile_commands(tmp_path, entries):
    path = tmp_path / "compile_commands.json"
    path.write_text(json.dumps([
        {"directory": str(tmp_path / "build-x"), "file": str(tmp_path / src),
         "command": "c++ -c", "output": f"{folder}/CMakeFiles/{target}.dir/{src}.o"}
        for src, folder, target in entries]))
    return path


def test_a_source_compiled_into_two_targets_fails(tmp_path):
    root = fake_tree(tmp_path)
    one_each = compile_commands(tmp_path, [("hub/main.cc", "hub", "memhub"),
                                           ("capture/camtap.cc", "capture", "camtap")])
    assert check("--root", root, one_each).returncode == 0
    twice = compile_commands(tmp_path, [("hub/main.cc", "hub", "memhub"),
                                        ("hub/main.cc", "hub", "hub_test"),
                                        ("capture/camtap.cc", "capture", "camtap")])
    r = check("--root", root, twice)
    assert r.returncode == 1
    assert r.stdout == ("hub/main.cc:1: compiled into 2 targets (hub_test, memhub); "
                        "put it in one library\n")
