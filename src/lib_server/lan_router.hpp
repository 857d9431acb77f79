// The application layer of the LAN access server: picks the route by method and path, checks
// the signature and the device's rights, applies the unlock limits, calls the library backend
// and writes exactly one response. Errors are JSON {"error": text}.
#pragma once

#include "http-mini/byte_stream.hpp"
#include "http-mini/http.hpp"

namespace kz::lib_server {

class LanAccessServer;

void route_lan_request(http_mini::ByteStream& connection, const http_mini::HttpRequest& request, LanAccessServer& server);

}  // namespace kz::lib_server
