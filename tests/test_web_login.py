"""The web server's login against the real lighttpd of a sandbox root: the
camera page, cameras.json and snapget need a user of level 1 and up from
/etc/user.cfg, qvsget level 2 (webgate), checked with HTTP Digest from the
password file webusers writes. AUTH_ENABLE off opens everything, a store
that cannot be read closes everything. Users changed through the setup
service count at the next request. Private cameras stay hidden from the
levels the live server hides them from.
"""
import json
import os
import re
import shutil
import socket
import subprocess

import pytest

from conftest import BUILD, SLOW, SOURCE
from test_server_core import free_port, listening
from test_snapshots import STILL, Snap

LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
WEB_SITE = SOURCE / "platform" / "www" / "web-site"

pytestmark = [
    pytest.mark.skipif(not all((BUILD / "bin" / p).exists()
                               for p in ("snapget", "snapbot", "webusers", "webgate")),
                       reason="snapget, snapbot, webusers or webgate not built"),
    pytest.mark.skipif(not os.path.exists(LIGHTTPD),
                       reason="lighttpd is not installed (platform/bootstrap.sh installs it)"),
    pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed"),
]

USERS = ("AUTH_ENABLE=yes\n"
         "NAME0=admin\nPASSWD0=admin\nLEVEL0=3\n"
         "NAME1=arch\nPASSWD1=arch pw\nLEVEL1=2\n"
         "NAME2=viewer\nPASSWD2=viewer\nLEVEL2=1\n"
         "NAME3=nolevel\nPASSWD3=nolevel\nLEVEL3=0\n")
SNAP = "cgi-bin/snapget?camera=0&width=352&height=288"
PROGRAMS = {"page": ("", 1), "names": ("cameras.json", 1), "snapget": (SNAP, 1),
            "qvsget": ("cgi-bin/qvsget?camera=0", 2)}


class Web:
    def __init__(self, sandbox, port):
        self.sb = sandbox
        self.port = port
        self.url = f"http://127.0.0.1:{port}/"

    def status(self, path, user=None, password=None, basic=False):
        """The HTTP status of one request, with Digest (or Basic) credentials."""
        args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*",
                "--max-time", str(int(30 * SLOW))]
        if user is not None:
            args += ["--basic" if basic else "--digest", "-u", f"{user}:{password}"]
        r = subprocess.run(args + [self.url + path], capture_output=True, text=True,
                           timeout=60 * SLOW)
        return int(r.stdout or 0)

    def users(self, text):
        """Replaces the store as the setup service does, then runs webusers."""
        path = self.sb.path("/etc/user.cfg")
        if text is None:
            path.unlink(missing_ok=True)
        else:
            path.write_text(text)
        r = self.sb.run(["webusers", "--reload"])
        assert r.returncode == 0, r.stderr

    def raw(self, request):
        """The first line of the answer to a hand-made request."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30 * SLOW) as s:
            s.sendall(request)
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        return data.split(b"\r\n", 1)[0]


def start_web(sandbox, users=USERS, snap=True):
    if snap:
        Snap(sandbox, STILL)
    # One whole set, so that qvsget has something to send (without an
    # archive it answers 404).
    folder = sandbox.path("/mnt/disc/videodata")
    folder.mkdir(parents=True, exist_ok=True)
    for f in (SOURCE / "tests" / "fixtures" / "archive-damaged" / "cut_at_a_group_boundary").glob(
            "00000001.*"):
        shutil.copy(f, folder / f.name)
    if users is not None:
        sandbox.path("/etc/user.cfg").write_text(users)
    assert sandbox.run(["webusers"]).returncode == 0
    port = free_port()
    r = subprocess.run([str(WEB_SITE), str(sandbox.root), "--port", str(port)], env=sandbox.env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    proc = sandbox.start(LIGHTTPD, ["-D", "-f", sandbox.path("/etc/lighttpd/lighttpd.conf")],
                         stderr=subprocess.PIPE)
    sandbox.wait_for(lambda: listening(port) or proc.poll() is not None, what="lighttpd")
    assert proc.poll() is None, proc.stderr.read()
    web = Web(sandbox, port)
    web.proc = proc
    return web


@pytest.fixture
def web(sandbox):
    return start_web(sandbox)


def expected(level, need, right):
    if not right or level < 1:
        return 401
    return 200 if level >= need else 403


def test_levels_by_program_and_password(web):
    for user, password, level in (("admin", "admin", 3), ("arch", "arch pw", 2),
                                  ("viewer", "viewer", 1), ("nolevel", "nolevel", 0)):
        for program, (path, need) in PROGRAMS.items():
            for right in (True, False):
                got = web.status(path, user, password if right else password + "x")
                assert got == expected(level, need, right), (user, program, right)
    for program, (path, _) in PROGRAMS.items():
        assert web.status(path) == 401, program
        assert web.status(path, "ADMIN", "admin") == 401, program  # Digest hashes the name
    # Basic credentials are never taken over plain HTTP.
    assert web.status(SNAP, "admin", "admin", basic=True) == 401
    # The password file is the web server's alone.
    assert oct(os.stat(web.sb.path("/etc/lighttpd/web-users.htdigest")).st_mode & 0o777) == "0o600"


# Every CGI program of the web root and the level it needs, with a request
# that it answers for a user of that level.
CGI_LEVELS = {"snapget": (SNAP, 1), "qvsget": ("cgi-bin/qvsget?camera=0", 2),
              "snapshot.sh": ("cgi-bin/snapshot.sh", 3)}


def test_every_cgi_program_of_the_root_as_every_level(web):
    """The web server's configuration names each program's level: the
    system report is for level 3 only, as over the setup service."""
    found = sorted(p.name for p in web.sb.path("/usr/local/www/cgi-bin").iterdir())
    assert found == sorted(CGI_LEVELS), "a CGI program without a level in this test"
    users = (("admin", "admin", 3), ("arch", "arch pw", 2), ("viewer", "viewer", 1),
             ("nolevel", "nolevel", 0))
    for name, (path, need) in CGI_LEVELS.items():
        for user, password, level in users:
            got = web.status(path, user, password)
            assert got == expected(level, need, True), (name, user)
    report = web.sb.path("/var/log/standins.log")
    runs = report.read_text().count("snapshot.sh") if report.exists() else 0
    assert runs == 1  # refused before it ran: only admin's request made a report
    # A program that the configuration does not name needs the highest level.
    extra = web.sb.path("/usr/local/www/cgi-bin/extra.cgi")
    extra.write_text("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nextra\\n'\n")
    extra.chmod(0o755)
    assert web.status("cgi-bin/extra.cgi", "admin", "admin") == 200
    assert web.status("cgi-bin/extra.cgi", "arch", "arch pw") == 403
    # Trailing path parts and a query do not lower a program's level.
    assert web.status("cgi-bin/snapshot.sh/x?camera=0", "viewer", "viewer") in (403, 404)
    assert web.status("cgi-bin/snapshot.sh?x=snapget", "viewer", "viewer") == 403


def test_auth_off_opens_and_an_unreadable_store_closes(web):
    web.users("AUTH_ENABLE=off\n" + USERS.split("\n", 1)[1])
    web.sb.wait_for(lambda: web.status("") == 200, what="lighttpd reloaded")
    for program, (path, _) in PROGRAMS.items():
        assert web.status(path) == 200, program
    web.users(USERS)
    web.sb.wait_for(lambda: web.status("") == 401, what="lighttpd reloaded")
    assert web.status(PROGRAMS["qvsget"][0], "arch", "arch pw") == 200
    web.users(None)
    for program, (path, _) in PROGRAMS.items():
        assert web.status(path, "admin", "admin") == 401, program
    assert "Can't read /etc/user.cfg" in web.sb.log_lines("webusers")


def test_names_that_cannot_stand_in_the_files_are_left_out(web):
    odd = ["a:b", "../../etc", "$(touch x)", "we ird", "x\\y"]
    text = USERS + "".join(f"NAME{10 + n}={name}\nPASSWD{10 + n}=pw\nLEVEL{10 + n}=3\n"
                           for n, name in enumerate(odd))
    web.users(text)
    for name in odd:
        assert web.status(SNAP, name, "pw") == 401, name
    assert web.status(SNAP, "admin", "admin") == 200
    assert sum("left out of the web server" in l for l in web.sb.log_lines("webusers")) == len(odd)
    lines = web.sb.path("/etc/lighttpd/web-users.htdigest").read_text().splitlines()
    assert [l.split(":")[0] for l in lines] == ["admin", "arch", "viewer"]


@pytest.mark.parametrize("authorization", [
    b"Digest", b"Digest ", b"Digest username=", b'Digest username="admin"',
    b'Digest username="admin", realm="deepvault", nonce="", uri="/", response=""',
    b'Digest username="admin\\", realm="deepvault", nonce="x", uri="/", response="' + b"0" * 32
    + b'"', b"Basic YWRtaW46YWRtaW4=", b"Basic !!!", b"Bearer x", b"\x00\xff" * 40,
    b'Digest username="' + b"a" * 60000 + b'"', b"Digest " + b"a=b," * 4000,
], ids=lambda a: f"{a[:24]!r}..{len(a)}")
def test_malformed_authorization_lets_nobody_in(web, authorization):
    line = web.raw(b"GET /" + SNAP.encode() + b" HTTP/1.1\r\nHost: x\r\nAuthorization: "
                   + authorization + b"\r\nConnection: close\r\n\r\n")
    assert re.match(rb"HTTP/1\.[01] 4\d\d ", line), line
    assert web.proc.poll() is None
    assert web.status(SNAP, "admin", "admin") == 200


def test_private_camera_hidden_below_setup_level(web):
    ini = web.sb.path("/etc/streams.ini")
    text = ini.read_text()
    assert "[ stream_1 ]\n" in text
    ini.write_text(text.replace("[ stream_1 ]\n", "[ stream_1 ]\nprivate = 1\n", 1))
    one = SNAP.replace("camera=0", "camera=1")
    assert web.status(one, "viewer", "viewer") == 403
    assert web.status(one, "arch", "arch pw") == 403
    assert web.status(one, "admin", "admin") == 200
    assert web.status(SNAP, "viewer", "viewer") == 200
    assert "Private camera." in web.sb.log_lines("snapget")
    # The configured name of a private camera never reaches the page.
    ini.write_text(ini.read_text().replace("[ stream_1 ]\n", "[ stream_1 ]\nname = 'Vault'\n", 1))
    r = subprocess.run([str(WEB_SITE), str(web.sb.root), "--port", str(web.port)],
                       env=web.sb.env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    names = json.loads(web.sb.path("/usr/local/www/cameras.json").read_text())["cameras"]
    assert names[1] == "Camera 1" and "Vault" not in names


def test_users_changed_through_the_setup_service(sandbox):
    from test_setup_service import System
    system = System(sandbox)
    # The store as shipped; the services of the system run, snapbot is not
    # needed: cameras.json stands for the level-1 programs.
    web = start_web(sandbox, users=None, snap=False)
    names, archive = PROGRAMS["names"][0], PROGRAMS["qvsget"][0]
    assert web.status(names, "admin", "admin") == 200
    assert web.status(names, "carol", "c") == 401
    c = system.connect()
    users = system.read("/etc/user.cfg") + b"NAME9=carol\nPASSWD9=c\nLEVEL9=2\n"
    assert c.put("PUT USER CONFIG", users).status == "OK"
    assert web.status(names, "carol", "c") == 200
    assert web.status(archive, "carol", "c") == 200
    users = users.replace(b"LEVEL9=2", b"LEVEL9=1")
    assert c.put("PUT USER CONFIG", users).status == "OK"
    assert web.status(archive, "carol", "c") == 403
    assert web.status(names, "carol", "c") == 200
    users = users.replace(b"NAME9=carol\nPASSWD9=c\nLEVEL9=1\n", b"")
    assert c.put("PUT USER CONFIG", users).status == "OK"
    assert web.status(names, "carol", "c") == 401
    assert web.status(names, "admin", "admin") == 200
    c.close()


@pytest.mark.skipif(CHROMIUM is None,
                    reason="chromium is not installed (platform/bootstrap.sh installs it)")
def test_page_in_a_browser_asks_for_a_login_then_shows_pictures(web, tmp_path):
    from test_web_page import chromium
    dom = chromium(tmp_path, "--dump-dom", web.url).decode()
    assert "<figcaption>" not in dom
    url = web.url.replace("http://", "http://viewer:viewer@")
    dom = chromium(tmp_path, "--dump-dom", url).decode()
    assert dom.count("<figcaption>") == 4, dom
    assert 'class="down"' not in dom, dom
    assert dom.count("blob:") == 4, dom


@pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl is not installed")
def test_tls_redirects_http_and_serves_https(sandbox):
    Snap(sandbox, STILL)
    sandbox.path("/etc/user.cfg").write_text(USERS)
    assert sandbox.run(["webusers"]).returncode == 0
    port, tls_port = free_port(), free_port()
    r = subprocess.run([str(WEB_SITE), str(sandbox.root), "--port", str(port), "--tls",
                        "--tls-port", str(tls_port)], env=sandbox.env, capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(port), str(tls_port)]
    pem = sandbox.path("/etc/lighttpd/server.pem")
    assert oct(os.stat(pem).st_mode & 0o777) == "0o600"
    proc = sandbox.start(LIGHTTPD, ["-D", "-f", sandbox.path("/etc/lighttpd/lighttpd.conf")],
                         stderr=subprocess.PIPE)
    sandbox.wait_for(lambda: (listening(port) and listening(tls_port)) or proc.poll() is not None,
                     what="lighttpd")
    assert proc.poll() is None, proc.stderr.read()

    def curl(*args):
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "--noproxy", "*", "--max-time",
                            str(int(30 * SLOW)), "-w", "%{http_code} %{redirect_url}", *args],
                           capture_output=True, text=True, timeout=60 * SLOW)
        return r.stdout

    assert curl(f"http://127.0.0.1:{port}/{SNAP}") == \
        f"301 https://127.0.0.1:{tls_port}/{SNAP}"
    https = f"https://127.0.0.1:{tls_port}/{SNAP}"
    assert curl("--cacert", str(pem), https).startswith("401")
    assert curl("--cacert", str(pem), "--digest", "-u", "viewer:viewer", https).startswith("200")
    assert curl("--cacert", str(pem), "--digest", "-u", "viewer:viewer",
                https.replace(SNAP, "cgi-bin/qvsget?camera=0")).startswith("403")
    # Without the demo's certificate the client does not trust the server.
    assert curl(https).startswith("000")
