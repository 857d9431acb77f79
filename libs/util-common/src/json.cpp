/*
 * Parses JSON text into a DOM and refuses objects that repeat a key. The library's parser sends
 * its events to StrictSax, which checks keys against the object being read and hands the events on
 * to the base builder. parse_strict runs this for both the sorted and the ordered JSON type and
 * turns failures into an error text.
 */
#include "util-common/json.hpp"

#include <exception>
#include <optional>
#include <set>
#include <vector>

namespace kz::util {
namespace {

// The DOM builder of nlohmann::json with one more check: every object's keys are unique.
template <class Json>
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // The false turns off throwing on parse errors, so they come back through parse_error and a
  // false result.
  explicit StrictSax(Json& root) : Base(root, false) {}

  bool start_object(std::size_t n) {
    scopes_.emplace_back(std::set<std::string>{});
    return Base::start_object(n);
  }
  bool end_object() {
    scopes_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    // Arrays push an empty slot so that pushes and pops stay paired; after the array ends, the
    // enclosing object's key set is on top again.
    scopes_.emplace_back(std::nullopt);
    return Base::start_array(n);
  }
  bool end_array() {
    scopes_.pop_back();
    return Base::end_array();
  }
  bool key(typename Json::string_t& name) {
    // Just the innermost object's set is consulted, so {"a":1,"b":{"a":2}} passes. Without this
    // check the builder would let the second value replace the first.
    if (!scopes_.empty() && scopes_.back() && !scopes_.back()->insert(name).second) {
      error_ = "duplicate key \"" + name + "\"";
      return false;
    }
    return Base::key(name);
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    error_ = ex.what();
    return Base::parse_error(position, token, ex);
  }

  const std::string& error() const { return error_; }

 private:
  std::vector<std::optional<std::set<std::string>>> scopes_;
  std::string error_;
};

template <class Json>
std::expected<Json, std::string> parse_strict(std::string_view text) {
  Json root;
  StrictSax<Json> sax(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok || root.is_discarded()) {
    return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  }
  return root;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
  return parse_strict<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_strict(std::string_view text) {
  return parse_strict<nlohmann::ordered_json>(text);
}

}  // namespace kz::util
