// The semantic search model pack as the program ships it: three files of an ONNX export of a
// two-tower image/text model at a pinned revision, with their credit and the model key that
// names the vectors they produce.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_config.hpp"
#include "model-store/store.hpp"

namespace kz::ai {

// Names the checkpoint and preprocessing of stored vectors.
inline constexpr std::string_view kModelKey = "siglip2-b16-224/fp32/1";
inline constexpr std::string_view kSemanticTaskName = "semantic-model-install";
inline constexpr std::string_view kSemanticVersion = "ba1f3b0";
inline constexpr std::string_view kSemanticRevision = "ba1f3b0843f24bc5417d38e19c37b287d719b2f4";

// The pack's units, in table order, from the build's model configuration.
std::vector<model_store::ModelSpec> semantic_specs(const app::ModelsBlock& config);
std::vector<model_store::ModelCredit> semantic_credits(const app::ModelsBlock& config);
model_store::MirrorHosts model_hosts(const app::ModelsBlock& config);

// Wraps a progress record into the "ai:semantic-model-progress" event.
app_support::WebviewEvent semantic_progress_event(const model_store::InstallProgress& progress);

// The semantic pack under `models_dir` (nothing is read from disk).
std::shared_ptr<model_store::ModelPack> new_semantic_pack(const std::filesystem::path& models_dir,
                                                          const app::ModelsBlock& config);

}  // namespace kz::ai
