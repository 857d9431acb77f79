/*
 * Keeps the registry of players and streams and carries out their closing. A close takes the
 * instance out of the map under the manager's lock, then, with that lock free again, revokes its
 * tokens, marks it closed, releases it and removes its control socket. The bulk closes revoke
 * access first, work from a snapshot of the registry and post one updated list if anything closed.
 * Separate locks guard the registry, the stream server's slot and, inside each instance, the child
 * and the status.
 */
#include "e2e_player/player_manager.hpp"

#include <utility>

#include <algorithm>
#include <cstdlib>

#include "app-support/event_bus.hpp"
#include "e2e_player/stream_server.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "util-common/time.hpp"

namespace kz::e2e_player {

namespace {
constexpr const char* kTarget = "kelmo_zib_lib::e2e_player";
}

PlayerStatus PlayerInstance::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void PlayerInstance::set_status(PlayerStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = status;
}

// Only the status needs a lock; the other fields are set at construction and not changed
// afterwards.
PlayerInstanceMeta PlayerInstance::meta() const {
  return PlayerInstanceMeta{fields_.instance_id, fields_.session_id, fields_.media_id, fields_.media_name,
                            status(), fields_.created_at_ms, fields_.expires_at_ms};
}

void PlayerInstance::set_child(platform::ChildProcess child) {
  std::lock_guard lock(child_mutex_);
  child_ = std::move(child);
}

std::optional<platform::ChildProcess> PlayerInstance::take_child() {
  std::optional<platform::ChildProcess> taken;
  {
    std::lock_guard lock(child_mutex_);
    // A plain move would leave the optional engaged with a moved-from child, and watch_child,
    // which tests has_value, would not see the slot as empty.
    taken = std::exchange(child_, std::nullopt);
  }
  // Notified after the lock is dropped, so a woken watch_child does not block on it at once.
  child_taken_.notify_all();
  return taken;
}

std::optional<pid_t> PlayerInstance::child_pid() {
  std::lock_guard lock(child_mutex_);
  // The system may give the id of a reaped process to another one, so it is no longer handed out.
  if (!child_ || child_->reaped()) return std::nullopt;
  return child_->pid();
}

PlayerInstance::ChildState PlayerInstance::watch_child(std::chrono::milliseconds period) {
  std::unique_lock lock(child_mutex_);
  // The wait gives up the lock, so take_child and release can get at the slot meanwhile. The
  // predicate ignores spurious wake-ups and also ends the wait at once for an instance that has no
  // child.
  child_taken_.wait_for(lock, period, [&] { return !child_.has_value(); });
  if (!child_ || child_->reaped()) return ChildState::Gone;
  // Asked under the slot's lock, so release cannot kill and reap the same child in between.
  auto exited = child_->try_wait();
  // A failure to ask counts as an ended player.
  if (!exited || exited->has_value()) return ChildState::Ended;
  return ChildState::Running;
}

void PlayerInstance::release(bool kill) {
  if (kill) {
    {
      std::lock_guard lock(child_mutex_);
      if (child_) {
        if (!child_->reaped()) {
          // Asks first, so that a player which has already exited is not killed; when asking
          // fails, the kill is attempted anyway.
          auto exited = child_->try_wait();
          if (!exited || !exited->has_value()) child_->kill_and_reap();
        }
        // Emptied before the lock is dropped, so the monitor woken below finds no child and
        // answers Gone.
        child_.reset();
      }
    }
    child_taken_.notify_all();
  }
  // Runs whatever `kill` is. A stream backing yields null here and has no file to delete; a failed
  // deletion is only logged, so closing carries on.
  if (const auto* legacy = std::get_if<StreamBackingLegacyFile>(&fields_.backing); legacy && !legacy->path.empty()) {
    if (auto removed = fs_support::gate_remove_file_if_exists(legacy->path); !removed) {
      KZ_DEBUG(kTarget, "[e2e-player] temporary file of {} not removed: {}", fields_.instance_id,
               removed.error().message());
    }
  }
}

PlayerManager::PlayerManager(std::shared_ptr<app_support::BusState> bus) : bus_(std::move(bus)) {
  auto tokens = new_player_token_registry();
  if (!tokens) {
    KZ_ERROR(kTarget, "failed to initialize player token registry: {}", tokens.error());
    std::abort();
  }
  tokens_ = std::move(*tokens);
}

PlayerManager::~PlayerManager() { stop_stream_server(); }

void PlayerManager::stop_stream_server() {
  std::shared_ptr<PlayerStreamServer> server;
  {
    std::lock_guard lock(port_slot_.mutex);
    // The server leaves the slot together with its port, so nobody can pick up the port of a
    // stopped server. Stopping it outside the lock keeps other users of the slot from waiting, and
    // a second call finds null and does nothing.
    server = std::move(port_slot_.server);
    port_slot_.port.reset();
  }
  if (server) server->stop();
}

std::vector<std::string> PlayerManager::add_plain_stream(const std::string& stream_id, PlainFileStream stream,
                                                         std::size_t limit) {
  const uint64_t now = util::now_ms_checked();
  std::vector<std::string> dropped;
  std::lock_guard lock(mutex_);
  // Expired streams go first, so that they do not cost a live one its place under the limit.
  for (auto it = plain_streams_.begin(); it != plain_streams_.end();) {
    if (it->second.expires_at_ms <= now) {
      dropped.push_back(it->first);
      it = plain_streams_.erase(it);
    } else {
      ++it;
    }
  }
  // Makes room for one more: with a limit of 3 and 3 live streams, the oldest goes and the insert
  // brings the count back to 3. A limit of 0 means no cap, and the test for it also keeps
  // min_element from being dereferenced on an empty map.
  while (limit > 0 && plain_streams_.size() >= limit) {
    auto oldest = std::ranges::min_element(plain_streams_, {}, [](const auto& entry) { return entry.second.created_at_ms; });
    dropped.push_back(oldest->first);
    plain_streams_.erase(oldest);
  }
  plain_streams_.insert_or_assign(stream_id, std::move(stream));
  return dropped;
}

std::optional<PlainFileStream> PlayerManager::plain_stream(const std::string& stream_id) const {
  std::lock_guard lock(mutex_);
  auto it = plain_streams_.find(stream_id);
  // A stream expiring at 2000 is already refused at 2000. This const lookup leaves the entry in
  // place for the next add_plain_stream to drop.
  if (it == plain_streams_.end() || it->second.expires_at_ms <= util::now_ms_checked()) return std::nullopt;
  return it->second;
}

bool PlayerManager::register_instance(std::shared_ptr<PlayerInstance> instance) {
  if (!instance) return false;
  std::lock_guard lock(mutex_);
  const std::string id = instance->instance_id();
  if (instances_.contains(id)) return false;
  // Numbered under the lock and before insertion, so no one finds an instance in the registry
  // without its number. The first gets 1, and a refused instance uses none up.
  instance->sequence_ = ++next_sequence_;
  instances_.emplace(id, std::move(instance));
  return true;
}

std::shared_ptr<PlayerInstance> PlayerManager::get(const std::string& instance_id) const {
  std::lock_guard lock(mutex_);
  auto it = instances_.find(instance_id);
  return it == instances_.end() ? nullptr : it->second;
}

// Finding and erasing under one lock means that of several callers with the same id only one gets
// the instance; close_player_instance relies on this.
std::shared_ptr<PlayerInstance> PlayerManager::take(const std::string& instance_id) {
  std::lock_guard lock(mutex_);
  auto it = instances_.find(instance_id);
  if (it == instances_.end()) return nullptr;
  auto instance = std::move(it->second);
  instances_.erase(it);
  return instance;
}

// The copied pointers keep the instances alive after the lock is gone, and callers can call back
// into the manager, whose mutex is not recursive. The order is that of the ids, not of
// registration.
std::vector<std::shared_ptr<PlayerInstance>> PlayerManager::instances() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<PlayerInstance>> out;
  out.reserve(instances_.size());
  for (const auto& [id, instance] : instances_) out.push_back(instance);
  return out;
}

std::size_t PlayerManager::size() const {
  std::lock_guard lock(mutex_);
  return instances_.size();
}

bool close_player_instance(PlayerManager& manager, const std::string& instance_id, bool kill) {
  // Only the close that takes the instance out of the registry does the work.
  auto instance = manager.take(instance_id);
  if (!instance) return false;
  // Tokens are revoked under the instance id, which is also the stream id, before the player
  // behind them is shut down.
  manager.tokens().revoke_for_stream(instance_id);
  instance->set_status(PlayerStatus::Closed);
  shutdown_player_instance(*instance, kill);
  return true;
}

void shutdown_player_instance(PlayerInstance& instance, bool kill) {
  instance.release(kill);
  if (!instance.socket_path().empty()) {
    if (auto removed = fs_support::gate_remove_file_if_exists(instance.socket_path()); !removed) {
      KZ_DEBUG(kTarget, "[e2e-player] control socket of {} not removed: {}", instance.instance_id(),
               removed.error().message());
    }
  }
}

std::vector<PlayerInstanceMeta> list_players(const PlayerManager& manager) {
  std::vector<PlayerInstanceMeta> out;
  for (const auto& instance : manager.instances()) {
    if (!instance->remote()) out.push_back(instance->meta());
  }
  return out;
}

void post_players_updated(const PlayerManager& manager) {
  if (!manager.bus()) return;
  app_support::publish_event(*manager.bus(),
                             app_support::WebviewEvent{app_support::WebviewEvent::PlayerUpdated{list_players(manager)}});
}

namespace {

std::size_t close_each(PlayerManager& manager, const std::vector<std::string>& ids) {
  std::size_t closed = 0;
  for (const auto& id : ids) {
    // An id that someone else closed since the snapshot answers false and is not counted.
    if (close_player_instance(manager, id, /*kill=*/true)) ++closed;
  }
  if (closed > 0) post_players_updated(manager);
  return closed;
}

}  // namespace

std::size_t close_players_for_session(PlayerManager& manager, std::string_view session_id) {
  manager.revoke_session_access(session_id);
  std::vector<std::string> ids;
  for (const auto& instance : manager.instances()) {
    if (instance->session_id() == session_id) ids.push_back(instance->instance_id());
  }
  return close_each(manager, ids);
}

std::size_t close_all_players(PlayerManager& manager) {
  manager.revoke_all_access();
  std::vector<std::string> ids;
  for (const auto& instance : manager.instances()) ids.push_back(instance->instance_id());
  return close_each(manager, ids);
}

}  // namespace kz::e2e_player
