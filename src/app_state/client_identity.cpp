#include "app_state/client_identity.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "fs-support/file.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/private_files.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/json.hpp"
#include "util-common/text.hpp"

namespace kz::app {

namespace {

constexpr const char* kTarget = "app::client_identity";

// How long a start waits for another process to settle the id. The holder only reads and
// writes two small files (or asks a keyring that is already open); past this something is
// stuck, and the start goes on without the lock rather than not at all.
constexpr std::chrono::seconds kIdentityLockWait{30};

// What "client-identity.json" holds right now.
struct IdentityFileState {
  bool read = false;                   // the bytes could be read
  std::string bytes;                   // valid when read
  std::optional<std::string> machine_id;  // a usable id from it
};

IdentityFileState read_identity_file(const std::filesystem::path& file) {
  IdentityFileState state;
  auto text = fs_support::read_file_to_string(file);
  if (!text) return state;
  state.read = true;
  state.bytes = std::move(*text);
  auto doc = util::parse_json_strict(state.bytes);  // a duplicated member counts as malformed
  if (!doc || !doc->is_object()) return state;
  auto it = doc->find("machine_id");
  if (it == doc->end() || !it->is_string()) return state;
  state.machine_id = normalize_machine_id(it->get_ref<const std::string&>());
  return state;
}

}  // namespace

platform::KeychainEntry client_identity_keychain_entry(std::string_view app_identifier) {
  return {std::string(app_identifier) + ".identity.installation-id", "primary"};
}

std::optional<std::string> normalize_machine_id(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = util::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string client_identity_file_text(std::string_view machine_id) {
  return "{\n  \"machine_id\": " + nlohmann::json(std::string(machine_id)).dump() + "\n}";
}

std::filesystem::path client_identity_lock_file(const AppPaths& paths) {
  return paths.data_dir / "client-identity.lock";
}

std::string resolve_client_identity(platform::Keychain& keychain, const AppPaths& paths,
                                    std::string_view app_identifier) {
  const platform::KeychainEntry entry = client_identity_keychain_entry(app_identifier);
  const std::filesystem::path& file = paths.client_identity_file;

  // A first look at the keychain item before the lock: a store that has to ask the person
  // asks now, not while other start-ups wait for the lock.
  auto first_look = platform::keychain_load(keychain, entry);
  if (!first_look) {
    KZ_WARN(kTarget, "failed to load machine id from secure store: {}", first_look.error().message);
  }

  // Reading, making and storing the id is one step among the processes that start on this
  // data folder at once: without the lock, two first starts could each make an id, answer it,
  // and keep only one of them.
  fs_support::StartupLock lock;
  if (auto folder = fs_support::create_private_dir_all(paths.data_dir); !folder) {
    // The file cannot be written either; that failure is reported below.
    KZ_INFO(kTarget, "[identity] no lock on the identity: {}", folder.error().message());
  } else if (auto taken = fs_support::StartupLock::acquire_within(
                 client_identity_lock_file(paths), kIdentityLockWait,
                 [] { KZ_INFO(kTarget, "[identity] another process is settling the machine id; waiting for it"); });
             !taken) {
    KZ_WARN(kTarget, "[identity] the machine id is settled without the lock: {}", taken.error().message());
  } else {
    lock = std::move(*taken);
  }

  // 1-2. The keychain item wins. Under the lock it is read again: another process may have
  // stored the id since the first look. A first look that failed is not repeated.
  std::optional<std::string> machine_id;
  if (first_look) {
    auto loaded = std::move(first_look);
    if (lock.held()) loaded = platform::keychain_load(keychain, entry);
    if (!loaded) {
      KZ_WARN(kTarget, "failed to load machine id from secure store: {}", loaded.error().message);
    } else if (*loaded) {
      machine_id = normalize_machine_id(**loaded);
    }
  }

  // 3. Then the file.
  IdentityFileState current = read_identity_file(file);
  if (!machine_id) machine_id = current.machine_id;

  // 4. Then a new random id.
  if (!machine_id) machine_id = util::new_uuid();

  // 5. The keychain item is written every time.
  if (auto stored = platform::keychain_store(keychain, entry, *machine_id); !stored) {
    KZ_WARN(kTarget, "failed to store machine id in secure store: {}", stored.error().message);
  }

  // 6. The file is rewritten unless it already holds exactly the canonical text.
  const std::string text = client_identity_file_text(*machine_id);
  if (current.read && current.bytes == text) return *machine_id;
  if (current.read && !current.machine_id) {
    // Damaged: keep its bytes aside instead of replacing them silently.
    if (auto moved = fs_support::quarantine_file(file); moved) {
      KZ_WARN(kTarget, "[identity] unusable client identity file moved to {}", moved->string());
    } else {
      KZ_WARN(kTarget, "[identity] failed to quarantine {}: {}", file.string(), moved.error().message());
    }
  }
  auto written = fs_support::create_parent_dir(file);
  if (written) written = fs_support::write_file_atomic(file, text);
  if (!written) KZ_WARN(kTarget, "failed to write client identity file: {}", written.error().message());
  return *machine_id;
}

}  // namespace kz::app
