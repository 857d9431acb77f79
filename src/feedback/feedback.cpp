/*
 * Turns a user's message into one JSON POST, and the reply into an id or an error text.
 * submit_feedback refuses bad input before touching the network, has feedback_payload_json build
 * the body, then checks the reply in layers: transport, HTTP status, envelope, envelope code,
 * data. The first layer that fails ends the call with its text.
 */
#include "feedback/feedback.hpp"

#include <nlohmann/json.hpp>

#include "net-support/api_envelope.hpp"
#include "util-common/text.hpp"

namespace kz::feedback {

namespace {
using Json = nlohmann::ordered_json;
}

std::string feedback_payload_json(const FeedbackSubmitInput& input) {
  Json p = Json::object();
  p["source"] = "desktop";
  p["message"] = std::string(util::trim(input.message));
  // An absent or blank fact leaves its key out; " 1.3.0 " goes out as "1.3.0".
  auto optional = [&p](const char* key, const std::optional<std::string>& value) {
    if (auto v = util::normalize_optional_text(value)) p[key] = *v;
  };
  optional("email", input.email);
  optional("appVersion", input.app_version);
  optional("osInfo", input.os_info);
  optional("machineId", input.machine_id);
  p["path"] = "settings.help";
  // These two keys stay present, as "" when absent, and their text is not trimmed.
  p["userAgent"] = input.user_agent.value_or("");
  p["submittedAt"] = input.submitted_at.value_or("");
  // Replaces invalid UTF-8 instead of letting dump throw.
  return p.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<FeedbackSubmitResult, std::string> submit_feedback(const FeedbackSubmitInput& input,
                                                                 const std::optional<std::string>& api_base,
                                                                 const net::HttpClient& client) {
  if (!api_base || util::is_blank(*api_base)) return std::unexpected(std::string("Feedback endpoint is not configured"));
  if (util::is_blank(input.message)) return std::unexpected(std::string("Message is empty"));
  const std::string endpoint = std::string(util::trim(*api_base)) + "/v1/feedback";
  auto response = client.post_json(endpoint, feedback_payload_json(input));
  if (!response) return std::unexpected(response.error().message);
  if (auto ok = net::check_http_status("Feedback", response->status); !ok) return std::unexpected(ok.error());
  auto envelope = net::parse_api_envelope(response->body);
  if (!envelope) return std::unexpected(envelope.error());
  // A missing code passes, as do 0 and 200. Code 401 with " not allowed " gives "not allowed";
  // code 500 with a blank message gives the numbered text.
  if (envelope->code && *envelope->code != 0 && *envelope->code != 200) {
    const std::string_view message = util::trim(envelope->message);
    if (!message.empty()) return std::unexpected(std::string(message));
    return std::unexpected("Feedback failed (code " + std::to_string(*envelope->code) + ")");
  }
  FeedbackSubmitResult result;
  // Without data the call still succeeds, with no id to report.
  if (envelope->data) {
    auto data = net::parse_feedback_data(*envelope->data);
    if (!data) return std::unexpected(data.error());
    result.feedback_id = data->feedback_id;
  }
  return result;
}

}  // namespace kz::feedback
