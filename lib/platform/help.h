// --help, the same for every program: the usage on standard output and exit
// status 0, decided before the program opens a log, a device, a queue or a
// file, so that asking how to use a program never starts or changes anything.
//
//   if (dv::help_asked(argc, argv)) return dv::print_usage(kUsage);
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dv {

// True when the first argument is --help. A program started as a CGI
// answers the web server, never with its usage (a query without '=' reaches
// a CGI program as its arguments).
inline bool help_asked(int argc, char* const* argv) {
  if (argc < 2 || argv[1] == nullptr || std::strcmp(argv[1], "--help") != 0) return false;
  return std::getenv("GATEWAY_INTERFACE") == nullptr;
}

// Prints a usage text on standard output; the exit status for --help.
inline int print_usage(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace dv
