// A byte buffer for key material that is wiped (OPENSSL_cleanse) before its memory is freed.
//
// Copies are deep and each copy wipes itself when dropped; a moved-from buffer is empty.
// The buffer never grows in place, so no stale copy of its bytes is left in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace kz::e2e_core {

class SecretBytes {
 public:
  SecretBytes() = default;
  // n zero bytes.
  explicit SecretBytes(std::size_t n);
  explicit SecretBytes(std::span<const uint8_t> bytes);
  // The UTF-8 bytes of a text (for passwords).
  static SecretBytes from_text(std::string_view text);

  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  std::span<uint8_t> mutable_span() { return {data_.get(), size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT: keys pass as spans

  // Wipes and frees the bytes; the buffer is empty afterwards.
  void clear();
  // Keeps the first n bytes (n <= size); the bytes cut off are wiped.
  void truncate(std::size_t n);

 private:
  std::unique_ptr<uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Overwrites the bytes with zeros in a way the compiler does not remove.
void wipe(std::span<uint8_t> bytes);

}  // namespace kz::e2e_core
