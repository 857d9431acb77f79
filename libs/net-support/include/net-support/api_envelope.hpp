// The JSON envelope in which the maker's API answers every call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kz::net {

// {"code": unsigned or null, "message": text, "data": payload (absent when null)}; other
// keys are ignored, a key given twice is an error.
struct BaseRs {
  std::optional<uint64_t> code;
  std::string message;
  std::optional<nlohmann::json> data;
};

// The payload of the feedback call.
struct FeedbackEnvelopeData {
  std::optional<std::string> feedback_id;  // "feedbackId"
};

std::expected<BaseRs, std::string> parse_api_envelope(std::string_view body);
std::expected<FeedbackEnvelopeData, std::string> parse_feedback_data(const nlohmann::json& data);

}  // namespace kz::net
