// Feedback: the message the user sends from the help settings, posted as JSON to the maker's
// API server, which answers the id it gave it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "net-support/http_client.hpp"

namespace kz::feedback {

struct FeedbackSubmitInput {
  std::string message;
  std::optional<std::string> email;
  std::optional<std::string> app_version;
  std::optional<std::string> os_info;
  std::optional<std::string> machine_id;
  std::optional<std::string> user_agent;
  std::optional<std::string> submitted_at;
};

struct FeedbackSubmitResult {
  std::optional<std::string> feedback_id;
};

// The request body as JSON text: trimmed texts, blank optional facts left out.
std::string feedback_payload_json(const FeedbackSubmitInput& input);

// Checks the input, posts it to `api_base` + "/v1/feedback" and reads the reply envelope.
// Errors are the texts the UI shows ("Feedback endpoint is not configured", "Message is empty",
// the client's error, "Feedback failed with status N", the reply's message, ...).
std::expected<FeedbackSubmitResult, std::string> submit_feedback(const FeedbackSubmitInput& input,
                                                                 const std::optional<std::string>& api_base,
                                                                 const net::HttpClient& client);

}  // namespace kz::feedback
