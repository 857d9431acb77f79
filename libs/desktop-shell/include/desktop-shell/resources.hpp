// Objects the page holds by id: images, menus, tray icons, open line readers. A plugin adds one
// and answers its id ("rid"); later commands name it by that id; the page drops it with
// "plugin:resources|close" {rid}. Ids count up from 1 and are never handed out twice.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "desktop-shell/shell.hpp"

namespace kz::shell {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  using Id = uint32_t;

  Id add(std::shared_ptr<Resource> resource);
  // The resource `id` when it is held and of type T.
  template <class T>
  std::shared_ptr<T> get(Id id) const {
    return std::dynamic_pointer_cast<T>(find(id));
  }
  std::shared_ptr<Resource> find(Id id) const;
  // Drops the resource; false when no resource has that id.
  bool close(Id id);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  Id next_ = 1;
  std::map<Id, std::shared_ptr<Resource>> items_;
};

// "resources": close {rid: number} -> null; an unknown id is an error naming it.
Plugin resources_plugin(std::shared_ptr<ResourceTable> table);

}  // namespace kz::shell
