// The Linux keychain: the Secret Service through libsecret, or a 0600 file store.
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "fs-support/file.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "platform/keychain.hpp"
#include "util-common/id.hpp"
#include "util-common/json.hpp"

namespace kz::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "platform::keychain";

// ---------------------------------------------------------------- Secret Service

const SecretSchema* item_schema() {
  static const SecretSchema schema = {
      "com.quorvan.kelmozib.Item",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

KeychainError secret_error(std::string_view prefix, GError* error) {
  KeychainError out;
  out.message = std::string(prefix) + (error && error->message ? error->message : "unknown error");
  if (error) {
    out.message += " (" + std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code) + ")";
    out.interaction_failure = (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
                              g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
  }
  return out;
}

class SecretServiceKeychain : public Keychain {
 public:
  KeychainResult<void> store(const KeychainEntry& entry, std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                          static_cast<gssize>(data.size()), "application/octet-stream");
    const std::string label = entry.service + " (" + entry.account + ")";
    GError* error = nullptr;
    gboolean ok = secret_password_store_binary_sync(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    nullptr, &error, "service", entry.service.c_str(), "account",
                                                    entry.account.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok) {
      KeychainError e = secret_error("failed to store item in Secret Service: ", error);
      g_clear_error(&error);
      return std::unexpected(std::move(e));
    }
    return {};
  }

  KeychainResult<std::optional<std::vector<uint8_t>>> load_bytes(const KeychainEntry& entry) override {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(item_schema(), nullptr, &error, "service",
                                                            entry.service.c_str(), "account", entry.account.c_str(),
                                                            nullptr);
    if (error) {
      KeychainError e = secret_error("failed to load item from Secret Service: ", error);
      g_clear_error(&error);
      if (value) secret_value_unref(value);
      return std::unexpected(std::move(e));
    }
    if (!value) {
      // libsecret answers "nothing" for an item in a locked collection it could not unlock
      // (no prompt possible): that is a locked store, not a missing item.
      if (auto locked = locked_item_exists(entry); !locked) return std::unexpected(locked.error());
      else if (*locked) {
        return std::unexpected(KeychainError{
            "failed to load item from Secret Service: the item is in a locked collection", true});
      }
      return std::optional<std::vector<uint8_t>>();
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return std::optional<std::vector<uint8_t>>(std::move(out));
  }

  std::string_view backend() const override { return "secret-service"; }

 private:
  // Whether the Secret Service holds a matching item in a locked collection (its SearchItems
  // call answers unlocked and locked items apart).
  KeychainResult<bool> locked_item_exists(const KeychainEntry& entry) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      KeychainError e = secret_error("failed to load item from Secret Service: ", error);
      g_clear_error(&error);
      return std::unexpected(std::move(e));
    }
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", item_schema()->name);
    g_variant_builder_add(&attributes, "{ss}", "service", entry.service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", entry.account.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
        g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        &error);
    g_object_unref(bus);
    if (!reply) {
      KeychainError e = secret_error("failed to load item from Secret Service: ", error);
      g_clear_error(&error);
      return std::unexpected(std::move(e));
    }
    GVariant* locked = g_variant_get_child_value(reply, 1);
    const bool any = g_variant_n_children(locked) > 0;
    g_variant_unref(locked);
    g_variant_unref(reply);
    return any;
  }

  std::mutex mutex_;
};

// ---------------------------------------------------------------- file store

class FileKeychain : public Keychain {
 public:
  explicit FileKeychain(fs::path file) : file_(std::move(file)) {}

  KeychainResult<void> store(const KeychainEntry& entry, std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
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
    if (auto r = fs_support::create_parent_dir(file_); !r) {
      return std::unexpected(KeychainError{"failed to store item in keychain file: " + r.error().message()});
    }
    // A fresh temporary file with mode 0600 replaces the old one.
    if (auto r = fs_support::write_file_atomic(file_, text); !r) {
      return std::unexpected(KeychainError{"failed to store item in keychain file: " + r.error().message()});
    }
    return {};
  }

  KeychainResult<std::optional<std::vector<uint8_t>>> load_bytes(const KeychainEntry& entry) override {
    std::lock_guard lock(mutex_);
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
      : file_(std::move(file)), secret_(std::make_unique<SecretServiceKeychain>()), available_(std::move(available)) {}

  KeychainResult<void> store(const KeychainEntry& entry, std::span<const uint8_t> data) override {
    if (!available_()) return file_.store(entry, data);
    if (auto stored = secret_->store(entry, data); !stored) return stored;
    // An older copy in the file must not outlive the one just stored.
    drop_from_file(entry);
    return {};
  }

  KeychainResult<std::optional<std::vector<uint8_t>>> load_bytes(const KeychainEntry& entry) override {
    if (!available_()) return file_.load_bytes(entry);
    auto found = secret_->load_bytes(entry);
    if (!found || *found) return found;
    auto kept = file_.load_bytes(entry);
    if (!kept || !*kept) return kept;
    if (auto moved = secret_->store(entry, **kept); moved) {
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

  FileKeychain file_;
  std::unique_ptr<SecretServiceKeychain> secret_;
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

bool bus_call_bool(GDBusConnection* bus, const char* method, GVariant* args, const char* wanted_name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  bool found = false;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    found = b;
  } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (g_strcmp0(name, wanted_name) == 0) found = true;
    }
    g_variant_iter_free(iter);
  }
  g_variant_unref(reply);
  return found;
}

}  // namespace

bool secret_service_available() {
  // Without an address GIO may try to launch a bus of its own; never let it.
  if (!session_bus_configured()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  constexpr const char* kName = "org.freedesktop.secrets";
  bool available = bus_call_bool(bus, "NameHasOwner", g_variant_new("(s)", kName), kName) ||
                   bus_call_bool(bus, "ListActivatableNames", nullptr, kName);
  g_object_unref(bus);
  return available;
}

std::unique_ptr<Keychain> make_secret_service_keychain() { return std::make_unique<SecretServiceKeychain>(); }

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
