// The Linux keychain: the Secret Service (through libsecret, in the desktop module), or a 0600
// file store.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "desktop_module_abi.hpp"
#include "fs-support/file.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/private_files.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "platform/keychain.hpp"
#include "util-common/file_name.hpp"
#include "util-common/id.hpp"
#include "util-common/json.hpp"

namespace kz::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "platform::keychain";
constexpr std::chrono::seconds kFileLockWait{30};

// The Secret Service when the desktop module cannot be loaded: every call fails.
class UnavailableSecretService : public Keychain {
 public:
  KeychainResult<void> store(const KeychainEntry&, std::span<const uint8_t>) override {
    return std::unexpected(KeychainError{"failed to store item in Secret Service: " + why()});
  }
  KeychainResult<std::optional<std::vector<uint8_t>>> load_bytes(const KeychainEntry&) override {
    return std::unexpected(KeychainError{"failed to load item from Secret Service: " + why()});
  }
  std::string_view backend() const override { return "secret-service"; }

 private:
  static std::string why() {
    auto api = desktop_module::api();
    return api ? std::string("unavailable") : api.error();
  }
};

// ---------------------------------------------------------------- file store

class FileKeychain : public Keychain {
 public:
  explicit FileKeychain(fs::path file) : file_(std::move(file)) {}

  KeychainResult<void> store(const KeychainEntry& entry, std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    if (auto r = fs_support::create_parent_dir(file_); !r) {
      return std::unexpected(KeychainError{"failed to store item in keychain file: " + r.error().message()});
    }
    auto held = lock_file("failed to store item in keychain file: ");
    if (!held) return std::unexpected(held.error());
    auto items = read_items("failed to store item in keychain file: ");
    if (!items) return std::unexpected(items.error());
    bool replaced = false;
    bool changed = false;
    const std::string hex = util::hex_encode(data);
    for (auto& item : *items) {
      if (item.value("service", "") == entry.service && item.value("account", "") == entry.account) {
        if (item["data"] != hex) changed = true;
        item["data"] = hex;
        replaced = true;
      }
    }
    // Storing the value the file already holds leaves the file as it is (no fsync'd rewrite).
    if (replaced && !changed) return {};
    if (!replaced) {
      nlohmann::ordered_json item;
      item["service"] = entry.service;
      item["account"] = entry.account;
      item["data"] = hex;
      items->push_back(std::move(item));
    }
    nlohmann::ordered_json doc;
    doc["items"] = std::move(*items);
    const std::string text = doc.dump(2);
    // A fresh temporary file with mode 0600 replaces the old one.
    if (auto r = fs_support::write_file_atomic(file_, text); !r) {
      return std::unexpected(KeychainError{"failed to store item in keychain file: " + r.error().message()});
    }
    return {};
  }

  KeychainResult<std::optional<std::vector<uint8_t>>> load_bytes(const KeychainEntry& entry) override {
    std::lock_guard lock(mutex_);
    // Without its folder there is no file, and no item.
    if (std::error_code ec; !fs::is_directory(util::non_empty_parent(file_), ec)) return std::optional<std::vector<uint8_t>>();
    auto held = lock_file("failed to load item from keychain file: ");
    if (!held) return std::unexpected(held.error());
    auto items = read_items("failed to load item from keychain file: ");
    if (!items) return std::unexpected(items.error());
    for (const auto& item : *items) {
      if (item.value("service", "") == entry.service && item.value("account", "") == entry.account) {
        auto bytes = util::hex_decode(item.value("data", ""));
        if (!bytes) return std::unexpected(KeychainError{"failed to load item from keychain file: item data is not hexadecimal"});
        return std::optional<std::vector<uint8_t>>(std::move(*bytes));
      }
    }
    return std::optional<std::vector<uint8_t>>();
  }

  std::string_view backend() const override { return "file"; }

  // Drops the item; the file goes when its last item does. A missing item is no error.
  KeychainResult<void> remove(const KeychainEntry& entry) {
    std::lock_guard lock(mutex_);
    if (std::error_code ec; !fs::is_directory(util::non_empty_parent(file_), ec)) return {};
    auto held = lock_file("failed to remove item from keychain file: ");
    if (!held) return std::unexpected(held.error());
    auto items = read_items("failed to remove item from keychain file: ");
    if (!items) return std::unexpected(items.error());
    const auto dropped = std::erase_if(*items, [&](const nlohmann::ordered_json& item) {
      return item.value("service", "") == entry.service && item.value("account", "") == entry.account;
    });
    if (dropped == 0) return {};
    if (items->empty()) {
      if (auto r = fs_support::gate_remove_file_if_exists(file_); !r) {
        return std::unexpected(KeychainError{"failed to remove item from keychain file: " + r.error().message()});
      }
      return {};
    }
    nlohmann::ordered_json doc;
    doc["items"] = std::move(*items);
    if (auto r = fs_support::write_file_atomic(file_, doc.dump(2)); !r) {
      return std::unexpected(KeychainError{"failed to remove item from keychain file: " + r.error().message()});
    }
    return {};
  }

 private:
  // The lock file beside the store.
  static fs::path lock_path_of(const fs::path& file) { return fs::path(file.native() + ".lock"); }

  // Every read and change of the file is one step among the processes that share it (the
  // window, `invoke`s): without it, two processes storing different items at once would each
  // write back the file they read, and the item of one would be lost. The holder only reads
  // and writes one small file, so the wait is short; one that does not end is an error.
  KeychainResult<fs_support::StartupLock> lock_file(std::string_view prefix) {
    auto held = fs_support::StartupLock::acquire_within(lock_path_of(file_), kFileLockWait);
    if (!held) {
      return std::unexpected(KeychainError{std::string(prefix) + "could not lock the keychain file: " + held.error().message()});
    }
    return std::move(*held);
  }

  // The items of the file; a missing file has none; a damaged one is moved aside.
  KeychainResult<std::vector<nlohmann::ordered_json>> read_items(std::string_view prefix) {
    auto text = fs_support::read_file_to_string(file_);
    if (!text) {
      if (text.error() == std::errc::no_such_file_or_directory) return std::vector<nlohmann::ordered_json>();
      return std::unexpected(KeychainError{std::string(prefix) + text.error().message()});
    }
    auto doc = util::parse_ordered_json_strict(*text);
    std::string problem;
    if (!doc) {
      problem = doc.error();
    } else if (!doc->is_object() || !doc->contains("items") || !(*doc)["items"].is_array()) {
      problem = "expected an object with an \"items\" array";
    } else {
      std::vector<nlohmann::ordered_json> items;
      for (auto& item : (*doc)["items"]) {
        if (!item.is_object() || !item.contains("service") || !item["service"].is_string() ||
            !item.contains("account") || !item["account"].is_string() || !item.contains("data") ||
            !item["data"].is_string()) {
          problem = "malformed item";
          break;
        }
        items.push_back(item);
      }
      if (problem.empty()) return items;
    }
    auto moved = fs_support::quarantine_file(file_);
    if (moved) {
      KZ_WARN(kLogTarget, "[keychain] corrupt keychain file ({}) moved to {}", problem, moved->string());
    } else {
      KZ_WARN(kLogTarget, "[keychain] corrupt keychain file ({}); failed to quarantine {}: {}", problem,
              file_.string(), moved.error().message());
      return std::unexpected(KeychainError{std::string(prefix) + "corrupt keychain file: " + problem});
    }
    return std::vector<nlohmann::ordered_json>();
  }

  fs::path file_;
  std::mutex mutex_;
};

// The keychain of the application: the Secret Service whenever one answers on the session
// bus, the file store otherwise, decided again for every call, so a provider that starts (or
// stops) while the application runs is used from then on. Items the file store took while no
// provider ran are looked up there when the Secret Service lacks them, and moved into it.
class PlatformKeychain : public Keychain {
 public:
  explicit PlatformKeychain(fs::path file, std::function<bool()> available)
      : file_(std::move(file)), available_(std::move(available)) {}

  KeychainResult<void> store(const KeychainEntry& entry, std::span<const uint8_t> data) override {
    if (!available_()) return file_.store(entry, data);
    if (auto stored = secret().store(entry, data); !stored) return stored;
    // An older copy in the file must not outlive the one just stored.
    drop_from_file(entry);
    return {};
  }

  KeychainResult<std::optional<std::vector<uint8_t>>> load_bytes(const KeychainEntry& entry) override {
    if (!available_()) return file_.load_bytes(entry);
    auto found = secret().load_bytes(entry);
    if (!found || *found) return found;
    auto kept = file_.load_bytes(entry);
    if (!kept || !*kept) return kept;
    if (auto moved = secret().store(entry, **kept); moved) {
      drop_from_file(entry);
      KZ_INFO(kLogTarget, "[keychain] item {} of {} moved from the keychain file into the Secret Service",
              entry.account, entry.service);
    } else {
      KZ_WARN(kLogTarget, "[keychain] item {} of {} stays in the keychain file: {}", entry.account, entry.service,
              moved.error().message);
    }
    return kept;
  }

  std::string_view backend() const override { return available_() ? "secret-service" : "file"; }

 private:
  void drop_from_file(const KeychainEntry& entry) {
    if (auto removed = file_.remove(entry); !removed) {
      KZ_WARN(kLogTarget, "[keychain] {}", removed.error().message);
    }
  }

  // The Secret Service store, made with the first call that uses it (loading the desktop module).
  Keychain& secret() {
    std::call_once(secret_once_, [this] { secret_ = make_secret_service_keychain(); });
    return *secret_;
  }

  FileKeychain file_;
  std::once_flag secret_once_;
  std::unique_ptr<Keychain> secret_;
  std::function<bool()> available_;
};

bool session_bus_configured() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    struct stat st{};
    std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  return false;
}

}  // namespace

bool secret_service_available() {
  // Without an address GIO may try to launch a bus of its own; never let it. Without a bus the
  // desktop module (and GIO with it) is never loaded.
  if (!session_bus_configured()) return false;
  auto api = desktop_module::api();
  return api && (*api)->secret_service_on_bus();
}

bool secret_service_needs_unlock() {
  if (!secret_service_available()) return false;
  auto api = desktop_module::api();
  return api && (*api)->secret_service_needs_unlock();
}

std::unique_ptr<Keychain> make_secret_service_keychain() {
  if (auto api = desktop_module::api()) return (*api)->make_secret_service_keychain();
  return std::make_unique<UnavailableSecretService>();
}

std::unique_ptr<Keychain> make_file_keychain(fs::path file) { return std::make_unique<FileKeychain>(std::move(file)); }

fs::path keychain_file_path(const fs::path& data_dir) { return data_dir / "keychain.json"; }

std::shared_ptr<Keychain> open_platform_keychain(const fs::path& data_dir) {
  if (secret_service_available()) {
    KZ_INFO(kLogTarget, "[keychain] using the Secret Service");
  } else {
    KZ_INFO(kLogTarget, "[keychain] no Secret Service on the session bus; using the keychain file");
  }
  return std::make_shared<PlatformKeychain>(keychain_file_path(data_dir), &secret_service_available);
}

}  // namespace kz::platform
