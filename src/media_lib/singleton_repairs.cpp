/*
 * Builds the SQL updates that leave each asset with a valid master resource where one can be
 * found, and at most one live poster per asset and one live canonical name per tag. The first call
 * writes the role numbers into the text and stores the list in a function static; later calls
 * return a view of it. Nothing here runs the SQL.
 */
#include "media_lib/singleton_repairs.hpp"

#include <vector>

#include <fmt/core.h>

#include "media_lib/media/resource_role.hpp"

namespace kz::media_lib {
namespace {

std::vector<SingletonRepair> build() {
  const std::string shown = fmt::format("{}, {}", ResourceRole::alternate().stored(), ResourceRole::derived().stored());
  const int64_t poster = ResourceRole::poster().stored();
  const int64_t sidecar = ResourceRole::sidecar().stored();
  std::vector<SingletonRepair> rules;
  // Matches live assets whose master is NULL, deleted or owned by another asset. The last EXISTS
  // skips assets without a candidate, which would otherwise be set to NULL. Ordering by uuid makes
  // the pick independent of local row ids.
  rules.push_back(
      {"primary.repair",
       "UPDATE assets SET master_resource_id = (SELECT r.id FROM asset_resources r WHERE r.asset_id = assets.id AND "
       "r.deleted_hlc IS NULL AND r.role IN (" +
           shown +
           ") ORDER BY r.uuid LIMIT 1) WHERE deleted_hlc IS NULL AND NOT EXISTS (SELECT 1 FROM asset_resources r "
           "WHERE r.id = assets.master_resource_id AND r.asset_id = assets.id AND r.deleted_hlc IS NULL) AND EXISTS "
           "(SELECT 1 FROM asset_resources r WHERE r.asset_id = assets.id AND r.deleted_hlc IS NULL AND r.role IN (" +
           shown + "))"});
  // Ranks live posters per asset, newest revision first: of three, those with rn 2 and 3 become
  // sidecars.
  rules.push_back({"poster.demote",
                   fmt::format("UPDATE asset_resources SET role = {1} WHERE deleted_hlc IS NULL AND role = {0} AND id "
                               "NOT IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY asset_id ORDER BY "
                               "revision_hlc DESC, uuid DESC) AS rn FROM asset_resources WHERE deleted_hlc IS NULL AND "
                               "role = {0}) WHERE rn = 1)",
                               poster, sidecar)});
  rules.push_back({"canonical.demote",
                   "UPDATE tag_names SET is_canonical = 0 WHERE deleted_hlc IS NULL AND is_canonical = 1 AND id NOT IN "
                   "(SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY tag_id ORDER BY revision_hlc DESC, "
                   "uuid DESC) AS rn FROM tag_names WHERE deleted_hlc IS NULL AND is_canonical = 1) WHERE rn = 1)"});
  return rules;
}

}  // namespace

std::span<const SingletonRepair> singleton_repairs() {
  static const std::vector<SingletonRepair> rules = build();
  return rules;
}

}  // namespace kz::media_lib
