// Times a long task of many quick steps with the cursor recorded after every step and with
// the batched default, in a temporary folder (or the folder given as the first argument, to
// measure another disk).
//
//   build/bench/bin/long_task_cursor_bench [folder] [steps]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app-support/long_task.hpp"

namespace as = kz::app_support;
namespace fs = std::filesystem;

static double run(const fs::path& folder, uint64_t steps, as::CursorPolicy policy) {
  as::LongTaskPlan plan{"bench", nlohmann::ordered_json::array()};
  for (uint64_t i = 0; i < steps; ++i) plan.steps.push_back(i);
  if (!as::start_long_task(folder, plan)) return -1;
  as::WorldGate gate;
  const auto start = std::chrono::steady_clock::now();
  auto end = as::run_long_task(
      folder, plan, 0, gate.begin("bench", 0, steps),
      [](uint64_t, const nlohmann::ordered_json&) -> std::expected<void, std::string> { return {}; },
      as::CancellationToken(), policy);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return end ? secs : -1;
}

int main(int argc, char** argv) {
  fs::path base;
  if (argc > 1) {
    base = argv[1];
  } else {
    std::string tmpl = (fs::temp_directory_path() / "kz-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    base = tmpl;
  }
  const uint64_t steps = argc > 2 ? std::stoull(argv[2]) : 2000;
  const double every = run(base / "every", steps, as::CursorPolicy::every_step());
  const double batched = run(base / "batched", steps, as::CursorPolicy{});
  std::printf("%llu steps: cursor after every step %.3f s (%.3f ms/step); batched %.3f s (%.4f ms/step)\n",
              static_cast<unsigned long long>(steps), every, every * 1000 / steps, batched, batched * 1000 / steps);
  if (argc <= 1) fs::remove_all(base);
  return every < 0 || batched < 0;
}
