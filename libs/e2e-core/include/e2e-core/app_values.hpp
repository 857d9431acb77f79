// The configuration values the application installs into the encryption core at start-up.
// Kept beside the core so its tests and benchmarks run with exactly the shipped values.
#pragma once

#include "e2e-core/config.hpp"

namespace kz::e2e_core {

inline CoreConfig application_core_config() {
  CoreConfig c;
  c.scope_label = "aagl-bimxv-w3";
  c.scope_tag_len = 16;
  c.cleanup_queue_file = "cleanup-queue.json";
  c.metadata_aad_label = "ipqm-iqao-htqjwsdz-t4";
  c.partial_suffix = ".partial";
  c.checkpoint_suffix = ".checkpoint.json";
  c.max_header_len = 262144;
  c.file_magic = {'K', 'Z', 'I', 'B'};
  c.file_format_version = 2;
  c.protocol_version = 1;
  c.keyring_version = 1;
  c.file_header_version = 2;
  c.max_recovery_package_version = 1;
  c.session_ttl_secs = 1800;
  c.chunk_size_small = 262144;
  c.chunk_size_medium = 1048576;
  c.chunk_size_large = 4194304;
  c.default_suite_id = 1;
  return c;
}

}  // namespace kz::e2e_core
