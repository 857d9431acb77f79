// The encoders as semantic search holds them: which model files are installed, whether search
// can run at all, the vision encoder the index worker loads, and text vectors through the
// shared text tower and its cache of recent queries.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clip-embed/encoder.hpp"

namespace kz::ai {

class SemanticSearch;

struct ModelFiles {
  std::filesystem::path tokenizer;     // tokenizer.json
  std::filesystem::path text_model;    // text_model_int8.onnx
  std::filesystem::path vision_model;  // vision_model.onnx
};

// The three files, when the pack's three units are installed.
std::optional<ModelFiles> model_files(const SemanticSearch& search);
// The runtime is in the private library folder and the model files are installed.
bool semantic_ready(const SemanticSearch& search);

// The vision session on half the performance cores (at least one thread), checked; the error is
// the display text.
std::expected<clip_embed::ImageEncoder, std::string> load_vision_encoder(const ModelFiles& files);

// The unit vector of `text` (trimmed of surrounding whitespace), from the cache when the same text
// was encoded recently; the text tower is loaded on first use.
std::expected<std::shared_ptr<const std::vector<float>>, clip_embed::EmbedError> embed_text(SemanticSearch& search,
                                                                                             std::string_view text);

// Drops the text tower when it was last used at least `limit` ago; answers whether it did.
bool unload_idle_text_encoder(SemanticSearch& search, std::chrono::steady_clock::duration limit);

// Leading and trailing whitespace (ASCII and Unicode White_Space) removed.
std::string trim_query(std::string_view text);

}  // namespace kz::ai
