// Installing a model pack's units from files and folders the user picked: each picked item is
// matched to a unit (a file by its exact size, a folder by the unpacked files it holds) and
// installed through the same verification, staging and finalisation as a download.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model-store/store.hpp"

namespace kz::app_support {
struct BusState;
}

namespace kz::model_store {

struct ImportFailure {
  std::string file;
  std::string error;
};

struct ImportReport {
  std::vector<std::string> installed;
  std::vector<std::string> unrecognized;
  std::vector<ImportFailure> failed;
  bool complete = false;
};

void to_json(nlohmann::ordered_json& j, const ImportReport& report);

// The last component of a picked path as text (invalid UTF-8 replaced), or the whole path.
std::string display_name(const fs::path& path);

// Refused with kStillDownloading while an install or import of the pack runs.
std::expected<ImportReport, std::string> import_model_files(ModelPack& pack, const std::vector<fs::path>& paths,
                                                            const app_support::BusState* bus);

}  // namespace kz::model_store
