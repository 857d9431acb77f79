// Shared fixtures of the encryption-core tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-core/result.hpp"
#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"

namespace kz::e2e_core::testing {

using TempDir = kz::testing::TempDir;

inline void write_bytes(const std::filesystem::path& p, const Bytes& bytes) {
  // The view carries an explicit length, so zero bytes inside the content don't end it early.
  fs_support::testing::write_plain_file(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline Bytes read_bytes(const std::filesystem::path& p) {
  const std::string s = fs_support::testing::read_file(p);
  return Bytes(s.begin(), s.end());
}

// Deterministic pseudo-random content.
inline Bytes pattern_bytes(std::size_t n, uint32_t seed = 1) {
  Bytes b(n);
  // The + 1 keeps seed 0 usable: x starts at 1, whereas a zero state would stay zero through the
  // shifts below and fill the buffer with zeros.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low 8 bits go out while the full 32-bit state carries on, so with one seed a
    // shorter result is a prefix of a longer one.
    v = static_cast<uint8_t>(x);
  }
  return b;
}

inline SecretBytes test_key(uint8_t fill) {
  SecretBytes k(kKeyLen);
  // Equal fills give equal keys, so a test can rebuild a key from its fill value or get a
  // different one by changing it.
  for (auto& v : k.mutable_span()) v = fill;
  return k;
}

}  // namespace kz::e2e_core::testing

#include <openssl/sha.h>

#include "e2e-core/file_format.hpp"
#include "e2e-core/io.hpp"
#include "util-common/id.hpp"

namespace kz::e2e_core::testing {

inline std::string sha256_hex(const Bytes& b) { return util::hex_encode(sha256(std::span<const uint8_t>(b))); }

// Reads the header of an encrypted file: the header and the payload bytes after it.
struct SplitFile {
  FileHeader header;
  Bytes payload;
};
inline SplitFile split_encrypted(const std::filesystem::path& p) {
  auto src = FileSource::open(p);
  EXPECT_TRUE(src);
  auto read = read_file_header(*src);
  EXPECT_TRUE(read) << (read ? "" : read.error());
  const Bytes all = read_bytes(p);
  // The offset counts from the start of the file: with an offset of 64, a 1000-byte file leaves
  // 936 payload bytes, still encrypted.
  return {read->header, Bytes(all.begin() + static_cast<std::ptrdiff_t>(read->payload_offset), all.end())};
}

// Writes a file from a header and payload bytes.
inline void join_encrypted(const std::filesystem::path& p, const FileHeader& header, const Bytes& payload) {
  // The header is encoded afresh, so fields edited after split_encrypted reach the file, while the
  // payload is appended unchanged and not sealed again.
  Bytes out = *encode_file_header(header);
  out.insert(out.end(), payload.begin(), payload.end());
  write_bytes(p, out);
}

}  // namespace kz::e2e_core::testing
