// The board's C library is 32-bit: its time_t and off_t are 64 bits wide only
// when every translation unit is built with _TIME_BITS=64 and
// _FILE_OFFSET_BITS=64 (cmake/mipsel-linux-gnu.cmake). Every program links
// this library, so a build that lost them stops here rather than recording
// negative times after January 2038 or failing on a set above 2 GiB.
#include <sys/types.h>

#include <ctime>

static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (build with -D_TIME_BITS=64)");
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits (build with -D_FILE_OFFSET_BITS=64)");
