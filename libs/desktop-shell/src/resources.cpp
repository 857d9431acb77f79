/*
 * Keeps shared objects under numeric ids behind one mutex, and offers the page a "close" command
 * that drops the table's reference by id.
 */
#include "desktop-shell/resources.hpp"

#include <nlohmann/json.hpp>

namespace kz::shell {

ResourceTable::Id ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mu_);
  // The counter only moves forward, so a closed id is not given to a later resource.
  Id id = next_++;
  items_.emplace(id, std::move(resource));
  return id;
}

std::shared_ptr<Resource> ResourceTable::find(Id id) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  // The caller shares ownership: the object outlives a close while this pointer is held.
  return it == items_.end() ? nullptr : it->second;
}

bool ResourceTable::close(Id id) {
  // Declared before the lock because locals are destroyed in reverse order.
  std::shared_ptr<Resource> gone;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return false;
  gone = std::move(it->second);
  items_.erase(it);
  return true;
}

size_t ResourceTable::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

Plugin resources_plugin(std::shared_ptr<ResourceTable> table) {
  PluginCommandHandler close = [table](std::string_view args) -> std::expected<std::string, std::string> {
    auto j = nlohmann::json::parse(args, nullptr, false);
    auto it = j.is_object() ? j.find("rid") : j.end();
    if (!j.is_object() || it == j.end() || !it->is_number_unsigned())
      return std::unexpected(std::string("missing resource id rid"));
    auto id = it->get<uint64_t>();
    // The range is checked before the cast: narrowed to 32 bits, 4294967297 would become 1 and
    // close another resource.
    if (id > UINT32_MAX || !table->close(static_cast<ResourceTable::Id>(id)))
      return std::unexpected("no resource with id " + std::to_string(id));
    return std::string("null");
  };
  return Plugin{"resources", {{"close", std::move(close)}}, {}};
}

}  // namespace kz::shell
