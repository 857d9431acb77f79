/*
 * Keeps model units on disk and decides which of them count as installed. Work files live in the
 * partial folder under names made from the unit's digest; finalize_unit adds a marker and renames
 * the finished folder to its id and version, and check_installed accepts it only if the marker
 * matches the spec and the required files exist. A pack carries two locks, one for the digests
 * claimed by running work and one for the progress and the token whose presence means an install
 * is running. Paths are built directly from spec fields, so validation has to come before any
 * deletion.
 */
#include "model-store/store.hpp"

#include <sys/stat.h>

#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "fs-support/volume.hpp"
#include "fs-support/write_gate.hpp"
#include "util-common/text.hpp"

namespace kz::model_store {
namespace {

namespace gate = kz::fs_support;

// Sums of sizes stop at the largest value instead of wrapping to a small one, which would make a
// huge requirement look affordable. The test subtracts, so it cannot overflow itself: with b = 5,
// any a above max - 5 gives max.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string path_text(const fs::path& p) { return util::to_utf8_lossy(p.native()); }

// The length of a file, 0 when it is absent or unreadable.
uint64_t file_length(const fs::path& p) {
  struct stat st {};
  // Anything but a regular file counts as 0 as well, so a folder with the name of a download file
  // adds no bytes.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Reads a marker; none when it is not an object with exactly one text each of id, version and
// sha256 (other keys are ignored).
struct Marker {
  std::string id, version, sha256;
};

// Reads the text twice: the first pass counts keys, the second fetches the values. Both must
// succeed, and each of the three fields must occur once and be text.
std::optional<Marker> parse_marker(const std::string& text) {
  // A SAX pass counts the three fields at the top level, so a repeated one is refused (the
  // DOM parser would keep only the last).
  struct Counter : nlohmann::json_sax<nlohmann::json> {
    // Arrays raise the depth as well as objects, so a key is counted only directly inside an
    // outermost object. In {"id":"x","o":{"id":"y"}} the count for id is 1, and in [{"id":"x"}] it
    // is 0.
    int depth = 0;
    std::map<std::string, int> seen;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { ++depth; return true; }
    bool key(string_t& k) override {
      if (depth == 1) ++seen[k];
      return true;
    }
    bool end_object() override { --depth; return true; }
    bool start_array(std::size_t) override { ++depth; return true; }
    bool end_array() override { --depth; return true; }
    // Returning false stops the pass, and sax_parse then reports the failure without an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } counter;
  // The final false lets this pass end before the end of the text. Trailing text is refused by the
  // full parse further down.
  if (!nlohmann::json::sax_parse(text, &counter, nlohmann::json::input_format_t::json, false)) return std::nullopt;
  for (const char* k : {"id", "version", "sha256"}) {
    if (counter.seen[k] != 1) return std::nullopt;
  }
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Marker m;
  for (auto [k, out] : {std::pair{"id", &m.id}, std::pair{"version", &m.version}, std::pair{"sha256", &m.sha256}}) {
    // The key is certain to exist here, because the count above found it exactly once at the top
    // level.
    const auto& v = j[k];
    if (!v.is_string()) return std::nullopt;
    *out = v.get<std::string>();
  }
  return m;
}

}  // namespace

// std::visit needs an overload for each alternative, so a new kind of error does not compile until
// it has a message. The install tests compare these texts, and the prefix "download interrupted: "
// in particular.
std::string StoreError::message() const {
  struct Visitor {
    std::string operator()(const InvalidSpec& e) const { return "invalid model spec: " + e.message; }
    std::string operator()(const AlreadyInstalling&) const { return "this model is already being installed"; }
    std::string operator()(const Cancelled&) const { return "cancelled"; }
    std::string operator()(const Http& e) const { return "download failed with HTTP " + std::to_string(e.status); }
    std::string operator()(const Interrupted& e) const { return "download interrupted: " + e.message; }
    std::string operator()(const SizeMismatch& e) const {
      return "expected " + std::to_string(e.expected) + " bytes, got " + std::to_string(e.got);
    }
    std::string operator()(const NoSpace& e) const {
      return "not enough disk space: needs " + std::to_string(e.needed) + " bytes, " + std::to_string(e.available) +
             " available";
    }
    std::string operator()(const ChecksumMismatch& e) const {
      return "checksum mismatch: expected " + e.expected + ", got " + e.got;
    }
    std::string operator()(const Missing& e) const { return "files missing from the model: " + join(e.names, ", "); }
    std::string operator()(const WrongFile& e) const {
      return e.name + " is not the file this model expects (size or checksum differs)";
    }
    std::string operator()(const DownloadOnly&) const {
      return "this model can only be installed from its download, not from a folder";
    }
    std::string operator()(const Io& e) const { return e.message; }
  };
  return std::visit(Visitor{}, value);
}

StoreError io_error(std::string message) { return StoreError{StoreError::Io{std::move(message)}}; }

namespace {
StoreError io_error_of(const std::error_code& ec) { return StoreError{StoreError::Io{ec.message()}}; }
}  // namespace

// ---- ModelPack ------------------------------------------------------------------------------

ModelPack::ModelPack(fs::path models_dir, std::vector<ModelSpec> specs, std::vector<ModelCredit> credits,
                     std::string task_name, ProgressEvent progress_event, PackOptions options)
    : models_dir_(std::move(models_dir)),
      specs_(std::move(specs)),
      credits_(std::move(credits)),
      task_name_(std::move(task_name)),
      progress_event_(std::move(progress_event)),
      options_(std::move(options)),
      http_(net::build_http_client(net::HttpClientConfig{.read_timeout = options_.read_timeout})) {}

// Returns false when the digest is already claimed. Testing and inserting happen in one step under
// the lock, so two threads cannot both get the same digest.
bool ModelPack::try_claim(const std::string& sha256) {
  std::lock_guard lock(guard_mutex_);
  return guard_.insert(sha256).second;
}

void ModelPack::release(const std::string& sha256) {
  std::lock_guard lock(guard_mutex_);
  guard_.erase(sha256);
}

// Returns a copy, so the token and the progress belong to the same moment and the caller can read
// them without the lock.
ModelPack::InstallState ModelPack::install_state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

// The token doubles as the "installing" flag: while one is stored, a second caller gets nothing.
// Token and starting progress are set under one lock, so nobody sees a new install with the
// figures of the previous one.
std::optional<app_support::CancellationToken> ModelPack::begin_install(uint64_t total) {
  std::lock_guard lock(state_mutex_);
  if (state_.token) return std::nullopt;
  state_.token = app_support::CancellationToken();
  state_.progress = InstallProgress{InstallPhase::Downloading, 0, total, std::nullopt, std::nullopt};
  return state_.token;
}

// With finish set, the last progress and the removal of the token become visible together. Until
// that happens begin_install refuses new installs, so each way an install can end has to come
// through here with finish set.
void ModelPack::store_progress(const InstallProgress& progress, bool finish) {
  std::lock_guard lock(state_mutex_);
  state_.progress = progress;
  if (finish) state_.token.reset();
}

// Only signals the running install and returns true if there was one. The token stays stored until
// the install itself finishes, so the pack still counts as installing right after this call.
bool ModelPack::cancel_install() {
  std::optional<app_support::CancellationToken> token;
  {
    std::lock_guard lock(state_mutex_);
    token = state_.token;
  }
  // Cancelled outside the mutex: waits observing the token may take locks of their own.
  if (!token) return false;
  token->cancel();
  return true;
}

std::shared_ptr<ModelPack> new_model_pack(fs::path models_dir, std::vector<ModelSpec> specs,
                                          std::vector<ModelCredit> credits, std::string task_name,
                                          ProgressEvent progress_event, PackOptions options) {
  return std::make_shared<ModelPack>(std::move(models_dir), std::move(specs), std::move(credits), std::move(task_name),
                                     std::move(progress_event), std::move(options));
}

// ---- Store operations -----------------------------------------------------------------------

std::string marker_text(const ModelSpec& spec) {
  // parse_marker reads these three keys back and check_installed compares them with the spec, so a
  // change of key names here would make existing folders count as not installed.
  nlohmann::ordered_json j;
  j["id"] = spec.id;
  j["version"] = spec.version;
  j["sha256"] = spec.sha256;
  return j.dump(2);
}

fs::path unit_folder(const ModelPack& pack, const ModelSpec& spec) {
  return pack.models_dir() / spec.id / spec.version;
}

// Creates the partial folder as a side effect, so it exists when check_disk_space asks for the
// free space there. The digest in the file name lets a later install find the bytes of an earlier
// one.
StoreResult<PartialPaths> partial_paths(const ModelPack& pack, const ModelSpec& spec) {
  PartialPaths out{pack.models_dir() / kPartialDir, {}};
  out.download_file = out.partial_dir / (spec.sha256 + ".download");
  if (auto made = gate::gate_create_dir_all(out.partial_dir); !made) return std::unexpected(io_error_of(made.error()));
  return out;
}

fs::path staging_folder(const ModelPack& pack, const ModelSpec& spec) {
  return pack.models_dir() / kPartialDir / (spec.sha256 + ".staging");
}

// An invalid spec is never installed, and this is settled before any path is built from it. A
// missing, malformed or differing marker also means not installed; Incomplete is kept for a
// matching marker with required files gone.
UnitState check_installed(const ModelPack& pack, const ModelSpec& spec) {
  if (validate_spec(spec)) return {UnitState::NotInstalled{}};
  const fs::path folder = unit_folder(pack, spec);
  auto text = gate::read_file_to_string(folder / kMarkerFile);
  if (!text) return {UnitState::NotInstalled{}};
  auto marker = parse_marker(*text);
  if (!marker || marker->id != spec.id || marker->version != spec.version || marker->sha256 != spec.sha256) {
    return {UnitState::NotInstalled{}};
  }
  std::vector<std::string> missing;
  for (const auto& name : required_file_list(spec)) {
    std::error_code ec;
    // Tests presence only; sizes and digests are not read again, which keeps this cheap enough for
    // status queries.
    if (!fs::exists(folder / name, ec)) missing.push_back(name);
  }
  if (missing.empty()) return {UnitState::Installed{folder}};
  return {UnitState::Incomplete{folder, std::move(missing)}};
}

// All or nothing: one unit that is not fully installed empties the whole result. Otherwise the
// folders are in the order of the specs.
std::optional<std::vector<fs::path>> installed_dirs(const ModelPack& pack) {
  std::vector<fs::path> out;
  for (const auto& spec : pack.specs()) {
    auto state = check_installed(pack, spec);
    auto* installed = std::get_if<UnitState::Installed>(&state.value);
    if (!installed) return std::nullopt;
    out.push_back(installed->folder);
  }
  return out;
}

uint64_t model_bytes_present(const ModelPack& pack) {
  uint64_t sum = 0;
  for (const auto& spec : pack.specs()) {
    if (validate_spec(spec)) continue;  // work-file names come only from valid digests
    // An installed unit counts with its download size, not its unpacked size, so the sum can be
    // set against pack_download_size.
    if (check_installed(pack, spec).installed()) {
      sum = sat_add(sum, spec.size);
    } else {
      sum = sat_add(sum, file_length(pack.models_dir() / kPartialDir / (spec.sha256 + ".download")));
    }
  }
  return sum;
}

// Claims are made by digest, so two units with the same digest in one pack exclude each other.
StoreResult<InstallGuard> acquire_install_guard(ModelPack& pack, const ModelSpec& spec) {
  if (!pack.try_claim(spec.sha256)) return std::unexpected(StoreError{StoreError::AlreadyInstalling{}});
  return InstallGuard(pack, spec.sha256);
}

uint64_t space_needed(const ModelSpec& spec, uint64_t partial_bytes, bool version_present) {
  // The comparison prevents an unsigned wrap when the partial file is longer than the unit. For an
  // archive of 100 bytes with 30 present, an unpacked size of 400 and the version already on disk,
  // the result is 70 + 400 + 400 = 870 bytes plus the margin.
  uint64_t needed = sat_add(partial_bytes > spec.size ? 0 : spec.size - partial_bytes, kSpaceMargin);
  if (spec.kind != ModelSpecKind::File) needed = sat_add(needed, spec.unpacked_size);
  if (version_present) needed = sat_add(needed, spec.unpacked_size);
  return needed;
}

StoreResult<void> check_disk_space(const ModelPack& pack, const ModelSpec& spec, const PartialPaths& paths) {
  std::error_code ec;
  // On an error exists() returns false, and the version is then treated as absent.
  const bool present = fs::exists(unit_folder(pack, spec), ec);
  const uint64_t needed = space_needed(spec, file_length(paths.download_file), present);
  auto available = gate::available_disk_bytes(paths.partial_dir);
  if (!available) return std::unexpected(io_error_of(available.error()));
  if (needed > *available) return std::unexpected(StoreError{StoreError::NoSpace{needed, *available}});
  return {};
}

StoreResult<fs::path> finalize_unit(const ModelPack& pack, const ModelSpec& spec, const fs::path& content_root,
                                    const fs::path& staging) {
  // The marker goes in before the rename, so the final folder never appears without it. Written
  // afterwards, an interruption in between would leave a complete folder that counts as not
  // installed.
  if (auto w = gate::write_file_atomic(content_root / kMarkerFile, marker_text(spec)); !w) {
    return std::unexpected(io_error_of(w.error()));
  }
  const fs::path final_dir = unit_folder(pack, spec);
  if (auto p = gate::create_parent_dir(final_dir); !p) return std::unexpected(io_error_of(p.error()));
  // The old folder has to go first, because a directory cannot be renamed onto one that is not
  // empty.
  if (auto r = gate::gate_remove_dir_all_if_exists(final_dir); !r) return std::unexpected(io_error_of(r.error()));
  if (auto r = gate::gate_rename(content_root, final_dir); !r) return std::unexpected(io_error_of(r.error()));
  // Comes last because content_root may lie inside staging, and tolerates absence because the
  // rename may have moved staging itself.
  if (auto r = gate::gate_remove_dir_all_if_exists(staging); !r) return std::unexpected(io_error_of(r.error()));
  return final_dir;
}

StoreResult<std::vector<std::string>> prune_other_versions(const ModelPack& pack, const ModelSpec& spec) {
  // Without this check an empty id would make id_dir the models folder itself, and the loop below
  // would delete the folders of other units.
  if (auto invalid = validate_spec(spec)) return std::unexpected(io_error(*invalid));
  const fs::path id_dir = pack.models_dir() / spec.id;
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(id_dir, ec);
  if (ec) {
    // No folder for the id means there is nothing to prune, which is a success with an empty list.
    if (ec == std::errc::no_such_file_or_directory) return removed;
    return std::unexpected(io_error_of(ec));
  }
  // The entries are collected before anything is deleted, because it is unspecified whether a
  // directory iteration notices entries removed while it runs.
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error_of(ec));
    entries.push_back(*it);
  }
  for (const auto& entry : entries) {
    const std::string name = util::to_utf8_lossy(entry.path().filename().native());
    if (name == spec.version) continue;
    std::error_code tec;
    // symlink_status does not follow links, so a link to a folder is skipped like a plain file,
    // and only real folders are deleted.
    if (entry.symlink_status(tec).type() != fs::file_type::directory) continue;
    if (auto r = gate::gate_remove_dir_all(entry.path()); !r) return std::unexpected(io_error_of(r.error()));
    removed.push_back(name);
  }
  return removed;
}

// Works through the units one by one and stops at the first error, so units before the failing one
// are already gone. Calling it again is possible, since files and folders that no longer exist are
// not errors.
std::expected<void, std::string> remove_model(ModelPack& pack) {
  if (pack.install_state().token) return std::unexpected(std::string(kStillDownloading));
  for (const auto& spec : pack.specs()) {
    // Has to precede the deletions, whose paths are made from the id, version and digest.
    if (auto invalid = validate_spec(spec)) return std::unexpected(*invalid);
    {
      // The block limits the guard to this unit's own deletions, so it is gone before the next
      // unit claims its digest.
      auto guard = acquire_install_guard(pack, spec);
      if (!guard) return std::unexpected(std::string("this model is being installed"));
      const fs::path download = pack.models_dir() / kPartialDir / (spec.sha256 + ".download");
      if (auto r = gate::gate_remove_file_if_exists(download); !r) return std::unexpected(r.error().message());
      if (auto r = gate::gate_remove_dir_all_if_exists(staging_folder(pack, spec)); !r) {
        return std::unexpected(r.error().message());
      }
      if (auto r = gate::gate_remove_dir_all_if_exists(unit_folder(pack, spec)); !r) {
        return std::unexpected(r.error().message());
      }
    }
    // The current version's folder has been removed by now, so this takes away the older ones
    // beside it.
    if (auto pruned = prune_other_versions(pack, spec); !pruned) return std::unexpected(pruned.error().message());
  }
  return {};
}

// ---- Status figures -------------------------------------------------------------------------

uint64_t pack_download_size(const ModelPack& pack) {
  uint64_t sum = 0;
  for (const auto& s : pack.specs()) sum = sat_add(sum, s.size);
  return sum;
}

uint64_t pack_installed_size(const ModelPack& pack) {
  uint64_t sum = 0;
  for (const auto& s : pack.specs()) sum = sat_add(sum, s.unpacked_size);
  return sum;
}

std::vector<ModelFile> pack_files(const ModelPack& pack) {
  std::vector<ModelFile> out;
  for (const auto& s : pack.specs()) {
    out.push_back(ModelFile{url_file_name(s.url), s.url, mirror_url(s.url, pack.hosts()), s.size,
                            check_installed(pack, s).installed()});
  }
  return out;
}

std::vector<ModelCredit> pack_credits(const ModelPack& pack) { return pack.credits(); }

// Gives progress only while an install is running. Once the token is gone the result is empty,
// even though the pack still stores the final progress.
std::optional<InstallProgress> install_progress_snapshot(const ModelPack& pack) {
  auto state = pack.install_state();
  if (!state.token) return std::nullopt;
  return state.progress;
}

bool pack_supports_folder_import(const ModelPack& pack) {
  for (const auto& s : pack.specs()) {
    // One unit with a list of unpacked files and their digests is enough for the whole pack to
    // qualify.
    if (!s.unpacked.empty()) return true;
  }
  return false;
}

std::string models_dir_display(const ModelPack& pack) { return path_text(pack.models_dir()); }

}  // namespace kz::model_store
