/*
 * Installs model units from files or folders already on disk instead of downloading them. Each
 * picked path is first matched to a unit by cheap signs, a file by its byte length and a folder by
 * the names inside it; content hashes are compared later, on a copy. Matching ends before
 * begin_model_install claims the pack. The candidates then run one after another under one token,
 * and the last progress call ends the run. A failed candidate becomes an entry in the report, and
 * the loop goes on unless the token is cancelled.
 */
#include "model-store/import.hpp"

#include <sys/stat.h>

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "fs-support/file_info.hpp"
#include "fs-support/volume.hpp"
#include "fs-support/write_gate.hpp"
#include "model-store/install.hpp"
#include "util-common/text.hpp"

namespace kz::model_store {
namespace {

namespace gate = kz::fs_support;

// Testing by subtraction cannot wrap: with a at the maximum minus 2 and b = 5, a is above the
// maximum minus 5, so the result is clamped to the maximum. A huge total therefore stays huge
// instead of wrapping to a small number that would pass a space check.
uint64_t import_sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

struct Candidate {
  fs::path path;
  // Points into the pack's specs, so the pack must outlive the candidate; bytes() relies on scan
  // having set it.
  const ModelSpec* spec = nullptr;
  bool folder = false;
  std::string display;  // of the picked path
  uint64_t bytes() const {
    if (!folder) return spec->size;
    uint64_t sum = 0;
    for (const auto& f : spec->unpacked) sum = import_sat_add(sum, f.size);
    return sum;
  }
};

// The first unit whose unpacked files all lie under `dir`.
const ModelSpec* match_folder(const ModelPack& pack, const fs::path& dir) {
  for (const auto& spec : pack.specs()) {
    // A unit with no unpacked list would pass the inner loop with nothing tested and so match any
    // folder.
    if (spec.unpacked.empty()) continue;
    bool all = true;
    for (const auto& f : spec.unpacked) {
      std::error_code ec;
      // Presence is enough here. Sizes and hashes are left to install_folder, so a folder with a
      // damaged file is reported as failed, not as unrecognized.
      if (!fs::exists(dir / f.name, ec)) {
        all = false;
        break;
      }
    }
    if (all) return &spec;
  }
  return nullptr;
}

std::optional<Candidate> scan(const ModelPack& pack, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) {
    for (const auto& spec : pack.specs()) {
      // The length alone picks the unit, so a renamed file is still found. If two units share a
      // size, the first in the pack is taken and the later hash check decides.
      if (spec.size == static_cast<uint64_t>(st.st_size)) return Candidate{path, &spec, false, {}};
    }
    return std::nullopt;
  }
  // The picked folder itself is tried before its direct subfolders; the search goes no deeper.
  if (const ModelSpec* spec = match_folder(pack, path)) return Candidate{path, spec, true, {}};
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!it->is_directory(dec) || dec) continue;
    if (const ModelSpec* spec = match_folder(pack, it->path())) return Candidate{it->path(), spec, true, {}};
  }
  return std::nullopt;
}

StoreResult<void> install_file(ModelPack& pack, const ModelSpec& spec, const fs::path& picked,
                               const PhaseReporter& report) {
  if (auto invalid = validate_spec(spec)) return std::unexpected(StoreError{StoreError::InvalidSpec{*invalid}});
  struct stat st {};
  if (::stat(picked.c_str(), &st) != 0) return std::unexpected(io_error(gate::last_os_error().message()));
  // The length is read again because the file may have changed since scan matched it.
  if (static_cast<uint64_t>(st.st_size) != spec.size) {
    return std::unexpected(StoreError{StoreError::SizeMismatch{spec.size, static_cast<uint64_t>(st.st_size)}});
  }
  auto guard = acquire_install_guard(pack, spec);
  if (!guard) return std::unexpected(guard.error());
  // Asked with the guard held. A unit already in place counts as success, and the picked file's
  // content is not read.
  if (check_installed(pack, spec).installed()) return {};
  auto paths = partial_paths(pack, spec);
  if (!paths) return std::unexpected(paths.error());
  if (auto r = gate::gate_remove_file_if_exists(paths->download_file); !r) {
    return std::unexpected(io_error(r.error().message()));
  }
  if (auto space = check_disk_space(pack, spec, *paths); !space) return std::unexpected(space.error());
  // install_from_download renames or deletes the file it is given, so it gets a copy and the
  // picked file stays where it is.
  if (auto c = gate::gate_copy(picked, paths->download_file); !c) return std::unexpected(io_error(c.error().message()));
  auto installed = install_from_download(pack, spec, paths->download_file, report);
  if (!installed) return std::unexpected(installed.error());
  return {};
}

StoreResult<void> install_folder(ModelPack& pack, const ModelSpec& spec, const fs::path& dir,
                                 const std::function<bool()>& report_verifying) {
  if (auto invalid = validate_spec(spec)) return std::unexpected(StoreError{StoreError::InvalidSpec{*invalid}});
  if (spec.unpacked.empty()) return std::unexpected(StoreError{StoreError::DownloadOnly{}});
  // Absent files are gathered so that one error can name them all, while a wrong size or type ends
  // the check at once.
  std::vector<std::string> missing;
  for (const auto& f : spec.unpacked) {
    struct stat st {};
    if (::stat((dir / f.name).c_str(), &st) != 0) {
      missing.push_back(f.name);
      continue;
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.size) {
      return std::unexpected(StoreError{StoreError::WrongFile{f.name}});
    }
  }
  if (!missing.empty()) return std::unexpected(StoreError{StoreError::Missing{std::move(missing)}});
  auto guard = acquire_install_guard(pack, spec);
  if (!guard) return std::unexpected(guard.error());
  if (check_installed(pack, spec).installed()) return {};
  auto paths = partial_paths(pack, spec);
  if (!paths) return std::unexpected(paths.error());
  // The picked folder is kept, so there must be room for a second full copy plus the margin: files
  // of 10 and 4 bytes need kSpaceMargin + 14.
  uint64_t needed = kSpaceMargin;
  for (const auto& f : spec.unpacked) needed = import_sat_add(needed, f.size);
  auto available = gate::available_disk_bytes(paths->partial_dir);
  if (!available) return std::unexpected(io_error(available.error().message()));
  if (needed > *available) return std::unexpected(StoreError{StoreError::NoSpace{needed, *available}});

  const fs::path staging = staging_folder(pack, spec);
  if (auto r = gate::gate_remove_dir_all_if_exists(staging); !r) return std::unexpected(io_error(r.error().message()));
  if (auto r = gate::gate_create_dir_all(staging); !r) return std::unexpected(io_error(r.error().message()));
  // A lambda, so that all the error returns inside share the one cleanup of staging after it.
  auto staged = [&]() -> StoreResult<void> {
    for (const auto& f : spec.unpacked) {
      if (report_verifying()) return std::unexpected(StoreError{StoreError::Cancelled{}});
      const fs::path to = staging / f.name;
      if (auto r = gate::create_parent_dir(to); !r) return std::unexpected(io_error(r.error().message()));
      if (auto c = gate::gate_copy(dir / f.name, to); !c) return std::unexpected(io_error(c.error().message()));
      // The copy is hashed rather than the source, so the bytes checked are the ones that get
      // installed, even if the source changes meanwhile.
      auto digest = gate::sha256_file(to);
      if (!digest) return std::unexpected(io_error("failed to read the copied file"));
      if (*digest != f.sha256) return std::unexpected(StoreError{StoreError::WrongFile{f.name}});
    }
    auto done = finalize_unit(pack, spec, staging, staging);
    if (!done) return std::unexpected(done.error());
    return {};
  }();
  if (!staged) (void)gate::gate_remove_dir_all_if_exists(staging);
  return staged;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ImportReport& r) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of keys in
  // the output.
  j = nlohmann::ordered_json::object();
  j["installed"] = r.installed;
  j["unrecognized"] = r.unrecognized;
  auto failed = nlohmann::ordered_json::array();
  for (const auto& f : r.failed) {
    nlohmann::ordered_json e;
    e["file"] = f.file;
    e["error"] = f.error;
    failed.push_back(std::move(e));
  }
  j["failed"] = std::move(failed);
  j["complete"] = r.complete;
}

std::string display_name(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();  // "dir/" names "dir"
  // With no usable last part, as for "/" or "..", the whole path is shown.
  if (name.empty() || name == "." || name == "..") return util::to_utf8_lossy(path.native());
  return util::to_utf8_lossy(name.native());
}

std::expected<ImportReport, std::string> import_model_files(ModelPack& pack, const std::vector<fs::path>& paths,
                                                            const app_support::BusState* bus) {
  ImportReport report;
  std::vector<Candidate> candidates;
  for (const auto& p : paths) {
    if (auto c = scan(pack, p)) {
      c->display = display_name(p);
      candidates.push_back(std::move(*c));
    } else {
      report.unrecognized.push_back(display_name(p));
    }
  }
  uint64_t total = 0;
  for (const auto& c : candidates) total = import_sat_add(total, c.bytes());
  // Claimed after scanning because the total must be known. From here on the function has to reach
  // the finishing progress call, which closes the run.
  auto token = begin_model_install(pack, total);
  if (!token) return std::unexpected(std::string(kStillDownloading));

  uint64_t done = 0;
  auto report_phase = [&](InstallPhase phase) {
    set_install_progress(pack, bus, InstallProgress{phase, done, total, std::nullopt, std::nullopt}, false);
    // Read after publishing, so a listener that cancels on this very event stops the step at once.
    return token->is_cancelled();
  };
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (token->is_cancelled()) break;
    const Candidate& c = candidates[i];
    const std::string& name = c.display;
    auto result = c.folder ? install_folder(pack, *c.spec, c.path, [&] { return report_phase(InstallPhase::Verifying); })
                           : install_file(pack, *c.spec, c.path, report_phase);
    if (result) {
      (void)prune_other_versions(pack, *c.spec);
      report.installed.push_back(name);
    } else {
      report.failed.push_back(ImportFailure{name, result.error().message()});
    }
    // Advances for failed candidates too: units of 400 and 300 bytes bring it to 700 even if one
    // of them fails.
    done = import_sat_add(done, c.bytes());
  }
  report.complete = installed_dirs(pack).has_value();
  InstallProgress last{InstallPhase::Done, done, total, std::nullopt, std::nullopt};
  if (!report.failed.empty()) {
    // One failure marks the whole run Failed even when others succeeded, and the first one
    // supplies the message.
    last.phase = InstallPhase::Failed;
    last.error = report.failed.front().file + ": " + report.failed.front().error;
  }
  set_install_progress(pack, bus, last, true);
  return report;
}

}  // namespace kz::model_store
