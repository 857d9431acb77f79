// Shared pieces of the vault-service tests: a live vault session with a random key, the cover
// places inside a temporary folder, and scans of what lies in a folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e-core/crypto.hpp"
#include "e2e-core/file_format.hpp"
#include "e2e-core/io.hpp"
#include "e2e-core/session.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e/sealed_covers.hpp"
#include "fs-support-testing/files.hpp"

namespace kz::e2e::test {

inline e2e_core::VaultSession open_test_session(e2e_core::SessionStore& store, std::string vault_id = "vault-t") {
  e2e_core::testing::install_app_config();
  auto key = e2e_core::random_key_32();
  EXPECT_TRUE(key);
  auto session = store.open_session(std::move(vault_id), 1, 3600, std::move(*key));
  EXPECT_TRUE(session) << (session ? "" : session.error());
  return *session;
}

inline CoverPlaces places_under(const std::filesystem::path& cache) {
  return CoverPlaces{cache / "video_thumbs", cache / "cover-capture.noindex", cache / "e2e-previews.noindex",
                     app::default_file_name_config(), cache / "e2e"};
}

// Every regular file under `dir`, relative, with "/" separators.
inline std::vector<std::string> files_under(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::end(it); ++it) {
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Rewrites the header of an encrypted file to claim `size` bytes of plaintext and leaves its
// payload as it was: what an edited or damaged vault file looks like.
inline void claim_plaintext_size(const std::filesystem::path& path, uint64_t size) {
  auto file = e2e_core::FileSource::open(path);
  ASSERT_TRUE(file) << file.error();
  auto read = e2e_core::read_file_header(*file);
  ASSERT_TRUE(read) << read.error();
  e2e_core::FileHeader header = read->header;
  header.plaintext_size = size;
  auto head = e2e_core::encode_file_header(header);
  ASSERT_TRUE(head) << head.error();
  const std::string all = fs_support::testing::read_file(path);
  std::string out(head->begin(), head->end());
  out += all.substr(static_cast<size_t>(read->payload_offset));
  fs_support::testing::write_plain_file(path, out);
}

// Sizes an edited header may claim: past 2 GiB, far past any memory, and the largest there is.
inline constexpr uint64_t kClaimedSizes[] = {uint64_t{1} << 31, uint64_t{1} << 40, uint64_t{INT64_MAX}};

inline bool is_jpeg(const std::vector<uint8_t>& bytes) {
  return bytes.size() > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

}  // namespace kz::e2e::test
