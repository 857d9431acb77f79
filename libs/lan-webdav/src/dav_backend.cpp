/*
 * Turns a cache policy into a Cache-Control value, falling back to no-store for a value outside
 * the named cases.
 */
#include "lan-webdav/dav_backend.hpp"

namespace kz::lan_webdav {

std::string_view cache_control_value(CachePolicy policy) {
  switch (policy) {
    case CachePolicy::NoStore:
      return "no-store";
    case CachePolicy::Immutable:
      return "private, max-age=31536000, immutable";
    case CachePolicy::Day:
      return "private, max-age=86400";
  }
  return "no-store";
}

}  // namespace kz::lan_webdav
