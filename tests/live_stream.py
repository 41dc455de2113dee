"""An independent reader of the live byte stream of a video.online connection.

The stream is the configuration digest, then group headers and frame chunks:

  digest        magic 0xB505B5B5, u16 trailer offset, u16 trailer length, ...
  group header  u32 0xB5B5B505, u32 gop_time, u32 bytes since the previous
                header (its 13 bytes included; after the digest: from its end),
                u8 0
  chunk         u32 word: bits 0-15 length, 16-21 level (bit 5 the alarm
                state), 22 last chunk, 23 first chunk, 24-31 stream; for the
                first chunk of a video stream (type 1 in the digest) a second
                u32: bits 0-15 time code, 16-23 low byte of frame_no, 24-31 0;
                then the payload

LiveReader takes bytes as they come and raises StreamError, with the byte
position, for anything out of order.
"""
import socket
import struct
import time

DIGEST_MAGIC = 0xB505B5B5
GROUP_MAGIC = 0xB5B5B505
FIRST = 1 << 23
LAST = 1 << 22
T_VIDEO = 1


class StreamError(Exception):
    pass


def parse_digest(d):
    """(device id, {stream: (type, codec, name, params)}, trailer bytes)."""
    magic, toff, tlen = struct.unpack_from("<IHH", d)
    if magic != DIGEST_MAGIC or toff > len(d) or toff + tlen > len(d):
        raise StreamError("not a digest")

    def string(pos):
        end = d.index(b"\0", pos)
        if end >= toff:
            raise StreamError("digest string runs into the trailer")
        return d[pos:end].decode("latin-1"), end + 1

    dev, pos = string(8)
    streams = {}
    while pos < toff:
        number, typ = d[pos], d[pos + 1]
        codec, pos = string(pos + 2)
        name, pos = string(pos)
        params, pos = string(pos)
        streams[number] = (typ, codec, name, params)
    return dev, streams, d[toff:toff + tlen]


class Frame:
    def __init__(self, stream, level, time_word, at):
        self.stream = stream
        self.level = level & 0x1F
        self.alarm = bool(level & 0x20)
        self.time_word = time_word
        self.time_code = None if time_word is None else time_word & 0xFFFF
        self.frame_lo = None if time_word is None else (time_word >> 16) & 0xFF
        self.chunks = []
        self.payload = bytearray()
        self.first_at = at
        self.done_at = None

    def __repr__(self):
        return f"Frame(stream={self.stream}, size={len(self.payload)}, chunks={self.chunks})"


class Group:
    def __init__(self, gop_time, counter, counted, at):
        self.gop_time = gop_time
        self.counter = counter   # what the header says
        self.counted = counted   # what the reader really saw since the last one
        self.frames = []
        self.at = at


class LiveReader:
    def __init__(self):
        self.buf = bytearray()
        self.pos = 0            # stream position of buf[0]
        self.digests = []
        self.streams = {}
        self.groups = []
        self.frames = []        # complete frames, in order
        self.units = []         # ("digest", bytes) / ("group", Group) / ("frame", Frame)
        self.since = None       # bytes since the last header (None before the digest)
        self.open = None
        self.received = 0

    def fail(self, what):
        raise StreamError(f"{what} at stream byte {self.pos}")

    def feed(self, data, now=None):
        now = time.monotonic() if now is None else now
        self.received += len(data)
        self.buf += data
        while self._unit(now):
            pass

    def _take(self, n):
        unit = bytes(self.buf[:n])
        del self.buf[:n]
        self.pos += n
        return unit

    def _unit(self, now):
        b = self.buf
        if len(b) < 4:
            return False
        word = struct.unpack_from("<I", b)[0]
        if self.since is None or (word == DIGEST_MAGIC and self.open is None):
            if word != DIGEST_MAGIC:
                self.fail(f"expected the digest, got {word:#010x}")
            if len(b) < 8:
                return False
            toff, tlen = struct.unpack_from("<HH", b, 4)
            if len(b) < toff + tlen:
                return False
            d = self._take(toff + tlen)
            _, self.streams, _ = parse_digest(d)
            self.digests.append(d)
            self.units.append(("digest", d))
            self.since = 0
            return True
        if word == GROUP_MAGIC:
            if len(b) < 13:
                return False
            if self.open is not None:
                self.fail("group header inside a frame")
            _, gop_time, counter, nalarm = struct.unpack_from("<IIIB", b)
            if nalarm != 0:
                self.fail("group header with alarm streams")
            g = Group(gop_time, counter, self.since, now)
            self._take(13)
            self.groups.append(g)
            self.units.append(("group", g))
            self.since = 13
            return True
        length = word & 0xFFFF
        level = (word >> 16) & 0x3F
        stream = word >> 24
        first, last = bool(word & FIRST), bool(word & LAST)
        head = 4
        if first != (self.open is None):
            self.fail(f"chunk flags {word:#010x} out of order")
        video = first and self.streams.get(stream, (0,))[0] == T_VIDEO
        if video:
            head = 8
        if len(b) < head + length:
            return False
        time_word = struct.unpack_from("<I", b, 4)[0] if video else None
        if video and time_word >> 24:
            self.fail("time word with bits 24-31 set")
        if first:
            self.open = Frame(stream, level, time_word, now)
        elif self.open.stream != stream:
            self.fail("chunk of another stream inside a frame")
        elif level != (self.open.level | (0x20 if self.open.alarm else 0)):
            self.fail("level changes inside a frame")
        unit = self._take(head + length)
        self.open.payload += unit[head:]
        self.open.chunks.append(length)
        self.since += head + length
        if last:
            f = self.open
            f.done_at = now
            self.open = None
            self.frames.append(f)
            self.units.append(("frame", f))
            if self.groups:
                self.groups[-1].frames.append(f)
        return True


class LiveClient:
    """A TCP client of the live service that reads into a LiveReader."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=10)
        self.reader = LiveReader()
        self.closed = False

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def read_for(self, seconds, until=None):
        """Reads for that long, or until until(reader) holds; False when the
        server closed the connection."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if until is not None and until(self.reader):
                return True
            self.sock.settimeout(max(0.001, min(0.1, deadline - time.monotonic())))
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except ConnectionResetError:
                data = b""
            if not data:
                self.closed = True
                return False
            self.reader.feed(data)
        return until is None or until(self.reader)

    def close(self):
        self.sock.close()
