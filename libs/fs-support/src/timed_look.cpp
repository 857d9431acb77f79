#include "fs-support/timed_look.hpp"

#include <sys/stat.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "fs-support/volume.hpp"

namespace kz::fs_support {
namespace {

// What the threads of one call share with it; kept alive by a thread that outlives the call.
struct LookCall {
  std::mutex mu;
  std::condition_variable finished;
  std::vector<std::string> paths;
  std::vector<FileLook> out;
  std::vector<bool> group_done;
  size_t groups_left = 0;
  bool given_up = false;
};

// Mounts a look of an earlier call still waits on. Never destroyed: a look that ends while the
// process exits may still come to clear its mount.
std::mutex& hung_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<std::string>& hung_mounts() {
  static auto* mounts = new std::set<std::string>;
  return *mounts;
}

FileLook look_at(const std::string& path) {
  FileLook look;
  look.answered = true;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    look.device = static_cast<int64_t>(st.st_dev);
    look.inode = static_cast<int64_t>(st.st_ino);
  }
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    look.real_path = real;
    std::free(real);
  }
  return look;
}

// The mount point the path is spelt on: the longest one that holds it, component-wise.
std::string mount_spelt_on(const std::vector<MountEntry>& table, const std::string& path) {
  std::string best = "/";
  for (const auto& entry : table) {
    const std::string& mp = entry.mount_point;
    const bool holds = mp == "/" || (path.starts_with(mp) && (path.size() == mp.size() || path[mp.size()] == '/'));
    if (holds && mp.size() > best.size()) best = mp;
  }
  return best;
}

}  // namespace

std::vector<FileLook> look_at_files(std::span<const std::string> paths, std::chrono::milliseconds limit) {
  if (paths.empty()) return {};
  const auto table = read_mount_table();
  std::map<std::string, std::vector<size_t>> by_mount;
  for (size_t i = 0; i < paths.size(); ++i) by_mount[mount_spelt_on(table, paths[i])].push_back(i);

  auto call = std::make_shared<LookCall>();
  call->paths.assign(paths.begin(), paths.end());
  call->out.resize(paths.size());
  std::vector<std::pair<std::string, std::vector<size_t>>> groups;
  {
    std::lock_guard hung(hung_mu());
    for (auto& [mount, indexes] : by_mount) {
      if (!hung_mounts().contains(mount)) groups.emplace_back(mount, std::move(indexes));
    }
  }
  call->group_done.assign(groups.size(), false);
  for (size_t g = 0; g < groups.size(); ++g) {
    {
      std::lock_guard lock(call->mu);
      ++call->groups_left;
    }
    try {
      std::thread([call, g, mount = groups[g].first, indexes = groups[g].second] {
        for (const size_t i : indexes) {
          FileLook look = look_at(call->paths[i]);
          std::lock_guard lock(call->mu);
          call->out[i] = std::move(look);
        }
        std::lock_guard lock(call->mu);
        call->group_done[g] = true;
        if (--call->groups_left == 0) call->finished.notify_all();
        if (call->given_up) {
          std::lock_guard hung(hung_mu());
          hung_mounts().erase(mount);
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread: its paths stay unanswered.
      std::lock_guard lock(call->mu);
      call->group_done[g] = true;
      --call->groups_left;
    }
  }
  std::unique_lock lock(call->mu);
  if (!call->finished.wait_for(lock, limit, [&] { return call->groups_left == 0; })) {
    call->given_up = true;
    std::lock_guard hung(hung_mu());
    for (size_t g = 0; g < groups.size(); ++g) {
      if (!call->group_done[g]) hung_mounts().insert(groups[g].first);
    }
  }
  return call->out;
}

}  // namespace kz::fs_support
