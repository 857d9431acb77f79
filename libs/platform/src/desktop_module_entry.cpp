// The desktop module's entry: hands its table to a host built for the same ABI.
#include <atomic>

#include "desktop_module_abi.hpp"

namespace kz::platform::desktop_module {
namespace {

std::atomic<const DesktopHost*> g_host{nullptr};

constexpr DesktopApi kApi{
    .abi_version = kAbiVersion,
    .make_x_idle_time = &make_x_idle_time,
    .avahi_mdns_responder = &avahi_mdns_responder,
    .list_font_faces = &list_font_faces,
    .secret_service_on_bus = &secret_service_on_bus,
    .secret_service_needs_unlock = &secret_service_needs_unlock,
    .make_secret_service_keychain = &make_secret_service_keychain,
    .make_dbus_session_events = &make_dbus_session_events,
};

}  // namespace

const DesktopHost& host() { return *g_host.load(std::memory_order_acquire); }

}  // namespace kz::platform::desktop_module

extern "C" __attribute__((visibility("default"))) const kz::platform::desktop_module::DesktopApi*
kz_desktop_module_open(uint32_t abi_version, const kz::platform::desktop_module::DesktopHost* host) {
  using namespace kz::platform::desktop_module;
  if (abi_version != kAbiVersion || !host || !host->log) return nullptr;
  // One host per process: a second open (the library is mapped once) must bring the same one.
  const DesktopHost* expected = nullptr;
  if (!g_host.compare_exchange_strong(expected, host, std::memory_order_acq_rel) && expected != host) return nullptr;
  return &kApi;
}
