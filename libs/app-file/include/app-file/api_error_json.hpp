// nlohmann::json conversions of ApiError (kept apart so the JSON header stays out of
// api_error.hpp).
#pragma once

#include <nlohmann/json.hpp>

#include "app-file/api_error.hpp"

namespace kz::app_file {

template <class BasicJson>
void to_json(BasicJson& j, const ApiError& e) {
  j = BasicJson::object();
  j["code"] = std::string(to_string(e.code));
  j["message"] = e.message;
  if (e.reason) j["reason"] = *e.reason;
}

// Unknown or missing codes read as InternalError; a missing message reads as "".
template <class BasicJson>
void from_json(const BasicJson& j, ApiError& e) {
  e = ApiError{};
  if (!j.is_object()) return;
  if (auto it = j.find("code"); it != j.end() && it->is_string())
    e.code = error_code_from_string(it->template get<std::string>()).value_or(ErrorCode::InternalError);
  if (auto it = j.find("message"); it != j.end() && it->is_string()) e.message = it->template get<std::string>();
  if (auto it = j.find("reason"); it != j.end() && it->is_string()) e.reason = it->template get<std::string>();
}

}  // namespace kz::app_file
