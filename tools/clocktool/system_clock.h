// Setting the system clock.
//
// On the recorder the tool sets the kernel's clock itself. Inside a system
// root (DEEPVAULT_ROOT set: development, tests, the demo) the machine's clock
// belongs to the host and is never touched: the second is handed to the
// root's /sbin/setclock, whose stand-in records it. A root without that
// command fails to set the clock rather than falling back to the kernel.
#pragma once

#include <cstdint>
#include <string>

namespace clocktool {

// Sets the clock to seconds since 1970, zero microseconds, no time zone.
// Returns 0, or -1 with a reason in *why.
int set_system_clock(int64_t seconds, std::string* why);

}  // namespace clocktool
