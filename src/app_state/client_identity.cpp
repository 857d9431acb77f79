#include "app_state/client_identity.hpp"

#include <nlohmann/json.hpp>

#include "fs-support/file.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/json.hpp"
#include "util-common/text.hpp"

namespace kz::app {

namespace {

constexpr const char* kTarget = "app::client_identity";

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

std::string resolve_client_identity(platform::Keychain& keychain, const AppPaths& paths,
                                    std::string_view app_identifier) {
  const platform::KeychainEntry entry = client_identity_keychain_entry(app_identifier);
  const std::filesystem::path& file = paths.client_identity_file;

  // 1-2. The keychain item wins.
  std::optional<std::string> machine_id;
  if (auto loaded = platform::keychain_load(keychain, entry); !loaded) {
    KZ_WARN(kTarget, "failed to load machine id from secure store: {}", loaded.error().message);
  } else if (*loaded) {
    machine_id = normalize_machine_id(**loaded);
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
