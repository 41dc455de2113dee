// Serial ports of the peripheral programs: raw mode at one of the usual line
// speeds, with the previous settings kept so that they can be put back.
#pragma once

#include <termios.h>

namespace dv {

// The termios speed constant of a baud rate, or B0 when the rate is not one
// the programs use (2400, 4800, 9600, 19200, 38400).
speed_t baud_constant(int baud);

// A port opened by the caller. raw() switches it to raw 8N1 at the given
// rate (input and output), applied at once; restore() puts back what raw()
// found. Neither closes the descriptor.
class SerialLine {
 public:
  // 0, or -1 with errno (ENOTTY for a descriptor that is not a terminal,
  // EINVAL for an unknown rate).
  int raw(int fd, int baud);
  // Puts back the settings saved by raw(); 0 when there is nothing to restore.
  int restore();

 private:
  int fd_ = -1;
  struct termios saved_ {};
};

}  // namespace dv
