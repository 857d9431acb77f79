/*
 * Builds SQL fragments about stored copies for other queries to splice in. Two builders put the
 * installation id into the joins that look up that installation's endpoint bindings and
 * observations, and the accessors at the end cache each result until the id changes. The subselect
 * reads `r` from the query around it, while the FROM clause defines its own aliases.
 */
#include "media_lib/location_sql.hpp"

#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "media_lib/sync/revision.hpp"

namespace kz::media_lib {

// `IS` makes a NULL crypto_location compare as false instead of NULL, which matters because the
// subselect below also sorts by this expression.
std::string primary_location_sql(std::string_view alias) {
  return fmt::format("({0}.storage_kind = 'reference' OR {0}.endpoint_id = {1} OR ({0}.storage_kind = 'vault' AND "
                     "{0}.crypto_location IS 'in_place'))",
                     alias, 1);
}

// Picks one live copy of `r`. Its encrypted or plain state must match that of the lowest-id live
// primary copy; without a primary, COALESCE compares the copy with itself and all pass.
// Reachability sorts before primacy: a primary on a removable endpoint with no binding counts as
// offline (1), so a cloud copy with no observation (0) wins.
std::string build_visible_location_subselect(std::string_view id) {
  std::string out;
  out += "(SELECT lx.id FROM locations lx JOIN storage_endpoints ex ON ex.id = lx.endpoint_id LEFT JOIN "
         "location_observations ox ON ox.location_id = lx.id AND ox.installation_id = ";
  out += id;
  out += " LEFT JOIN endpoint_bindings bx ON bx.endpoint_id = lx.endpoint_id AND bx.installation_id = ";
  out += id;
  out += " WHERE lx.resource_id = r.id AND lx.deleted_hlc IS NULL AND (lx.crypto_scheme IS NOT NULL) = COALESCE(( "
         "SELECT original.crypto_scheme IS NOT NULL FROM locations original WHERE original.resource_id = r.id AND "
         "original.deleted_hlc IS NULL AND ";
  out += primary_location_sql("original");
  out += " ORDER BY original.id LIMIT 1), (lx.crypto_scheme IS NOT NULL)) ORDER BY CASE WHEN "
         "(COALESCE(bx.availability, 'offline') = 'online' OR ex.kind NOT IN ('removable', 'network')) AND "
         "COALESCE(ox.availability, 'online') = 'online' THEN 0 ELSE 1 END, ";
  out += primary_location_sql("lx");
  out += " DESC, CASE ex.kind WHEN 'local' THEN 0 WHEN 'managed' THEN 0 WHEN 'vault' THEN 0 WHEN 'removable' THEN 1 "
         "WHEN 'network' THEN 2 WHEN 'cloud' THEN 3 ELSE 4 END, lx.id LIMIT 1)";
  return out;
}

// Gives one row per live copy, so an item without one yields none. The installation tests sit in
// the ON clauses, since in WHERE they would drop copies this installation has no binding or
// observation for.
std::string build_asset_locations_from_clause(std::string_view id) {
  std::string out;
  out += "FROM assets a JOIN asset_resources r ON r.asset_id = a.id AND r.deleted_hlc IS NULL JOIN locations l ON "
         "l.resource_id = r.id AND l.deleted_hlc IS NULL LEFT JOIN contents c ON c.id = r.content_id LEFT JOIN "
         "folders f ON f.id = l.folder_id LEFT JOIN endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND "
         "b.installation_id = ";
  out += id;
  out += " LEFT JOIN storage_endpoints ep ON ep.id = l.endpoint_id LEFT JOIN location_observations o ON "
         "o.location_id = l.id AND o.installation_id = ";
  out += id;
  return out;
}

namespace {

// A fragment built from the installed id, kept until the id changes (tests open fresh
// databases with new ids in one process; the application installs one id for its lifetime).
class InstallationFragment {
 public:
  explicit InstallationFragment(std::string (*build)(std::string_view)) : build_(build) {}

  const std::string& get(std::shared_ptr<const std::string>& held) {
    const std::string& id = local_installation_id_sql();
    std::lock_guard lock(mu_);
    if (!text_ || id_ != id) {
      text_ = std::make_shared<const std::string>(build_(id));
      id_ = id;
    }
    // The caller's share keeps the old text alive if another thread replaces `text_` after the
    // lock is released.
    held = text_;
    return *held;
  }

 private:
  std::string (*build_)(std::string_view);
  std::mutex mu_;
  std::string id_;                          // guarded by mu_
  std::shared_ptr<const std::string> text_;  // guarded by mu_
};

}  // namespace

// The reference holds until this thread calls the function again after an id change.
const std::string& visible_location_subselect() {
  static InstallationFragment fragment(&build_visible_location_subselect);
  thread_local std::shared_ptr<const std::string> held;  // keeps the returned text alive
  return fragment.get(held);
}

const std::string& asset_locations_from_clause() {
  static InstallationFragment fragment(&build_asset_locations_from_clause);
  thread_local std::shared_ptr<const std::string> held;
  return fragment.get(held);
}

}  // namespace kz::media_lib
