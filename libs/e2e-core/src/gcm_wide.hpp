// AES-256-GCM opening on processors with 512-bit AES and carry-less multiply instructions: the
// counter blocks and the hash run four blocks to a register, sixteen blocks a step, with one
// reduction of the hash per step. Answers exactly what the OpenSSL cipher answers (the tests hold
// them side by side); used only when the processor and the system offer those registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kz::e2e_core {

class WideGcmOpener {
 public:
  // True when this processor (and the system's saved register state) can run it.
  static bool available();
  // The key schedule and the hash key's powers for a 32-byte key; null when not available.
  static std::unique_ptr<WideGcmOpener> create(std::span<const uint8_t, 32> key);
  ~WideGcmOpener();
  WideGcmOpener(const WideGcmOpener&) = delete;
  WideGcmOpener& operator=(const WideGcmOpener&) = delete;

  // One message: `begin` with the 12-byte nonce and the associated data, `update` with the
  // ciphertext in parts of any size (out the same size as in: in itself or apart from it), then
  // `finish` with the 16-byte tag; false when the tag does not match (the caller drops what
  // `update` wrote).
  void begin(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad);
  void update(std::span<const uint8_t> in, std::span<uint8_t> out);
  bool finish(std::span<const uint8_t, 16> tag);

  struct State;

 private:
  explicit WideGcmOpener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kz::e2e_core
