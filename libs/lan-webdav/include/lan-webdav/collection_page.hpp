// The HTML page a browser gets for a collection: breadcrumbs, heading, count line and the list
// of entries with icons or lazily loaded thumbnails. Self-contained; follows the reader's light
// or dark appearance.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lan-webdav/dav_backend.hpp"

namespace kz::lan_webdav {

std::string render_collection_page(const DavSegments& segments, const std::vector<DavEntry>& entries,
                                   std::string_view display_name);

// "1023 B", "1.0 KB", "1.5 KB", "1.0 MB" … up to TB.
std::string format_size(uint64_t bytes);

// "0" for an OnDemand thumbnail; for a Ready one the lower-case hex (no leading zeros) of a
// 64-bit SipHash-1-3 (zero key) of its path. Only changes the thumbnail URL when the file does.
std::string thumb_cache_key(const DavThumbnail& thumbnail);

// SipHash with a 128-bit key (k0, k1) and the given compression and finalisation rounds.
uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view data, int c_rounds, int d_rounds);
inline uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) { return siphash(k0, k1, data, 1, 3); }

}  // namespace kz::lan_webdav
