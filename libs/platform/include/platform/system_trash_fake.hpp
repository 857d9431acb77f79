// A system trash for tests: records what it is given and either refuses with a set text or
// moves the file into a folder of the test's choosing.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "fs-support/write_gate.hpp"
#include "platform/system_trash.hpp"

namespace kz::platform {

class FakeSystemTrash final : public SystemTrash {
 public:
  explicit FakeSystemTrash(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::optional<TrashError> refuse;  // set: every trash() fails with it
  std::vector<std::filesystem::path> trashed;

  std::expected<TrashedFile, TrashError> trash(const std::filesystem::path& path) override {
    std::lock_guard lock(mu_);  // names come from the count: one send at a time
    if (refuse) return std::unexpected(*refuse);
    const auto to = folder_ / std::to_string(trashed.size());
    if (auto c = fs_support::gate_create_dir_all(folder_); !c) return std::unexpected(TrashError{c.error(), c.error().message()});
    if (auto r = fs_support::gate_rename_noreplace(path, to); !r) return std::unexpected(TrashError{r.error(), r.error().message()});
    trashed.push_back(path);
    return TrashedFile{path, to, {}};
  }
  std::expected<TrashedFile, TrashError> trash_in_folder(int folder_fd, const std::filesystem::path& folder,
                                                         const std::filesystem::path& name) override {
    std::lock_guard lock(mu_);
    if (refuse) return std::unexpected(*refuse);
    const auto to = folder_ / std::to_string(trashed.size());
    if (auto c = fs_support::gate_create_dir_all(folder_); !c) return std::unexpected(TrashError{c.error(), c.error().message()});
    if (auto r = fs_support::gate_rename_noreplace_at({folder_fd, name, folder / name}, {AT_FDCWD, to, to}); !r)
      return std::unexpected(TrashError{r.error(), r.error().message()});
    trashed.push_back(folder / name);
    return TrashedFile{folder / name, to, {}};
  }
  std::expected<void, TrashError> put_back(const TrashedFile& entry) override {
    std::lock_guard lock(mu_);
    if (auto r = fs_support::gate_rename_noreplace(entry.file, entry.original); !r)
      return std::unexpected(TrashError{r.error(), r.error().message()});
    return {};
  }

 private:
  std::filesystem::path folder_;
  std::mutex mu_;
};

}  // namespace kz::platform
