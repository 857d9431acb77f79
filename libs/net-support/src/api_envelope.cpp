/*
 * Turns a response body into checked values in two steps: the outer envelope first, then its
 * `data` object through the feedback parser. Each function returns at the first violation with a
 * text naming it, and tests a field's type before reading it, so a wrong type becomes an error
 * value and not an exception.
 */
#include "net-support/api_envelope.hpp"

#include "util-common/json.hpp"

namespace kz::net {

std::expected<BaseRs, std::string> parse_api_envelope(std::string_view body) {
  auto root = util::parse_json_strict(body);
  if (!root) return std::unexpected(root.error());
  if (!root->is_object()) return std::unexpected(std::string("API envelope: expected a JSON object"));
  BaseRs out;
  if (auto it = root->find("code"); it != root->end() && !it->is_null()) {
    // Non-negative integers parse as unsigned, so 7 passes while -1, 1.5 and "1" are refused.
    if (!it->is_number_unsigned()) return std::unexpected(std::string("API envelope: \"code\" must be an unsigned integer"));
    out.code = it->get<uint64_t>();
  }
  auto message = root->find("message");
  if (message == root->end() || !message->is_string()) {
    return std::unexpected(std::string("API envelope: \"message\" must be a string"));
  }
  out.message = message->get<std::string>();
  if (auto it = root->find("data"); it != root->end() && !it->is_null()) out.data = *it;
  return out;
}

std::expected<FeedbackEnvelopeData, std::string> parse_feedback_data(const nlohmann::json& data) {
  if (!data.is_object()) return std::unexpected(std::string("feedback data: expected a JSON object"));
  FeedbackEnvelopeData out;
  if (auto it = data.find("feedbackId"); it != data.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("feedback data: \"feedbackId\" must be a string"));
    out.feedback_id = it->get<std::string>();
  }
  return out;
}

}  // namespace kz::net
