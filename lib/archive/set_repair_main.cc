// Runs the repair of one archive set, for the tests of the committed
// damaged sets (tests/test_damaged_inputs.py).
//
//   arc_repair FOLDER SET
//
// SET in hexadecimal. Prints the result (clean, repaired, removed, left,
// failed) and what was kept; exits 0 whatever the result, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/archive/set_repair.h"

namespace {

const char* result_name(dv::RepairResult r) {
  switch (r) {
    case dv::RepairResult::kClean:
      return "clean";
    case dv::RepairResult::kRepaired:
      return "repaired";
    case dv::RepairResult::kRemoved:
      return "removed";
    case dv::RepairResult::kLeft:
      return "left";
    case dv::RepairResult::kFailed:
      return "failed";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER SET\n", argv[0]);
    return 2;
  }
  std::string folder = argv[1];
  if (folder.empty() || folder.back() != '/') folder += '/';
  char* end = nullptr;
  unsigned long set = std::strtoul(argv[2], &end, 16);
  if (end == argv[2] || *end != '\0' || set > 0xFFFFFFFFul) {
    std::fprintf(stderr, "%s: bad set number %s\n", argv[0], argv[2]);
    return 2;
  }
  dv::RepairReport rep;
  dv::RepairResult r = dv::arc_repair_set(folder, static_cast<uint32_t>(set), 64 << 20, &rep);
  std::printf("%s data %lld -> %lld, records %u kept %u dropped, events %lld -> %lld%s%s%s\n",
              result_name(r), static_cast<long long>(rep.data_before),
              static_cast<long long>(rep.data_after), rep.records, rep.records_dropped,
              static_cast<long long>(rep.evt_before), static_cast<long long>(rep.evt_after),
              rep.summaries_rewritten ? ", summaries rewritten" : "", rep.why.empty() ? "" : ": ",
              rep.why.c_str());
  return 0;
}
