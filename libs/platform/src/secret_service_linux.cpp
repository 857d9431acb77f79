// The Secret Service through libsecret and GDBus: the desktop module's side of the keychain.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <mutex>

#include "desktop_module_abi.hpp"
#include "platform/keychain.hpp"

namespace kz::platform::desktop_module {

namespace {

// A function-local static, so the pointer stays valid for every call. The null name ends the
// attribute list.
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

// Copies what it needs and leaves the error with the caller, who still has to clear it. A null
// error gives the prefix and "unknown error". The interaction flag is set for a locked store, a
// cancelled operation and a refused bus access, so that callers can tell these from other
// failures.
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

// Stores and loads items under the pair of service and account. One mutex covers a whole
// operation, so a load and its follow-up search for locked items are not interleaved with a store
// made through the same object.
class SecretServiceKeychain : public Keychain {
 public:
  KeychainResult<void> store(const KeychainEntry& entry, std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    // The secret value takes its own copy of the bytes, and the explicit length lets them contain
    // zeros.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                          static_cast<gssize>(data.size()), "application/octet-stream");
    const std::string label = entry.service + " (" + entry.account + ")";
    GError* error = nullptr;
    // An item with the same attributes is replaced, not doubled. The name and value pairs are
    // variadic arguments, and the closing nullptr is what ends them.
    gboolean ok = secret_password_store_binary_sync(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    nullptr, &error, "service", entry.service.c_str(), "account",
                                                    entry.account.c_str(), nullptr);
    // Released before the result is looked at, so success and failure both give it back.
    secret_value_unref(value);
    if (!ok) {
      KeychainError e = secret_error("failed to store item in Secret Service: ", error);
      // The message has been copied into e by now, so the error can be freed.
      g_clear_error(&error);
      return std::unexpected(std::move(e));
    }
    return {};
  }

  KeychainResult<std::optional<std::vector<uint8_t>>> load_bytes(const KeychainEntry& entry) override {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    // There are three outcomes: an error, a value, or null without an error. The last is ambiguous
    // and is looked into further below.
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
      // An empty optional means that the item does not exist, and it is reached only after the
      // search has ruled out a locked match.
      return std::optional<std::vector<uint8_t>>();
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to the secret value, so they are copied out before it is released.
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return std::optional<std::vector<uint8_t>>(std::move(out));
  }

  std::string_view backend() const override { return "secret-service"; }

 private:
  // Whether the Secret Service holds a matching item in a locked collection (its SearchItems
  // call answers unlocked and locked items apart).
  KeychainResult<bool> locked_item_exists(const KeychainEntry& entry) {
    // Runs with the mutex already held by load_bytes and must not lock it again, as std::mutex is
    // not recursive. A failed search is answered as an error, so that an unreachable service is
    // not mistaken for a missing item.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      KeychainError e = secret_error("failed to load item from Secret Service: ", error);
      g_clear_error(&error);
      return std::unexpected(std::move(e));
    }
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    // libsecret stores the schema's name with each item under this attribute; including it limits
    // the search to the items that the lookup itself would match.
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", item_schema()->name);
    g_variant_builder_add(&attributes, "{ss}", "service", entry.service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", entry.account.c_str());
    // The call takes over the floating arguments built here. The reply type is enforced, so the
    // child read below is sure to exist, and the wait ends after 10 seconds.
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
    // Child 0 lists the unlocked matches and child 1 the locked ones; the reply ([], [one path])
    // therefore gives true.
    GVariant* locked = g_variant_get_child_value(reply, 1);
    const bool any = g_variant_n_children(locked) > 0;
    g_variant_unref(locked);
    g_variant_unref(reply);
    return any;
  }

  std::mutex mutex_;
};

// Asks the bus daemon a question and reduces the answer to yes or no. A boolean reply is taken as
// it is; in a list of names, wanted_name is searched for. A failed call, a timeout after 2 seconds
// or a reply of another shape counts as no.
bool bus_call_bool(GDBusConnection* bus, const char* method, GVariant* args, const char* wanted_name) {
  GError* error = nullptr;
  // No reply type is demanded, because the two methods used answer different ones; the type is
  // tested before unpacking.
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
    // The "&s" format lends pointers into the reply, so the names are not freed one by one and the
    // reply has to outlive the loop.
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (g_strcmp0(name, wanted_name) == 0) found = true;
    }
    g_variant_iter_free(iter);
  }
  g_variant_unref(reply);
  return found;
}

}  // namespace

// Tells whether the keychain can be reached at all, without talking to the service itself. No
// session bus means no.
bool secret_service_on_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  constexpr const char* kName = "org.freedesktop.secrets";
  // A service that is already running has an owner. If there is none, the second call finds one
  // that the bus could start on demand; it is skipped when the first says yes.
  bool available = bus_call_bool(bus, "NameHasOwner", g_variant_new("(s)", kName), kName) ||
                   bus_call_bool(bus, "ListActivatableNames", nullptr, kName);
  g_object_unref(bus);
  return available;
}

// Tells whether using the default collection would need the user: either none exists yet and one
// must be created, or it is locked. When the bus or the service gives no usable answer the result
// is false, so false does not prove that the store is open.
bool secret_service_needs_unlock() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  constexpr const char* kService = "org.freedesktop.secrets";
  bool asks = false;
  // The collection behind the alias "default": "/" when no keyring was made yet.
  GVariant* alias = g_dbus_connection_call_sync(bus, kService, "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "ReadAlias",
                                                g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!alias) {
    // The null check covers a failure that comes without details.
    host().log(LogLevel::Debug, std::string("[keychain] the default collection could not be read: ") +
                                    (error && error->message ? error->message : "unknown error"));
    g_clear_error(&error);
  } else {
    const gchar* path = nullptr;
    // The path is borrowed from alias, which is why alias is released only after the property call
    // that uses it.
    g_variant_get(alias, "(&o)", &path);
    if (g_strcmp0(path, "/") == 0) {
      asks = true;
    } else {
      // Properties.Get wraps each value in a variant, so the boolean has to be unpacked from "(v)"
      // in a second step.
      GVariant* locked = g_dbus_connection_call_sync(
          bus, kService, path, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
      if (locked) {
        GVariant* value = nullptr;
        g_variant_get(locked, "(v)", &value);
        // The type is tested first because g_variant_get_boolean may only be called on a boolean;
        // any other type counts as not locked.
        asks = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(locked);
      } else {
        // A property that cannot be read leaves the answer at false, and unlike the alias failure
        // it is not logged.
        g_clear_error(&error);
      }
    }
    g_variant_unref(alias);
  }
  g_object_unref(bus);
  return asks;
}

std::unique_ptr<Keychain> make_secret_service_keychain() { return std::make_unique<SecretServiceKeychain>(); }

}  // namespace kz::platform::desktop_module
