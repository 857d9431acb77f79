// Strict reading of the JSON records of the encrypted formats (file headers, keyring slot
// payloads, escrow records, recovery files, resume checkpoints).
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "e2e-core/result.hpp"

namespace kz::e2e_core {

// Parses the whole text as one JSON value. Refused: anything but white space after the value
// (a NUL byte included: it does not end the text), and a key that appears twice in one object
// (a record must not say two things). The error is the decoder's text, or
// "duplicate field `<key>`".
Result<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace kz::e2e_core
