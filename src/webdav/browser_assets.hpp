// The files of the web application, embedded in the program and served under "_kelmo".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan-webdav/dav_backend.hpp"

namespace kz::webdav {

inline constexpr std::string_view kStartPage = "browser.html";

struct BrowserAsset {
  std::string content_type;
  const std::string* body = nullptr;  // lives as long as the process
  lan_webdav::CachePolicy cache = lan_webdav::CachePolicy::Day;
};

// The file at a path below "_kelmo" ("browser.html", "assets/...", "fonts/..."), with its
// content type and cache policy: Immutable under "assets/", NoStore for pages, Day otherwise.
std::optional<BrowserAsset> find_browser_asset(std::string_view path);
// Every embedded path, sorted.
std::vector<std::string> browser_asset_paths();

}  // namespace kz::webdav
