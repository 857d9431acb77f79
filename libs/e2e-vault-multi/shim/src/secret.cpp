/*
 * Implements a buffer that owns its bytes and wipes them on release. Destruction and move
 * assignment both go through clear, and copy assignment reaches it through the move, so old
 * contents are cleansed before they are freed.
 */
#include "e2e-core/secret.hpp"

#include <cstring>

#include <openssl/crypto.h>

namespace kz::e2e_core {

void wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// A size of zero allocates nothing, so data() is then null.
SecretBytes::SecretBytes(std::size_t n) : data_(n ? new uint8_t[n]() : nullptr), size_(n) {}

SecretBytes::SecretBytes(std::span<const uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (size_) std::memcpy(data_.get(), bytes.data(), size_);
}

SecretBytes SecretBytes::from_text(std::string_view text) {
  return SecretBytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.span()) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  // Moving the pointer does not reset the size, which would otherwise describe bytes no longer
  // owned.
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() {
  if (data_) wipe(mutable_span());
  data_.reset();
  size_ = 0;
}

void SecretBytes::truncate(std::size_t n) {
  if (n >= size_) return;
  // The allocation keeps its full length, but clear wipes only size_ bytes, so the tail must be
  // wiped before size_ shrinks.
  wipe(mutable_span().subspan(n));
  size_ = n;
}

}  // namespace kz::e2e_core
