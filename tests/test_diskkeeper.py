"""diskkeeper on real small file systems: size-limited tmpfs mounts inside
the test's private mount namespace stand for the main disc and the USB disc.

A recorder writing flat out onto a small disc keeps recording while
diskkeeper deletes the oldest sets, and what is left reads whole with the
independent reader, without a gap; outdated sets go by their last index
record; a move leaves equal bytes on the USB disc before the source goes; a
USB disc that fills loses its own oldest sets; the mail queue and lost+found
are trimmed; SIGUSR1 reloads the settings; bad settings, foreign files, a
folder where nothing may be deleted and a disc full before the start are met
with the documented messages, and nothing that was not meant to go goes.
"""
import os
import signal
import struct
import subprocess
import time

import pytest

import archive_reader
from conftest import SLOW, SOURCE
from test_recorder import System, configure, finish, ini_set, produce

MiB = 1 << 20
ARCHIVE = "/mnt/disc/videodata/"


# ------------------------------------------------------------------ set-up

def mount_tmpfs(path, size):
    path.mkdir(parents=True, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                       capture_output=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs in this namespace: " + r.stderr.decode())


@pytest.fixture
def mounts():
    made = []
    yield made
    for p in reversed(made):
        subprocess.run(["umount", "-l", str(p)], capture_output=True)


def disc(sandbox, mounts, logical, size):
    """A tmpfs of size at the logical mount point, with its usual folders."""
    p = sandbox.path(logical)
    mount_tmpfs(p, size)
    mounts.append(p)
    for sub in ("videodata", "mailstorage", "lost+found"):
        (p / sub).mkdir(exist_ok=True)
    return p


def settings(sandbox, **kv):
    base = {"round_robin": 1, "usb_extend_mode": 0, "max_storage_time": 0, "free_size": 0,
            "usb_free_size": 0, "interval": 1, "delete_old_mail": 0, "max_lost_found_time": 0}
    base.update(kv)
    for k, v in base.items():
        ini_set(sandbox, "saver", k, v)


def index_record(t):
    return struct.pack("<BBHI I12s", 0, 6, 0, t & 0xFFFFFFFF, 0, bytes([0, 0, 1, 0, 2, 0, 3, 0,
                                                                       16, 0, 17, 0]))


def make_set(folder, n, last_time, data_bytes=16, groups=3):
    """A set whose index ends at last_time; its data file holds data_bytes."""
    name = lambda ext: os.path.join(str(folder), "%08x.%s" % (n, ext))  # noqa: E731
    with open(name("qvs3"), "wb") as f:
        f.write(bytes([n & 0xFF]) * data_bytes)
    with open(name("id3"), "wb") as f:
        for g in range(groups):
            f.write(index_record(last_time - 10 * (groups - 1 - g)))
    open(name("evt"), "wb").close()
    return sorted(p for p in os.listdir(folder) if p.startswith("%08x." % n))


def names(folder):
    return sorted(os.listdir(folder))


def avail(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class Keeper:
    """A diskkeeper with its standard error in a file."""

    def __init__(self, sandbox, args=(), env=None):
        self.sb = sandbox
        self.out_path = sandbox.logdir / f"diskkeeper-{time.monotonic_ns()}.err"
        self.out = open(self.out_path, "w")
        self.proc = sandbox.start("diskkeeper", list(args), env=env, stdout=self.out,
                                  stderr=subprocess.STDOUT)

    def lines(self):
        return self.out_path.read_text(errors="replace").splitlines()

    def wait(self, line, count=1, timeout=20):
        self.sb.wait_for(lambda: self.lines().count(line) >= count, timeout,
                         what=f"{line!r} x{count} in diskkeeper's output:\n"
                              + "\n".join(self.lines()[-30:]))
        return self.lines()

    def cycles(self):
        return self.lines().count("CheckOldFiles")

    def wait_cycles(self, n=1, timeout=20):
        start = self.cycles()
        self.sb.wait_for(lambda: self.cycles() >= start + n + 1, timeout,
                         what="diskkeeper cycles:\n" + "\n".join(self.lines()[-30:]))

    def stop(self, sig=signal.SIGTERM):
        code = self.sb.stop(self.proc, sig)
        self.out.close()
        return code


# ------------------------------------------------------------------ recording

def test_recorder_at_full_speed_keeps_recording_on_a_small_disc(sandbox, mounts):
    mnt = disc(sandbox, mounts, "/mnt/disc", "96m")
    folder = mnt / "videodata"
    configure(sandbox, gop=10)
    settings(sandbox, free_size=32)
    keeper = Keeper(sandbox)
    sysm = System(sandbox)
    sysm.start_recorder(["-s", "3000000"])
    prod = produce(sandbox, ["--video", 2, "--seconds", 600, "--fps", 300,
                             "--size", "10000:20000"], wait=False)
    # Until the disc has been filled about twice over.
    deadline = time.monotonic() + 120 * SLOW
    while time.monotonic() < deadline:
        nums = archive_reader.set_numbers(folder)
        if nums and nums[-1] * 3000000 > 2 * 96 * MiB:
            break
        assert sysm.recorder.poll() is None, sandbox.log_lines("recorder")[-10:]
        time.sleep(0.2)
    else:
        raise AssertionError("the recorder wrote too little: %r" % names(folder))
    finish(prod)
    assert sysm.recorder.poll() is None, "the recorder stopped: " + repr(
        sandbox.log_lines("recorder")[-10:])
    assert sysm.stop_recorder() == 0
    assert keeper.stop() == 0

    out = keeper.lines()
    assert "Deleting the oldest files to clean some space" in out
    assert "Files deleted." in out
    assert not any(l.startswith("Error") for l in out), out
    assert not any("No space left" in l for l in sandbox.log_lines("recorder"))
    nums = archive_reader.set_numbers(folder)
    assert nums[0] > 0, "the oldest sets are gone"
    assert nums == list(range(nums[0], nums[-1] + 1)), "no gap in the rest"
    archive_reader.check_folder(str(folder) + "/")
    # Deleted whole: no file of a deleted set is left.
    for n in os.listdir(folder):
        assert int(n.split(".")[0], 16) >= nums[0], n
    # Each deletion began below the threshold and ended above it (the
    # recorder writes on meanwhile, so only roughly).
    assert avail(mnt) > 16 * MiB


def test_outdated_sets_go_after_reload(sandbox):
    folder = sandbox.path(ARCHIVE)
    now = int(time.time())
    day = 86400
    make_set(folder, 1, now - 5 * day)
    make_set(folder, 2, now - 4 * day)
    make_set(folder, 3, now - 2 * day)
    make_set(folder, 4, now - 9 * day)  # the newest, recording stopped: it ages too
    foreign = ["0.tmp", "notes.txt", "00000001.txt", ".00000005.newset"]
    for n in foreign:
        (folder / n).write_text("x")
    (folder / "00000001.dir").mkdir()
    settings(sandbox, max_storage_time=45)
    keeper = Keeper(sandbox)
    keeper.wait_cycles(1)
    assert not any(l.startswith("CheckMaxStorageTime") for l in keeper.lines())
    assert len(archive_reader.set_numbers(folder)) == 4

    ini_set(sandbox, "saver", "max_storage_time", 72)
    keeper.proc.send_signal(signal.SIGUSR1)
    keeper.wait("Recieve SIGUSR1: Reload config")
    keeper.wait("Files deleted", count=3)
    keeper.wait_cycles(1)
    out = keeper.lines()
    assert f"CheckMaxStorageTime on {ARCHIVE}" in out
    assert f"Deleting file {ARCHIVE}00000001.qvs3 (max storage limit)" in out
    assert f"Deleting file {ARCHIVE}00000004.qvs3 (max storage limit)" in out
    assert out.count("Deleting the outdated files") == 3
    assert archive_reader.set_numbers(folder) == [3]
    assert sorted(set(names(folder)) - set(foreign) - {"00000001.dir"}) == \
        ["00000003.evt", "00000003.id3", "00000003.qvs3"]

    # A reload that fails keeps the settings in force; SIGSEGV from outside
    # ends the loop.
    ini_set(sandbox, "saver", "free_size", "much")
    keeper.proc.send_signal(signal.SIGUSR1)
    keeper.wait("error during reloading config")
    keeper.wait_cycles(1)
    assert keeper.proc.poll() is None
    keeper.proc.send_signal(signal.SIGSEGV)
    assert keeper.proc.wait(10 * SLOW) == 0
    assert "SIGFAULT!!!" in keeper.lines()


def test_every_outdated_set_goes_but_the_one_held_for_writing(sandbox):
    """Recording stopped, two sets 12 and 11 days old, a week's limit: both
    go; a set the recorder holds open for writing stays whatever its age."""
    folder = sandbox.path(ARCHIVE)
    now = int(time.time())
    make_set(folder, 1, now - 12 * 86400)
    make_set(folder, 2, now - 11 * 86400)
    make_set(folder, 3, now - 10 * 86400)
    held = open(folder / "00000003.id3", "ab")  # stands for the recorder's open set
    try:
        settings(sandbox, max_storage_time=7)
        keeper = Keeper(sandbox)
        keeper.wait("Files deleted", count=2)
        keeper.wait_cycles(1)
        assert archive_reader.set_numbers(folder) == [3]
    finally:
        held.close()
    keeper.wait("Files deleted", count=3)
    assert names(folder) == []
    keeper.stop()


# ------------------------------------------------------------------ USB disc

def test_move_to_usb_then_the_usb_disc_fills(sandbox, mounts):
    main = disc(sandbox, mounts, "/mnt/disc", "64m")
    usb = disc(sandbox, mounts, "/mnt/usb", "64m")
    now = int(time.time())
    for n in range(0, 5):  # older sets already on the USB disc
        make_set(usb / "videodata", n, now - 100, 8 * MiB)
    for n in range(10, 14):
        make_set(main / "videodata", n, now - 50, 8 * MiB)
    moved = {p: (main / "videodata" / p).read_bytes()
             for p in os.listdir(main / "videodata") if p.startswith("0000000a.")}
    # Main: 32 MiB used, 32 free -> one set (8 MiB) moves for more than 36.
    # USB: 40 used, 24 free -> 16 after the move -> its oldest goes for 20.
    settings(sandbox, usb_extend_mode=2, free_size=36, usb_free_size=20)
    keeper = Keeper(sandbox, ["-e", "/mnt/usb"])
    keeper.wait("Files moved.")
    keeper.wait_cycles(1)
    assert keeper.stop() == 0
    out = keeper.lines()
    assert "usb_path = /mnt/usb/videodata/" in out
    assert "Moving the oldest files to usb disk" in out
    assert f"Moving file {ARCHIVE}0000000a.qvs3 to /mnt/usb/videodata/" in out
    assert "Deleting the oldest files from usb to clean some space" in out
    assert archive_reader.set_numbers(main / "videodata") == [11, 12, 13]
    assert archive_reader.set_numbers(usb / "videodata") == [1, 2, 3, 4, 10]
    for p, data in moved.items():
        assert (usb / "videodata" / p).read_bytes() == data, p
        assert not (main / "videodata" / p).exists()


def test_usb_disc_that_disappears_is_left_for_good(sandbox, mounts):
    main = disc(sandbox, mounts, "/mnt/disc", "64m")
    # The USB mount point lies on a small root file system, as on the board.
    rootfs = sandbox.path("/mnt/flash")
    mount_tmpfs(rootfs, "16m")
    mounts.append(rootfs)
    usb = disc(sandbox, mounts, "/mnt/flash/usb", "64m")
    now = int(time.time())
    for n in range(4):
        make_set(main / "videodata", n, now, 8 * MiB)
    # 32 MiB used, 32 free: one set moves for more than 36.
    settings(sandbox, usb_extend_mode=2, free_size=36, usb_free_size=1)
    keeper = Keeper(sandbox, ["-e", "/mnt/flash/usb"])
    keeper.wait("Files moved.")
    assert archive_reader.set_numbers(usb / "videodata") == [0]
    subprocess.run(["umount", str(usb)], check=True)
    mounts.remove(usb)
    # More wanted free: now the oldest sets are deleted, never copied onto
    # the small file system under the mount point.
    ini_set(sandbox, "saver", "free_size", 44)
    keeper.proc.send_signal(signal.SIGUSR1)
    keeper.wait("Recieve SIGUSR1: Reload config")
    keeper.wait("Files deleted.")
    keeper.wait_cycles(1)
    out = keeper.lines()
    assert out.count("Files moved.") == 1, out
    assert f"Deleting file {ARCHIVE}00000001.qvs3" in out
    assert archive_reader.set_numbers(main / "videodata") == [2, 3]
    assert os.listdir(sandbox.path("/mnt/flash/usb")) == []


def test_usb_instance_leaves_the_main_disc_alone(sandbox, mounts):
    usb = disc(sandbox, mounts, "/mnt/usb2", "64m")
    main_folder = sandbox.path(ARCHIVE)
    for n in range(3):
        make_set(main_folder, n, int(time.time()))
        make_set(usb / "videodata", n, int(time.time()), 4 * MiB)
    settings(sandbox, free_size=1 << 30, usb_free_size=1 << 30, max_storage_time=24)
    keeper = Keeper(sandbox, ["-u", "/mnt/usb2"])
    keeper.wait("Error: no file to delete on usb, and there is no free space!!!")
    out = keeper.lines()
    assert "usb_path = /mnt/usb2/videodata/" in out
    assert "CheckMaxStorageTime on /mnt/usb2/videodata/" in out
    assert not any(ARCHIVE in l for l in out), out
    assert archive_reader.set_numbers(main_folder) == [0, 1, 2]
    assert archive_reader.set_numbers(usb / "videodata") == [2]

    # A mount point with no disc (50 MiB or less) is left for good.
    small = disc(sandbox, mounts, "/mnt/usb3", "32m")
    for n in range(3):
        make_set(small / "videodata", n, int(time.time()))
    other = Keeper(sandbox, ["-u", "/mnt/usb3"])
    other.wait_cycles(2)
    assert not any(l.startswith("Deleting") for l in other.lines())
    assert archive_reader.set_numbers(small / "videodata") == [0, 1, 2]


# ------------------------------------------------------------------ mail, lost+found

def test_mail_queue_is_trimmed(sandbox):
    mail = sandbox.path("/mnt/disc/mailstorage")
    for i in range(12):
        (mail / ("17000001%02d_alarm.eml" % i)).write_text("mail")
    settings(sandbox, delete_old_mail=1, max_mail_size=10)
    keeper = Keeper(sandbox)
    keeper.wait_cycles(1)
    out = keeper.lines()
    assert [l for l in out if l.startswith("Deleting mail")] == [
        "Deleting mail file /mnt/disc/mailstorage/1700000100_alarm.eml ok",
        "Deleting mail file /mnt/disc/mailstorage/1700000101_alarm.eml ok"]
    assert len(os.listdir(mail)) == 10


FAKETIME = sorted(__import__("glob").glob("/usr/lib/*/faketime/libfaketime.so.1"))


@pytest.mark.skipif(os.environ.get("DEEPVAULT_SANITIZED") == "1" or not FAKETIME,
                    reason="libfaketime (LD_PRELOAD) does not mix with the address sanitiser")
def test_lost_found_files_older_than_the_limit_go(sandbox):
    lf = sandbox.path("/mnt/disc/lost+found")
    (lf / "#1234").write_text("orphan")
    (lf / "#1235").mkdir()
    settings(sandbox, max_lost_found_time=24)
    fresh = Keeper(sandbox)
    fresh.wait_cycles(1)
    assert (lf / "#1234").exists()
    assert fresh.stop() == 0
    # Two days on, the file's status change lies beyond the day.
    env = dict(sandbox.env, LD_PRELOAD=FAKETIME[0], FAKETIME="+2d", FAKETIME_NO_CACHE="1",
               NO_FAKE_STAT="1")  # the files keep their true times
    later = Keeper(sandbox, env=env)
    later.wait("Deleting lost+found file /mnt/disc/lost+found/#1234 ok")
    assert names(lf) == ["#1235"]


# ------------------------------------------------------------------ bad input

@pytest.mark.parametrize("value", [None, "lots", "''", "-3"])
def test_bad_setting_ends_the_start(sandbox, value):
    ini = sandbox.path("/etc/streams.ini")
    if value is None:
        ini.write_text("\n".join(l for l in ini.read_text().splitlines()
                                 if not l.strip().startswith("free_size")) + "\n")
    else:
        ini_set(sandbox, "saver", "free_size", value)
    r = sandbox.run(["diskkeeper"])
    assert r.returncode == 255
    lines = r.stderr.decode().splitlines()
    assert lines[-1] == "error during reading config", lines
    assert "Setting free_size in [saver] of /etc/streams.ini is missing or not valid" in lines


def test_unknown_option_is_refused(sandbox):
    for args in (["-x"], ["-u"], ["-u", "relative"], ["-u", "/a", "-e", "/b"]):
        r = sandbox.run(["diskkeeper", *args])
        assert r.returncode == 2, args
        assert b"usage:" in r.stderr


def test_disc_full_before_start_and_a_folder_that_refuses_deletes(sandbox, mounts):
    mnt = disc(sandbox, mounts, "/mnt/disc", "64m")
    folder = mnt / "videodata"
    now = int(time.time())
    for n in range(7):
        make_set(folder, n, now, 8 * MiB)
    with open(mnt / "ballast", "wb") as f:  # the rest of the disc, to the last byte
        try:
            while True:
                f.write(b"\0" * MiB)
                f.flush()
        except OSError:
            pass
    assert avail(mnt) < MiB

    # First read-only: nothing can go, the daemon says so and carries on.
    subprocess.run(["mount", "--bind", str(folder), str(folder)], check=True)
    mounts.append(folder)
    subprocess.run(["mount", "-o", "remount,bind,ro", str(folder)], check=True)
    settings(sandbox, free_size=20)
    keeper = Keeper(sandbox)
    keeper.wait("Error: no file to delete, and there is no free space!!!", count=2)
    assert any(l.startswith(f"Can't delete file {ARCHIVE}00000000.qvs3: ") for l in keeper.lines())
    assert archive_reader.set_numbers(folder) == list(range(7))
    assert keeper.proc.poll() is None

    # Writable again: the oldest sets go until more than 20 MiB are free.
    subprocess.run(["umount", str(folder)], check=True)
    mounts.remove(folder)
    keeper.wait("Files deleted.", count=3)
    keeper.wait_cycles(1)
    assert archive_reader.set_numbers(folder) == [3, 4, 5, 6]
    assert avail(mnt) > 20 * MiB
    assert (mnt / "ballast").exists()


# ------------------------------------------------------------------ platform

def test_start_script_instance_for_both_discs_keeps_its_messages(sandbox):
    sandbox.path("/mnt/usb/videodata").mkdir(parents=True, exist_ok=True)
    settings(sandbox)
    lib = sandbox.root / "usr/lib/deepvault/platform.sh"
    out = sandbox.root / "var/log/diskkeeper.out"
    start = f'. "{lib}"; dv_init "{sandbox.root}"; dv_start diskkeeper -e /mnt/usb'
    r = subprocess.run(["sh", "-c", start], env=sandbox.env, capture_output=True, text=True,
                       timeout=30 * SLOW)
    assert "diskkeeper: started" in r.stdout, r.stdout + r.stderr
    pid = int((sandbox.root / "var/run/diskkeeper.pid").read_text())
    try:
        sandbox.wait_for(lambda: out.exists() and "CheckOldFiles" in out.read_text(),
                         what="diskkeeper's messages in var/log/diskkeeper.out")
        assert "usb_path = /mnt/usb/videodata/" in out.read_text().splitlines()
    finally:
        os.kill(pid, signal.SIGTERM)


def test_demo_disc_copies_the_archive_in_and_back(sandbox):
    root = sandbox.root
    folder = root / "mnt/disc/videodata"
    now = int(time.time())
    for n in range(4):
        make_set(folder, n, now, 3 * MiB)
    (folder / "notes.txt").write_text("kept")
    for n in range(4, 16):
        make_set(folder, n, now, 3 * MiB)
    demo_disc = [str(SOURCE / "platform/demo-disc")]
    small = "64"  # with a quarter spare: room for the newest sets only
    r = subprocess.run(["/usr/bin/python3", *demo_disc, "mount", str(root), small],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    try:
        st = os.statvfs(root / "mnt/disc")
        assert st.f_blocks * st.f_frsize == 64 * MiB
        inside = archive_reader.set_numbers(folder)
        assert inside and inside[-1] == 15 and inside == list(range(inside[0], 16)), inside
        assert inside[0] > 0
        assert (folder / "notes.txt").read_text() == "kept"
        # The demo: diskkeeper deletes the oldest set, the recorder writes a new one.
        for name in os.listdir(folder):
            if name.startswith("%08x." % inside[0]):
                os.unlink(folder / name)
        make_set(folder, 16, now, 1024)
    finally:
        r = subprocess.run(["/usr/bin/python3", *demo_disc, "keep", str(root)],
                           capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    st = os.statvfs(root / "mnt/disc")
    assert st.f_blocks * st.f_frsize != 64 * MiB, "the small disc is gone"
    assert archive_reader.set_numbers(folder) == list(range(inside[0] + 1, 17))
    assert (folder / "notes.txt").read_text() == "kept"
    assert not os.listdir(root / "var/lib/deepvault/disc-kept")
