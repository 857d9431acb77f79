#include "media_lib/import_commands.hpp"

#include "media_lib/content/endpoint_resolver.hpp"

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "app-file/api_error.hpp"
#include "app-file/file_util.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/app_paths.hpp"
#include "fs-support/timed_look.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/database.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/folder/held_places.hpp"
#include "media_lib/import_registry.hpp"
#include "media_lib/import_service.hpp"
#include "media_lib/media/thumbnail_queue.hpp"
#include "media_lib/volume/volume_places.hpp"
#include "media_lib/volume/volume_registry.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"

namespace kz::media_lib {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

std::string system_folder_import_text(std::string_view path, std::string_view folder) {
  if (fs_support::is_other_users_home(folder, fs_support::volume_roots())) {
    return std::string(path) + " is in another user's home folder " + std::string(folder) +
           "; KelmoZib does not import from other people's homes.";
  }
  return std::string(path) + " is in the system's own folder " + std::string(folder) +
         "; KelmoZib does not import from the system's own folders.";
}

namespace {

constexpr std::string_view kFileLog = "app_file::file_util";

CommandError api(const app_file::ApiError& e) { return CommandError::api(e); }
CommandError file_error(const app_file::FileUtilError& e) { return api(app_file::file_error_to_api(e)); }
CommandError internal_error() {
  return api(app_file::file_error_to_api(app_file::FileUtilError::other("Internal error")));
}

// What the workers of this call share, from the managed state.
std::expected<ImportServices, CommandError> import_services(const Call& call) {
  ImportServices sv;
  sv.db = call.registry().get<Database>();
  auto tasks = call.registry().get<app_support::TaskManager>();
  if (!sv.db || !tasks) return std::unexpected(internal_error());
  sv.runtime = &tasks->runtime();
  sv.bus = call.registry().get<app_support::BusState>();
  sv.queue = call.registry().get<ThumbnailQueue>();
  sv.world_gate = call.registry().get<app_support::WorldGate>();
  if (auto paths = call.registry().get<app::AppPaths>()) sv.settings_file = paths->settings_file;
  return sv;
}

// Every library keeps its files where they are; the content store is where a managed one
// would keep them.
ImportStorage import_storage(const Call& call) {
  ImportStorage storage;
  if (auto paths = call.registry().get<app::AppPaths>()) storage.store_root = paths->content_store_dir;
  return storage;
}

// The refusal of an import from inside the system's own folders, said at once: nothing of them
// could ever be opened for the page.
std::optional<CommandError> refuse_system_folder(const std::string& path) {
  const auto folder = fs_support::system_folder_holding(path);
  if (!folder) return std::nullopt;
  return api(app_file::api_error_with_reason(app_file::ErrorCode::PermissionDenied, "SYSTEM_FOLDER",
                                             system_folder_import_text(path, *folder)));
}

std::vector<std::string> optional_texts(const Call& call, std::string_view key) {
  std::vector<std::string> out;
  const Json& v = call.arg(key);
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

sqlite::Result<std::set<std::string>> known_folder_paths(Database& db) {
  const std::string sql = "SELECT " + std::string(kFolderPathSql) + " " + folder_from_sql() + " WHERE " +
                          std::string(kFolderLiveSql) + " AND c.trashed_at_ms IS NULL AND " +
                          std::string(kFolderHereSql);
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::set<std::string>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    std::set<std::string> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.insert(stmt->column_string(0));
    }
    return out;
  });
}

// Each file of a folder the library holds under another spelling, spelt as the library holds
// that folder: a file is imported once, whichever path names it.
std::vector<std::string> as_held(Database& db, std::vector<std::string> paths) {
  auto folders = known_folder_paths(db);
  if (!folders) return paths;
  const auto places = HeldPlaces::read(*folders);
  if (places.empty()) return paths;
  std::vector<size_t> which;
  std::vector<std::string> dirs;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::filesystem::path p(paths[i]);
    if (!p.is_absolute() || !p.has_filename()) continue;
    which.push_back(i);
    dirs.push_back(p.parent_path().string());
  }
  const auto looks = fs_support::look_at_files(dirs);
  for (size_t k = 0; k < which.size(); ++k) {
    if (!looks[k].real_path) continue;
    if (auto held = places.held_spelling(dirs[k], *looks[k].real_path)) {
      paths[which[k]] = (std::filesystem::path(*held) / std::filesystem::path(paths[which[k]]).filename()).string();
    }
  }
  return paths;
}

Outcome add_folder_v2_body(Call& call) {
  FolderScanResult result;
  result.task_id = util::new_uuid();
  const std::string asked_root = call.text("rootPath");
  if (auto parsed = app_file::parse_user_path(asked_root); !parsed) return std::unexpected(file_error(parsed.error()));
  if (auto refused = refuse_system_folder(asked_root)) return std::unexpected(std::move(*refused));
  // A folder asked for through a link is imported where it really lies: its files are opened
  // beneath the folder imported, through no link.
  std::error_code real_error;
  const std::filesystem::path real_root = std::filesystem::canonical(asked_root, real_error);
  const std::string root_text = real_error ? asked_root : real_root.native();
  auto services = import_services(call);
  if (!services) return std::unexpected(services.error());
  Database& db = *services->db;
  const std::string library = call.state<ActiveLibrary>().get();

  const uint64_t scan_generation = folder_generation().load();
  const auto allowed = default_allowed_type_set();
  // What the library holds at a place is what the disk mounted there now holds: a registration
  // whose disk has gone holds nothing here, even where another disk of its name now sits.
  if (auto settled = settle_volume_bindings(db); !settled)
    return std::unexpected(api(app_file::database_error_to_api(settled.error())));
  auto folders = known_folder_paths(db);
  if (!folders) return std::unexpected(api(app_file::database_error_to_api(folders.error())));
  auto known = load_known_media_paths(db, library);
  if (!known) return std::unexpected(api(app_file::database_error_to_api(known.error())));
  const auto excludes = optional_texts(call, "excludePaths");

  // A folder the library holds under another spelling (through a link, another mount) is the
  // same folder: the root is imported as the library holds it, and such a folder inside the
  // tree is left out, so nothing is imported twice; the answer names them.
  // The walk of a large tree ends with the process (its workers' token), within one entry.
  auto tasks = call.registry().get<app_support::TaskManager>();
  app_support::WalkStop walk(tasks ? tasks->root_token() : app_support::CancellationToken());
  std::string root = root_text;
  std::vector<HeldFolder> held_root;
  HeldElsewhere held_elsewhere;
  auto joined = services->runtime
                    ->spawn_blocking([&] {
                      auto places = std::make_shared<HeldPlaces>(HeldPlaces::read(*folders));
                      const auto looked = fs_support::look_at_files(std::span(&root_text, 1));
                      if (const auto& real = looked.front().real_path) {
                        if (auto held = places->held_spelling(asked_root, *real)) {
                          held_root.push_back(HeldFolder{asked_root, *held});
                          root = *held;
                        }
                        // The walk holds what it walks: a mount inside the tree that shows a
                        // folder the walk reaches by its own path, or a second mount of one
                        // folder, is that folder.
                        (void)places->walk_into(root, *real);
                        held_elsewhere = [places, base = root, real_base = *real](const std::string& dir) {
                          std::string_view rel = std::string_view(dir).substr(std::min(base.size(), dir.size()));
                          while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
                          const std::string real_dir = real_base == "/" ? "/" + std::string(rel)
                                                                        : real_base + "/" + std::string(rel);
                          return places->walk_into(dir, real_dir);
                        };
                      }
                      return scan_folder_for_import(root, excludes, *folders, *known, allowed, held_elsewhere, &walk);
                    })
                    .join();
  if (!joined) return std::unexpected(internal_error());
  FolderScan& scan = *joined;
  if (scan.stopped) {
    return std::unexpected(api(app_file::file_error(app_file::ErrorCode::IoError,
                                                    "The folder was not imported: the program was closing.")));
  }
  result.total_files = scan.total_files;
  result.existing_files = scan.existing_files;
  result.total_dirs = scan.total_dirs;
  result.unsupported = scan.unsupported;
  result.held_folders = std::move(held_root);
  for (auto& h : scan.held_folders) result.held_folders.push_back(std::move(h));
  result.links_left_out = scan.links_left_out;
  // The folder is the person's from now on, whatever it holds: they chose it on this computer
  // (on its volume, registered first). Copies a merge brought that lie in it are adopted.
  if (!import_storage(call).managed) {
    auto chosen = choose_import_folders(db, {root});
    if (!chosen) return std::unexpected(api(app_file::database_error_to_api(chosen.error())));
    if (*chosen) queue_covers_not_made_yet(call, db);
  }
  if (scan.plan.empty()) {
    Json out = result;
    return out;
  }
  result.new_files = scan.new_files();
  result.new_dirs = scan.new_dirs();
  result.nothing_to_import = false;

  (void)ensure_endpoint_for_path(db, root);
  app_support::CancellationToken stop;
  register_import_task(result.task_id, stop, result.new_files + result.existing_files);
  add_import_task_counts(result.task_id, 0, result.existing_files, 0);

  auto input = std::make_shared<FolderImportInput>();
  input->task_id = result.task_id;
  input->stop = stop;
  input->root = root;
  input->plan = std::move(scan.plan);
  input->known_media_paths = std::move(*known);
  input->scan_generation = scan_generation;
  input->library_id = library;
  input->storage = import_storage(call);
  tasks->spawn("import-phase2", [sv = *services, input](const app_support::CancellationToken& token) {
    run_folder_import_worker(sv, std::move(*input), token);
  }, app_support::WorkerLife::OnDemand);
  Json out = result;
  return out;
}

// The worker's one answer; closed without one when the worker was dropped.
struct OneShot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<FileImportOutcome> value;
  bool closed = false;

  void close(std::optional<FileImportOutcome> v) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      value = std::move(v);
      closed = true;
    }
    cv.notify_all();
  }
};

// Closes the channel when the worker ends without sending (dropped before or while running).
struct OneShotSender {
  std::shared_ptr<OneShot> channel;
  ~OneShotSender() {
    if (channel) channel->close(std::nullopt);
  }
};

Outcome add_medias_body(Call& call) {
  const auto paths = call.texts("paths");
  const bool any = std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return !util::trim(p).empty(); });
  if (!any) return std::unexpected(api(app_file::file_error(app_file::ErrorCode::InvalidParam, "paths cannot be empty")));
  for (const auto& path : paths) {
    if (util::is_blank(path)) continue;
    if (auto refused = refuse_system_folder(std::string(util::trim(path)))) return std::unexpected(std::move(*refused));
  }
  auto services = import_services(call);
  if (!services) return std::unexpected(services.error());

  FileImportInput input;
  input.task_id = call.opt_text("taskId");
  // Each file where it really lies (a file asked for through a link is taken from its place).
  std::vector<std::string> real_paths;
  real_paths.reserve(paths.size());
  for (const auto& path : paths) {
    std::error_code real_error;
    const std::filesystem::path real = util::is_blank(path) ? std::filesystem::path()
                                                            : std::filesystem::canonical(std::string(util::trim(path)), real_error);
    real_paths.push_back(real.empty() || real_error ? path : real.native());
  }
  input.paths = as_held(*services->db, std::move(real_paths));
  input.library_id = call.state<ActiveLibrary>().get();
  input.storage = import_storage(call);
  if (input.task_id) register_import_task(*input.task_id, input.stop, paths.size());

  auto channel = std::make_shared<OneShot>();
  auto sender = std::make_shared<OneShotSender>();
  sender->channel = channel;
  auto tasks = call.registry().get<app_support::TaskManager>();
  {
    auto shared_input = std::make_shared<FileImportInput>(std::move(input));
    tasks->spawn("import-files", [sv = *services, shared_input, sender](const app_support::CancellationToken& token) {
      ImportTaskGuard guard(shared_input->task_id);
      auto outcome = run_import_files(sv, std::move(*shared_input), token);
      if (outcome) sender->channel->close(std::move(outcome));
    }, app_support::WorkerLife::OnDemand);
  }
  sender.reset();  // the worker holds the only sender now
  std::optional<FileImportOutcome> outcome;
  {
    std::unique_lock lock(channel->mutex);
    channel->cv.wait(lock, [&] { return channel->closed; });
    outcome = std::move(channel->value);
  }

  const std::string trace = monitoring::journal_trace_id();
  const auto fail = [&](const app_file::FileUtilError& e) -> Outcome {
    monitoring::record_journal_event(
        monitoring::journal_event_failure("add_medias", trace).with_message(app_file::fmt_file_error(e)));
    return std::unexpected(file_error(e));
  };
  if (!outcome) return fail(app_file::FileUtilError::other(std::string(kImportWorkerStoppedText)));
  if (!outcome->import) return fail(outcome->import.error());
  if (outcome->import->chose_new_place) queue_covers_not_made_yet(call, *services->db);

  uint64_t imported = 0, skipped = 0, failed = 0;
  for (const auto& r : outcome->import->results) {
    if (r.media_id) {
      ++imported;
    } else if (r.reason == std::optional<std::string>("duplicate_existing")) {
      ++skipped;
    } else {
      ++failed;
    }
  }
  monitoring::record_journal_event(monitoring::journal_event_success("add_medias", trace)
                                       .with_counter("requested_count", paths.size())
                                       .with_counter("imported_count", imported)
                                       .with_counter("skipped_count", skipped)
                                       .with_counter("failed_count", failed));
  Json processing = Json::object();
  processing["cancelled"] = outcome->followup.cancelled;
  processing["failed_count"] = outcome->followup.failed;
  processing["skipped_count"] = outcome->followup.skipped;
  processing["error"] = outcome->followup.error ? Json(*outcome->followup.error) : Json(nullptr);
  Json out = Json::object();
  out["processing"] = std::move(processing);
  out["requested_count"] = paths.size();
  out["imported_count"] = imported;
  out["skipped_count"] = skipped;
  out["failed_count"] = failed;
  return out;
}

Outcome import_task_status_body(Call& call) {
  auto status = import_task_status(call.text("taskId"));
  if (!status) return Json(nullptr);
  nlohmann::ordered_json j;
  app_support::to_json(j, *status);
  return j;
}

Outcome stop_import_task_body(Call& call) { return Json(stop_import_task(call.text("taskId"))); }

Outcome list_files_v3_body(Call& call) {
  const std::string dir = call.text("path");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(CommandError::message("Error"));
  Json list = Json::array();
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    KZ_INFO(kFileLog, "{}", util::to_utf8_lossy((std::filesystem::path(dir) / std::string(name)).native()));
    list.push_back(Json{{"name", util::to_utf8_lossy(name)}});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(CommandError::message("Error"));
  return list;
}

}  // namespace

void wait_for_import_tasks(const std::function<bool()>& give_up) {
  while (!all_import_tasks_done()) {
    if (give_up && give_up()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void register_import_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("add_folder_v2", add_folder_v2_body);
  (void)dispatcher.register_body("add_medias", add_medias_body);
  (void)dispatcher.register_body("import_task_status", import_task_status_body);
  (void)dispatcher.register_body("stop_import_task", stop_import_task_body);
  (void)dispatcher.register_body("list_files_v3", list_files_v3_body);
}

void queue_covers_not_made_yet(const commands::Call& call, Database& db) {
  auto queue = call.registry().get<ThumbnailQueue>();
  auto paths = call.registry().get<app::AppPaths>();
  if (!queue || !paths) return;
  if (auto queued = queue_missing_covers_everywhere(*queue, db, paths->thumbnails_dir); !queued) {
    KZ_WARN("media_lib::import", "the covers of the items brought here are not queued: {}", queued.error());
  }
}

}  // namespace kz::media_lib
