// Model packs as the program describes them: the downloadable units (`ModelSpec`) with their
// validation, the credits the UI shows, the per-unit status record and the mirror form of a
// download address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kz::model_store {

// The form in which a unit is downloaded.
enum class ModelSpecKind : uint8_t { File = 0, TarBz2 = 1, TarGz = 2 };

// One file of an archive unit's installed folder, for users who already have it unpacked.
struct UnpackedFile {
  std::string name;  // relative path inside the installed folder
  std::string sha256;
  uint64_t size = 0;
};

// One downloadable unit.
struct ModelSpec {
  ModelSpecKind kind = ModelSpecKind::File;
  // File: the file's name inside the installed folder. Archive: the folder inside the archive
  // whose contents become the installed folder.
  std::string name;
  std::string url;
  std::string sha256;  // of the downloaded bytes, 64 lower-case hex digits
  uint64_t size = 0;   // exact byte size of the download
  std::string id;       // first folder level under the models folder
  std::string version;  // second folder level
  std::vector<std::string> required_files;
  std::vector<UnpackedFile> unpacked;
  uint64_t unpacked_size = 0;  // bytes once installed
};

struct ModelCredit {
  std::string name;
  std::string author;
  std::string license;
  std::string homepage;
};

// Where a pack's units are fetched from.
enum class DownloadSource : uint8_t { Official = 0, HfMirror = 1 };
// "official" or "hf_mirror"; anything else is none.
std::optional<DownloadSource> parse_download_source(std::string_view text);

// The status of one unit for the UI.
struct ModelFile {
  std::string name;
  std::string url;
  std::optional<std::string> mirror_url;
  uint64_t size = 0;
  bool installed = false;
};

// The model hub and its community mirror: host names only ("hub.example"). Either empty: no
// address has a mirror form.
struct MirrorHosts {
  std::string hub;
  std::string mirror;
};

// Nothing when the unit's description is valid, else the message of the first failing check.
std::optional<std::string> validate_spec(const ModelSpec& spec);

// `required_files`, followed by `name` for a File unit unless it is listed already.
std::vector<std::string> required_file_list(const ModelSpec& spec);

// A relative path split into its components: a root or a ".." component refuses it (none), "."
// components are dropped. The remaining components joined with "/" (possibly empty).
std::optional<std::string> normalize_relative_path(std::string_view path);

// "https://<hub>/rest" becomes "https://<mirror>/rest"; anything else has no mirror form.
std::optional<std::string> mirror_url(std::string_view url, const MirrorHosts& hosts);

// The last "/"-separated segment of the address (the whole address when it has none).
std::string url_file_name(std::string_view url);

// JSON forms, keys in the order of the UI contract.
void to_json(nlohmann::ordered_json& j, const ModelCredit& credit);
void to_json(nlohmann::ordered_json& j, const ModelFile& file);

}  // namespace kz::model_store
