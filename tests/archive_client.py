"""A client of the archive playback services (video.archive, video.events),
written from the protocol alone, for the system tests.

After the login a client sends text commands ending in CR LF; a GOP request
(GET_/GOTO_INDEX, GET_/GOTO_PREV_INDEX, GET_/GOTO_TIME) is answered with the
data file's header, the position header of the GOP, its group header, its
data units, the position header of the next GOP in the requested direction
and a closing group header. The reply has no length field: it is parsed unit
by unit, the data file's stream list telling which streams carry a time word.
"""
import socket
import struct
import time

import archive_reader

POSITION_MAGIC = 0xE5E5E505
FILE_MAGIC = 0xB505B5B5
GROUP_MAGIC = 0xB5B5B505
FIRST = 1 << 23
LAST = 1 << 22
GRANTED = b"LENGTH=16\r\nZARN_ANSWER=OK\r\n"


class Unit:
    """One data unit as sent: chunk word, time word (first chunks of video),
    payload."""

    def __init__(self, word, time_word, payload):
        self.word, self.time_word, self.payload = word, time_word, payload
        self.stream = word >> 24
        self.first = bool(word & FIRST)
        self.last = bool(word & LAST)

    def raw(self):
        tw = b"" if self.time_word is None else struct.pack("<I", self.time_word)
        return struct.pack("<I", self.word) + tw + self.payload


class Gop:
    def __init__(self):
        self.header = b""        # the data file's header (b"" when not sent)
        self.position = None     # (file, index, time)
        self.group = b""         # the group header with its alarm streams
        self.units = []
        self.next = None         # (file, index, time)
        self.closing = b""       # 13 bytes: magic, time, byte count, 0

    def error_mode(self):
        """A damaged GOP is closed by an empty group header (a whole one
        counts its bytes)."""
        return self.closing == struct.pack("<I", GROUP_MAGIC) + bytes(9)


class Client:
    def __init__(self, port, user=b"admin", password=b"admin", timeout=30):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.s.sendall(b"LOGIN=" + user + b"\r\nPASS=" + password + b"\r\n")
        got = self.recv(len(GRANTED))
        assert got == GRANTED, got
        self.types = {}   # stream -> type bits, per data file header seen

    def close(self):
        self.s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, line):
        self.s.sendall(line.encode() + b"\r\n")

    def recv(self, n):
        data = b""
        while len(data) < n:
            chunk = self.s.recv(n - len(data))
            assert chunk, f"closed after {len(data)} of {n} bytes"
            data += chunk
        return data

    def nothing_more(self, wait=0.3):
        self.s.settimeout(wait)
        try:
            return self.s.recv(1) == b""
        except socket.timeout:
            return True
        finally:
            self.s.settimeout(30)

    def start_stop(self):
        self.send("GET_START_STOP")
        magic, *six = struct.unpack("<I6i", self.recv(28))
        assert magic == 0x5354544D
        return six

    def _position(self):
        magic, f, i, t, zero = struct.unpack("<IIiiI", self.recv(20))
        assert magic == POSITION_MAGIC and zero == 0, (hex(magic), zero)
        return (f, i, t)

    def gop(self, command, file, index):
        """Sends a position command (GET_INDEX, GOTO_PREV_INDEX, ...)."""
        self.send("%s_%08X%08X" % (command, file, index & 0xFFFFFFFF))
        return self.read_gop()

    def read_gop(self):
        g = Gop()
        word = self.recv(4)
        if struct.unpack("<I", word)[0] == FILE_MAGIC:
            rest = self.recv(4)
            trailer, trailer_len = struct.unpack("<HH", rest)
            g.header = word + rest + self.recv(trailer + trailer_len - 8)
            s = archive_reader.ArchiveSet("", 0)
            assert archive_reader._read_header(s, g.header) is not None, s.problems
            self.types = dict(s.types)
            word = self.recv(4)
        assert struct.unpack("<I", word)[0] == POSITION_MAGIC
        f, i, t, zero = struct.unpack("<IiiI", self.recv(16))
        g.position = (f, i, t)
        head = self.recv(13)
        assert struct.unpack_from("<I", head)[0] == GROUP_MAGIC
        g.group = head + self.recv(head[12])
        while True:
            (w,) = struct.unpack("<I", self.recv(4))
            if w == POSITION_MAGIC:
                f, i, t, zero = struct.unpack("<IiiI", self.recv(16))
                g.next = (f, i, t)
                break
            stream = w >> 24
            video = self.types.get(stream, 0) & archive_reader.T_VIDEO
            tw = None
            if video and w & FIRST:
                (tw,) = struct.unpack("<I", self.recv(4))
            g.units.append(Unit(w, tw, self.recv(w & 0xFFFF)))
        g.closing = self.recv(13)
        assert struct.unpack_from("<I", g.closing)[0] == GROUP_MAGIC
        return g


def frames(gops, stream):
    """(time word, payload) of the whole frames of a stream, in order."""
    out, cur = [], None
    for g in gops:
        for u in g.units:
            if u.stream != stream:
                continue
            if u.first:
                cur = [u.time_word, u.payload]
            elif cur is not None:
                cur[1] += u.payload
            if u.last and cur is not None:
                out.append((cur[0], cur[1]))
                cur = None
    return out


def local_time(t):
    """The protocol's "dd/mm/yyyy,hh:mm:ss" of a time, in local time."""
    return time.strftime("%d/%m/%Y,%H:%M:%S", time.localtime(t))
