/*
 * Keeps one optional client behind a mutex: installing fills it only while empty, and a reader
 * gets its own copy of the handle.
 */
#include "net-support/api_client.hpp"

#include <mutex>

namespace kz::net {
namespace {
std::mutex g_mutex;
std::optional<HttpClient> g_client;  // guarded by g_mutex; set once
}  // namespace

bool install_api_client(HttpClient client) {
  std::lock_guard lock(g_mutex);
  if (g_client) return false;
  g_client.emplace(std::move(client));
  return true;
}

std::optional<HttpClient> api_client() {
  std::lock_guard lock(g_mutex);
  return g_client;
}

}  // namespace kz::net
