// For the window tests: runs a script body in the page and reads its answer as JSON.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop-shell/shell.hpp"

namespace kz::shell::testing {

// The value the body returns (an awaited promise included); null, with a failure recorded,
// when the page could not run it.
inline nlohmann::json page(Shell& s, const std::string& body) {
  auto r = s.call_page(body);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? nlohmann::json::parse(*r) : nlohmann::json();
}

}  // namespace kz::shell::testing
