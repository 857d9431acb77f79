// The boundary between kz_net_support and the HTTP module (lib/kelmozib/libkelmozib-http.so),
// which holds everything built on libcurl. The module is loaded with the first request or
// address that needs libcurl, so a process that never talks HTTP starts without mapping
// libcurl and the TLS, Kerberos, LDAP, SSH and IDN libraries it links. Both sides come from one
// build: the table passes C++ types, and its version is checked when the module is opened.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net-support/http_client.hpp"

namespace kz::net::http_module {

inline constexpr int kAbiVersion = 3;
inline constexpr const char* kFileName = "libkelmozib-http.so";
inline constexpr const char* kEntrySymbol = "kz_http_module_open";

// An address as libcurl reads it (any scheme).
struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;
  std::string path;
};

struct Api {
  int abi_version = 0;
  // Empty when libcurl started; otherwise why it did not (the host stops the process).
  std::string (*start_error)();
  // A connection, DNS and TLS-session cache shared by one client's requests, with its own
  // locks; null when libcurl cannot make one.
  void* (*open_pool)();
  void (*close_pool)(void* pool);
  // One request through `pool`; `method` is the request's method name.
  HttpResult (*perform)(void* pool, const HttpClientConfig& config, const HttpRequest& request,
                        const std::string& method);
  // Scheme, host and path of `url`, or nothing when libcurl does not accept it.
  std::optional<UrlParts> (*split_url)(std::string_view url);
};

using EntryFunction = const Api* (*)(int abi_version);

// Host side. lib/kelmozib/libkelmozib-http.so beside the program's bin/ folder.
std::filesystem::path module_path();
// Opens the module at `file` (an absolute path) and checks its table; the error names the file.
std::expected<const Api*, std::string> load_from(const std::filesystem::path& file);
// The module of this process, loaded from module_path() on the first call and kept; one WARN
// line when it cannot be. A module that cannot start libcurl stops the process.
const std::expected<const Api*, std::string>& api();

}  // namespace kz::net::http_module
