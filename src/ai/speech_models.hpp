// The speech model packs, one per engine, as the program ships them: the files each engine
// needs with their sizes and digests, their credits, where they are fetched from, and the
// lookup of an engine's installed files.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app_state/app_config.hpp"
#include "model-store/store.hpp"
#include "sherpa-asr/engine.hpp"

namespace kz::ai {

using sherpa_asr::SpeechModel;

// The engines' packs, in the order parakeet, fun_asr_nano (managed state).
class SpeechModels {
 public:
  using Entry = std::pair<SpeechModel, std::shared_ptr<model_store::ModelPack>>;
  explicit SpeechModels(std::vector<Entry> packs) : packs_(std::move(packs)) {}

  const std::vector<Entry>& packs() const { return packs_; }
  // Every engine has a pack: asking for one without is a programming error (it aborts).
  std::shared_ptr<model_store::ModelPack> pack_handle(SpeechModel model) const;
  model_store::ModelPack& pack(SpeechModel model) const { return *pack_handle(model); }

 private:
  std::vector<Entry> packs_;
};

std::vector<model_store::ModelSpec> speech_specs(SpeechModel model, const app::ModelsBlock& config);
std::vector<model_store::ModelCredit> speech_credits(SpeechModel model);
// "speech-model-install-parakeet" and "speech-model-install".
std::string_view speech_install_task(SpeechModel model);

// Both packs under `models_dir` (nothing is read from disk).
std::shared_ptr<SpeechModels> new_speech_models(const std::filesystem::path& models_dir,
                                                const app::ModelsBlock& config);

// The engine's installed files, or none when its pack is not fully installed.
std::optional<sherpa_asr::EngineFiles> speech_model_paths(const SpeechModels& models, SpeechModel model);

}  // namespace kz::ai
