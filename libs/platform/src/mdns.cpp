#include "platform/mdns.hpp"

#include <mutex>

#include "desktop_module_abi.hpp"

namespace kz::platform {

std::string_view mdns_failure_name(MdnsFailure failure) {
  switch (failure) {
    case MdnsFailure::Daemon: return "mDNS daemon";
    case MdnsFailure::ServiceInfo: return "mDNS service info";
    case MdnsFailure::Register: return "mDNS register";
  }
  return "mDNS";
}

namespace {

// The Avahi responder of the desktop module, loaded with the first announcement; without the
// module every announcement fails as a daemon failure naming the missing file.
class ModuleResponder final : public MdnsResponder {
 public:
  std::expected<std::unique_ptr<MdnsAnnouncement>, MdnsError> announce(const MdnsService& service) override {
    std::call_once(once_, [this] {
      auto module = desktop_module::api();
      if (module) {
        inner_ = (*module)->avahi_mdns_responder();
      } else {
        error_ = module.error();
      }
    });
    if (!inner_) return std::unexpected(MdnsError{MdnsFailure::Daemon, error_});
    return inner_->announce(service);
  }

 private:
  std::once_flag once_;
  std::shared_ptr<MdnsResponder> inner_;
  std::string error_;
};

}  // namespace

std::shared_ptr<MdnsResponder> avahi_mdns_responder() { return std::make_shared<ModuleResponder>(); }

}  // namespace kz::platform
