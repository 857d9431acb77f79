/*
 * Turns the JSON text of one row into a flat map and offers typed reads over it. The parser sends
 * its events to a handler that writes straight into the map and stops at the first thing it
 * refuses; that message becomes the error of parse(). A reader then looks keys up in the finished
 * map and keeps its first error, so a caller can read all columns and check once. The reader holds
 * a reference, so the object has to outlive it.
 */
#include "library_sync/data_object.hpp"

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

namespace kz::library_sync {
namespace {

using json = nlohmann::json;

// Builds the flat map of one top-level object, refusing duplicates and nesting.
class FlatObjectSax final : public nlohmann::json_sax<json> {
 public:
  explicit FlatObjectSax(std::map<std::string, DataObject::Value, std::less<>>& out) : out_(out) {}

  bool null() override { return value(std::monostate{}); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(static_cast<int64_t>(v)); }
  // Integers without a minus sign arrive here. 9223372036854775807 is the last one to fit; one
  // more would turn negative in the cast, so it is refused.
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return fail("the value of \"" + key_ + "\" is out of range");
    }
    return value(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return value(static_cast<double>(v)); }
  bool string(string_t& v) override { return value(std::move(v)); }
  bool binary(binary_t&) override { return fail("binary values are not read"); }

  // Only the outermost object finds depth_ at 0. In {"a": {"b": 1}} the inner brace finds it at 1
  // and is refused, with "a" named as the key.
  bool start_object(std::size_t) override {
    if (depth_++ > 0) return fail("the value of \"" + key_ + "\" is nested");
    seen_object_ = true;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    return fail(depth_ == 0 ? std::string("not an object") : "the value of \"" + key_ + "\" is nested");
  }
  bool end_array() override { return true; }
  bool key(string_t& k) override {
    // A repeat has to be caught here, because emplace in value() would keep the first value and
    // silently drop the second.
    if (out_.contains(k)) return fail("the key \"" + k + "\" is given twice");
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = "not valid JSON at byte " + std::to_string(position) + " (" + ex.what() + ")";
    return false;
  }

  std::string error;
  bool seen_object_ = false;

 private:
  bool value(DataObject::Value v) {
    // A scalar at the top level, such as "text", arrives at depth 0 and has no key to be stored
    // under.
    if (depth_ != 1) return fail("not an object");
    out_.emplace(key_, std::move(v));
    return true;
  }
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // Belongs to parse(). After a refusal it may be half filled, and parse() then drops it and
  // returns the error.
  std::map<std::string, DataObject::Value, std::less<>>& out_;
  std::string key_;
  int depth_ = 0;
};

}  // namespace

std::expected<DataObject, std::string> DataObject::parse(std::string_view text) {
  DataObject object;
  FlatObjectSax sax(object.values_);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &sax);
  } catch (const std::exception& ex) {
    if (sax.error.empty()) sax.error = ex.what();
  }
  if (!ok || !sax.seen_object_) return std::unexpected(sax.error.empty() ? std::string("not an object") : sax.error);
  return object;
}

// The pointer leads into the map and is valid only as long as the object lives unchanged.
const DataObject::Value* DataObject::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void DataReader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

// The empty string returned on failure looks like real empty text, so only ok() tells the two
// apart.
std::string DataReader::text(std::string_view key) {
  const auto* v = object_.find(key);
  if (!v) {
    fail("the key \"" + std::string(key) + "\" is missing");
    return {};
  }
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  fail("the value of \"" + std::string(key) + "\" is not text");
  return {};
}

std::optional<std::string> DataReader::optional_text(std::string_view key) {
  const auto* v = object_.find(key);
  if (!v || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  fail("the value of \"" + std::string(key) + "\" is not text");
  return std::nullopt;
}

// Nothing is converted: true, 1.5 and even 1.0 are refused, since the map holds them as a boolean
// or a double. The 0 returned then is only a placeholder.
int64_t DataReader::integer(std::string_view key) {
  const auto* v = object_.find(key);
  if (!v) {
    fail("the key \"" + std::string(key) + "\" is missing");
    return 0;
  }
  if (const auto* i = std::get_if<int64_t>(v)) return *i;
  fail("the value of \"" + std::string(key) + "\" is not an integer");
  return 0;
}

std::optional<int64_t> DataReader::optional_integer(std::string_view key) {
  const auto* v = object_.find(key);
  if (!v || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(v)) return *i;
  fail("the value of \"" + std::string(key) + "\" is not an integer");
  return std::nullopt;
}

}  // namespace kz::library_sync
