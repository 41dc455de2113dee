"""qvsget, the archive download, as a CGI program of Debian's lighttpd: a
recording (camtap through memhub into the recorder, two sets with a gap) is
fetched over HTTP by time and length. Every response is compared byte for
byte with a model written from the archive format alone (tests/archive_reader.py
reads the sets): one piece per set, each the set's file header followed by
the groups from the first at or after the start time up to the first at or
after the start + length. Each piece must also read as a data file of whole
groups. Bad query strings get the default length or the archive's start; a
start after everything archived, or no archive at all, is a 404 with a
one-line reason, also when the file list lags behind the recording.
"""
import calendar
import os
import re
import struct
import subprocess
import time
import urllib.error

import pytest

import archive_reader
from conftest import SLOW
from test_dvexport import recording  # noqa: F401 (fixture)
from test_filelist import LIST, read_list
from test_web_page import DIRECT, LIGHTTPD, WEB_SITE
from test_server_core import free_port, listening
from pathlib import Path

pytestmark = pytest.mark.skipif(not Path(LIGHTTPD).exists(),
                                reason="lighttpd is not installed (platform/bootstrap.sh installs it)")


class Web:
    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.port = free_port()
        env = dict(sandbox.env, TZ="UTC")
        # Excerpts without a login (test_web_login has the login).
        sandbox.path("/etc/user.cfg").write_text("AUTH_ENABLE=off\n")
        assert sandbox.run(["webusers"]).returncode == 0
        r = subprocess.run([str(WEB_SITE), str(sandbox.root), "--port", str(self.port)], env=env,
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        conf = sandbox.path("/etc/lighttpd/lighttpd.conf")
        self.proc = sandbox.start(LIGHTTPD, ["-D", "-f", conf], stderr=subprocess.PIPE)
        sandbox.wait_for(lambda: listening(self.port) or self.proc.poll() is not None,
                         what="lighttpd")
        assert self.proc.poll() is None, self.proc.stderr.read()

    def url(self, query):
        return f"http://127.0.0.1:{self.port}/cgi-bin/qvsget?{query}"

    def get(self, query):
        """(status, content type, body); the body ends only when qvsget's
        output (and that of anything it started) is closed."""
        try:
            with DIRECT.open(self.url(query), timeout=60 * SLOW) as r:
                return r.status, r.headers.get("Content-Type"), r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type"), e.read()


def by_time(sets, t):
    """(set, index) of time t as the archive reader finds it, None outside."""
    for s in sets:  # oldest first: the older set wins a shared second
        if s.index[0].time <= t <= s.index[-1].time:
            return s, next(i for i, r in enumerate(s.index) if r.time >= t)
    for before, s in zip(sets, sets[1:]):
        if before.index[-1].time < t < s.index[0].time:
            return s, 0
    return None


def model(sets, start, length):
    """The expected body and its pieces [(set, from, to)]."""
    s, i = by_time(sets, start) or (sets[0], 0)
    t0 = s.index[i].time
    end = by_time(sets, t0 + length) or (sets[-1], len(sets[-1].index) - 2)
    pieces, offset = [], s.index[i].offset
    for k in range(sets.index(s), len(sets)):
        cur = sets[k]
        if cur is end[0]:
            pieces.append((cur, offset, cur.index[end[1]].offset))
            break
        pieces.append((cur, offset, None))
        if k + 1 == len(sets) or (sets[k + 1] is end[0] and end[1] == 0):
            break
        offset = sets[k + 1].index[0].offset
    body = b""
    for cur, a, b in pieces:
        data = Path(archive_reader.file_name(cur.folder, cur.number, "qvs3")).read_bytes()
        body += data[:cur.header_length] + data[a:b]
    return body, pieces


def check_pieces(body, pieces):
    """Each piece reads as a data file of whole groups."""
    pos = 0
    for cur, a, b in pieces:
        data = Path(archive_reader.file_name(cur.folder, cur.number, "qvs3")).read_bytes()
        n = cur.header_length + len(data[a:b])
        s = archive_reader.ArchiveSet(cur.folder, cur.number)
        archive_reader._read_data(s, body[pos:pos + n], True)
        # The first group of a piece names a previous group the piece leaves out.
        first = f"@{cur.header_length}: previous-group length "
        assert [p for p in s.problems if first not in p] == [], s.problems
        assert [g.time for g in s.groups] == [g.time for g in cur.groups
                                              if a <= g.offset < (b or len(data))]
        assert s.groups
        pos += n
    assert pos == len(body)


@pytest.fixture
def served(sandbox, recording):  # noqa: F811
    folder, sets = recording
    web = Web(sandbox)
    # The first request starts the list manager; its response still ends.
    status, kind, _ = web.get("UT=0")
    assert (status, kind) == (200, "video/qvs")
    want = [(s.number, len(s.index), s.index[0].time, s.index[-1].time) for s in sets]
    sandbox.wait_for(lambda: [r[:4] for r in read_list(sandbox) or []] == want,
                     what="the file list of the recording")
    return web, sets


def test_excerpts_over_http_are_whole_groups_with_their_headers(sandbox, served):
    web, sets = served
    a, b = sets
    t = a.index[2].time
    cases = [
        (f"UT={t}&TM=3", t, 3),                            # inside the first set
        (f"TM=60&UT={a.index[-3].time}", a.index[-3].time, 60),  # both sets, to the stop position
        (f"UT={a.index[-2].time}&TM={b.index[1].time - a.index[-2].time}",
         a.index[-2].time, b.index[1].time - a.index[-2].time),
        (f"UT={a.index[-1].time + 1}&TM=2", a.index[-1].time + 1, 2),  # a start in the gap
    ]
    g = time.gmtime(t)
    cases.append((f"YY={g.tm_year % 100}&MO={g.tm_mon}&DD={g.tm_mday}&HH={g.tm_hour}"
                  f"&MM={g.tm_min}&SS={g.tm_sec}&TM=4", t, 4))
    assert calendar.timegm(g) == t
    spans = set()
    for query, start, length in cases:
        status, kind, body = web.get(query)
        want, pieces = model(sets, start, length)
        assert (status, kind) == (200, "video/qvs"), query
        assert body == want, query
        check_pieces(body, pieces)
        spans.add(len(pieces))
    assert spans == {1, 2}
    # The first request may have come before the first list.
    assert sandbox.log_lines("qvsget").count("qvsget ok") in (len(cases), len(cases) + 1)

    # A standard client sees the server's status line and type.
    out = sandbox.root / "excerpt.qvs"
    r = subprocess.run(["curl", "-sS", "--noproxy", "*", "-D", "-", "-o", str(out),
                        web.url(cases[0][0])], capture_output=True, text=True,
                       timeout=60 * SLOW)
    assert r.returncode == 0, r.stderr
    head = r.stdout.lower().splitlines()
    assert re.match(r"http/1\.[01] 200 ok$", head[0]) and "content-type: video/qvs" in head, head
    want = model(sets, *cases[0][1:])[0]
    assert out.read_bytes() == want
    assert f"content-length: {len(want)}" in head or not any(
        h.startswith("content-length:") for h in head), head

    check_bad_queries(web, sets)


BAD_QUERIES = [
    ("TM=0&UT={t}", "t", 20),
    ("TM=-5&UT={t}", "t", 20),
    ("TM=99999999999999999999&UT={t}", "t", 20),
    ("TM=86401&UT={t}", "t", 20),
    ("", -1, 20),  # no year: the date does not convert
    ("YY=1969&MO=12&DD=31&TM=3", -1, 3),
    ("UT=abc&TM=3", 0, 3),
    ("UT=99999999999&TM=3", None, 3),  # after the archive: missing
    ("YY=2025&MO=13&DD=32&HH=25&MM=61&SS=61", 1769997721, 20),
]


def check_bad_queries(web, sets):
    t = sets[0].index[1].time
    for query, start, length in BAD_QUERIES:
        start = t if start == "t" else start
        status, kind, body = web.get(query.format(t=t))
        if start is None:
            assert (status, kind) == (404, "text/plain"), query
            assert body.count(b"\n") == 1 and body.startswith(b"Nothing archived"), body
            continue
        assert (status, kind) == (200, "video/qvs"), query
        assert body == model(sets, start, length)[0], query


def save_list(sandbox, records):
    """Replaces the list file as the manager does (a new file renamed over it)."""
    path = sandbox.path(LIST)
    tmp = path.with_name(path.name + ".test")
    tmp.write_bytes(b"".join(struct.pack("<IiiiI", *r) for r in records))
    os.replace(tmp, path)


def test_newest_minutes_past_a_stale_list(sandbox, served):
    """The manager rescans only every few minutes: a list that shows the
    first set only must not make the newest minutes answered with others."""
    web, sets = served
    a, b = sets
    full = read_list(sandbox)
    save_list(sandbox, full[:1])
    cases = [(b.index[1].time, 3), (a.index[-2].time, b.index[1].time - a.index[-2].time)]
    for start, length in cases:
        status, kind, body = web.get(f"UT={start}&TM={length}")
        want, pieces = model(sets, start, length)
        assert (status, kind) == (200, "video/qvs"), start
        assert body == want, start
        check_pieces(body, pieces)
    # After everything archived, even once the newest sets were looked at:
    # missing, with a one-line reason, never pictures of another time.
    save_list(sandbox, full[:1])
    status, kind, body = web.get(f"UT={b.index[-1].time + 60}&TM=20")
    assert (status, kind) == (404, "text/plain")
    assert body == b"Nothing archived at or after the requested time\n"


def test_no_archive_is_missing(sandbox):
    sandbox.path("/mnt/disc/videodata").mkdir(parents=True, exist_ok=True)
    web = Web(sandbox)
    status, kind, body = web.get("UT=1000000000&TM=20")
    assert (status, kind) == (404, "text/plain")
    assert body.count(b"\n") == 1, body
