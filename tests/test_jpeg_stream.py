"""The jpeg.stream role of video.qvs as its clients see it: after the login
one request line "GET_JPEG_STREAM camera width height quality period", then
picture units (u32 little-endian length, then that many bytes) from snapbot,
one only or one every period; the refusals with their exact bytes; a private
camera; a client that talks, half-closes or goes away during the wait.

snapbot runs on the simulated capture driver; video.qvs is started as
jpeg.stream through the sandbox root's link on a free port.
"""
import socket
import struct
import time

import pytest

from conftest import BUILD, SLOW
from test_server_core import GRANTED, children, closed_by_server, login, servers  # noqa: F401
from test_snapshots import STILL, Snap, decode

pytestmark = pytest.mark.skipif(
    not (BUILD / "bin" / "snapbot").exists() or not (BUILD / "bin" / "video.qvs").exists(),
    reason="snapbot or video.qvs not built")

NO_SIGNAL_CAMERA = 2
PRIVATE_CAMERA = 1


@pytest.fixture
def stream(sandbox, servers):  # noqa: F811
    """A jpeg.stream server beside snapbot; camera 2 has no signal and
    camera 1 is private."""
    Snap(sandbox, STILL + f"cam{NO_SIGNAL_CAMERA}.signal=0\n")
    server = servers("jpeg.stream")
    with open(sandbox.path("/etc/qvs.ini"), "a") as f:
        f.write(f"[ stream_{PRIVATE_CAMERA} ]\nprivate = 1\n[ stream_0 ]\nprivate = 0\n")
    return server


def open_stream(server, request, user="viewer"):
    s = server.connect()
    assert login(s, user, user) == GRANTED
    if request is not None:
        s.sendall(request)
    return s


def read_exact(sock, n, timeout=30):
    sock.settimeout(timeout * SLOW)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError(f"connection closed after {len(data)} of {n} bytes")
        data += chunk
    return data


def read_unit(sock, timeout=30):
    (n,) = struct.unpack("<I", read_exact(sock, 4, timeout))
    return read_exact(sock, n, timeout) if n else b""


def read_to_end(sock, timeout=10):
    sock.settimeout(timeout * SLOW)
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


def assert_picture(unit, tmp_path, size=(352, 288)):
    assert unit[:2] == b"\xff\xd8" and unit[-2:] == b"\xff\xd9", unit[:40]
    assert decode(unit, tmp_path)[:2] == size


# ------------------------------------------------------------ refusals

@pytest.mark.parametrize("request_bytes,answer,log", [
    (b"HELLO\r\n", b"Incorrect command\0", "Incorrect command received: HELLO"),
    (b"GET_JPEG_STREAM 0 352 288 75\n", b"Incorrect command\0",
     "Incorrect command received: GET_JPEG_STREAM 0 352 288 75"),
    (b"GET_JPEG_STREAM 0 352 x 75 -1\0", b"Incorrect command\0",
     "Incorrect command received: GET_JPEG_STREAM 0 352 x 75 -1"),
    (b"x" * 300, b"Incorrect command\0", "Incorrect command received: " + "x" * 255),
    (b"GET_JPEG_STREAM 0 20 288 75 -1\n", b"Incorrect request\0", "Incorrect request."),
    (b"GET_JPEG_STREAM 4 352 288 75 -1\n", b"Incorrect request\0", "Incorrect request."),
    (b"GET_JPEG_STREAM 0 352 289 75 -1\n", b"Incorrect request\0", "Incorrect request."),
    (b"GET_JPEG_STREAM 0 352 288 101 -1\n", b"Incorrect request\0", "Incorrect request."),
    (b"GET_JPEG_STREAM 0 352 288 75 -2\n", b"Incorrect request\0", "Incorrect request."),
    (b"GET_JPEG_STREAM 0 352 288 75 4294967295\n", b"Incorrect request\0",
     "Incorrect request."),
    (b"GET_JPEG_STREAM 1 352 288 75 -1\n", b"Private camera\0", "Private camera."),
], ids=["word", "four numbers", "not a number", "line over 255", "width 20", "camera 4",
        "height 289", "quality 101", "period -2", "period past int", "private camera"])
def test_refusals_are_exact_and_end_the_connection(sandbox, stream, request_bytes, answer, log):
    with open_stream(stream, request_bytes) as s:
        assert read_to_end(s) == answer
    sandbox.wait_log("jpeg.stream", log)


def test_private_camera_is_served_from_level_3(stream, tmp_path):
    with open_stream(stream, b"GET_JPEG_STREAM 1 176 144 75 -1\n", user="admin") as s:
        assert_picture(read_unit(s), tmp_path, (176, 144))
        assert read_to_end(s) == b""


# ------------------------------------------------------------ pictures

def test_one_picture_is_the_cached_file_then_the_end(sandbox, stream, tmp_path):
    # Leading line ends and carriage returns are skipped.
    with open_stream(stream, b"\r\n\r\nGET_JPEG_STREAM 0 352 288 75 -1\r\n") as s:
        unit = read_unit(s)
        assert read_to_end(s) == b""
    assert_picture(unit, tmp_path)
    assert unit == sandbox.path("/tmp/0_352x288.jpg").read_bytes()


def test_period_stream_sends_a_picture_each_period(stream, tmp_path):
    with open_stream(stream, b"GET_JPEG_STREAM 3 176 144 50 300\n") as s:
        arrivals, units = [], []
        for _ in range(5):
            units.append(read_unit(s))
            arrivals.append(time.monotonic())
    for unit in units:
        assert_picture(unit, tmp_path, (176, 144))
    # The period runs from one picture's start to the next: a picture that
    # took snapbot longer comes late and shortens the gap after it, so the
    # cadence shows over the whole run, not in each gap.
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    assert sum(gaps) > 4 * 0.3 * 0.8, gaps


def test_snapbots_refusal_comes_in_band_and_the_stream_goes_on(stream):
    with open_stream(stream, f"GET_JPEG_STREAM {NO_SIGNAL_CAMERA} 352 288 75 100\n".encode()) as s:
        for _ in range(3):
            assert read_unit(s) == b"-5: NO_SIGNAL\0"


def test_units_match_their_length_while_the_file_is_replaced(stream, tmp_path):
    """Two clients of one camera and size at different qualities make snapbot
    replace the cached file all the time; every unit still holds one whole
    JPEG of the length announced."""
    a = open_stream(stream, b"GET_JPEG_STREAM 0 352 288 5 0\n")
    b = open_stream(stream, b"GET_JPEG_STREAM 0 352 288 95 0\n")
    units = []
    with a, b:
        until = time.monotonic() + 3 * SLOW
        while time.monotonic() < until:
            units += [read_unit(a), read_unit(b)]
    assert len(units) >= 4
    for unit in units:
        assert unit[:2] == b"\xff\xd8" and unit[-2:] == b"\xff\xd9"
    assert_picture(units[-1], tmp_path)


# ------------------------------------------------------------ the client during the wait

def test_bytes_from_the_client_neither_hurry_nor_stop_the_stream(stream, tmp_path):
    with open_stream(stream, b"GET_JPEG_STREAM 0 64 64 75 1500\n") as s:
        read_unit(s)
        first = time.monotonic()
        s.sendall(b"chatter" * 50000)  # more than the socket buffers hold
        assert_picture(read_unit(s), tmp_path, (64, 64))
        assert time.monotonic() - first > 1.0
        s.sendall(b"more")
        assert_picture(read_unit(s), tmp_path, (64, 64))


def test_end_of_file_from_the_client_ends_the_wait(stream):
    with open_stream(stream, b"GET_JPEG_STREAM 0 64 64 75 20000\n") as s:
        read_unit(s)
        started = time.monotonic()
        s.shutdown(socket.SHUT_WR)
        assert read_to_end(s, timeout=10) == b""
        assert time.monotonic() - started < 10 * SLOW


def test_a_client_that_goes_away_ends_its_process(sandbox, stream):
    s = open_stream(stream, b"GET_JPEG_STREAM 0 64 64 75 200\n")
    read_unit(s)
    assert children(stream.proc.pid)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()  # a reset
    sandbox.wait_for(lambda: not children(stream.proc.pid), timeout=15,
                     what="the client's process to end")
    s = open_stream(stream, b"GET_JPEG_STREAM 0 64 64 75 200\n")
    read_unit(s)
    s.close()  # an orderly close
    sandbox.wait_for(lambda: not children(stream.proc.pid), timeout=15,
                     what="the client's process to end")
    assert stream.proc.poll() is None
