#include "peripherals/serial_port.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace dv {

speed_t baud_constant(int baud) {
  switch (baud) {
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    default:
      return B0;
  }
}

int SerialLine::raw(int fd, int baud) {
  speed_t speed = baud_constant(baud);
  if (speed == B0) {
    errno = EINVAL;
    return -1;
  }
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return -1;
  saved_ = t;
  fd_ = fd;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  // Non-blocking reads come back with what has arrived.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return -1;
  return tcsetattr(fd, TCSANOW, &t);
}

int SerialLine::restore() {
  if (fd_ < 0) return 0;
  // What is still being sent goes out at the speed it was written for.
  int r = tcsetattr(fd_, TCSADRAIN, &saved_);
  fd_ = -1;
  return r;
}

}  // namespace dv
