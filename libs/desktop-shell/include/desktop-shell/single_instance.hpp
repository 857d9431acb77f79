// One running application per user: a later launch hands its arguments and working
// directory to the running one and ends.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kz::shell {

struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  using Handler = std::function<void(LaunchRequest)>;

  enum class Role { Primary, HandedOver };

  // Takes the instance lock in `dir` (created 0700). As the primary, the returned object
  // listens on a Unix socket there and calls `handler` on its own thread for every later
  // launch (only peers of the same user are heard). As a later launch, the request is
  // sent to the primary and the role is HandedOver.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(const std::filesystem::path& dir,
                                                                             const LaunchRequest& self,
                                                                             Handler handler);
  ~SingleInstance();
  Role role() const { return role_; }

 private:
  SingleInstance() = default;
  void serve();

  Role role_ = Role::Primary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  Handler handler_;
  std::unique_ptr<struct SingleInstanceThread> thread_;
};

}  // namespace kz::shell
