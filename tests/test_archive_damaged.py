"""video.archive over the committed damaged archives
(tests/fixtures/archive-damaged/, made by make_fixtures.py there): three sets
each, the middle one damaged. A client walks every GOP both ways: the damaged
GOPs are answered in error mode (which still names the next position), the
others carry exactly the frames the independent reader finds in the files,
and the service answers the queries afterwards. Also: an empty archive
folder, a missing one, and a set deleted while a client walks it.
"""
import shutil
import struct
import time

import pytest

import archive_reader
from archive_client import Client, frames, local_time
from conftest import SLOW, SOURCE
from test_filelist import FOLDER, LIST, read_list, server  # noqa: F401 (fixture)

FIXTURES = SOURCE / "tests" / "fixtures" / "archive-damaged"
T = 1700000000
USERS = "AUTH_ENABLE=yes\nNAME0=admin\nPASSWD0=admin\nLEVEL0=3\n"


def install(sandbox, name):
    folder = sandbox.path(FOLDER)
    shutil.rmtree(folder, ignore_errors=True)
    if name is not None:
        shutil.copytree(FIXTURES / name, folder)
    sandbox.path("/etc/user.cfg").write_text(USERS)
    return folder


def walk(c, command, start, count):
    """count GOPs from start, each request naming the position the previous
    reply gave; (position, reply) pairs."""
    out, at = [], start
    for _ in range(count):
        g = c.gop(command, *at)
        out.append((g.position[:2], g))
        at = g.next[:2]
        if command.endswith("PREV_INDEX"):
            at = (at[0], at[1] + 1)  # the server steps back from the named position
    return out


# Set 2's GOPs answered in error mode, and set 2's GOP count in the list.
CASES = [
    ("cut_at_a_group_boundary", {2}, 3),
    ("cut_inside_a_chunk", {1, 2}, 3),
    ("index_cut_inside_a_record", set(), 2),
    ("chunk_past_the_end", {2}, 3),
    ("foreign_data_file", {0, 1, 2}, 3),
    ("index_past_the_data", {1}, 3),
    ("bad_group_header", {1, 2}, 3),
]


@pytest.mark.parametrize("name,damaged,count", CASES, ids=[c[0] for c in CASES])
def test_damaged_gops_in_error_mode(sandbox, server, name, damaged, count):
    folder = install(sandbox, name)
    _, port = server("video.archive")
    sandbox.wait_for(lambda: [r[:2] for r in read_list(sandbox) or []] ==
                     [(1, 3), (2, count), (3, 3)], what="the file list")
    positions = [(1, 0), (1, 1), (1, 2)] + [(2, i) for i in range(count)] + [(3, 0), (3, 1),
                                                                              (3, 2)]
    sets = {n: archive_reader.read_set(str(folder) + "/", n) for n in (1, 2, 3)}
    with Client(port, timeout=30 * SLOW) as c:
        fwd = walk(c, "GET_INDEX", (1, 0), len(positions))
        back = walk(c, "GET_PREV_INDEX", (3, 3), len(positions))
        for replies, order in ((fwd, positions), (back, positions[::-1])):
            assert [p for p, _ in replies] == order
            nexts = [g.next[:2] for _, g in replies]
            assert nexts == order[1:] + order[:1] or nexts[:-1] == order[1:]
            for (f, i), g in replies:
                assert g.error_mode() == (f == 2 and i in damaged), (f, i)
                if not g.error_mode():
                    want = [x.payload for x in sets[f].groups[i].frames if x.stream == 0]
                    assert [p for _, p in frames([g], 0)] == want
        # The queries read the same files and the service goes on answering.
        c.send("GET_ACTIV_%s,%s,100" % (local_time(T), local_time(T + 204)))
        head = c.recv(7)
        assert head[:5] == b"VTCA\x06"
        c.recv(6 * 101)
        for k in range(count):
            c.send("GET_CUR_EVENTS_" + local_time(T + 100 + 2 * k))
            rec = c.recv(17)
            assert struct.unpack_from("<I", rec)[0] == 0x45564E54
            c.recv(rec[16])
        c.send("GET_NEXT_EVENTS_" + local_time(T + 3))
        rec = c.recv(18)
        assert rec[16:] == b"\x01\x80"
        c.send("GET_ALL_EVENTS_%s,%s" % (local_time(T), local_time(T + 204)))
        assert struct.unpack("<II", c.recv(8)) == (0xE5E5E506, 3)
        for n in (1, 2, 3):
            number, size = struct.unpack("<II", c.recv(8))
            assert number == n
            c.recv(size)
        assert c.recv(4) == struct.pack("<I", 0xE5E5E507)
        assert c.start_stop() == [1, 0, T, 3, 2, T + 204]
    assert sandbox.log_lines("video.archive").count("Error mode: OK") == 2 * len(damaged)


@pytest.mark.parametrize("name", ["empty", "missing"])
def test_empty_or_missing_archive_folder(sandbox, server, name):
    folder = install(sandbox, None)
    if name == "empty":
        folder.mkdir(parents=True)
    _, port = server("video.archive")
    sandbox.wait_for(lambda: read_list(sandbox) == [], what="an empty list")
    with Client(port, timeout=30 * SLOW) as c:
        assert c.start_stop() == [-1] * 6
        # No archive: GET_FILE_LIST fails as the position commands do, and
        # every one of them is still answered (an empty list; error mode,
        # naming no next position).
        c.send("GET_FILE_LIST")
        assert c.recv(4) == bytes(4)
        for cmd in ("GET_INDEX_0000000100000000", "GET_TIME_" + local_time(T)):
            c.send(cmd)
            g = c.read_gop()
            assert g.error_mode() and not g.units and g.next[:2] == (0xFFFFFFFF, -1), cmd
        assert c.nothing_more(0.5 * SLOW)
        log = sandbox.log_lines("video.archive")
        assert "[GET_FILE_LIST] Terminate by cmd process error" in log
        assert log.count("Can't get file list") >= 3
        c.send("GET_ACTIV_%s,%s,002" % (local_time(T), local_time(T + 10)))
        assert c.recv(7 + 6 * 3) == b"VTCA\x06\x02\x00" + b"".join(bytes([s, 0, 0])
                                                                for s in (0, 1, 2, 3, 16, 17))
        c.send("GET_CUR_EVENTS_" + local_time(T))
        assert struct.unpack("<IiiiB", c.recv(17)) == (0x45564E54, -1, -1, -1, 0)
        c.send("GET_ALL_EVENTS_%s,%s" % (local_time(T), local_time(T + 10)))
        assert struct.unpack("<III", c.recv(12)) == (0xE5E5E506, 0, 0xE5E5E507)
        # A bucket count of more than three digits is answered, refused.
        c.send("GET_ACTIV_%s,%s,1000000" % (local_time(T), local_time(T + 10)))
        assert c.recv(13) == b"VTCA\x06\x00\x00" + bytes([0, 1, 2, 3, 16, 17])


def test_set_deleted_while_walked(sandbox, server):
    folder = install(sandbox, "cut_at_a_group_boundary")
    _, port = server("video.archive")
    sandbox.wait_for(lambda: [r[0] for r in read_list(sandbox) or []] == [1, 2, 3],
                     what="the file list")
    with Client(port, timeout=30 * SLOW) as c:
        g = c.gop("GET_INDEX", 2, 0)
        assert g.next[:2] == (2, 1)
        # diskkeeper removes the set between two requests; the list still
        # names it. Each request is answered in error mode, which names where
        # the walk goes on.
        (folder / "00000002.qvs3").unlink()
        nexts = []
        for _ in range(2):
            g = c.gop("GET_INDEX", 2, 1)
            assert g.error_mode() and not g.units and g.position[:2] == (2, 1)
            nexts.append(g.next[:2])
            (folder / "00000002.id3").unlink(missing_ok=True)
        assert nexts[0] == nexts[1] and nexts[0] != (2, 1)
        assert c.nothing_more(0.5 * SLOW)
        c.send("GET_CUR_EVENTS_" + local_time(T + 102))
        assert struct.unpack("<IiiiB", c.recv(17)) == (0x45564E54, -1, -1, -1, 0)
        # The neighbours are still served.
        g = c.gop("GET_INDEX", 3, 0)
        assert g.position[:2] == (3, 0) and not g.error_mode()
    log = sandbox.log_lines("video.archive")
    assert "get_idx() error. Terminate" in log


def test_local_times_are_read_in_the_zone_of_etc_tz(sandbox, server):
    """Started without TZ, the archive role takes its zone from /etc/TZ: a
    local time five hours behind UTC names the group it names there."""
    install(sandbox, "cut_at_a_group_boundary")
    sandbox.path("/etc/TZ").write_text("EST5\n")
    sandbox.env.pop("TZ", None)
    _, port = server("video.archive")
    sandbox.wait_for(lambda: [r[0] for r in read_list(sandbox) or []] == [1, 2, 3],
                     what="the file list")
    est = time.strftime("%d/%m/%Y,%H:%M:%S", time.gmtime(T + 2 - 5 * 3600))
    with Client(port, timeout=30 * SLOW) as c:
        c.send("GET_TIME_" + est)
        g = c.read_gop()
        assert not g.error_mode() and g.position == (1, 1, T + 2), g.position


def test_times_past_a_lagging_list_are_read_from_the_disc(sandbox, server):
    """The list shows set 1 only (the manager rescans every few minutes):
    GET_TIME of a later time reads the newer sets from the disc, whole groups
    only (set 2's last record names data the file does not hold), and a time
    after everything is answered in error mode, not with the first group."""
    install(sandbox, "cut_at_a_group_boundary")
    _, port = server("video.archive")
    sandbox.wait_for(lambda: [r[0] for r in read_list(sandbox) or []] == [1, 2, 3],
                     what="the file list")
    first = read_list(sandbox)[0]
    path = sandbox.path(LIST)
    tmp = path.with_name(path.name + ".test")
    with Client(port, timeout=30 * SLOW) as c:
        for t, want in ((T + 202, (3, 1, T + 202)), (T + 103, (3, 0, T + 200)),
                        (T + 101, (2, 1, T + 102))):
            tmp.write_bytes(struct.pack("<IiiiI", *first))
            tmp.replace(path)
            c.send("GET_TIME_" + local_time(t))
            g = c.read_gop()
            assert not g.error_mode() and g.position == want, (t, g.position)
        tmp.write_bytes(struct.pack("<IiiiI", *first))
        tmp.replace(path)
        c.send("GET_TIME_" + local_time(T + 300))
        g = c.read_gop()
        assert g.error_mode() and not g.units and g.position[:2] == (3, 3)
