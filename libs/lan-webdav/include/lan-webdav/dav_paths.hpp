// The WebDAV server's small text helpers: the Host rule, path decoding, hrefs, escaping, ETags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lan-webdav/dav_backend.hpp"

namespace kz::lan_webdav {

// The Host rule against DNS rebinding: no header passes; a bracketed IPv6 address, an IPv4
// address, "localhost" or a name under ".local" (port and one trailing dot ignored) passes.
bool check_dav_host(std::optional<std::string_view> host);

// The path of a request target (its query removed) as decoded segments: empty pieces skipped,
// each piece percent-decoded and valid UTF-8, "." and ".." refused. None: answer 400.
std::optional<DavSegments> decode_dav_path(std::string_view path);

// The path part of a request target; an absolute URI ("http://h/x") keeps only "/x".
std::string_view dav_request_path(std::string_view path);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode_segment(std::string_view segment);

// "/" + encoded segments joined by "/", plus "/" for a collection below the root. The root is "/".
std::string build_dav_href(const DavSegments& segments, bool collection);

// &, <, >, " and ' as entities; everything else kept.
std::string html_escape(std::string_view text);
inline std::string xml_escape(std::string_view text) { return html_escape(text); }

// "\"<size hex>-<time hex>\"", time 0 when unknown.
std::string dav_etag(uint64_t size, std::optional<int64_t> modified_ms);

}  // namespace kz::lan_webdav
