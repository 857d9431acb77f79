// Repairs of the singletons the schema does not enforce (an item's shown resource, one
// poster per item, one canonical name per tag). Run after rows from two installations
// were merged; none of them stamps a revision.
#pragma once

#include <span>
#include <string>

namespace kz::media_lib {

struct SingletonRepair {
  std::string name;  // "primary.repair", "poster.demote", "canonical.demote"
  std::string sql;   // one UPDATE statement
};

// Built once, in that order.
std::span<const SingletonRepair> singleton_repairs();

}  // namespace kz::media_lib
