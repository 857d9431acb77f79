/*
 * Prepares connection options for a keyed database, and tells an unencrypted SQLite file by its
 * first 16 bytes without opening it as a database.
 */
#include "app-file/db_key.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kz::app_file {

std::expected<sqlite::OpenOptions, ApiError> with_sqlcipher_key(sqlite::OpenOptions options,
                                                                 std::string_view key_hex) {
  const bool well_formed =
      key_hex.size() == 64 && key_hex.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  if (!well_formed)
    return std::unexpected(file_error(ErrorCode::DatabaseError, "database key must be 64 hexadecimal digits"));
  options.pragmas.emplace_back("cipher", "'sqlcipher'");
  options.pragmas.emplace_back("legacy", "4");
  options.pragmas.emplace_back("key", "\"x'" + std::string(key_hex) + "'\"");
  return options;
}

bool is_plaintext_sqlite(const std::filesystem::path& path) {
  static constexpr char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                      'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 16> head{};
  size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted, so it repeats until 16 bytes, end
  // of file or an error.
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == head.size() && std::memcmp(head.data(), kMagic, sizeof kMagic) == 0;
}

}  // namespace kz::app_file
