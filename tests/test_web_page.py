"""The camera page behind the demo's web server: lighttpd (Debian's) serves
the sandbox root's usr/local/www with platform/www/web-site's configuration
on a free loopback port, snapget answers as CGI, and the page, opened in
headless Chromium, shows each camera's snapshot under its configured name,
and "no signal" on the tile of a camera without one.

The screenshot (PNG, decoded here with zlib) is compared with the cameras'
snapshots as djpeg decodes them, tile by tile, at an eighth of the size.
"""
import json
import shutil
import struct
import subprocess
import urllib.error
import urllib.request
import zlib
from pathlib import Path

import pytest

from conftest import BUILD, SLOW, SOURCE
from test_server_core import free_port, listening
from test_snapshots import STILL, Snap

LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
WEB_SITE = SOURCE / "platform" / "www" / "web-site"
# Straight to the loopback server, whatever proxy the environment names.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))

pytestmark = [
    pytest.mark.skipif(not (BUILD / "bin" / "snapget").exists(), reason="snapget not built"),
    pytest.mark.skipif(not Path(LIGHTTPD).exists(),
                       reason="lighttpd is not installed (platform/bootstrap.sh installs it)"),
]

NO_SIGNAL_CAMERA = 2
NAMES = ["Front door", "Yard <gate> & \"back\"", "Garage", "Camera 3"]
# The page's fixed layout: 8 px margins and gaps, a 24 px caption, 352 x 288 pictures.
TILE_X = [8 + n * (352 + 8) for n in range(4)]
PICTURE_Y = 8 + 24
WINDOW = (8 + 4 * 352 + 3 * 8 + 8, 8 + 24 + 288 + 8)
SCALE = 8


class Web:
    def __init__(self, sandbox, port):
        self.sandbox = sandbox
        self.port = port
        self.url = f"http://127.0.0.1:{port}/"

    def get(self, path):
        """(status, content type, body) of one request."""
        try:
            with DIRECT.open(self.url + path, timeout=30 * SLOW) as r:
                return r.status, r.headers.get("Content-Type"), r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type"), e.read()


@pytest.fixture
def web(sandbox):
    Snap(sandbox, STILL + f"cam{NO_SIGNAL_CAMERA}.signal=0\n")
    ini = sandbox.path("/etc/streams.ini")
    text = ini.read_text()
    for n, name in enumerate(NAMES[:3]):
        assert f"name = 'Camera {n}'" in text
        text = text.replace(f"name = 'Camera {n}'", f"name = '{name}'")
    ini.write_text(text)
    # The page without a login (test_web_login has the login).
    sandbox.path("/etc/user.cfg").write_text("AUTH_ENABLE=off\n")
    assert sandbox.run(["webusers"]).returncode == 0
    port = free_port()
    r = subprocess.run([str(WEB_SITE), str(sandbox.root), "--port", str(port)], env=sandbox.env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    conf = sandbox.path("/etc/lighttpd/lighttpd.conf")
    proc = sandbox.start(LIGHTTPD, ["-D", "-f", conf], stderr=subprocess.PIPE)
    sandbox.wait_for(lambda: listening(port) or proc.poll() is not None, what="lighttpd")
    assert proc.poll() is None, proc.stderr.read()
    return Web(sandbox, port)


def test_page_names_and_snapshots_over_http(web):
    status, kind, body = web.get("")
    assert (status, kind) == (200, "text/html; charset=utf-8")
    assert b"cgi-bin/snapget?camera=" in body
    status, kind, body = web.get("cameras.json")
    assert (status, json.loads(body)) == (200, {"cameras": NAMES})
    status, kind, body = web.get("cgi-bin/snapget?camera=0&width=352&height=288&quality=75")
    assert (status, kind) == (200, "image/jpeg")
    assert body[:2] == b"\xff\xd8" and body[-2:] == b"\xff\xd9"
    status, kind, body = web.get(f"cgi-bin/snapget?camera={NO_SIGNAL_CAMERA}&width=352&height=288")
    assert (status, body) == (503, b"-5: NO_SIGNAL\n")
    status, _, _ = web.get("cgi-bin/snapget?camera=9")
    assert status == 400
    # Nothing of the root but the document root is served.
    assert web.get("../../../etc/user.cfg")[0] in (400, 403, 404)


# ------------------------------------------------------------ in a browser

def png_pixels(data):
    """(width, height, rows of RGB bytes) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, head = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, color, _, _, interlace = head
    assert depth == 8 and color in (2, 6) and interlace == 0, head
    bpp = 3 if color == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                c = prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line) if bpp == 3 else
                    bytes(v for k, v in enumerate(line) if k % 4 != 3))
        prev = line
    return width, height, rows


def blocks(rows, x0, y0, w, h):
    """Mean RGB of each SCALE x SCALE block of the area."""
    out = []
    for by in range(y0, y0 + h, SCALE):
        for bx in range(x0, x0 + w, SCALE):
            s = [0, 0, 0]
            for y in range(by, by + SCALE):
                row = rows[y]
                for x in range(bx, bx + SCALE):
                    for c in range(3):
                        s[c] += row[3 * x + c]
            out.append(tuple(v / (SCALE * SCALE) for v in s))
    return out


def difference(a, b):
    return sum(abs(p - q) for u, v in zip(a, b) for p, q in zip(u, v)) / (3 * len(a))


def snapshot_rows(sandbox, tmp_path, camera):
    r = sandbox.run(["snapget", "-o", "-c", camera, "-w", 352, "-h", 288])
    assert r.returncode == 0, r.stderr
    ppm = subprocess.run(["djpeg", "-pnm"], input=r.stdout, capture_output=True, timeout=30).stdout
    magic, w, h, _, samples = ppm.split(maxsplit=4)
    assert (magic, int(w), int(h)) == (b"P6", 352, 288)
    return [samples[y * 352 * 3:(y + 1) * 352 * 3] for y in range(288)]


def chromium(tmp_path, *args):
    home = tmp_path / "browser-home"
    home.mkdir(exist_ok=True)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "XDG_CONFIG_HOME": str(home),
           "XDG_CACHE_HOME": str(home)}
    r = subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                        "--no-first-run", "--hide-scrollbars", "--force-device-scale-factor=1",
                        f"--user-data-dir={home / 'profile'}",
                        f"--virtual-time-budget={int(4000 * SLOW)}",
                        *args], env=env, capture_output=True, timeout=120 * SLOW)
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
    return r.stdout


@pytest.mark.skipif(CHROMIUM is None,
                    reason="chromium is not installed (platform/bootstrap.sh installs it)")
def test_page_shows_each_camera_in_its_tile(web, sandbox, tmp_path):
    dom = chromium(tmp_path, "--dump-dom", web.url).decode()
    for n, name in enumerate(NAMES):
        escaped = name.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        assert f"<figcaption>{escaped}</figcaption>" in dom, dom
    down = dom[dom.index(f'id="camera{NO_SIGNAL_CAMERA}"'):]
    down = down[:down.index("</figure>")]
    assert 'class="down"' in down and "<b>no signal</b>-5: NO_SIGNAL" in down, down
    assert dom.count('class="down"') == 1, dom

    shot = tmp_path / "page.png"
    chromium(tmp_path, f"--screenshot={shot}", f"--window-size={WINDOW[0]},{WINDOW[1]}", web.url)
    width, height, rows = png_pixels(shot.read_bytes())
    assert (width, height) == WINDOW
    tiles = [blocks(rows, TILE_X[n], PICTURE_Y, 352, 288) for n in range(4)]
    pictures = {n: blocks(snapshot_rows(sandbox, tmp_path, n), 0, 0, 352, 288)
                for n in range(4) if n != NO_SIGNAL_CAMERA}
    for n, picture in pictures.items():
        own = difference(tiles[n], picture)
        others = [difference(tiles[m], picture) for m in pictures if m != n]
        assert own < 6, (n, own)
        assert own * 3 < min(others), (n, own, others)
    # The tile without signal is the dark red of the mark, not a picture.
    mean = [sum(b[c] for b in tiles[NO_SIGNAL_CAMERA]) / len(tiles[NO_SIGNAL_CAMERA])
            for c in range(3)]
    assert mean[0] > 40 and mean[1] < 40 and mean[2] < 40, mean
