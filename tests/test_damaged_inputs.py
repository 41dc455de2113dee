"""The committed damaged inputs (tests/fixtures/): each still holds exactly
the damage its name says, and the programs meet it as designed."""
import shutil
import subprocess

import pytest

import archive_reader
from conftest import BUILD, SOURCE

FIXTURES = SOURCE / "tests" / "fixtures"


@pytest.mark.parametrize("name,problems", [
    ("good", []),
    ("data_cut_in_a_chunk", ["00000001.qvs3@868: chunk of 60 bytes runs past the end of the file",
                             "00000001.qvs3@868: file ends inside a frame of stream 0"]),
    ("index_past_the_data", ["00000001.id3[3]: no group at offset 1436"]),
    ("bad_magic", ["00000001.qvs3: header magic 0xb505b5b4"]),
    ("across_2038", []),
])
def test_archive_sets_hold_their_damage(name, problems):
    s = archive_reader.read_set(FIXTURES / "archive" / name, 1)
    assert s.problems[:len(problems)] == problems
    if name != "bad_magic":
        assert s.problems == problems


# The repair of each damaged set, on a copy: its result and the groups of
# the good set that stay (None: the set is removed).
REPAIR_CASES = [
    ("good", "clean", 3),
    ("data_cut_in_a_chunk", "repaired", 2),
    ("index_past_the_data", "repaired", 3),
    ("torn_last_indexed_group", "repaired", 2),
    ("header_only", "removed", None),
    ("bad_magic", "left", 0),
]


@pytest.mark.parametrize("name,result,groups", REPAIR_CASES, ids=[c[0] for c in REPAIR_CASES])
def test_repair_of_damaged_sets(tmp_path, name, result, groups):
    src = FIXTURES / "archive" / name
    folder = tmp_path / name
    shutil.copytree(src, folder)
    out = subprocess.run([str(BUILD / "tests" / "arc_repair"), str(folder), "1"], check=True,
                         capture_output=True, text=True, timeout=60).stdout
    assert out.split()[0] == result, out
    if groups is None:
        assert sorted(p.name for p in folder.iterdir()) == []
        return
    if result == "left":
        for p in src.iterdir():
            assert (folder / p.name).read_bytes() == p.read_bytes(), p.name
        return
    s = archive_reader.check_set(folder, 1)
    good = archive_reader.check_set(FIXTURES / "archive" / "good", 1)
    assert [(g.offset, g.time) for g in s.groups] == [(g.offset, g.time) for g in good.groups][:groups]
    data = (FIXTURES / "archive" / "good" / "00000001.qvs3").read_bytes()
    assert (folder / "00000001.qvs3").read_bytes() == data[:good.groups[groups - 1].end]
    # A second pass finds nothing to do.
    again = subprocess.run([str(BUILD / "tests" / "arc_repair"), str(folder), "1"], check=True,
                           capture_output=True, text=True, timeout=60).stdout
    assert again.split()[0] == "clean", again


# initool reads the damaged files through the INI store: (file, arguments,
# exit status, output). A NUL ends a line's text; a header needs no "]"; a
# high byte counts as blank; an opening quote without its closing one is
# dropped, and a quoted number reads as 0; a long value is cut to the
# reader's buffer and the lines after it still count.
INI_CASES = [
    ("good.ini", ["common", "DeviceID"], 0, "Box A"),
    ("good.ini", ["-i", "stream_0", "quant"], 0, "4"),
    ("no_closing_bracket.ini", ["common", "DeviceID"], 0, "Box A"),
    ("no_closing_bracket.ini", ["-i", "stream_0", "ON"], 0, "1"),
    ("nul_byte.ini", ["common", "DeviceID"], 0, "Box"),
    ("nul_byte.ini", ["-i", "common", "gop"], 0, "75"),
    ("nul_byte.ini", ["stream_0", "ON"], 255, ""),
    ("over_long_line.ini", ["common", "DeviceID"], 0, "x" * 2046),  # initool's buffer
    ("over_long_line.ini", ["-i", "common", "gop"], 0, "75"),
    ("unclosed_quote.ini", ["common", "DeviceID"], 0, "Box A"),
    ("unclosed_quote.ini", ["-i", "common", "gop"], 0, "0"),
    ("no_final_line_feed.ini", ["-i", "common", "gop"], 0, "75"),
    ("crlf_and_high_bytes.ini", ["common", "DeviceID"], 0, "Box A"),
    ("crlf_and_high_bytes.ini", ["-i", "common", "gop"], 0, "75"),
]


@pytest.mark.parametrize("name,args,status,out", INI_CASES,
                         ids=[f"{c[0]}:{'/'.join(c[1])}" for c in INI_CASES])
def test_initool_reads_damaged_ini_files(sandbox, name, args, status, out):
    sandbox.path("/etc/t.ini").write_bytes((FIXTURES / "ini" / name).read_bytes())
    r = sandbox.run(["initool", "/etc/t.ini", *args])
    assert (r.returncode, r.stdout.decode("latin-1")) == (status, out)

