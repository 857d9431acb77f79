// The process's client for the maker's API server: installed once at start-up (the first
// installation wins) and taken by the commands that talk to that server.
#pragma once

#include <optional>

#include "net-support/http_client.hpp"

namespace kz::net {

// Fills the process-wide cell; answers false (and keeps the first client) when it is filled.
bool install_api_client(HttpClient client);
// The installed client, or none before start-up installed one.
std::optional<HttpClient> api_client();

}  // namespace kz::net
