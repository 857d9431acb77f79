// Damaged encrypted files, for the tables of the roads that read one: a header that is not one
// of ours, a file cut short in its payload, a byte changed in a chunk of the middle.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e-core/damaged_file.hpp"
#include "e2e-core/file_format.hpp"
#include "e2e-core/io.hpp"

namespace kz::e2e_core::testing {

enum class Damage { Header, Cut, ChangedMiddleChunk };

struct DamageCase {
  const char* name;
  Damage damage;
  SealedFileFault fault;  // what the readers make of it
};
inline constexpr DamageCase kDamageCases[] = {
    {"a damaged header", Damage::Header, SealedFileFault::HeaderUnreadable},
    {"a file cut short", Damage::Cut, SealedFileFault::CutShort},
    {"a byte changed in a middle chunk", Damage::ChangedMiddleChunk, SealedFileFault::Altered},
};

// Plaintext of three and a half chunks of the smallest chunk size: a file with chunks in its middle.
inline std::string several_chunks_of_plaintext() {
  std::string text(256 * 1024 * 3 + 128 * 1024, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return text;
}

// Damages the encrypted file at `path` (whose payload has at least three chunks).
inline void damage_sealed_file(const std::filesystem::path& path, Damage damage) {
  uint64_t payload = 0;
  uint64_t chunk = 0;
  {
    auto file = FileSource::open(path.string());
    ASSERT_TRUE(file) << file.error();
    auto read = read_file_header(*file);
    ASSERT_TRUE(read) << read.error();
    payload = read->payload_offset;
    chunk = uint64_t{read->header.cipher.chunk_size} + 16;  // each chunk carries its tag
  }
  switch (damage) {
    case Damage::Header: {
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(0);
      f.write("\0\0\0\0", 4);
      break;
    }
    case Damage::Cut:
      std::filesystem::resize_file(path, payload + chunk + chunk / 2);
      break;
    case Damage::ChangedMiddleChunk: {
      ASSERT_GT(chunk, 16u) << "the file has no chunks";
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      f.seekg(static_cast<std::streamoff>(payload + chunk + 100));
      char byte = 0;
      f.read(&byte, 1);
      f.seekp(static_cast<std::streamoff>(payload + chunk + 100));
      byte = static_cast<char>(byte ^ 0x5A);
      f.write(&byte, 1);
      break;
    }
  }
}

}  // namespace kz::e2e_core::testing
