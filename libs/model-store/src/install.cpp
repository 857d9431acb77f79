/*
 * Downloads the units of a model pack, checks them and puts them in place, with one progress state
 * and one cancel path for the whole run. A run is claimed with begin_model_install, goes through
 * the units in order and stops at the first failure; the final progress call with finish set
 * closes it. Within a unit the bytes go to a resumable partial file, are hashed, then renamed or
 * extracted into a staging folder, and reach their final place through finalize_unit. The archive
 * reader is a separately loaded module, fetched on first use.
 */
#include "model-store/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>

#include "app-support/event_bus.hpp"
#include "app-support/task_manager.hpp"
#include "fs-support/file_info.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"
#include "platform/private_module.hpp"

#include "archive_module_abi.hpp"

namespace kz::model_store {
namespace {

namespace gate = kz::fs_support;
using app_support::CancellationToken;

constexpr const char* kTarget = "kelmo_zib_lib::ai::model_store";

StoreError cancelled() { return StoreError{StoreError::Cancelled{}}; }
StoreError interrupted(std::string m) { return StoreError{StoreError::Interrupted{std::move(m)}}; }

// A missing path and anything but a regular file count as 0, which callers read as nothing to
// resume.
uint64_t install_file_length(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The state of one pack install as the task goes through its units.
struct Task {
  const InstallRun& run;
  ModelPack& pack;
  uint64_t total = 0;
  uint64_t done_before = 0;

  // Two sources can stop the work: the token handed out when the install was claimed, and the one
  // belonging to the worker that runs it.
  bool is_cancelled() const { return run.install_token.is_cancelled() || run.worker_token.is_cancelled(); }

  void report(InstallPhase phase, uint64_t done) {
    set_install_progress(pack, run.bus.get(), InstallProgress{phase, done, total, std::nullopt, std::nullopt}, false);
  }
};

// Downloads one unit into `download` (which holds `partial` bytes already).
StoreResult<void> download_unit(Task& task, const ModelSpec& spec, const std::string& url, const fs::path& download,
                                uint64_t partial) {
  std::optional<StoreError> failure;  // the reason the transfer was stopped by us
  gate::File file;
  uint64_t written = 0;
  uint64_t last_reported = 0;

  net::HttpRequest req;
  req.url = url;
  // Offsets and lengths are compared with spec.size and with the file on disk, so the body has to
  // arrive as the plain bytes of the file.
  req.accept_compressed = false;
  // With 1000 bytes on disk this asks for "bytes=1000-", the rest of the file from offset 1000.
  if (partial > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(partial) + "-");
  req.cancelled = [&] { return task.is_cancelled(); };
  req.on_head = [&](long status, const std::vector<net::Header>& headers) {
    // A 200 carries the whole file even if a range was asked for, so the count goes back to 0 and
    // the file is created anew.
    if (status == 200) {
      written = 0;
      auto f = gate::gate_create_file(download);
      if (!f) {
        failure = io_error(f.error().message());
        return false;
      }
      // A 206 is accepted only if a range was requested; without one it ends as an Http error
      // below.
      file = std::move(*f);
    } else if (status == 206 && partial > 0) {
      std::optional<std::string> range;
      for (const auto& [k, v] : headers) {
        if (k == "content-range") range = v;
      }
      // The bytes must continue exactly where the file ends. The closing dash matters: for partial
      // = 100, "bytes 1000-1999/2000" does not match "bytes 100-".
      if (!range || !range->starts_with("bytes " + std::to_string(partial) + "-")) {
        (void)gate::gate_remove_file_if_exists(download);
        failure = interrupted("server resumed at a different offset; restart the download");
        return false;
      }
      auto f = gate::gate_open_append(download);
      if (!f) {
        failure = io_error(f.error().message());
        return false;
      }
      file = std::move(*f);
      written = partial;
    } else {
      failure = StoreError{StoreError::Http{status}};
      return false;
    }
    last_reported = written;
    task.report(InstallPhase::Downloading, task.done_before + written);
    if (task.is_cancelled()) {
      failure = cancelled();
      return false;
    }
    return true;
  };
  req.on_body = [&](std::span<const char> chunk) {
    // Checked before writing, so this transfer cannot grow the file past spec.size: with a size of
    // 1000 and 990 written, a chunk of 20 would make 1010 and is refused.
    if (written + chunk.size() > spec.size) {
      (void)file.close();
      (void)gate::gate_remove_file_if_exists(download);
      failure = StoreError{StoreError::SizeMismatch{spec.size, written + chunk.size()}};
      return false;
    }
    if (auto w = file.write_all(std::string_view(chunk.data(), chunk.size())); !w) {
      failure = io_error(w.error().message());
      return false;
    }
    written += chunk.size();
    // Reports are spaced by kProgressStep so that small chunks do not flood the listeners; the
    // last byte is reported whatever the step.
    if (written - last_reported >= kProgressStep || written == spec.size) {
      last_reported = written;
      task.report(InstallPhase::Downloading, task.done_before + written);
      if (task.is_cancelled()) {
        failure = cancelled();
        return false;
      }
    }
    return true;
  };

  auto response = task.pack.http().send(req);
  // Looked at before the response, so a reason stored by a callback wins over whatever error send
  // returns for the stopped transfer.
  if (failure) return std::unexpected(std::move(*failure));
  if (!response) {
    // The request's own cancel hook can end the transfer without setting `failure`, so the tokens
    // are asked again before the error is called an interruption.
    if (task.is_cancelled()) return std::unexpected(cancelled());
    return std::unexpected(interrupted(response.error().message));
  }
  if (!file.is_open()) {
    // The head was never shown (cannot happen with a completed transfer); treat it as cut.
    return std::unexpected(interrupted("no response from the server"));
  }
  // The short file is kept, since install_unit measures it next time and resumes from its length.
  if (written < spec.size) {
    return std::unexpected(interrupted("connection closed after " + std::to_string(written) + " of " +
                                       std::to_string(spec.size) + " bytes; the next install resumes from there"));
  }
  // Closed explicitly because an error that shows up only on closing must fail the unit before the
  // file is hashed.
  if (auto c = file.close(); !c) return std::unexpected(io_error(c.error().message()));
  return {};
}

// One unit of the pack, steps 3 to 11.
StoreResult<void> install_unit(Task& task, const ModelSpec& spec, const std::string& url) {
  if (auto invalid = validate_spec(spec)) return std::unexpected(StoreError{StoreError::InvalidSpec{*invalid}});
  auto guard = acquire_install_guard(task.pack, spec);
  if (!guard) return std::unexpected(guard.error());
  if (check_installed(task.pack, spec).installed()) return {};
  auto paths = partial_paths(task.pack, spec);
  if (!paths) return std::unexpected(paths.error());
  if (auto space = check_disk_space(task.pack, spec, *paths); !space) return std::unexpected(space.error());
  // The length on disk decides the path. For a unit of 1000 bytes, 1200 is removed and fetched
  // from the start, 400 is resumed, and exactly 1000 skips the transfer and goes straight to the
  // hash check.
  uint64_t partial = install_file_length(paths->download_file);
  if (partial > spec.size) {
    if (auto r = gate::gate_remove_file_if_exists(paths->download_file); !r) {
      return std::unexpected(io_error(r.error().message()));
    }
    partial = 0;
  }
  if (partial != spec.size) {
    if (auto d = download_unit(task, spec, url, paths->download_file, partial); !d) return std::unexpected(d.error());
  }
  auto installed = install_from_download(task.pack, spec, paths->download_file, [&](InstallPhase phase) {
    // The transfer is over at this point, so the unit's full size counts as done while it is
    // verified and extracted.
    task.report(phase, task.done_before + spec.size);
    return task.is_cancelled();
  });
  if (!installed) return std::unexpected(installed.error());
  return {};
}

}  // namespace

// An empty result means that no run was opened, and callers must then leave the pack alone. After
// a token is returned, the caller owes a progress call with finish set.
std::optional<CancellationToken> begin_model_install(ModelPack& pack, uint64_t total) {
  return pack.begin_install(total);
}

// The pack's state is stored before the event goes out, so a listener that asks the pack during
// the event finds this progress there. Without a bus the state is still stored, and no event is
// built.
void set_install_progress(ModelPack& pack, const app_support::BusState* bus, const InstallProgress& progress,
                          bool finish) {
  pack.store_progress(progress, finish);
  if (bus) app_support::publish_event(*bus, pack.progress_event(progress));
}

// Expects a run already opened by begin_model_install. Units that are already installed pass
// quickly and still add their size, so a repeated run also ends at the total.
void run_model_install(const InstallRun& run) {
  Task task{run, *run.pack};
  for (const auto& spec : run.pack->specs()) task.total += spec.size;

  std::optional<StoreError> failure;
  for (const auto& spec : run.pack->specs()) {
    std::string url = spec.url;
    if (run.use_mirror) {
      // When no mirror address can be formed, the unit's own URL stays in use.
      if (auto m = mirror_url(spec.url, run.pack->hosts())) url = *m;
    }
    KZ_EVENT(obs::Level::Info, kTarget, {"event", "model download"}, {"task", run.pack->task_name()},
             {"model", spec.id}, {"url", net::loggable_url(url)});
    auto unit = install_unit(task, spec, url);
    if (!unit) {
      failure = unit.error();
      break;
    }
    // Added after success only, so a failed or cancelled run ends with the bytes of its finished
    // units and leaves out the one that stopped.
    task.done_before += spec.size;
    (void)prune_other_versions(*run.pack, spec);
  }

  InstallProgress last{InstallPhase::Done, task.total, task.total, std::nullopt, std::nullopt};
  if (failure && failure->is<StoreError::Cancelled>()) {
    last = {InstallPhase::Cancelled, task.done_before, task.total, std::nullopt, std::nullopt};
  } else if (failure) {
    const std::string message = failure->message();
    KZ_EVENT(obs::Level::Warn, kTarget, {"event", "model install failed"}, {"task", run.pack->task_name()},
             {"error", message});
    last = {InstallPhase::Failed, task.done_before, task.total, message, std::nullopt};
    if (auto* space = std::get_if<StoreError::NoSpace>(&failure->value)) {
      // Reports the shortfall, not the full need: 900 needed with 600 available gives 300. The
      // comparison keeps the unsigned subtraction from wrapping.
      last.space_needed = space->needed > space->available ? space->needed - space->available : 0;
    }
  }
  set_install_progress(*run.pack, run.bus.get(), last, true);
  // Called after the finishing progress call, so the callback sees the run closed.
  if (run.on_finished) run.on_finished(!failure);
}

// The run is claimed here, on the caller's side, so a second call during an install gets false at
// once instead of starting a worker that finds the pack taken.
bool spawn_model_install_worker(app_support::TaskManager& tasks, std::shared_ptr<ModelPack> pack,
                                std::shared_ptr<app_support::BusState> bus, bool use_mirror, OnFinished on_finished) {
  uint64_t total = 0;
  for (const auto& spec : pack->specs()) total += spec.size;
  auto token = begin_model_install(*pack, total);
  if (!token) return false;
  // Copied out first, because pack is moved into the closure in the same call that needs the name.
  const std::string name = pack->task_name();
  tasks.spawn(name, [pack = std::move(pack), bus = std::move(bus), use_mirror, on_finished = std::move(on_finished),
                     install = *token](const CancellationToken& worker) {
    run_model_install(InstallRun{pack, bus, use_mirror, on_finished, install, worker});
  }, app_support::WorkerLife::OnDemand);
  return true;
}

// ---- After the download ---------------------------------------------------------------------

StoreResult<fs::path> install_from_download(ModelPack& pack, const ModelSpec& spec, const fs::path& download,
                                            const PhaseReporter& report) {
  if (report(InstallPhase::Verifying)) return std::unexpected(cancelled());
  auto digest = gate::sha256_file(download);
  if (!digest) return std::unexpected(io_error("failed to read the downloaded file"));
  // A file with the wrong hash must go. At full length, install_unit would take it for a finished
  // download on each later run and fail on it again.
  if (*digest != spec.sha256) {
    (void)gate::gate_remove_file_if_exists(download);
    return std::unexpected(StoreError{StoreError::ChecksumMismatch{spec.sha256, *digest}});
  }
  const fs::path staging = staging_folder(pack, spec);
  // Leftovers of an earlier attempt are cleared, or their files could satisfy the required-files
  // check below.
  if (auto r = gate::gate_remove_dir_all_if_exists(staging); !r) return std::unexpected(io_error(r.error().message()));
  if (auto r = gate::gate_create_dir_all(staging); !r) return std::unexpected(io_error(r.error().message()));

  fs::path content_root = staging;
  if (spec.kind == ModelSpecKind::File) {
    // Precondition: spec.name must normalize, as the result is used directly; install_unit and
    // install_file both run validate_spec beforehand.
    const fs::path target = staging / *normalize_relative_path(spec.name);
    if (auto r = gate::create_parent_dir(target); !r) return std::unexpected(io_error(r.error().message()));
    // A rename needs no second copy of the data, and it means the download path is empty from here
    // on.
    if (auto r = gate::gate_rename(download, target); !r) return std::unexpected(io_error(r.error().message()));
  } else {
    if (report(InstallPhase::Extracting)) {
      (void)gate::gate_remove_dir_all_if_exists(staging);
      return std::unexpected(cancelled());
    }
    // Room is left above the stated size for an archive that unpacks slightly larger. The
    // comparison clamps the sum at the maximum, as a wrapped limit would be tiny and refuse good
    // archives.
    const uint64_t limit = spec.unpacked_size > UINT64_MAX - kSpaceMargin ? UINT64_MAX : spec.unpacked_size + kSpaceMargin;
    if (auto x = extract_archive(download, spec.kind == ModelSpecKind::TarGz, staging, limit); !x) {
      (void)gate::gate_remove_dir_all_if_exists(staging);
      return std::unexpected(x.error());
    }
    // The unit's files are expected in a folder named after it inside the archive; what lies
    // beside that folder is not checked for below.
    content_root = staging / *normalize_relative_path(spec.name);
  }

  std::vector<std::string> missing;
  for (const auto& name : required_file_list(spec)) {
    std::error_code ec;
    if (!fs::exists(content_root / name, ec)) missing.push_back(name);
  }
  // The archive goes as well, since it has already passed the hash check and unpacking it again
  // would lack the same files.
  if (!missing.empty()) {
    (void)gate::gate_remove_dir_all_if_exists(staging);
    (void)gate::gate_remove_file_if_exists(download);
    return std::unexpected(StoreError{StoreError::Missing{std::move(missing)}});
  }
  auto final_dir = finalize_unit(pack, spec, content_root, staging);
  if (!final_dir) return std::unexpected(final_dir.error());
  (void)gate::gate_remove_file_if_exists(download);
  return final_dir;
}

// ---- Archives -------------------------------------------------------------------------------

namespace archive_module {

std::filesystem::path module_path() { return platform::detail::private_module_path(kFileName); }

// The static local makes the load happen once, even with several threads calling. A failure is
// kept too, so later calls return the same error without another attempt.
const std::expected<const Api*, std::string>& api() {
  static const std::expected<const Api*, std::string> loaded = []() -> std::expected<const Api*, std::string> {
    const auto file = module_path();
    std::string why;
    if (file.empty()) {
      why = "the archive module cannot be found: the program's own path is unknown";
    } else if (auto opened = platform::detail::open_private_module(file, kEntrySymbol, "the archive module"); !opened) {
      // The version is compared on both sides: the module receives ours and may answer null, and
      // the table it returns must carry the same number before any of its functions is called.
      why = opened.error();
    } else if (const Api* table = reinterpret_cast<EntryFunction>(opened->entry)(kAbiVersion);
               !table || table->abi_version != kAbiVersion) {
      platform::detail::close_private_module(*opened);
      why = "the archive module " + file.string() + " was built for another version of this program";
    } else {
      return table;  // stays loaded for the life of the process
    }
    KZ_WARN(kTarget, "[models] {}", why);
    return std::unexpected(std::move(why));
  }();
  return loaded;
}

}  // namespace archive_module

namespace {

// One archive open in the module, closed with its scope.
struct ArchiveReader {
  const archive_module::Api* api = nullptr;
  void* handle = nullptr;
  ~ArchiveReader() {
    if (handle) api->close(handle);
  }
};

}  // namespace

// Writes straight into destination and leaves what it has written when it fails, so the caller
// must discard the folder on error, as install_from_download does with staging.
StoreResult<void> extract_archive(const fs::path& archive_path, bool gzip, const fs::path& destination,
                                  uint64_t max_bytes) {
  const auto& api = archive_module::api();
  if (!api) return std::unexpected(io_error(api.error()));
  std::string error;
  ArchiveReader r{*api, (*api)->open(archive_path, gzip, error)};
  if (!r.handle) return std::unexpected(io_error(error));
  uint64_t total = 0;
  std::array<char, 8192> buf{};
  archive_module::Entry entry;
  for (;;) {
    const auto next = r.api->next(r.handle, entry, error);
    if (next == archive_module::Next::End) break;
    if (next == archive_module::Next::Failed) return std::unexpected(io_error(error));
    const std::string& written_path = entry.path;
    auto normal = normalize_relative_path(written_path);
    if (!normal) return std::unexpected(io_error("archive entry escapes the model directory: " + written_path));
    // Such an entry names the destination itself, which needs no work.
    if (normal->empty()) continue;
    const fs::path target = destination / *normal;
    // Refuses the whole archive: a link could send a later entry that passes through it to a place
    // outside destination.
    if (entry.kind == archive_module::EntryKind::Link) {
      return std::unexpected(io_error("archive contains a link: " + written_path));
    }
    if (entry.kind == archive_module::EntryKind::Directory) {
      if (auto d = gate::gate_create_dir_all(target); !d) return std::unexpected(io_error(d.error().message()));
      continue;
    }
    if (entry.kind != archive_module::EntryKind::File) continue;  // devices, FIFOs and the rest are skipped

    if (auto d = gate::create_parent_dir(target); !d) return std::unexpected(io_error(d.error().message()));
    // A fresh file: O_EXCL never follows a link; an entry repeated later in the archive
    // replaces the earlier one.
    auto out = gate::gate_create_new_file(target);
    if (!out && out.error() == std::errc::file_exists) {
      if (auto rm = gate::gate_remove_file(target); !rm) return std::unexpected(io_error(rm.error().message()));
      out = gate::gate_create_new_file(target);
    }
    if (!out) return std::unexpected(io_error(out.error().message()));
    for (;;) {
      const ssize_t n = r.api->read(r.handle, buf.data(), buf.size(), error);
      if (n == 0) break;
      if (n < 0) return std::unexpected(io_error(error));
      // Counts the bytes really read, over all entries together, and is tested before the write.
      // With a limit of 1000 and 900 already written, a read of 200 makes 1100 and ends the
      // extraction.
      total += static_cast<uint64_t>(n);
      if (total > max_bytes) return std::unexpected(io_error(kArchiveTooLarge));
      if (auto w = out->write_all(std::string_view(buf.data(), static_cast<size_t>(n))); !w) {
        return std::unexpected(io_error(w.error().message()));
      }
    }
    if (auto c = out->close(); !c) return std::unexpected(io_error(c.error().message()));
  }
  return {};
}

}  // namespace kz::model_store
