#include "desktop_module_abi.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <optional>


namespace kz::platform::desktop_module {

namespace {
constexpr std::string_view kLocalSuffix = ".local";
}  // namespace

namespace {

std::string without_final_dot(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  return std::string(text);
}

// What Avahi is given: the service type without its domain, the domain, the host's full name,
// the parsed address and the TXT list in order.
struct AvahiRecords {
  std::string type;
  std::string domain;
  std::string host;
  AvahiAddress address{};
  uint16_t port = 0;
  std::vector<std::string> txt;
};

std::expected<AvahiRecords, std::string> records_of(const MdnsService& service) {
  AvahiRecords r;
  const std::string type = without_final_dot(service.service_type);
  if (!type.ends_with(kLocalSuffix)) return std::unexpected("service type " + service.service_type + " is not in .local.");
  r.type = type.substr(0, type.size() - kLocalSuffix.size());
  r.domain = "local";
  if (!avahi_is_valid_service_type_strict(r.type.c_str())) {
    return std::unexpected("invalid service type " + service.service_type);
  }
  if (!avahi_is_valid_service_name(service.instance_name.c_str())) {
    return std::unexpected("invalid instance name (1 to 63 bytes): " + service.instance_name);
  }
  r.host = without_final_dot(service.host_name);
  if (!avahi_is_valid_fqdn(r.host.c_str())) return std::unexpected("invalid host name " + service.host_name);
  if (!avahi_address_parse(service.address.c_str(), AVAHI_PROTO_INET, &r.address)) {
    return std::unexpected("invalid IPv4 address " + service.address);
  }
  if (service.port == 0) return std::unexpected(std::string("port 0"));
  r.port = service.port;
  for (const auto& [key, value] : service.txt) {
    std::string item = key + "=" + value;
    if (key.empty() || key.find('=') != std::string::npos || item.size() > 255) {
      return std::unexpected("invalid TXT item " + key);
    }
    r.txt.push_back(std::move(item));
  }
  return r;
}

// Names the client's thread when it first runs.
void name_thread(AvahiTimeout* timeout, void* userdata) {
  pthread_setname_np(pthread_self(), "mDNS_daemon");
  auto* api = static_cast<const AvahiPoll*>(userdata);
  api->timeout_free(timeout);
}

class AvahiAnnouncement final : public MdnsAnnouncement {
 public:
  AvahiAnnouncement(AvahiRecords records, MdnsService service)
      : records_(std::move(records)), service_(std::move(service)), name_(service_.instance_name) {}

  ~AvahiAnnouncement() override {
    // The thread first, so that no callback runs while the records are taken back.
    if (poll_ && thread_running_) avahi_threaded_poll_stop(poll_);
    if (group_) avahi_entry_group_free(group_);  // goodbyes for every record
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  std::expected<void, MdnsError> start() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return std::unexpected(MdnsError{MdnsFailure::Daemon, "cannot create the responder's event loop"});
    int error = 0;
    // A daemon that runs answers at once, and the records are registered before this returns.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiAnnouncement::on_client, this,
                               &error);
    if (!client_) return std::unexpected(MdnsError{MdnsFailure::Daemon, avahi_strerror(error)});
    if (register_error_) return std::unexpected(*register_error_);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    timeval now{};
    api->timeout_new(api, &now, name_thread, const_cast<AvahiPoll*>(api));
    // From here on, failures go to the caller's handler.
    started_ = true;
    if (avahi_threaded_poll_start(poll_) < 0) {
      return std::unexpected(MdnsError{MdnsFailure::Daemon, "cannot start the responder's thread"});
    }
    thread_running_ = true;
    return {};
  }

  std::string instance_name() const override {
    std::lock_guard lock(name_mutex_);
    return name_;
  }

 private:
  static void on_client(AvahiClient* client, AvahiClientState state, void* userdata) {
    static_cast<AvahiAnnouncement*>(userdata)->client_changed(client, state);
  }
  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    static_cast<AvahiAnnouncement*>(userdata)->group_changed(group, state);
  }

  void client_changed(AvahiClient* client, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        register_records(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is (re)establishing its own host name; ours go up again once it runs.
        if (group_) avahi_entry_group_reset(group_);
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED && started_) {
          // The daemon went away (a restart): a new client waits for it and registers again.
          host().log(LogLevel::Warn, "[mdns] responder disconnected; waiting for it to come back");
          group_ = nullptr;  // freed with its client
          avahi_client_free(client);
          int error = 0;
          client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &AvahiAnnouncement::on_client,
                                     this, &error);
          if (!client_) fail(MdnsFailure::Daemon, avahi_strerror(error));
        } else {
          fail(MdnsFailure::Daemon, avahi_strerror(avahi_client_errno(client)));
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  void group_changed(AvahiEntryGroup* group, AvahiEntryGroupState state) {
    switch (state) {
      case AVAHI_ENTRY_GROUP_COLLISION: {
        // Another host holds one of the names: take the next alternative of both and try again.
        rename();
        host().log(LogLevel::Info, "[mdns] name in use on the network; announcing as \"" + instance_name() + "\"");
        avahi_entry_group_reset(group);
        register_records(avahi_entry_group_get_client(group));
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        fail(MdnsFailure::Register, avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  void rename() {
    std::lock_guard lock(name_mutex_);
    char* name = avahi_alternative_service_name(name_.c_str());
    name_ = name;
    avahi_free(name);
    // The address record's name collides only with a host of the same name; its label changes too.
    const std::string label = records_.host.substr(0, records_.host.size() - kLocalSuffix.size());
    char* host = avahi_alternative_host_name(label.c_str());
    records_.host = std::string(host) + std::string(kLocalSuffix);
    avahi_free(host);
  }

  void register_records(AvahiClient* client) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      if (!group_) {
        group_ = avahi_entry_group_new(client, &AvahiAnnouncement::on_group, this);
        if (!group_) return fail(MdnsFailure::Register, avahi_strerror(avahi_client_errno(client)));
      }
      if (!avahi_entry_group_is_empty(group_)) return;
      // Each add goes in front, and the list goes out from its last item: the order given.
      AvahiStringList* txt = nullptr;
      for (const auto& item : records_.txt) txt = avahi_string_list_add(txt, item.c_str());
      const std::string name = instance_name();
      int rc = avahi_entry_group_add_address(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                             records_.host.c_str(), &records_.address);
      if (rc >= 0) {
        rc = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                  name.c_str(), records_.type.c_str(), records_.domain.c_str(),
                                                  records_.host.c_str(), records_.port, txt);
      }
      avahi_string_list_free(txt);
      if (rc == AVAHI_ERR_COLLISION) {
        // A service of this machine already holds the name.
        rename();
        avahi_entry_group_reset(group_);
        continue;
      }
      if (rc >= 0) rc = avahi_entry_group_commit(group_);
      if (rc < 0) return fail(MdnsFailure::Register, avahi_strerror(rc));
      return;
    }
    fail(MdnsFailure::Register, "no free instance name");
  }

  // Before `start` returns, the error is `start`'s; later it goes to the caller's handler.
  void fail(MdnsFailure failure, std::string message) {
    MdnsError error{failure, std::move(message)};
    if (!started_) {
      if (!register_error_) register_error_ = std::move(error);
      return;
    }
    if (service_.on_failure) service_.on_failure(error);
  }

  AvahiRecords records_;
  MdnsService service_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::atomic<bool> started_ = false;
  bool thread_running_ = false;
  std::optional<MdnsError> register_error_;
  mutable std::mutex name_mutex_;
  std::string name_;  // guarded by name_mutex_
};

class AvahiResponder final : public MdnsResponder {
 public:
  std::expected<std::unique_ptr<MdnsAnnouncement>, MdnsError> announce(const MdnsService& service) override {
    auto records = records_of(service);
    if (!records) return std::unexpected(MdnsError{MdnsFailure::ServiceInfo, records.error()});
    auto announcement = std::make_unique<AvahiAnnouncement>(std::move(*records), service);
    if (auto started = announcement->start(); !started) return std::unexpected(started.error());
    return std::unique_ptr<MdnsAnnouncement>(std::move(announcement));
  }
};

}  // namespace

std::shared_ptr<MdnsResponder> avahi_mdns_responder() { return std::make_shared<AvahiResponder>(); }

}  // namespace kz::platform::desktop_module
