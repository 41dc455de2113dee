"""One end of a serial line on a pseudo-terminal.

The emulator keeps the master side; the program under test opens the slave
through a symbolic link at the device path it is configured with
(ROOT/dev/ttyS2, ROOT/dev/usb/tts/0). The slave starts at 9600 baud without
raw mode, as a serial port the kernel has just set up: a program that does
not switch it to raw mode at the right speed gets garbled bytes (a board or
receiver at another speed), and waits in vain for a whole line. Only echo is
off, so that nothing the device sends comes back to it.

unplug() removes the link and hangs the line up, as pulling a USB adapter
does; plug() makes a new terminal and points the link at it again.
"""
import errno
import os
import select
import termios
import threading
import time
from pathlib import Path

SPEEDS = {2400: termios.B2400, 4800: termios.B4800, 9600: termios.B9600,
          19200: termios.B19200, 38400: termios.B38400}


class PtyPort:
    def __init__(self, link, baud):
        self.link = Path(link)
        self.baud = baud
        self.master = None
        self.slave = None
        self.lock = threading.Lock()
        self.plug()

    # ------------------------------------------------------------ plugging
    def plug(self):
        with self.lock:
            if self.master is not None:
                return
            m, s = os.openpty()
            attrs = termios.tcgetattr(s)
            attrs[3] &= ~(termios.ECHO | termios.ECHONL)
            attrs[4] = attrs[5] = termios.B9600
            termios.tcsetattr(s, termios.TCSANOW, attrs)
            os.set_blocking(m, False)
            self.master, self.slave = m, s
            self.link.parent.mkdir(parents=True, exist_ok=True)
            tmp = self.link.with_name(f".{self.link.name}.{os.getpid()}")
            tmp.unlink(missing_ok=True)
            os.symlink(os.ttyname(s), tmp)
            os.replace(tmp, self.link)

    def unplug(self):
        with self.lock:
            self.link.unlink(missing_ok=True)
            for fd in (self.master, self.slave):
                if fd is not None:
                    os.close(fd)
            self.master = self.slave = None

    def plugged(self):
        return self.master is not None

    # ------------------------------------------------------------ the line
    def settings(self):
        """(input speed, raw) as the program has set the terminal."""
        with self.lock:
            if self.slave is None:
                return None, False
            attrs = termios.tcgetattr(self.slave)
        raw = not (attrs[3] & termios.ICANON)
        return attrs[4], raw

    def line_ok(self):
        speed, raw = self.settings()
        return raw and speed == SPEEDS[self.baud]

    def write(self, data):
        """Sends bytes to the program; garbled when the line is set wrong.
        Bytes that do not fit (nobody reads) are lost, as on a wire."""
        if not self.line_ok():
            data = bytes((b * 7 + 0x55) & 0xFF for b in data)
        with self.lock:
            if self.master is None:
                return 0
            try:
                return os.write(self.master, data)
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EIO):
                    return 0
                raise

    def read(self, timeout):
        """Bytes the program sent, waiting up to timeout; b"" when none."""
        m = self.master
        if m is None:
            time.sleep(timeout)
            return b""
        try:
            r, _, _ = select.select([m], [], [], timeout)
        except (OSError, ValueError):
            return b""
        if not r:
            return b""
        with self.lock:
            if self.master is None:
                return b""
            try:
                return os.read(self.master, 256)
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EIO):
                    # EIO: no one has the slave open; wait for the program
                    time.sleep(0.01)
                    return b""
                raise

    def close(self):
        self.unplug()
