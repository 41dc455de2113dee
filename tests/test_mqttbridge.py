"""mqttbridge against a real broker.

Debian's mosquitto runs on a free loopback port with a password file; the
messages are read with mosquitto_sub. memhub, statekeeper and (for motion)
camtap with its simulated capture run in the sandbox as in the demo.
"""
import json
import os
import pwd
import signal
import socket
import subprocess
import time

import pytest

import sysv
from conftest import SLOW
from test_camtap import raw_frames, streams_ini
from test_hub import Client as HubClient
from test_recorder import ini_set
from test_statekeeper import Client as StateClient

MOSQUITTO = "/usr/sbin/mosquitto"
USER, PASSWORD = "nvr", "s3cret"
STATE_KEY = 0x9F9F
RECORDER_KIND, RSEVENT_KIND, REPEAT_KIND = 0, 4, -1
SAVER_CLASS = 0

pytestmark = pytest.mark.skipif(not os.path.exists(MOSQUITTO), reason="needs Debian's mosquitto")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, sandbox, tmp_path):
        self.sb = sandbox
        self.port = free_port()
        pw = tmp_path / "passwd"
        subprocess.run(["mosquitto_passwd", "-b", "-c", str(pw), USER, PASSWORD], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(pw, 0o600)
        self.conf = tmp_path / "mosquitto.conf"
        self.conf.write_text(f"listener {self.port} 127.0.0.1\nallow_anonymous false\n"
                             f"password_file {pw}\npersistence false\n"
                             # Stays the test's own user: the password file is ours.
                             f"user {pwd.getpwuid(os.getuid()).pw_name}\n")
        self.proc = None
        self.start()

    def start(self):
        self.proc = self.sb.start(MOSQUITTO, ["-c", str(self.conf)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.sb.wait_for(self._listening, what="mosquitto listening")

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
            return True
        except OSError:
            return False

    def stop(self):
        self.sb.stop(self.proc)

    def args(self):
        return ["-h", "127.0.0.1", "-p", str(self.port), "-u", USER, "-P", PASSWORD]

    def subscribe(self, topic="#"):
        return Sub(self, topic)

    def retained(self, topic):
        """{topic: payload} of what the broker keeps under topic now."""
        r = subprocess.run(["mosquitto_sub", *self.args(), "-t", topic, "--retained-only",
                            "-W", "1", "-F", "%t\t%p"], capture_output=True, timeout=10)
        out = {}
        for line in r.stdout.decode(errors="replace").splitlines():
            t, _, p = line.partition("\t")
            out[t] = p
        return out

    def publish(self, topic, payload):
        # -s takes the payload whole from standard input; -n sends an empty one.
        subprocess.run(["mosquitto_pub", *self.args(), "-t", topic, "-s" if payload else "-n"],
                       input=payload, check=True, timeout=10)


class Sub:
    """mosquitto_sub in the background, its lines in a file."""

    def __init__(self, broker, topic):
        self.file = broker.sb.root / f"sub-{time.monotonic_ns()}.txt"
        self.out = open(self.file, "wb")
        self.proc = broker.sb.start("mosquitto_sub",
                                    [*broker.args(), "-t", topic, "-F", "%r\t%t\t%p"],
                                    stdout=self.out)
        self.sb = broker.sb
        time.sleep(0.3 * SLOW)

    def messages(self):
        out = []
        for line in self.file.read_bytes().decode(errors="replace").splitlines():
            parts = line.split("\t", 2)
            if len(parts) == 3:
                out.append((parts[0] == "1", parts[1], parts[2]))
        return out

    def wait(self, topic, payload=None, timeout=5, count=1):
        def seen():
            return sum(1 for _, t, p in self.messages()
                       if t == topic and (payload is None or p == payload)) >= count
        try:
            self.sb.wait_for(seen, timeout=timeout, what=f"{topic} {payload}")
        except AssertionError:
            raise AssertionError(f"no {topic} {payload!r}; seen:\n"
                                 + "\n".join(map(str, self.messages()[-30:])))

    def payloads(self, topic):
        return [p for _, t, p in self.messages() if t == topic]


def bridge_ini(sandbox, broker, **kv):
    settings = {"host": "127.0.0.1", "port": broker.port, "user": USER, "password": PASSWORD,
                "motion_hold": 1, "snapshot_url":
                "'http://127.0.0.1:8080/cgi-bin/snapget?camera=%d&width=352&height=288'"}
    settings.update(kv)
    for k, v in settings.items():
        ini_set(sandbox, "mqttbridge", k, v)


class System:
    def __init__(self, sandbox, tmp_path, cams=(0,), video=None, extra="", camtap=False, **kv):
        self.sb = sandbox
        ini = streams_ini(list(cams), gop=8, video=video)
        ini += ("[stream_200]\nON = 1\ntype = T_TEXT\ncodec = text\nname = 'Texts'\n"
                "[stream_254]\nON = 1\ntype = T_TEXT\ncodec = text\nname = 'Alarms'\n"
                "[rsconfig]\nname0 = 'Door'\nmessage_lock_on = '%s - activating'\n"
                "message_lock_off = '%s - deactivating'\n" + extra)
        sandbox.path("/etc/streams.ini").write_text(ini)
        sandbox.path("/etc/timer.ini").unlink(missing_ok=True)
        self.broker = Broker(sandbox, tmp_path)
        bridge_ini(sandbox, self.broker, **kv)
        self.hub = sandbox.start("memhub", ["-nowd"])
        sandbox.wait_log("memhub", "DeviceID = test")
        self.keeper = sandbox.start("statekeeper")
        sandbox.wait_for(lambda: self.keeper_q() is not None, what="statekeeper")
        self.cam = None
        if camtap:
            self.cam = sandbox.start("camtap")
        self.bridge = None

    def keeper_q(self):
        for key, qid, _ in sysv.queues():
            if key == STATE_KEY:
                return qid
        return None

    def start_bridge(self, wait=True):
        self.bridge = self.sb.start("mqttbridge")
        if wait:
            self.sb.wait_log("mqttbridge", "Connected to the hub")
            self.sb.wait_log("mqttbridge", f"Connected to the broker 127.0.0.1:{self.broker.port}")
        return self.bridge

    def log(self):
        return self.sb.log_lines("mqttbridge")


@pytest.fixture
def system(sandbox, tmp_path):
    return lambda **kw: System(sandbox, tmp_path, **kw)


def alarm_states(saver, wait=0.3):
    """The input states (6..9) statekeeper passed on to a recorder; the
    schedule and the periodic repeats of active inputs are left out."""
    out = []
    deadline = time.monotonic() + wait * SLOW
    while time.monotonic() < deadline:
        try:
            m = saver.recv(timeout=0.05)
        except TimeoutError:
            continue
        if 6 <= m.state <= 9 and m.kind != REPEAT_KIND:
            out.append((m.kind, m.state, m.value))
    return out


def msgsend(sandbox, stream, text):
    r = sandbox.run(["msgsend", "-n", str(stream), "-s", text])
    assert r.returncode == 0, r.stderr


# ------------------------------------------------------------------ events

def test_motion_alarm_and_recording_states_within_a_second(system, sandbox):
    raw_frames(sandbox.path("/dev/flash.yuv"), [30, 130, 230])
    sandbox.path("/dev/tvp5150").write_text("cam0.file=flash.yuv\n")
    s = system(camtap=True, video={0: "dval = 16\ndtime = 1\n"})
    sub = s.broker.subscribe()
    s.start_bridge()
    sub.wait("deepvault/availability", "online")
    # Motion from camtap's simulated pictures, with the level of the frame.
    sub.wait("deepvault/camera/0/motion", '{"state":"on","level":63}', timeout=10)

    # A recorder's state through statekeeper: camera 0 records on an event.
    client = StateClient(s.keeper_q())
    t0 = time.monotonic()
    client.state(RECORDER_KIND, 16, 1, alarm=1)
    sub.wait("deepvault/camera/0/recording", '{"state":"event"}', timeout=1)
    sub.wait("deepvault/event/state", '{"state":"on"}', timeout=1)
    assert time.monotonic() - t0 < 1.0 * SLOW
    client.state(RECORDER_KIND, 16, 0)
    sub.wait("deepvault/camera/0/recording", '{"state":"continuous"}', timeout=1)
    sub.wait("deepvault/event/state", '{"state":"off"}', timeout=1)

    # An alarm input through statekeeper, as the serial alarm program reports it.
    board = StateClient(s.keeper_q())
    board.register(RSEVENT_KIND)
    t0 = time.monotonic()
    board.state(RSEVENT_KIND, 8, 1, alarm=1)
    sub.wait("deepvault/alarm/3/state", '{"state":"on"}', timeout=1)
    sub.wait("deepvault/event/state", '{"state":"on"}', timeout=1)
    assert time.monotonic() - t0 < 1.0 * SLOW
    board.state(RSEVENT_KIND, 8, 0, alarm=1)
    sub.wait("deepvault/alarm/3/state", '{"state":"off"}', timeout=1)
    sub.wait("deepvault/event/state", '{"state":"off"}', timeout=1)
    board.unregister()

    # The serial alarm program's texts name the input.
    t0 = time.monotonic()
    msgsend(sandbox, 254, "Door - activating")
    sub.wait("deepvault/alarm/1/state", '{"state":"on"}', timeout=1)
    msgsend(sandbox, 254, "Door - deactivating")
    sub.wait("deepvault/alarm/1/state", '{"state":"off"}', timeout=1)
    # Any other text is passed on as it was posted.
    msgsend(sandbox, 200, 'Gate "B" open')
    sub.wait("deepvault/text/200", '{"stream":200,"text":"Gate \\"B\\" open"}', timeout=1)
    assert time.monotonic() - t0 < 3.0 * SLOW
    assert s.bridge.poll() is None


def test_signal_lost_and_back_from_camtap_texts(system, sandbox):
    s = system(cams=(0, 1))
    sub = s.broker.subscribe()
    s.start_bridge()
    sub.wait("deepvault/camera/1/signal", '{"state":"ok"}')
    msgsend(sandbox, 255, "Camera 1 off")
    sub.wait("deepvault/camera/1/signal", '{"state":"lost"}', timeout=1)
    msgsend(sandbox, 255, "Camera 1 on")
    sub.wait("deepvault/camera/1/signal", '{"state":"ok"}', timeout=1, count=2)


def test_recorder_that_does_not_record_is_shown(system, sandbox):
    """The recorder's status file (as the recorder framework writes it while
    it waits for a place at the hub): cameras off, and why."""
    s = system(cams=(0,))
    sub = s.broker.subscribe()
    s.start_bridge()
    sub.wait("deepvault/camera/0/recording", '{"state":"continuous"}')
    status = sandbox.path("/var/run/recorder.recstate")

    def say(text):  # replaced whole, as the recorder does
        status.with_suffix(".new").write_text(text)
        os.replace(status.with_suffix(".new"), status)

    say("state=not recording\nreason=no place at the hub\npid=1\n")
    sub.wait("deepvault/recorder", '{"state":"not recording","reason":"no place at the hub"}',
             timeout=3)
    sub.wait("deepvault/camera/0/recording", '{"state":"off"}', timeout=1)
    say("state=recording\npid=%d\n" % s.bridge.pid)  # a writer that runs
    sub.wait("deepvault/recorder", '{"state":"recording"}', timeout=3)
    sub.wait("deepvault/camera/0/recording", '{"state":"continuous"}', timeout=1, count=2)
    assert s.broker.retained("deepvault/recorder") == {"deepvault/recorder":
                                                       '{"state":"recording"}'}


# ------------------------------------------------------------------ retained and discovery

def test_retained_states_survive_a_bridge_restart(system, sandbox):
    s = system(cams=(0, 2))
    s.start_bridge()
    client = StateClient(s.keeper_q())
    client.state(RECORDER_KIND, 18, 1, alarm=1)
    sandbox.wait_for(lambda: s.broker.retained("deepvault/camera/2/recording").get(
        "deepvault/camera/2/recording") == '{"state":"event"}', what="retained recording")
    assert sandbox.stop(s.bridge) == 0
    kept = s.broker.retained("deepvault/#")
    assert kept["deepvault/availability"] == "offline"
    assert kept["deepvault/camera/2/recording"] == '{"state":"event"}'

    s.start_bridge()
    sandbox.wait_for(lambda: s.broker.retained("deepvault/availability").get(
        "deepvault/availability") == "online", what="online again")
    kept = s.broker.retained("deepvault/#")
    assert json.loads(kept["deepvault/camera/0/motion"]) == {"state": "off", "level": 0}
    assert json.loads(kept["deepvault/system"])["disc_free_mb"] >= 0


def test_discovery_names_the_published_topics_and_goes_when_a_camera_is_off(system, sandbox):
    s = system(cams=(0, 1))
    s.start_bridge()
    time.sleep(1.0 * SLOW)
    conf = s.broker.retained("homeassistant/#")
    kept = s.broker.retained("deepvault/#")
    cams = {t: json.loads(p) for t, p in conf.items() if "/camera" in t}
    assert len(cams) == 6  # motion, signal, recording for cameras 0 and 1
    for topic, c in cams.items():
        assert c["state_topic"] in kept, (topic, c["state_topic"])
        assert c["availability_topic"] == "deepvault/availability"
        assert c["unique_id"].startswith("deepvault_camera")
    motion = json.loads(conf["homeassistant/binary_sensor/deepvault/camera0_motion/config"])
    assert motion["device_class"] == "motion"
    assert json.loads(kept[motion["json_attributes_topic"]]) == {
        "snapshot_url": "http://127.0.0.1:8080/cgi-bin/snapget?camera=0&width=352&height=288"}
    for t, p in conf.items():
        json.loads(p)

    # Camera 1 switched off and the configuration reloaded: its entities go.
    ini_set(sandbox, "stream_1", "ON", 0)
    s.hub.send_signal(signal.SIGHUP)
    sandbox.wait_for(lambda: not any("camera1" in t for t in s.broker.retained("homeassistant/#")),
                     what="camera 1 entities removed")
    assert any("camera0" in t for t in s.broker.retained("homeassistant/#"))

    # Back on, and the bridge told directly.
    ini_set(sandbox, "stream_1", "ON", 1)
    s.bridge.send_signal(signal.SIGHUP)
    sandbox.wait_for(lambda: "homeassistant/binary_sensor/deepvault/camera1_motion/config" in
                     s.broker.retained("homeassistant/#"), what="camera 1 entities back")
    assert s.bridge.poll() is None


def test_snapshots_published_as_camera_images(system, sandbox):
    s = system(cams=(0, 1), snapshot_period=1)
    sandbox.start("snapbot")
    s.start_bridge()
    for cam in (0, 1):
        got = subprocess.run(["mosquitto_sub", *s.broker.args(), "-t", f"deepvault/camera/{cam}/image",
                              "-C", "1", "-N", "-W", str(int(20 * SLOW))],
                             capture_output=True, timeout=30 * SLOW)
        assert got.stdout[:2] == b"\xff\xd8" and got.stdout[-2:] == b"\xff\xd9", got.stdout[:40]
    conf = s.broker.retained("homeassistant/camera/#")
    entity = json.loads(conf["homeassistant/camera/deepvault/camera0/config"])
    assert entity["topic"] == "deepvault/camera/0/image"


# ------------------------------------------------------------------ robustness

def test_broker_away_for_ten_seconds(system, sandbox):
    s = system()
    s.start_bridge()
    client = StateClient(s.keeper_q())
    client.state(RECORDER_KIND, 16, 1)
    sandbox.wait_for(lambda: "deepvault/camera/0/recording" in s.broker.retained("deepvault/#"),
                     what="state published")
    s.broker.stop()
    # Events meanwhile wait in the backlog.
    client.state(RECORDER_KIND, 16, 0)
    msgsend(sandbox, 254, "Door - activating")
    sandbox.wait_log("mqttbridge", "Broker connection lost: the broker closed it")
    time.sleep(10)
    assert s.bridge.poll() is None
    s.broker.start()  # no persistence: the broker starts empty
    sandbox.wait_for(lambda: s.broker.retained("deepvault/alarm/1/state").get(
        "deepvault/alarm/1/state") == '{"state":"on"}', timeout=40, what="states published again")
    kept = s.broker.retained("deepvault/#")
    assert kept["deepvault/availability"] == "online"
    assert kept["deepvault/camera/0/recording"] == '{"state":"continuous"}'
    assert any(line.startswith("Can't reach the broker") for line in s.log())


def test_hub_and_statekeeper_started_again(system, sandbox):
    s = system()
    sub = s.broker.subscribe()
    s.start_bridge()
    sandbox.stop(s.keeper)
    sandbox.stop(s.hub)
    sandbox.wait_log("mqttbridge", "The hub has gone, waiting for it")
    s.hub = sandbox.start("memhub", ["-nowd"])
    sandbox.wait_log("memhub", "DeviceID = test", count=2)
    s.keeper = sandbox.start("statekeeper")
    sandbox.wait_log("mqttbridge", "Connected to the hub", count=2)
    msgsend(sandbox, 200, "after the restart")
    sub.wait("deepvault/text/200", '{"stream":200,"text":"after the restart"}')
    sandbox.wait_for(lambda: s.keeper_q() is not None, what="statekeeper")
    sandbox.wait_log("mqttbridge", "Registered with statekeeper", count=2)
    StateClient(s.keeper_q()).state(RECORDER_KIND, 16, 1)
    sub.wait("deepvault/camera/0/recording", '{"state":"event"}')
    assert s.bridge.poll() is None


def test_registered_beside_a_full_viewer_room_and_again_after_statekeeper(system, sandbox):
    """The bridge is one of the system's own at statekeeper: viewers that
    fill their room leave it its place, and it registers again by itself
    when statekeeper stops and starts."""
    s = system()
    viewers = [StateClient(s.keeper_q()) for _ in range(128 - 8)]
    for v in viewers:
        v.register(1)
    sandbox.wait_for(lambda: not viewers[-1].empty(), what="the viewer room filled")
    sub = s.broker.subscribe()
    s.start_bridge()
    sandbox.wait_log("mqttbridge", "Registered with statekeeper")
    sandbox.stop(s.keeper)
    sandbox.wait_log("mqttbridge", "statekeeper has stopped")
    s.keeper = sandbox.start("statekeeper")
    sandbox.wait_log("mqttbridge", "Registered with statekeeper", count=2)
    StateClient(s.keeper_q()).state(RECORDER_KIND, 16, 1)
    sub.wait("deepvault/camera/0/recording", '{"state":"event"}')
    assert "Refused by statekeeper" not in " ".join(s.log())


def test_broker_down_at_start_and_wrong_credentials(system, sandbox):
    s = system(password="wrong")
    s.start_bridge(wait=False)
    sandbox.wait_log("mqttbridge", "Connected to the hub")
    sandbox.wait_for(lambda: sum(1 for line in s.log() if line.startswith(
        "Broker refused the connection: Connection Refused: not authorised")) >= 2,
        timeout=15, what="two refusals")
    assert s.bridge.poll() is None
    assert "Connected to the broker" not in "\n".join(s.log())


def test_broker_that_never_answers(system, sandbox):
    mute = socket.socket()
    mute.bind(("127.0.0.1", 0))
    mute.listen(8)
    s = system(port=mute.getsockname()[1])
    s.start_bridge(wait=False)
    sandbox.wait_log("mqttbridge", "Connected to the hub")
    # The hub's notices are still taken while the broker says nothing.
    hub = HubClient()
    hub.attach(readonly=False)
    for _ in range(300):
        hub.produce(200, 8, data=b"tick\0")
    sandbox.wait_log("mqttbridge", "Can't reach the broker 127.0.0.1:%d: no answer to the "
                     "connection request, next try in 1 s" % mute.getsockname()[1], timeout=15)
    assert s.bridge.poll() is None
    assert not any(line.startswith("Dropped by the hub") for line in s.log())
    hub.close()
    mute.close()


# ------------------------------------------------------------------ commands

def test_commands_checked_strictly_and_logged(system, sandbox):
    s = system(cams=(0, 1), commands=1)
    saver = StateClient(s.keeper_q())
    saver.register(SAVER_CLASS)
    texts = HubClient()
    texts.attach()
    texts.connect()
    s.start_bridge()

    s.broker.publish("deepvault/command/camera/1/record", b"ON")
    assert alarm_states(saver, wait=2) == [(RSEVENT_KIND, 7, 1)]
    sandbox.wait_log("mqttbridge", "Command: camera 1 event recording on")
    s.broker.publish("deepvault/command/text/200", "Küche; $(reboot)".encode())
    n = texts.recv(timeout=5 * SLOW)
    assert n.stream == 200
    assert texts.segment.read(n.offset, n.size)[:-1].decode() == "Küche; $(reboot)"

    bad = [
        ("deepvault/command/camera/1/record", b"on"),
        ("deepvault/command/camera/1/record", b'{"state":"ON"}'),
        ("deepvault/command/camera/1/record", b"{"),
        ("deepvault/command/camera/3/record", b"ON"),   # switched off
        ("deepvault/command/camera/9/record", b"ON"),   # no such camera
        ("deepvault/command/camera/1/reboot", b"ON"),
        ("deepvault/command/text/0", b"x"),
        ("deepvault/command/text/200", b""),
        ("deepvault/command/text/200", b"a" * 256),
        ("deepvault/command/text/200", b"line\nbreak"),
        ("deepvault/command/text/200", b"\xff\xfe"),
        ("deepvault/command/text/200", bytes(range(256)) * 40),
    ]
    for topic, payload in bad:
        s.broker.publish(topic, payload)
    sandbox.wait_for(lambda: sum(1 for line in s.log()
                                 if line.startswith("Command refused on ")) == len(bad),
                     what="every bad command refused")
    assert alarm_states(saver) == []
    assert texts.notices() == []
    assert s.bridge.poll() is None


def test_commands_ignored_when_switched_off(system, sandbox):
    s = system()
    saver = StateClient(s.keeper_q())
    saver.register(SAVER_CLASS)
    s.start_bridge()
    s.broker.publish("deepvault/command/camera/0/record", b"ON")
    assert alarm_states(saver, wait=0.5) == []
    assert not any(line.startswith("Command") for line in s.log())
