// Helpers the catalogue benchmarks share: stopping on a database error while a fixture is
// built, and the `--items=N` flag that sizes a fixture.
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace kz::bench {

// The value of `r`, or the error printed and the process ended: a benchmark whose fixture could
// not be built measures nothing.
template <class T>
T must(sqlite::Result<T> r, const char* what) {
  if (!r) {
    std::cerr << what << ": " << r.error().message << "\n";
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Takes `--items=N` out of the command line into `items`; the other arguments are left for the
// benchmark library, program name first.
inline std::vector<char*> take_items_flag(int argc, char** argv, size_t& items) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--items=")) {
      items = std::stoul(std::string(a.substr(8)));
    } else {
      rest.push_back(argv[i]);
    }
  }
  return rest;
}

// CPU time of the whole process (every thread: queries run on the database's workers), in ms.
inline double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         (static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
}

// The one-minute load average, beside each figure (-1 when the system cannot tell).
inline double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// A size line of /proc/self/status ("VmHWM:" the peak resident size, "VmRSS:" the current one),
// in MiB.
inline double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}
inline double peak_resident_mib() { return status_mib("VmHWM:"); }

}  // namespace kz::bench
