/*
 * Describes the downloadable files of two speech engines and turns an installed pack back into the
 * paths its engine loads. new_speech_models builds one pack per engine from speech_specs,
 * speech_credits and speech_install_task, and SpeechModels holds them for lookup. The order of the
 * specs is a contract: speech_model_paths reads the installed folders by position, so the two must
 * change together. Functions that choose by engine test for Parakeet and treat any other value as
 * FunAsrNano, so a further engine needs a branch in each.
 */
#include "ai/speech_models.hpp"

#include <cstdio>
#include <cstdlib>

#include "model-store/install.hpp"

namespace kz::ai {

namespace ms = model_store;
using ms::ModelSpec;
using ms::ModelSpecKind;

namespace {

constexpr std::string_view kFunAsrNanoArchive = "sherpa-onnx-funasr-nano-int8-2025-12-30";

ModelSpec file_spec(std::string name, std::string url, uint64_t size, std::string id, std::string version,
                    std::string sha256) {
  ModelSpec s;
  s.kind = ModelSpecKind::File;
  s.name = std::move(name);
  s.url = std::move(url);
  s.sha256 = std::move(sha256);
  s.size = size;
  s.id = std::move(id);
  s.version = std::move(version);
  // A plain file is stored as downloaded, so its unpacked size equals its download size.
  s.unpacked_size = size;
  return s;
}

// A file of a hub repository at a fixed revision.
std::string hub_file(const app::ModelsBlock& config, const std::optional<std::string>& repository,
                     const std::optional<std::string>& revision, std::string_view name) {
  // Repository "org/vad", revision "def456" and name "silero_vad.onnx" give the path
  // org/vad/resolve/def456/silero_vad.onnx on the hub host. Unset settings become empty parts
  // rather than an error.
  return "https://" + config.hub_host.value_or("") + "/" + repository.value_or("") + "/resolve/" +
         revision.value_or("") + "/" + std::string(name);
}

std::string parakeet_file(const app::ModelsBlock& config, std::string_view name) {
  return hub_file(config, config.speech_parakeet_repository, config.speech_parakeet_revision, name);
}

// The slash is added here, so the configured base is written without one at its end.
std::string release_file(const app::ModelsBlock& config, std::string_view name) {
  return config.speech_release_base.value_or("") + "/" + std::string(name);
}

app_support::SpeechModel event_model(SpeechModel model) {
  return model == SpeechModel::Parakeet ? app_support::SpeechModel::Parakeet : app_support::SpeechModel::FunAsrNano;
}

}  // namespace

// Searches the few entries in order and returns shared ownership, so a background install can keep
// its pack alive by itself. The abort makes a SpeechModels built without one of the engines fail
// at the first request for it.
std::shared_ptr<ms::ModelPack> SpeechModels::pack_handle(SpeechModel model) const {
  for (const auto& [m, pack] : packs_) {
    if (m == model) return pack;
  }
  std::fputs("every SpeechModel has a pack\n", stderr);
  std::abort();
}

// The names differ so that the two engines' installs are told apart in the task manager. The views
// point at string literals and stay valid for the whole run.
std::string_view speech_install_task(SpeechModel model) {
  return model == SpeechModel::Parakeet ? "speech-model-install-parakeet" : "speech-model-install";
}

std::vector<ModelSpec> speech_specs(SpeechModel model, const app::ModelsBlock& config) {
  if (model == SpeechModel::Parakeet) {
    // Shared by the four recogniser files, which come from one repository revision; the detector
    // has its own version because it comes from another.
    const std::string v = "v2-int8-1ab9323";
    return {
        file_spec("silero_vad.onnx",
                  hub_file(config, config.speech_vad_repository, config.speech_vad_revision, "silero_vad.onnx"), 1807522,
                  "silero-vad-parakeet", "v4-fba88cd", "a35ebf52fd3ce5f1469b2a36158dba761bc47b973ea3382b3186ca15b1f5af28"),
        file_spec("tokens.txt", parakeet_file(config, "tokens.txt"), 9384, "parakeet-tdt-v2-tokens", v,
                  "ec182b70dd42113aff6c5372c75cac58c952443eb22322f57bbd7f53977d497d"),
        file_spec("joiner.int8.onnx", parakeet_file(config, "joiner.int8.onnx"), 1739080, "parakeet-tdt-v2-joiner", v,
                  "7946164367946e7f9f29a122407c3252b680dbae9a51343eb2488d057c3c43d2"),
        file_spec("decoder.int8.onnx", parakeet_file(config, "decoder.int8.onnx"), 7257753, "parakeet-tdt-v2-decoder", v,
                  "b6bb64963457237b900e496ee9994b59294526439fbcc1fecf705b31a15c6b4e"),
        file_spec("encoder.int8.onnx", parakeet_file(config, "encoder.int8.onnx"), 652184296, "parakeet-tdt-v2-encoder", v,
                  "a32b12d17bbbc309d0686fbbcc2987b5e9b8333a7da83fa6b089f0a2acd651ab"),
    };
  }
  ModelSpec archive;
  archive.kind = ModelSpecKind::TarBz2;
  archive.name = std::string(kFunAsrNanoArchive);
  archive.url = release_file(config, std::string(kFunAsrNanoArchive) + ".tar.bz2");
  archive.sha256 = "eb43d7ccc2e86b243f6a03b7df361033dda66db9523d1a92bf6aca2b50c9476b";
  archive.size = 841730611;
  archive.id = "funasr-nano";
  archive.version = "int8-2025-12-30";
  // The six files listed below add up to 1009605061 bytes, so this figure leaves about 10 MB above
  // them.
  archive.unpacked_size = 1020000000;
  archive.unpacked = {
      {"encoder_adaptor.int8.onnx", "f36dea2e30fbc33b5db1d7a7265cc976c5e5586c77b042d5adb1ad27c72db422", 237792748},
      {"llm.int8.onnx", "dfbf9aa3be41bccc257587f151e15c63fbe1b549f2b517f5ccd5bdce3bf4322a", 600356593},
      {"embedding.int8.onnx", "95e61cd0c9c3b9543339a4cf973c95c116815e745ccc1e0285cbd81f76d18644", 155584380},
      {"Qwen3-0.6B/tokenizer.json", "aeb13307a71acd8fe81861d94ad54ab689df773318809eed3cbe794b4492dae4", 11422654},
      {"Qwen3-0.6B/vocab.json", "ca10d7e9fb3ed18575dd1e277a2579c16d108e32f27439684afa0e10b1440910", 2776833},
      {"Qwen3-0.6B/merges.txt", "8831e4f1a044471340f7c0a83d7bd71306a5b867e95fd870f74d0c5308a904d5", 1671853},
  };
  // Derived from the unpacked list so that the two cannot drift apart; it must run before the
  // archive is moved into the result.
  for (const auto& f : archive.unpacked) archive.required_files.push_back(f.name);
  return {
      file_spec("silero_vad.onnx", release_file(config, "silero_vad.onnx"), 643854, "silero-vad", "v5",
                "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6"),
      std::move(archive),
  };
}

std::vector<ms::ModelCredit> speech_credits(SpeechModel model) {
  const ms::ModelCredit silero{"Silero VAD", "Silero Team", "MIT", "https://github.com/snakers4/silero-vad"};
  if (model == SpeechModel::Parakeet) {
    return {{"Parakeet TDT 0.6B v2", "NVIDIA", "CC-BY-4.0", "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v2"},
            silero};
  }
  return {{"Fun-ASR-Nano", "FunAudioLLM (Alibaba Tongyi Lab)", "Apache-2.0",
           "https://huggingface.co/FunAudioLLM/Fun-ASR-Nano-2512"},
          silero};
}

std::shared_ptr<SpeechModels> new_speech_models(const std::filesystem::path& models_dir,
                                                const app::ModelsBlock& config) {
  std::vector<SpeechModels::Entry> packs;
  for (SpeechModel model : sherpa_asr::kSpeechModels) {
    // The engine is captured by value because the pack keeps the callback after this loop step has
    // ended; a reference would dangle.
    auto event = [model](const ms::InstallProgress& progress) {
      return app_support::WebviewEvent{
          app_support::WebviewEvent::SpeechModelProgress{app_support::SpeechModelInstallProgress{event_model(model), progress}}};
    };
    packs.emplace_back(model, ms::new_model_pack(models_dir, speech_specs(model, config), speech_credits(model),
                                                 std::string(speech_install_task(model)), event,
                                                 ms::PackOptions{{config.hub_host.value_or(""), config.mirror_host.value_or("")}}));
  }
  return std::make_shared<SpeechModels>(std::move(packs));
}

// Expects one folder per spec, in the order of speech_specs. A pack that is not fully installed
// gives no folders and so no files.
std::optional<sherpa_asr::EngineFiles> speech_model_paths(const SpeechModels& models, SpeechModel model) {
  auto dirs = ms::installed_dirs(models.pack(model));
  if (!dirs) return std::nullopt;
  sherpa_asr::EngineFiles files;
  files.model = model;
  if (model == SpeechModel::Parakeet) {
    // Indexing a vector is unchecked, so the count is tested before positions 0 to 4 are read.
    if (dirs->size() != 5) return std::nullopt;
    files.vad_model = (*dirs)[0] / "silero_vad.onnx";
    files.tokens = (*dirs)[1] / "tokens.txt";
    files.joiner = (*dirs)[2] / "joiner.int8.onnx";
    files.decoder = (*dirs)[3] / "decoder.int8.onnx";
    files.encoder = (*dirs)[4] / "encoder.int8.onnx";
  } else {
    if (dirs->size() != 2) return std::nullopt;
    files.vad_model = (*dirs)[0] / "silero_vad.onnx";
    // This engine gets the whole unpacked folder, because its tokenizer files sit in a subfolder
    // beside the models.
    files.model_dir = (*dirs)[1];
  }
  return files;
}

}  // namespace kz::ai
