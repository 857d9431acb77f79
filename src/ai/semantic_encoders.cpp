/*
 * Resolves the three model files from the installed pack, loads the vision encoder, and turns
 * query text into vectors with a text encoder that is loaded on demand. embed_text asks the query
 * cache first and takes the slot's mutex only on a miss, so cached queries do not wait for a
 * running encode. unload_idle_text_encoder takes the same mutex, so the encoder cannot go away
 * while it embeds.
 */
#include "ai/semantic_encoders.hpp"

#include "ai/semantic_search.hpp"
#include "model-store/store.hpp"
#include "onnx-support/onnx.hpp"
#include "util-common/text.hpp"

namespace kz::ai {

std::optional<ModelFiles> model_files(const SemanticSearch& search) {
  auto dirs = model_store::installed_dirs(search.pack());
  if (!dirs || dirs->size() != 3) return std::nullopt;
  // The units are taken by position: tokenizer, text model, vision model.
  return ModelFiles{(*dirs)[0] / "tokenizer.json", (*dirs)[1] / "text_model_int8.onnx",
                    (*dirs)[2] / "vision_model.onnx"};
}

bool semantic_ready(const SemanticSearch& search) {
  return onnx_support::runtime_present() && model_files(search).has_value();
}

std::expected<clip_embed::ImageEncoder, std::string> load_vision_encoder(const ModelFiles& files) {
  // Eight performance cores give four threads; one core gives 1 / 2 = 0, which max raises to one.
  const size_t threads = std::max<size_t>(1, onnx_support::performance_core_count() / 2);
  auto encoder = clip_embed::ImageEncoder::load(files.vision_model, threads);
  if (!encoder) return std::unexpected(encoder.error().text());
  return std::move(*encoder);
}

std::string trim_query(std::string_view text) { return std::string(util::trim(text)); }

std::expected<std::shared_ptr<const std::vector<float>>, clip_embed::EmbedError> embed_text(SemanticSearch& search,
                                                                                             std::string_view text) {
  const std::string query = trim_query(text);
  QueryCache& cache = search.query_cache();
  if (auto hit = cache.find(query)) return hit;
  TextEncoderSlot& slot = search.text_slot();
  std::lock_guard lock(slot.mutex);
  // Another thread may have encoded the same query while this one waited for the mutex.
  if (auto hit = cache.find(query)) return hit;
  if (!slot.encoder) {
    auto files = model_files(search);
    if (!files) return std::unexpected(clip_embed::EmbedError::runtime("the model is not installed"));
    auto loaded = clip_embed::TextEncoder::load(files->tokenizer, files->text_model);
    if (!loaded) return std::unexpected(loaded.error());
    slot.encoder = std::make_unique<clip_embed::TextEncoder>(std::move(*loaded));
  }
  // Cache hits return earlier and leave this time alone, so idleness counts from the last encode.
  slot.last_use = std::chrono::steady_clock::now();
  auto vector = slot.encoder->embed(query);
  if (!vector) return std::unexpected(vector.error());
  auto shared = std::make_shared<const std::vector<float>>(std::move(*vector));
  cache.put(query, shared);
  return shared;
}

bool unload_idle_text_encoder(SemanticSearch& search, std::chrono::steady_clock::duration limit) {
  TextEncoderSlot& slot = search.text_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.encoder || std::chrono::steady_clock::now() - slot.last_use < limit) return false;
  slot.encoder.reset();
  return true;
}

}  // namespace kz::ai
