/*
 * Turns the build's model configuration into the description of one installable pack: a file unit
 * per model file, the credit, the hosts and the event that carries progress. The constructor
 * function at the end gathers these pieces and hands them to the model store, which does the
 * actual work. Sizes and revision are fixed in code, while hosts, repository and checksums come
 * from the configuration.
 */
#include "ai/semantic_catalog.hpp"

namespace kz::ai {

using model_store::ModelSpec;
using model_store::ModelSpecKind;

namespace {

std::string hub_base(const app::ModelsBlock& config) { return "https://" + config.hub_host.value_or("") + "/"; }

ModelSpec file_unit(const app::ModelsBlock& config, std::string name, std::string repo_path, uint64_t size,
                    std::string id, const std::optional<std::string>& sha256) {
  ModelSpec s;
  s.kind = ModelSpecKind::File;
  s.name = std::move(name);
  // The revision is part of the path, so the download stays the one that the fixed byte sizes
  // describe; changing the revision means checking the sizes and checksums too.
  s.url = hub_base(config) + config.semantic_repository.value_or("") + "/resolve/" + std::string(kSemanticRevision) +
          "/" + repo_path;
  s.sha256 = sha256.value_or("");
  s.size = size;
  s.id = std::move(id);
  s.version = std::string(kSemanticVersion);
  // A plain file is stored as it is downloaded, so both sizes are equal.
  s.unpacked_size = size;
  return s;
}

}  // namespace

std::vector<ModelSpec> semantic_specs(const app::ModelsBlock& config) {
  // The units add up to 689,609,066 bytes. The local name drops the repository folder, so
  // "onnx/vision_model.onnx" is kept as "vision_model.onnx".
  return {
      file_unit(config, "tokenizer.json", "tokenizer.json", 34'363'039, "siglip2-b16-tokenizer",
                config.semantic_tokenizer_sha256),
      file_unit(config, "text_model_int8.onnx", "onnx/text_model_int8.onnx", 283'438'275, "siglip2-b16-text",
                config.semantic_text_sha256),
      file_unit(config, "vision_model.onnx", "onnx/vision_model.onnx", 371'807'752, "siglip2-b16-vision",
                config.semantic_vision_sha256),
  };
}

std::vector<model_store::ModelCredit> semantic_credits(const app::ModelsBlock& config) {
  return {{"SigLIP 2 (base, patch16-224)", "Google", "Apache-2.0", hub_base(config) + "google/siglip2-base-patch16-224"}};
}

model_store::MirrorHosts model_hosts(const app::ModelsBlock& config) {
  return {config.hub_host.value_or(""), config.mirror_host.value_or("")};
}

app_support::WebviewEvent semantic_progress_event(const model_store::InstallProgress& progress) {
  return app_support::WebviewEvent{app_support::WebviewEvent::SemanticModelProgress{progress}};
}

std::shared_ptr<model_store::ModelPack> new_semantic_pack(const std::filesystem::path& models_dir,
                                                          const app::ModelsBlock& config) {
  return model_store::new_model_pack(models_dir, semantic_specs(config), semantic_credits(config),
                                     std::string(kSemanticTaskName), &semantic_progress_event,
                                     model_store::PackOptions{model_hosts(config)});
}

}  // namespace kz::ai
