/*
 * Turns a plan of cover and file renames into ordered JSON and back. Encoding goes from the plan
 * to each step in turn. Decoding parses the whole text, checks the outer object, then passes the
 * array elements in order to the step decoder. The first error ends it, so a caller gets either a
 * complete plan or a message, and not a part of one.
 */
#include "app_state/encrypted_names_plan.hpp"

#include <limits>

#include "util-common/json.hpp"

namespace kz::app {

namespace {

// Copies the string out of the object. The tag is used only to word the two error messages.
std::expected<std::string, std::string> text_member(const nlohmann::json& object, const char* tag, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(std::string("missing field `") + key + "` in " + tag + " step");
  if (!it->is_string()) return std::unexpected(std::string("field `") + key + "` of " + tag + " step must be a string");
  return it->get<std::string>();
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order in the file;
// plain json would sort "from" ahead of "kind".
nlohmann::ordered_json rename_step_to_json(const RenameStep& step) {
  nlohmann::ordered_json out;
  if (const auto* cover = std::get_if<CoverStep>(&step)) {
    out["kind"] = "cover";
    out["from"] = cover->from;
    out["to"] = cover->to;
  } else {
    // Relies on the variant having two alternatives: std::get throws for a third one that gets no
    // branch of its own.
    const auto& file = std::get<FileStep>(step);
    out["kind"] = "file";
    out["from"] = file.from;
    out["to"] = file.to;
    out["location_ids"] = file.location_ids;
  }
  return out;
}

nlohmann::ordered_json encrypted_names_plan_to_json(const EncryptedNamesPlan& plan) {
  nlohmann::ordered_json out;
  out["kind"] = kEncryptedNamesKind;
  // Set explicitly so that a plan without steps still writes "steps":[], which the decoder
  // requires.
  out["steps"] = nlohmann::ordered_json::array();
  for (const auto& step : plan.steps) out["steps"].push_back(rename_step_to_json(step));
  return out;
}

std::expected<RenameStep, std::string> decode_rename_step(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a step must be a JSON object"));
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected(std::string("missing field `kind` in step"));
  if (!kind->is_string()) return std::unexpected(std::string("field `kind` of step must be a string"));
  const std::string& tag = kind->get_ref<const std::string&>();
  // The tag is checked before the other members, and case counts: "Cover" is an unknown kind.
  if (tag != "cover" && tag != "file") {
    return std::unexpected("unknown step kind `" + tag + "`, expected `cover` or `file`");
  }
  auto from = text_member(value, tag.c_str(), "from");
  if (!from) return std::unexpected(from.error());
  auto to = text_member(value, tag.c_str(), "to");
  if (!to) return std::unexpected(to.error());
  // A cover returns before location_ids is looked up, so such a member is ignored whatever its
  // type.
  if (tag == "cover") return CoverStep{std::move(*from), std::move(*to)};

  auto ids = value.find("location_ids");
  if (ids == value.end()) return std::unexpected(std::string("missing field `location_ids` in file step"));
  if (!ids->is_array()) return std::unexpected(std::string("field `location_ids` of file step must be an array"));
  FileStep file{std::move(*from), std::move(*to), {}};
  for (const auto& id : *ids) {
    // The library's is_number_integer is also true for unsigned values, and its parser stores
    // non-negative integers as unsigned. So -1 is taken here, while 3 goes to the range check
    // below. 9223372036854775808 is one above the int64 maximum and 1.5 is no integer, so both end
    // in the error.
    if (id.is_number_integer() && !id.is_number_unsigned()) {
      file.location_ids.push_back(id.get<int64_t>());
    } else if (id.is_number_unsigned() && id.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      file.location_ids.push_back(static_cast<int64_t>(id.get<uint64_t>()));
    } else {
      return std::unexpected("location id " + id.dump() + " is not a signed 64-bit integer");
    }
  }
  return file;
}

std::expected<EncryptedNamesPlan, std::string> decode_encrypted_names_plan(std::string_view text) {
  auto doc = util::parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("a plan must be a JSON object"));
  auto kind = doc->find("kind");
  if (kind == doc->end() || !kind->is_string()) return std::unexpected(std::string("missing field `kind` in plan"));
  if (kind->get_ref<const std::string&>() != kEncryptedNamesKind) {
    return std::unexpected("plan of kind `" + kind->get<std::string>() + "`, expected `encrypted-names`");
  }
  auto steps = doc->find("steps");
  if (steps == doc->end() || !steps->is_array()) return std::unexpected(std::string("missing field `steps` in plan"));
  EncryptedNamesPlan plan;
  // The index in the message counts from zero: a bad second step is reported as "step 1: ...".
  for (size_t i = 0; i < steps->size(); ++i) {
    auto step = decode_rename_step((*steps)[i]);
    if (!step) return std::unexpected("step " + std::to_string(i) + ": " + step.error());
    plan.steps.push_back(std::move(*step));
  }
  return plan;
}

}  // namespace kz::app
