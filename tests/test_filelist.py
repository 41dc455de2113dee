"""The archive file list manager as the archive roles start it: one detached
process per sandbox, its pid file under a lock, and the list file
/var/run/archive.filelist that follows sets added, grown and deleted, the
folder going away, and a second server that finds the manager running.

Sets are written by build/tests/archive_sample; the list's spans are checked
against the index files read by tests/archive_reader.py.
"""
import os
import signal
import socket
import struct
import subprocess

import pytest

from archive_reader import read_set
from conftest import BUILD, SLOW

SAMPLE = BUILD / "tests" / "archive_sample"
FOLDER = "/mnt/disc/videodata/"
LIST = "/var/run/archive.filelist"
PID = "/var/run/filelist_mgr.pid"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def write_set(sandbox, number, groups, start):
    folder = sandbox.path(FOLDER)
    folder.mkdir(parents=True, exist_ok=True)
    subprocess.run([str(SAMPLE), str(folder) + "/", str(number), "-g", str(groups), "-t",
                    str(start), "-d", "2", "-i", "0"], check=True)


def read_list(sandbox):
    """The records of the list file; None before the manager wrote it."""
    try:
        raw = sandbox.path(LIST).read_bytes()
    except FileNotFoundError:
        return None
    return [struct.unpack_from("<IiiiI", raw, i) for i in range(0, len(raw) - len(raw) % 20, 20)]


def expected(sandbox, numbers):
    out = []
    for n in numbers:
        s = read_set(str(sandbox.path(FOLDER)) + "/", n)
        times = [r.time for r in s.index]
        # Streams 0 and 1 are video, 16 audio; the text streams are not counted.
        out.append((n, len(times), times[0], times[-1], (1 << 0) | (1 << 1) | (1 << 16)))
    return out


@pytest.fixture
def server(sandbox):
    """start(role): a server of that role on a free port; returns its process."""
    ports = {}

    def start(role, port=None):
        ports[role] = port or free_port()
        text = "".join(f"[ {r} ]\nport = {p}\n" for r, p in ports.items())
        sandbox.path("/etc/qvs.ini").write_text(text)
        proc = sandbox.start(sandbox.path(f"/usr/bin/{role}"), ["--configfile=/etc/qvs.ini"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sandbox.wait_for(lambda: listening(ports[role]) or proc.poll() is not None,
                         what=f"{role} listening")
        assert proc.poll() is None, sandbox.log_lines(role)
        return proc, ports[role]

    return start


def manager_pid(sandbox):
    sandbox.wait_for(lambda: sandbox.path(PID).exists() and sandbox.path(PID).read_text(),
                     what="the manager's pid file")
    text = sandbox.path(PID).read_text()
    assert text.isdigit(), repr(text)  # decimal, no line end
    return int(text)


def rescan(sandbox, pid, want):
    os.kill(pid, signal.SIGHUP)
    sandbox.wait_for(lambda: read_list(sandbox) == want, timeout=10,
                     what=f"list {want}, have {read_list(sandbox)}")


def test_list_follows_sets_added_grown_and_deleted(sandbox, server):
    write_set(sandbox, 1, 3, 1000)
    write_set(sandbox, 2, 4, 2000)
    sandbox.path(FOLDER).joinpath("notaset.id3").write_bytes(b"x" * 48)
    sandbox.path(FOLDER).joinpath("00000007.id3").write_bytes(b"")
    server("video.archive")
    pid = manager_pid(sandbox)
    sandbox.wait_for(lambda: read_list(sandbox) == expected(sandbox, [1, 2]),
                     what="the first full list")

    write_set(sandbox, 3, 2, 3000)
    rescan(sandbox, pid, expected(sandbox, [1, 2, 3]))
    write_set(sandbox, 3, 5, 3000)  # set 3 grows
    rescan(sandbox, pid, expected(sandbox, [1, 2, 3]))
    os.unlink(sandbox.path(FOLDER + "00000003.id3"))
    rescan(sandbox, pid, expected(sandbox, [1, 2]))
    rescan(sandbox, pid, expected(sandbox, [1, 2]))  # the grown set does not come back

    # Wrapped numbers stay in time order; an older set that overlaps a newer
    # one is left out.
    write_set(sandbox, 0xff, 2, 500)
    write_set(sandbox, 0x10, 2, 1002)
    rescan(sandbox, pid, expected(sandbox, [0xff, 0x10, 2]))


def test_manager_is_detached_and_single(sandbox, server):
    write_set(sandbox, 1, 2, 1000)
    archive, port = server("video.archive")
    pid = manager_pid(sandbox)
    # Looked at between scans, when no list is being written.
    sandbox.wait_for(lambda: read_list(sandbox) == expected(sandbox, [1]), what="the list")
    assert os.getsid(pid) == pid != os.getsid(archive.pid)
    fds = {int(fd): os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
    assert [fds[0], fds[1], fds[2]] == ["/dev/null"] * 3
    assert [t for fd, t in fds.items() if fd > 2] == [str(sandbox.path(PID))]

    # A second server finds it running; a restarted server binds its port again.
    server("video.events")
    assert manager_pid(sandbox) == pid
    sandbox.stop(archive)
    server("video.archive", port)
    assert manager_pid(sandbox) == pid and os.path.exists(f"/proc/{pid}")

    # It ends on SIGTERM and takes its pid file along; a stale pid file does not
    # keep the next one from starting.
    os.kill(pid, signal.SIGTERM)
    sandbox.wait_for(lambda: not sandbox.path(PID).exists(), what="pid file removed")
    sandbox.path(PID).write_text(str(os.getpid()))
    server("all.in.one")
    sandbox.wait_for(lambda: sandbox.path(PID).read_text() != str(os.getpid()),
                     what="a new manager")
    sandbox.wait_for(lambda: read_list(sandbox) == expected(sandbox, [1]), what="the list")


def test_missing_folder_empties_the_list(sandbox, server):
    write_set(sandbox, 1, 2, 1000)
    server("video.archive")
    pid = manager_pid(sandbox)
    sandbox.wait_for(lambda: read_list(sandbox) == expected(sandbox, [1]), what="the list")
    want = expected(sandbox, [1])
    os.rename(sandbox.path(FOLDER), sandbox.path("/mnt/disc/away"))
    rescan(sandbox, pid, [])
    os.rename(sandbox.path("/mnt/disc/away"), sandbox.path(FOLDER))
    rescan(sandbox, pid, want)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, f"closed after {len(data)} of {n} bytes"
        data += chunk
    return data


def test_archive_service_answers_from_the_list(sandbox, server):
    """The list the manager keeps is what video.archive answers with."""
    write_set(sandbox, 1, 3, 1000)
    write_set(sandbox, 2, 2, 2000)
    sandbox.path("/etc/user.cfg").write_text("AUTH_ENABLE=yes\nNAME0=admin\nPASSWD0=admin\n"
                                             "LEVEL0=3\n")
    _, port = server("video.archive")
    sandbox.wait_for(lambda: read_list(sandbox) == expected(sandbox, [1, 2]), what="the list")
    with socket.create_connection(("127.0.0.1", port), timeout=10 * SLOW) as s:
        s.sendall(b"LOGIN=admin\r\nPASS=admin\r\n")
        granted = b"LENGTH=16\r\nZARN_ANSWER=OK\r\n"
        assert recv_exact(s, len(granted)) == granted
        s.sendall(b"GET_START_STOP\r\n")
        magic, *six = struct.unpack("<I6i", recv_exact(s, 28))
        assert magic == 0x5354544D and six == [1, 0, 1000, 2, 1, 2002]
        s.sendall(b"xyzGET_FILE_LIST\r\n")
        count, = struct.unpack("<I", recv_exact(s, 4))
        entries = [struct.unpack("<IiiI", recv_exact(s, 16)) for _ in range(count)]
        assert entries == [(e[0], e[2], e[3], e[4]) for e in expected(sandbox, [1, 2])]
        # The newest GOP forwards: the next position wraps to the oldest.
        s.sendall(b"GET_INDEX_0000000200000001\r\n")
        head = recv_exact(s, 8)
        assert struct.unpack_from("<I", head)[0] == 0xB505B5B5
        header_len = sum(struct.unpack_from("<HH", head, 4))
        recv_exact(s, header_len - 8)
        assert struct.unpack("<IIiiI", recv_exact(s, 20)) == (0xE5E5E505, 2, 1, 2002, 0)
        group = recv_exact(s, 13)
        assert struct.unpack_from("<II", group) == (0xB5B5B505, 2002)
        # The rest of the reply, up to where the server falls silent: it ends
        # with the position of the oldest GOP and the closing group header.
        s.settimeout(1 * SLOW)
        rest = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                rest += chunk
        except socket.timeout:
            pass
        assert struct.unpack_from("<IIiiI", rest, len(rest) - 33) == (0xE5E5E505, 1, 0, 1000, 0)
        assert struct.unpack_from("<I", rest, len(rest) - 13)[0] == 0xB5B5B505
