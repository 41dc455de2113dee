"""video.qvs as its clients see it: the role chosen by the start name or by an
all-in-one client's first byte, the LOGIN=/PASS= exchange against the user
file with its answer framing, refusals, retries and failures, the 60-second
login deadline, the client limit, and clients that send what they should not.

Servers run from the links of the sandbox root (usr/bin/video.online -> video.qvs)
on free ports written into a configuration file of their own; clients are
plain sockets (and dvclient, whose exit codes are checked too).
"""
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import SLOW

USERS = """AUTH_ENABLE=yes
NAME0=admin
PASSWD0=admin
LEVEL0=3
NAME1=viewer
PASSWD1=viewer
LEVEL1=1
NAME2=archivist
PASSWD2='archivist'
LEVEL2=2
NAME3=nobody
PASSWD3=nobody
LEVEL3=0
"""

GRANTED = b"LENGTH=16\r\nZARN_ANSWER=OK\r\n"
REFUSED = b"LENGTH=19\r\nZARN_ANSWER=ERROR\r\n"
BUSY = b"LENGTH=18\r\nZARN_ANSWER=BUSY\r\n"

ROLE_LINES = {
    "video.online": "act as Video Online streamer",
    "video.archive": "act as Video Archive manager",
    "video.events": "act as Video Events manager",
    "net.setup": "act as Network Setup application",
    "jpeg.stream": "act as Jpeg Stream application",
    "all.in.one": "act as Server application",
    "all.in.one_custom": "act as Server application (custom port)",
}
BANNER = "v0.9.6, (deepvault (video.online, net.setup, video.archive, video.events, qvsget))"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True when a socket listens on the TCP port (read from /proc, so that
    looking does not make a connection the server would serve)."""
    want = f":{port:04X} "
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if (fields[1] + " ").endswith(want) and fields[3] == "0A":
                        return True
        except FileNotFoundError:
            pass
    return False


def children(pid):
    """Pids whose parent is pid."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(d))
    return found


def status_value(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


class Server:
    def __init__(self, sandbox, role, port, proc):
        self.sandbox = sandbox
        self.role = role
        self.port = port
        self.proc = proc

    def log(self):
        return self.sandbox.log_lines(self.role)

    def connect(self, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout * SLOW)
        return s


def write_config(sandbox, sections, name="/etc/qvs.ini"):
    text = ""
    for section, keys in sections.items():
        text += f"[ {section} ]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items())
    sandbox.path(name).write_text(text)


@pytest.fixture
def servers(sandbox):
    """start(role, **keys): a server of that role on a free port, its section
    holding keys (maxclients, ...); the user file is USERS."""
    sandbox.path("/etc/user.cfg").write_text(USERS)
    sections = {}
    # The client processes write to /dev/null: sanitizer reports go to files.
    env = dict(sandbox.env)
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        env[var] = env.get(var, "") + f":log_path={sandbox.logdir}/sanitizer"

    def start(role, users=None, **keys):
        if users is not None:
            sandbox.path("/etc/user.cfg").write_text(users)
        port = keys.pop("port", None) or free_port()
        sections[role] = {"port": port, **keys}
        write_config(sandbox, sections)
        proc = sandbox.start(sandbox.path(f"/usr/bin/{role}"), ["--configfile=/etc/qvs.ini"],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sandbox.wait_for(lambda: listening(port) or proc.poll() is not None, timeout=10,
                         what=f"{role} listening on {port}")
        assert proc.poll() is None, sandbox.log_lines(role)
        return Server(sandbox, role, port, proc)

    yield start
    for p in sandbox.procs:
        if p.poll() is None:
            sandbox.stop(p)
    reports = sorted(sandbox.logdir.glob("sanitizer*"))
    assert not reports, "\n".join(r.read_text() for r in reports)


def read_answer(sock, timeout=10):
    """One answer frame: LENGTH=n CR LF, then n bytes. b"" when the server
    closed first."""
    sock.settimeout(timeout * SLOW)
    data = b""
    while b"\r\n" not in data:
        chunk = sock.recv(1)
        if not chunk:
            return data
        data += chunk
    m = re.fullmatch(rb"LENGTH=(\d+)\r\n", data)
    assert m, data
    want = int(m.group(1))
    body = b""
    while len(body) < want:
        chunk = sock.recv(want - len(body))
        if not chunk:
            break
        body += chunk
    return data + body


def login(sock, user, password, prefix=b""):
    sock.sendall(prefix + b"LOGIN=" + user.encode() + b"\r\nPASS=" + password.encode() + b"\r\n")
    return read_answer(sock)


def closed_by_server(sock, timeout=10):
    """True when the server closes the connection (end of stream or reset)
    within timeout seconds, reading away whatever comes first."""
    sock.settimeout(timeout * SLOW)
    try:
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


# --- start names, settings, descriptors -------------------------------------

@pytest.mark.parametrize("role", list(ROLE_LINES))
def test_start_name_chooses_role_and_section(sandbox, servers, role):
    server = servers(role, maxclients=7, ssl=1)
    lines = sandbox.wait_log(role, "maxclients: 7")
    start = lines.index(BANNER)
    assert lines[start:start + 7] == [
        BANNER, "config_path: /etc/qvs.ini", ROLE_LINES[role], f"Sector = {role}",
        f"port: {server.port}", "ssl: 1", "maxclients: 7"]
    # Closed standard descriptors would be taken by the next socket.
    for fd in (0, 1, 2):
        assert os.readlink(f"/proc/{server.proc.pid}/fd/{fd}") == "/dev/null"
    assert sandbox.stop(server.proc) == 0


def test_default_port_and_configuration_file(sandbox):
    """Without --configfile the section of /etc/streams.ini is read; a role
    whose section names no port listens on its own port."""
    if listening(5048):
        pytest.skip("port 5048 is taken on this machine")
    sandbox.path("/etc/streams.ini").write_text("[ common ]\ngop = 25\n")
    proc = sandbox.start(sandbox.path("/usr/bin/all.in.one_custom"),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sandbox.wait_for(lambda: listening(5048), what="all.in.one_custom on 5048")
    lines = sandbox.log_lines("all.in.one_custom")
    at = lines.index("config_path: /etc/streams.ini")
    assert lines[at + 3:at + 6] == ["port: 5048", "ssl: 0", "maxclients: 10"]
    assert sandbox.stop(proc) == 0


def test_unknown_start_name_is_refused(sandbox):
    sandbox.path("/etc/qvs.ini").write_text("[ video.qvs ]\nmodule_type = video.online\n")
    r = sandbox.run([sandbox.path("/usr/bin/video.qvs"), "--configfile=/etc/qvs.ini"])
    assert r.returncode != 0
    log = sandbox.log_path("video.qvs").read_text()
    assert ('sorry no functionality.\nYou can use me as "video.online" or "video.archive" or '
            '"video.events" or "net.setup" or "jpeg.stream".\n') in log
    assert sandbox.log_lines("video.qvs")[-1] == (
        "or name of module have same section in config file and type of module in section "
        "known.")

    r = sandbox.run([sandbox.path("/usr/bin/video.qvs"), "--configfile=/etc/none.ini"])
    assert r.returncode != 0
    assert sandbox.log_lines("video.qvs")[-1] == 'config file not accessable: "/etc/none.ini"'


def test_client_limit_follows_syn_backlog_and_slots(sandbox, servers):
    backlog = sandbox.path("/proc/sys/net/ipv4/tcp_max_syn_backlog")
    backlog.write_text("3\n")
    server = servers("video.archive", maxclients=0)
    # maxclients 0 means the kernel's backlog: three clients, not a fourth.
    held = []
    for _ in range(3):
        held.append(server.connect())
        assert login(held[-1], "admin", "admin") == GRANTED
    sandbox.wait_for(lambda: len(children(server.proc.pid)) == 3, what="three clients")
    # Every place held by a served client: the fourth is told so at once and
    # closed, never left waiting with nothing said.
    fourth = server.connect()
    fourth.sendall(b"LOGIN=admin\r\nPASS=admin\r\n")
    t0 = time.monotonic()
    assert read_answer(fourth) == BUSY
    assert closed_by_server(fourth)
    assert time.monotonic() - t0 < 1.0 * SLOW
    fourth.close()
    sandbox.wait_log("video.archive", "Client limit (3) reached: client told busy")
    t0 = time.monotonic()
    held.pop().close()
    # A child's end frees the slot at once, not after a long sleep.
    sandbox.wait_for(lambda: len(children(server.proc.pid)) == 2, what="a freed place")
    fourth = server.connect()
    assert login(fourth, "admin", "admin") == GRANTED
    assert time.monotonic() - t0 < 2 * SLOW
    for s in held + [fourth]:
        s.close()
    sandbox.stop(server.proc)

    backlog.write_text("4096\n")
    server = servers("video.events", maxclients=1000)
    sandbox.wait_log("video.events", "maxclients 1000 is beyond the 256 client slots, using 256")
    sandbox.stop(server.proc)

    backlog.unlink()
    server = servers("jpeg.stream", maxclients=0)
    sandbox.wait_log("jpeg.stream",
                     "sysctl: tcp_max_syn_backlog : error: No such file or directory")
    sandbox.wait_log("jpeg.stream", "maxclients 0 admits no client, using 10")


# --- login -------------------------------------------------------------------

LEVEL_TABLE = [
    # role, user, granted
    ("video.online", "viewer", True), ("jpeg.stream", "viewer", True),
    ("video.archive", "viewer", False), ("video.events", "viewer", False),
    ("net.setup", "viewer", False),
    ("video.archive", "archivist", True), ("video.events", "archivist", True),
    ("net.setup", "archivist", False), ("jpeg.stream", "archivist", True),
    ("net.setup", "admin", True), ("video.online", "admin", True),
    ("video.online", "nobody", False),
]


def test_login_grants_by_level_for_each_role(sandbox, servers):
    started = {}
    for role, user, granted in LEVEL_TABLE:
        if role not in started:
            started[role] = servers(role)
        with started[role].connect() as s:
            answer = login(s, user.upper() if user == "admin" else user, user)
            assert answer == (GRANTED if granted else REFUSED), (role, user)
            text = user.upper() if user == "admin" else user
            expect = (f"User '{text}' authenticated." if granted
                      else f"User '{text}' wasn't granted access.")
            sandbox.wait_log(role, expect)


def test_refused_level_may_log_in_again_and_pass_first_is_ignored(sandbox, servers):
    server = servers("video.archive")
    with server.connect() as s:
        s.sendall(b"PASS=admin\r\nHELLO\r\n")
        assert login(s, "viewer", "viewer") == REFUSED
        s.sendall(b"PASS=archivist\r\n")  # a refusal forgets the user: ignored
        assert login(s, "archivist", "archivist") == GRANTED
    lines = sandbox.wait_log("video.archive", "User 'archivist' authenticated.")
    assert lines.count("User 'viewer' wasn't granted access.") == 1


def test_three_failed_checks_end_the_connection(sandbox, servers):
    server = servers("video.online")
    with server.connect() as s:
        t0 = time.monotonic()
        for attempt in range(3):
            assert login(s, "admin", f"wrong{attempt}") == REFUSED
        # Each failed check costs its client 3 seconds.
        assert time.monotonic() - t0 >= 8.5
        assert closed_by_server(s)
    assert server.log().count("User 'admin' wasn't granted access.") == 3


def test_authentication_switched_off(sandbox, servers):
    server = servers("net.setup", users="NAME0=viewer\nPASSWD0=viewer\nLEVEL0=1\n"
                                        "AUTH_ENABLE=off\n")
    with server.connect() as s:
        assert login(s, "", "") == GRANTED  # level 255
    with server.connect() as s:
        assert login(s, "viewer", "viewer") == REFUSED  # its own level still counts
    with server.connect() as s:
        assert login(s, "stranger", "x") == GRANTED
    sandbox.path("/etc/user.cfg").write_text(USERS)
    with server.connect() as s:
        assert login(s, "", "") == REFUSED
    sandbox.path("/etc/user.cfg").unlink()
    with server.connect() as s:
        assert login(s, "", "") == REFUSED
    sandbox.wait_log("net.setup", "Can't read /etc/user.cfg")


@pytest.mark.parametrize("role", ["all.in.one", "all.in.one_custom"])
def test_all_in_one_role_bytes(sandbox, servers, role):
    server = servers(role)
    cases = [(1, "viewer", True, "video.online"), (10, "viewer", True, "video.online"),
             (2, "viewer", False, "video.archive"), (3, "archivist", True, "video.events"),
             (4, "archivist", False, "net.setup"), (4, "admin", True, "net.setup"),
             (6, "viewer", True, "jpeg.stream")]
    for byte, user, granted, name in cases:
        with server.connect() as s:
            answer = login(s, user, user, prefix=bytes([byte]))
            assert answer == (GRANTED if granted else REFUSED), (byte, user)
    for name, count in (("video.online", 2), ("video.archive", 1), ("video.events", 1),
                        ("net.setup", 2), ("jpeg.stream", 1)):
        sandbox.wait_log(role, f"I act as {name}", count=count)
        sandbox.wait_log(role, f"Sector = {name}", count=count)
    for byte in (5, 0, 7, 255):
        with server.connect() as s:
            s.sendall(bytes([byte]) + b"LOGIN=admin\r\nPASS=admin\r\n")
            assert closed_by_server(s)
        sandbox.wait_log(role, f"No program with number {byte}")


# --- the deadline ---------------------------------------------------------------

def test_login_deadline_of_60_seconds(sandbox, servers):
    """Every way of not logging in ends 60 s after the accept: no role byte,
    a role byte and nothing more, half a line, a line trickling in without
    its end, a refused login left idle."""
    online = servers("video.online")
    aio = servers("all.in.one")
    t0 = time.monotonic()
    silent_aio = aio.connect(timeout=90)
    byte_only = aio.connect(timeout=90)
    byte_only.sendall(b"\x01")
    half_line = online.connect(timeout=90)
    half_line.sendall(b"LOGIN=adm")
    trickle = online.connect(timeout=90)
    refused = online.connect(timeout=90)
    assert login(refused, "nobody", "nobody") == REFUSED
    clients = {"silent": silent_aio, "byte only": byte_only, "half line": half_line,
               "trickle": trickle, "refused": refused}
    ended = {}

    def watch(name, sock):
        closed_by_server(sock, timeout=90)
        ended[name] = time.monotonic() - t0

    threads = [threading.Thread(target=watch, args=item) for item in clients.items()
               if item[0] != "trickle"]
    for t in threads:
        t.start()
    # One byte a second, never a line feed: the deadline holds all the same.
    while time.monotonic() - t0 < 75:
        try:
            trickle.sendall(b"x")
        except OSError:
            break
        if not closed_by_server(trickle, timeout=1.0 / SLOW):
            continue
        break
    ended["trickle"] = time.monotonic() - t0
    for t in threads:
        t.join()
    for name, when in ended.items():
        assert 58 <= when <= 65, (name, when)
    assert aio.log().count("Authentication timeout") == 1
    assert aio.log().count("Authorization timeout") == 1
    assert online.log().count("Authorization timeout") == 3
    for s in clients.values():
        s.close()


def test_connections_without_login_cannot_lock_out_a_login(sandbox, servers):
    """Clients that wait for their login hold at most half of the client
    limit; a new connection that finds no room closes the one that has waited
    longest (at least a second). The 60-second limit is left to the rest, and
    a logged-in client is never closed for a new one."""
    server = servers("video.events", maxclients=16)
    served = []
    for _ in range(4):
        served.append(server.connect())
        assert login(served[-1], "archivist", "archivist") == GRANTED
    idle = [server.connect() for _ in range(16)]  # never send a byte
    sandbox.wait_for(lambda: len(children(server.proc.pid)) == 4 + 8, what="eight idle clients")
    for _ in range(15):  # while the idle ones take turns, never more than half wait
        assert len(children(server.proc.pid)) <= 4 + 8
        time.sleep(0.1)
    late = server.connect()
    t0 = time.monotonic()
    assert login(late, "admin", "admin") == GRANTED
    assert time.monotonic() - t0 < 3 * SLOW
    # The idle clients that came first were closed to make room, the logged-in
    # ones are still served, and no more than half the slots ever waited.
    assert closed_by_server(idle[0], timeout=1)
    for s in served + [late]:
        assert not closed_by_server(s, timeout=0.2)
    assert len(children(server.proc.pid)) <= 16
    assert any(l.startswith("Client without login closed for a new one (process ")
               for l in server.log())
    for s in served + idle + [late]:
        s.close()


# --- what clients should not send ---------------------------------------------------

def test_bad_input_leaves_the_server_and_other_clients_alone(sandbox, servers):
    # Room enough that the flood's connections, whose processes a loaded
    # machine ends slowly, never fill half of it with clients without a
    # login: else the one waiting longest (the first) is rightly sent away.
    server = servers("video.archive", maxclients=200)
    waiting = server.connect()  # logs in only at the end

    # Megabytes without a line end, then a proper login on the same connection.
    with server.connect() as s:
        chunk = b"A" * 65536
        for _ in range(80):
            s.sendall(chunk)
        assert login(s, "admin", "admin", prefix=b"\n") == GRANTED

    # Binary garbage with every byte value, then a login.
    with server.connect() as s:
        s.sendall(bytes(range(256)) * 200)
        assert login(s, "admin", "admin", prefix=b"\n") == GRANTED

    # A 100 KB login line keeps only its tail: ignored, like the PASS= after it.
    with server.connect() as s:
        s.sendall(b"LOGIN=" + b"x" * 100000 + b"\r\nPASS=x\r\n")
        s.settimeout(1.0)
        with pytest.raises(socket.timeout):
            s.recv(1)
        assert login(s, "archivist", "archivist") == GRANTED

    # A connection reset in the middle of a line ends its process at once.
    s = server.connect()
    s.sendall(b"LOGIN=adm")
    sandbox.wait_for(lambda: len(children(server.proc.pid)) == 2, what="two clients")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()
    sandbox.wait_for(lambda: len(children(server.proc.pid)) == 1, timeout=3,
                     what="the reset client's process to end")

    # Thousands of connections, four at a time, each ended by its client
    # (some after a few bytes) and then closed by the server.
    def flood(n):
        def client(count):
            for i in range(count):
                c = socket.create_connection(("127.0.0.1", server.port), timeout=10 * SLOW)
                if i % 3 == 0:
                    c.sendall(b"\x00garbage\xff" * (i % 7))
                c.shutdown(socket.SHUT_WR)
                assert closed_by_server(c)
                c.close()
        threads = [threading.Thread(target=client, args=(n // 4,)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def fds():
        return sorted(os.readlink(f"/proc/{server.proc.pid}/fd/{fd}")
                      for fd in os.listdir(f"/proc/{server.proc.pid}/fd"))

    flood(100)  # warm up
    sandbox.wait_for(lambda: len(children(server.proc.pid)) == 1, timeout=10, what="quiet")
    rss = status_value(server.proc.pid, "VmRSS")
    fds_before = fds()
    flood(2000 if SLOW == 1 else 500)
    sandbox.wait_for(lambda: len(children(server.proc.pid)) == 1, timeout=10,
                     what="every flood client's process to end")
    assert status_value(server.proc.pid, "VmRSS") - rss < 512, "the server grew"
    assert fds() == fds_before

    # The client that connected first is served as if nothing happened.
    assert login(waiting, "archivist", "archivist") == GRANTED
    waiting.close()
    assert server.proc.poll() is None
    assert sandbox.stop(server.proc) == 0


# --- dvclient --------------------------------------------------------------------------

def test_dvclient_reports_granted_refused_unreachable_and_protocol_errors(sandbox, servers):
    archive = servers("video.archive")
    aio = servers("all.in.one")
    port = str(archive.port)

    r = sandbox.run(["dvclient", "-u", "archivist", "-p", "archivist", "--role", "video.archive",
                     "-P", port, "127.0.0.1"])
    assert r.returncode == 0, r.stderr
    assert b"granted the login of user 'archivist'" in r.stdout

    r = sandbox.run(["dvclient", "-u", "viewer", "-p", "viewer", "--role", "video.archive",
                     "-P", port, "localhost"])
    assert r.returncode == 1
    assert b"refused the login of user 'viewer'" in r.stderr

    r = sandbox.run(["dvclient", "-u", "admin", "-p", "admin", "-P", str(free_port()),
                     "127.0.0.1"])
    assert r.returncode == 2
    assert b"cannot reach 127.0.0.1:" in r.stderr

    r = sandbox.run(["dvclient", "-u", "admin", "-p", "admin", "--role-byte", "5",
                     "-P", str(aio.port), "127.0.0.1"])
    assert r.returncode == 3
    assert b"closed the connection before answering" in r.stderr

    r = sandbox.run(["dvclient", "-u", "admin", "-p", "admin", "--role-byte", "4",
                     "-P", str(aio.port), "127.0.0.1"])
    assert r.returncode == 0, r.stderr
    assert b"net.setup at 127.0.0.1" in r.stdout

    # A server that answers something else entirely.
    with socket.socket() as fake:
        fake.bind(("127.0.0.1", 0))
        fake.listen(1)

        def answer_wrongly():
            c, _ = fake.accept()
            c.recv(100)
            c.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")
            c.close()

        t = threading.Thread(target=answer_wrongly)
        t.start()
        r = sandbox.run(["dvclient", "-u", "a", "-p", "b", "--login-only",
                         "-P", str(fake.getsockname()[1]), "127.0.0.1"])
        t.join()
    assert r.returncode == 3
    assert b"unexpected bytes" in r.stderr

    r = sandbox.run(["dvclient", "--role", "video.qvs", "127.0.0.1"])
    assert r.returncode == 64
