// The configuration of the encryption core: every format constant, label, limit and lifetime.
//
// The application installs one CoreConfig at start-up, before any other use of the core; the
// first installation wins for the rest of the process. Every public operation of the core calls
// core_config() first, which stops the process when nothing has been installed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kz::e2e_core {

struct CoreConfig {
  std::string scope_label;             // message of the scope-tag MAC
  std::size_t scope_tag_len = 0;       // bytes of a scope tag
  std::string cleanup_queue_file;      // file name of the deferred-cleanup queue
  std::string metadata_aad_label;      // first component of the metadata AAD
  std::string partial_suffix;          // suffix of an unfinished output file
  std::string checkpoint_suffix;       // suffix of a resume checkpoint (after the partial suffix)
  std::size_t max_header_len = 0;      // largest header JSON length accepted
  std::array<uint8_t, 4> file_magic{};  // first four bytes of every encrypted file, in file order
  uint32_t file_format_version = 0;    // written into new files; the highest version read
  uint32_t protocol_version = 0;       // stamped on vault sessions
  uint32_t keyring_version = 0;        // advertised in ProtocolDescriptor
  uint32_t file_header_version = 0;    // advertised in ProtocolDescriptor
  uint32_t max_recovery_package_version = 0;
  uint64_t session_ttl_secs = 0;       // lifetime of a vault session opened from the UI
  uint64_t chunk_size_small = 0;       // sources up to 16 MiB
  uint64_t chunk_size_medium = 0;      // sources up to 256 MiB
  uint64_t chunk_size_large = 0;       // larger sources
  uint32_t default_suite_id = 0;       // key-derivation suite of records that omit or zero it

  // The magic as a little-endian 32-bit word of its four bytes.
  uint32_t file_magic_word() const;
};

// Stores the configuration in a process-wide write-once cell; a later call is ignored.
// Answers true when this call installed it.
bool install_config(CoreConfig config);

// The installed configuration. Stops the process when nothing is installed (programming error).
const CoreConfig& core_config();

// Self-description of the single encryption protocol of the core.
struct ProtocolDescriptor {
  uint32_t version = 0;
  std::string name;
  std::string kdf;
  std::string cipher;
  uint32_t file_header_version = 0;
  uint32_t keyring_version = 0;
};

// The descriptor built from the installed configuration.
ProtocolDescriptor protocol_descriptor();

// Keys in order: version, name, kdf, cipher, file_header_version, keyring_version.
void to_json(nlohmann::ordered_json& j, const ProtocolDescriptor& d);

}  // namespace kz::e2e_core
