// A reader of tokenizer.json files of transformer models: the normalisers, pre-tokenisers and
// models that format documents (BPE with merges and byte fallback, Unigram, WordPiece,
// WordLevel), the added tokens, and the truncation and padding the file declares. A component
// type it does not know fails the load with a message naming it. Special tokens of the file's
// post-processor are not added: callers assemble the final ids themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kz::clip_embed {

class Tokenizer {
 public:
  ~Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;

  // Duplicate keys in any object are refused.
  static std::expected<Tokenizer, std::string> from_json(std::string_view json);
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);

  // The id of a token of the vocabulary or of the added tokens.
  std::optional<int64_t> token_to_id(std::string_view token) const;
  // The ids of `text` (normalised, pre-tokenised, through the model; added tokens kept whole).
  std::expected<std::vector<int64_t>, std::string> encode(std::string_view text) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kz::clip_embed
