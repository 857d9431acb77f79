// The role of a resource of an item, stored as an integer in asset_resources.role.
// Numbers are never renumbered or reused; a number this build does not know is kept as
// read and written back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

class ResourceRole {
 public:
  enum class Kind : uint8_t { Unknown, Alternate, Derived, Sidecar, Poster };

  static constexpr int64_t kAlternate = 1;
  static constexpr int64_t kDerived = 2;
  static constexpr int64_t kSidecar = 3;
  static constexpr int64_t kPoster = 4;

  static constexpr ResourceRole alternate() { return ResourceRole(kAlternate); }
  static constexpr ResourceRole derived() { return ResourceRole(kDerived); }
  static constexpr ResourceRole sidecar() { return ResourceRole(kSidecar); }
  static constexpr ResourceRole poster() { return ResourceRole(kPoster); }

  // 1-4 give the named roles; any other number is Unknown carrying it; a number that does
  // not fit in 32 signed bits is Unknown(0).
  static constexpr ResourceRole from_stored(int64_t value) {
    if (value < INT32_MIN || value > INT32_MAX) return ResourceRole(0);
    return ResourceRole(value);
  }
  // Reads the result column named "role"; fails when there is none or it does not hold an
  // integer.
  static sqlite::Result<ResourceRole> decode(const sqlite::Statement& row);
  // "alternate", "derived", "sidecar", "poster"; none for anything else.
  static std::optional<ResourceRole> from_name(std::string_view name);

  constexpr Kind kind() const {
    switch (value_) {
      case kAlternate: return Kind::Alternate;
      case kDerived: return Kind::Derived;
      case kSidecar: return Kind::Sidecar;
      case kPoster: return Kind::Poster;
      default: return Kind::Unknown;
    }
  }
  // The number bound when the role is written (an Unknown writes back its own number).
  constexpr int64_t stored() const { return value_; }
  constexpr bool operator==(const ResourceRole&) const = default;

 private:
  constexpr explicit ResourceRole(int64_t value) : value_(value) {}
  int64_t value_;
};

// The JSON name: "alternate", "derived", "sidecar", "poster", or "unknown".
std::string_view serialize_resource_role(ResourceRole role);

// Only alternates and derived resources may be an item's shown (primary) resource.
constexpr bool role_can_represent_item(ResourceRole role) {
  return role.kind() == ResourceRole::Kind::Alternate || role.kind() == ResourceRole::Kind::Derived;
}

}  // namespace kz::media_lib
