"""The manual pages under man/: clean for mandoc's checker, one page for every
program of the build that its --help names, streams.ini(5) as the key table
makes it, and `cmake --install` putting programs, libraries and pages where
a prefix wants them."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, SLOW, SOURCE

MAN = SOURCE / "man"
PAGES = sorted(p for p in MAN.glob("man[1-9]/*") if re.fullmatch(r".+\.[1-9]", p.name))


def programs():
    """The build's programs: the executables of build/bin."""
    return sorted(p.name for p in (BUILD / "bin").iterdir()
                  if p.is_file() and os.access(p, os.X_OK))


def page_of(name):
    for section in ("1", "8"):
        if (MAN / f"man{section}" / f"{name}.{section}").exists():
            return section
    return None


def test_pages_are_clean_for_mandoc():
    assert len(PAGES) >= 21, PAGES
    r = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", *map(str, PAGES)],
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout + r.stderr) == (0, "")


def test_each_page_names_itself():
    problems = []
    for p in PAGES:
        name, section = p.name.rsplit(".", 1)
        head = re.search(r"^\.Dt (\S+) (\d)$", p.read_text(), re.M)
        if not head or head.groups() != (name.upper(), section) or p.parent.name != f"man{section}":
            problems.append(f"{p.relative_to(SOURCE)}: .Dt {head and head.groups()}")
    assert not problems, "\n".join(problems)


def test_every_program_has_a_page_that_its_help_names(sandbox):
    progs = programs()
    assert "initool" in progs and len(progs) >= 20, progs
    problems = []
    for name in progs:
        section = page_of(name)
        if section is None:
            problems.append(f"{name}: no page man/man1/{name}.1 or man/man8/{name}.8")
            continue
        r = subprocess.run([sandbox.bin(name), "--help"], capture_output=True, env=sandbox.env,
                           timeout=10 * SLOW)
        lines = r.stdout.decode(errors="replace").splitlines()
        want = f"See {name}({section})."
        if r.returncode != 0 or not lines or lines[-1] != want:
            problems.append(f"{name}: --help ends {lines[-1:]} (status {r.returncode}), not {want!r}")
    assert not problems, "\n".join(problems)


def test_streams_ini_page_follows_the_key_table(tmp_path):
    out = tmp_path / "streams.ini.5"
    subprocess.run([str(MAN / "streams-ini-page"), str(BUILD / "bin" / "dvcheck"), str(out)],
                   check=True, timeout=60)
    committed = (MAN / "man5" / "streams.ini.5").read_text()
    assert out.read_text() == committed, "run man/streams-ini-page build/bin/dvcheck man/man5/streams.ini.5"
    # Every key of the table is on the page, under the key's own name.
    keys = subprocess.run([str(BUILD / "bin" / "dvcheck"), "--keys"], capture_output=True,
                          text=True, check=True, timeout=30).stdout
    for line in keys.splitlines():
        kind, key = line.split("\t")[:2]
        if kind.startswith("timer"):
            continue
        stem = re.sub(r"0\.\.\d+$", "", key)
        assert re.search(rf"^\.It Cm {re.escape(stem)}( Ns Ar N)?$", committed, re.M), key


def test_pages_render():
    env = dict(os.environ, MANPAGER="cat", PAGER="cat", MANWIDTH="80", LANG="C.UTF-8")
    if shutil.which("man"):
        r = subprocess.run(["man", "-l", str(MAN / "man1" / "initool.1")], capture_output=True,
                           text=True, env=env, timeout=60)
    else:
        r = subprocess.run(["mandoc", "-T", "utf8", str(MAN / "man1" / "initool.1")],
                           capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    text = re.sub(r".\x08", "", r.stdout)
    assert re.search(r"^ +initool \S+ read and change an INI file from the shell$", text, re.M), text[:300]
    for heading in ("SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "SEE ALSO"):
        assert heading in text


def test_install_puts_programs_libraries_and_pages_in_place(tmp_path):
    prefix = tmp_path / "prefix"
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)],
                       capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr

    installed = {p.name for p in (prefix / "bin").iterdir()}
    missing = [n for n in programs() if n not in installed]
    assert not missing, f"not installed: {missing}"
    # Helpers of the tests and benchmarks stay in the build.
    for helper in ("live_harness", "rec_producer", "hub_bench"):
        assert helper not in installed
    if "video.qvs" in installed:
        assert os.readlink(prefix / "bin" / "qvsget") == "video.qvs"

    shared = sorted(p.name for p in (BUILD / "lib").glob("lib*.so"))
    assert "libinistore.so" in shared, shared
    assert all((prefix / "lib" / n).exists() for n in shared), sorted(os.listdir(prefix / "lib"))
    # The installed programs find the installed libraries, not the build's.
    dyn = subprocess.run(["readelf", "-d", str(prefix / "bin" / "initool")], capture_output=True,
                         text=True, check=True).stdout
    assert "[$ORIGIN/../lib]" in dyn, dyn
    assert str(BUILD) not in dyn
    r = subprocess.run([str(prefix / "bin" / "initool"), "--help"], capture_output=True, text=True,
                       env=dict(env, DEEPVAULT_ROOT=str(tmp_path)), timeout=10 * SLOW)
    assert r.returncode == 0 and r.stdout.splitlines()[-1] == "See initool(1).", r.stderr

    for page in PAGES:
        target = prefix / "share" / "man" / page.parent.name / page.name
        assert target.read_bytes() == page.read_bytes(), target
    assert not (prefix / "share" / "man" / "streams-ini-page").exists()
    # man finds the pages of the prefix.
    if shutil.which("man"):
        r = subprocess.run(["man", "-w", "-M", str(prefix / "share" / "man"), "5", "streams.ini"],
                           capture_output=True, text=True, timeout=60)
        assert r.stdout.strip() == str(prefix / "share" / "man" / "man5" / "streams.ini.5"), r.stderr
