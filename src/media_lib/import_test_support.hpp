// Trees of small media files made by the import tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "e2e-core-testing/app_config.hpp"

namespace kz::media_lib::test {

// A file whose first bytes are a JPEG's, unique by `salt`.
inline void write_jpeg(const std::filesystem::path& p, std::string_view salt = {}) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) << p.native() << salt << std::string(64, 'x');
}

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Installs the encryption-core configuration start-up installs (the scan sniffs headers).
class CoreConfigEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { e2e_core::testing::install_app_config(); }
};
inline const auto* const kCoreConfigEnvironment = ::testing::AddGlobalTestEnvironment(new CoreConfigEnvironment);

}  // namespace kz::media_lib::test
