/*
 * Gives the keyring code its random, file, hash and byte-order primitives, with failures returned
 * as a Result that carries text. Reads use POSIX calls directly, while whole-file writes go
 * through the atomic writer of fs_support. put_u32le and get_u32le are inverses and fix the byte
 * order of the 32-bit header fields.
 */
#include "internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <system_error>


#include "e2e-core/crypto.hpp"
#include "fs-support/write_gate.hpp"

namespace kz::e2e_vault::internal {

using e2e_core::fail;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<Bytes> random_bytes(std::size_t n) {
  auto r = e2e_core::secure_random_bytes(n);
  if (!r) return fail("failed to obtain secure random bytes");
  return r;
}

Result<Bytes> placeholder_public_key() {
  auto r = random_bytes(32);
  if (r) r->back() &= 0x7F;
  return r;
}

Result<Bytes> read_file(const std::filesystem::path& path) {
  // One descriptor for size and content: a concurrent atomic replace swaps the name, never
  // the bytes of the file already opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may itself overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  // The size from fstat is an upper bound. If the file shrinks meanwhile, read returns 0 and the
  // resize below trims the buffer; bytes appended after fstat are not read.
  Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

Result<void> replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  auto r = fs_support::write_file_atomic(path, bytes);
  if (!r) return fail(r.error().message());
  return {};
}

Bytes sha256(std::span<const uint8_t> bytes) {
  const auto digest = e2e_core::sha256(bytes);
  return Bytes(digest.begin(), digest.end());
}

void wipe_text(std::string& text) {
  e2e_core::wipe(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
}

// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
void put_u32le(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32le(const uint8_t* in) {
  // The casts come before the shifts because a plain uint8_t promotes to signed int, where a top
  // byte of 0x80 or more shifted by 24 would reach the sign bit.
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

}  // namespace kz::e2e_vault::internal
