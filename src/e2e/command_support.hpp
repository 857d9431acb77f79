// Helpers shared by the vault command bodies (not a public interface of the area).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ipc/invoke.hpp"

namespace kz::e2e::detail {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

inline std::unexpected<CommandError> message(std::string text) {
  return std::unexpected(CommandError::message(std::move(text)));
}

// The request record under "request". A member that is absent, or not of its type, makes the
// whole argument invalid, as argument decoding does for declared arguments.
class Request {
 public:
  explicit Request(Call& call) : call_(call), value_(call.arg("request")) {}

  const Json& value() const { return value_; }

  // A required string member; sets the error when it is missing or mistyped.
  std::string text(std::string_view key) {
    const Json* member = find(key);
    if (!member || !member->is_string()) {
      fail(key, "a string");
      return {};
    }
    return member->get<std::string>();
  }
  // An optional string member (absent or null: none).
  std::optional<std::string> opt_text(std::string_view key) {
    const Json* member = find(key);
    if (!member || member->is_null()) return std::nullopt;
    if (!member->is_string()) {
      fail(key, "a string or null");
      return std::nullopt;
    }
    return member->get<std::string>();
  }
  // An optional non-negative integer member.
  std::optional<uint64_t> opt_count(std::string_view key) {
    const Json* member = find(key);
    if (!member || member->is_null()) return std::nullopt;
    const bool non_negative =
        member->is_number_unsigned() || (member->is_number_integer() && member->get<int64_t>() >= 0);
    if (!non_negative) {
      fail(key, "a non-negative integer or null");
      return std::nullopt;
    }
    return member->get<uint64_t>();
  }

  bool ok() const { return !error_; }
  // The "invalid args" rejection of the first bad member.
  std::unexpected<CommandError> error() const { return std::unexpected(*error_); }

 private:
  const Json* find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  void fail(std::string_view key, std::string_view expected) {
    if (error_) return;
    if (!value_.is_object()) {
      error_ = call_.invalid_args("request", "expected an object");
    } else if (!find(key)) {
      error_ = call_.invalid_args("request", "missing field `" + std::string(key) + "`");
    } else {
      error_ = call_.invalid_args("request", "field `" + std::string(key) + "`: expected " + std::string(expected));
    }
  }

  Call& call_;
  const Json& value_;
  std::optional<CommandError> error_;
};

}  // namespace kz::e2e::detail
