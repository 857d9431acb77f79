/*
 * Keeps a persistent queue of source files to delete once their replacement is shown to be
 * complete. Tasks live in a CleanupStore and are mirrored as one JSON array in the state folder;
 * each change updates the store and then rewrites the whole file while the store's persist mutex
 * is held. A pass works on a snapshot, skips tasks of locked vaults, checks each replacement
 * against the file header of the encrypted side, and deletes the source only after that. Tasks
 * that cannot be finished stay queued for a later pass.
 */
#include "e2e-core/cleanup_queue.hpp"

#include <algorithm>

#include "e2e-core/config.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-core/file_format.hpp"
#include "e2e-core/io.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "json_util.hpp"
#include "observability/log.hpp"

namespace kz::e2e_core {

namespace fs = std::filesystem;
namespace fss = kz::fs_support;

namespace {

constexpr const char* kCleanupTarget = "e2e_core::cleanup";

// Fields are looked up by name, so their order in the file does not matter and unknown keys are
// ignored. The first one missing or of the wrong type decides the error: an empty object is
// reported as lacking `task_id`.
Result<CleanupTask> task_from_json(const detail::Json& j) {
  if (auto r = detail::require_object(j, "struct CleanupTask"); !r) return fail(r.error());
  KZ_E2E_TRY(task_id, detail::req_string(j, "task_id"));
  KZ_E2E_TRY(media_id, detail::req_int(j, "media_id"));
  KZ_E2E_TRY(vault_id, detail::req_string(j, "vault_id"));
  KZ_E2E_TRY(source, detail::req_string(j, "source_path"));
  KZ_E2E_TRY(replacement, detail::req_string(j, "replacement_path"));
  KZ_E2E_TRY(requested, detail::req_u<uint64_t>(j, "requested_at_ms"));
  KZ_E2E_TRY(reason, detail::req_string(j, "reason"));
  return CleanupTask{std::move(task_id), media_id, std::move(vault_id), std::move(source), std::move(replacement),
                     requested, std::move(reason)};
}

// Looks at the entry itself without following a symbolic link, so a dangling link still counts as
// existing. The error_code overload keeps a failed lookup from throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// new_dir + the rest of `path` after `old_dir`, when `path` lies at or under it (whole components).
std::optional<std::string> rebased(const std::string& path, const fs::path& old_dir, const fs::path& new_dir) {
  // Both paths are walked in step, one component at a time. With old_dir "/a" and new_dir "/b",
  // "/a/x.mov" becomes "/b/x.mov", while "/ab/x.mov" gives no result because "ab" is not "a"; a
  // plain text prefix test would have matched it.
  const fs::path p(path);
  auto pi = p.begin();
  for (const fs::path& part : old_dir) {
    if (part.empty()) continue;  // a trailing separator
    while (pi != p.end() && pi->empty()) ++pi;
    if (pi == p.end() || *pi != part) return std::nullopt;
    ++pi;
  }
  fs::path out = new_dir;
  bool rest = false;
  for (; pi != p.end(); ++pi) {
    if (pi->empty()) continue;
    out /= *pi;
    rest = true;
  }
  // With nothing left after the shared part, the path was old_dir itself and becomes exactly
  // new_dir.
  return rest ? out.native() : new_dir.native();
}

}  // namespace

// Answers a copy taken under the mutex, so callers can iterate and touch the disk while other
// threads change the queue.
std::vector<CleanupTask> CleanupStore::snapshot() {
  std::lock_guard lock(mutex_);
  return tasks_;
}

// The ordered JSON type keeps insertion order, so the sequence of these assignments is the key
// order in the file.
void to_json(nlohmann::ordered_json& j, const CleanupTask& t) {
  j = nlohmann::ordered_json::object();
  j["task_id"] = t.task_id;
  j["media_id"] = t.media_id;
  j["vault_id"] = t.vault_id;
  j["source_path"] = t.source_path;
  j["replacement_path"] = t.replacement_path;
  j["requested_at_ms"] = t.requested_at_ms;
  j["reason"] = t.reason;
}

std::string encode_cleanup_tasks(const std::vector<CleanupTask>& tasks) {
  detail::OrderedJson arr = detail::OrderedJson::array();
  for (const CleanupTask& t : tasks) {
    detail::OrderedJson o;
    to_json(o, t);
    arr.push_back(std::move(o));
  }
  return detail::dump_pretty(arr);
}

// One bad entry fails the whole decode; no partial list is returned, so a caller cannot mistake a
// damaged queue for a shorter one.
Result<std::vector<CleanupTask>> decode_cleanup_tasks(std::string_view json) {
  KZ_E2E_TRY(j, detail::parse_json_strict(json));
  if (!j.is_array()) return fail(std::string("invalid type: ") + j.type_name() + ", expected a sequence");
  std::vector<CleanupTask> tasks;
  for (const auto& item : j) {
    KZ_E2E_TRY(task, task_from_json(item));
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// Creates the state folder as a side effect, so even a mere load leaves the folder in place.
Result<fs::path> cleanup_queue_path(const fs::path& state_dir) {
  const CoreConfig& config = core_config();
  if (auto r = fss::gate_create_dir_all(state_dir); !r) return fail("failed to create e2e state dir: " + r.error().message());
  return state_dir / config.cleanup_queue_file;
}

Result<std::vector<CleanupTask>> load_cleanup_queue(const fs::path& state_dir) {
  KZ_E2E_TRY(path, cleanup_queue_path(state_dir));
  // A queue that was never saved is an empty queue, not an error.
  if (!path_exists(path)) return std::vector<CleanupTask>{};
  auto source = FileSource::open(path);
  if (!source) return fail("failed to read cleanup queue: " + source.error());
  std::string text;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto n = source->read_some(buf);
    if (!n) return fail("failed to read cleanup queue: " + n.error());
    // A read of zero bytes marks the end of the file.
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
  auto tasks = decode_cleanup_tasks(text);
  if (!tasks) return fail("failed to parse cleanup queue: " + tasks.error());
  return std::move(*tasks);
}

// Never fails: any load error is logged and answered with an empty queue. Only a parse failure
// sets the file aside; after a failure to read it or to create the folder, the file is left where
// it is. The two kinds are told apart by the error prefix that load_cleanup_queue puts in front,
// so both texts must change together.
std::vector<CleanupTask> load_cleanup_queue_at_startup(const fs::path& state_dir) {
  auto loaded = load_cleanup_queue(state_dir);
  if (loaded) return std::move(*loaded);
  KZ_WARN(kCleanupTarget, "[e2e] failed to load cleanup queue: {}", loaded.error());
  // Keep the damaged file for inspection; the next save would otherwise overwrite it.
  if (loaded.error().rfind("failed to parse cleanup queue: ", 0) == 0) {
    const fs::path path = state_dir / core_config().cleanup_queue_file;
    if (auto moved = fss::quarantine_file(path); moved)
      KZ_WARN(kCleanupTarget, "[e2e] damaged cleanup queue kept at {}", moved->string());
    else
      KZ_WARN(kCleanupTarget, "[e2e] could not set the damaged cleanup queue aside: {}", moved.error().message());
  }
  return {};
}

Result<void> save_cleanup_queue(const fs::path& state_dir, const std::vector<CleanupTask>& tasks) {
  KZ_E2E_TRY(path, cleanup_queue_path(state_dir));
  std::string json;
  try {
    // Serialization can throw, for instance when nlohmann's default dump meets a path that is not
    // valid UTF-8; the exception is turned into an ordinary error result here.
    json = encode_cleanup_tasks(tasks);
  } catch (const std::exception& e) {
    return fail(std::string("failed to serialize cleanup queue: ") + e.what());
  }
  if (auto r = fss::write_file_atomic(path, json); !r) return fail("failed to replace cleanup queue: " + r.error().message());
  return {};
}

// The persist mutex covers both the change and the save. If it were released between them, a
// thread holding an older copy could write last and drop a newer task from the file. Ids are not
// checked for duplicates.
Result<void> enqueue_cleanup_task(CleanupStore& store, const fs::path& state_dir, CleanupTask task) {
  std::lock_guard persist(store.persist_mutex());
  auto copy = store.update([&](std::vector<CleanupTask>& tasks) { tasks.push_back(std::move(task)); });
  return save_cleanup_queue(state_dir, copy);
}

std::vector<CleanupTask> pending_cleanup_tasks(CleanupStore& store) { return store.snapshot(); }

std::vector<CleanupTask> snapshot_cleanup_tasks(CleanupStore& store) { return store.snapshot(); }

Result<bool> remove_cleanup_tasks(CleanupStore& store, const fs::path& state_dir, const std::string& task_id) {
  std::lock_guard persist(store.persist_mutex());
  bool removed = false;
  auto copy = store.update([&](std::vector<CleanupTask>& tasks) {
    const auto before = tasks.size();
    std::erase_if(tasks, [&](const CleanupTask& t) { return t.task_id == task_id; });
    removed = tasks.size() != before;
  });
  // An unknown id changes nothing, so the file is not rewritten.
  if (!removed) return false;
  if (auto r = save_cleanup_queue(state_dir, copy); !r) return fail(r.error());
  return true;
}

// Adjusts queued paths after a folder was renamed or moved. Only the text of the paths is
// compared, so neither folder has to exist. The answer counts tasks, not paths: a task whose
// source and replacement both move adds one.
Result<std::size_t> rebase_cleanup_paths(CleanupStore& store, const fs::path& state_dir, const fs::path& old_dir,
                                         const fs::path& new_dir) {
  std::lock_guard persist(store.persist_mutex());
  std::size_t changed = 0;
  auto copy = store.update([&](std::vector<CleanupTask>& tasks) {
    for (CleanupTask& t : tasks) {
      bool any = false;
      for (std::string* p : {&t.source_path, &t.replacement_path}) {
        if (auto moved = rebased(*p, old_dir, new_dir); moved && *moved != *p) {
          *p = std::move(*moved);
          any = true;
        }
      }
      changed += any;
    }
  });
  if (changed > 0) {
    if (auto r = save_cleanup_queue(state_dir, copy); !r) return fail(r.error());
  }
  return changed;
}

// Judges completeness from the header and the file length alone, so no vault key is needed and the
// payload is not decrypted.
Result<void> verify_encrypted_replacement(const fs::path& path, const std::string& vault_id) {
  auto file = FileSource::open(path, 8 * 1024);
  if (!file) return fail(file.error());
  auto read = read_file_header(*file);
  if (!read) return fail(read.error());
  if (read->header.vault_id != vault_id) return fail("it belongs to another vault");
  auto size = file->size();
  if (!size) return fail(size.error());
  const FileHeader& h = read->header;
  // Checked arithmetic: a header claiming an absurd size must not wrap around to a length
  // that happens to match the file.
  const uint64_t c = h.cipher.chunk_size;
  // A chunked file has one tag per chunk, the last partial chunk included; another layout has a
  // single tag. For 5000 bytes in chunks of 4096 this gives 1 + 1 = 2 tags, so with 16-byte tags
  // the file must be payload offset + 32 + 5000 bytes long.
  const uint64_t tags = is_chunked_header(h) ? h.plaintext_size / c + (h.plaintext_size % c != 0) : 1;
  uint64_t expected = 0;
  if (__builtin_mul_overflow(tags, uint64_t{kTagLen}, &expected) ||
      __builtin_add_overflow(expected, h.plaintext_size, &expected) ||
      __builtin_add_overflow(expected, read->payload_offset, &expected))
    return fail("its header claims an impossible length");
  if (*size != expected) return fail("its length " + std::to_string(*size) + " is not the expected " + std::to_string(expected));
  return {};
}

// The direction of the operation is not stored in the task; it is inferred from the source. A
// source that cannot be opened, has no readable header or names another vault falls through to the
// check for an encrypted replacement.
Result<void> verify_cleanup_replacement(const fs::path& source, const fs::path& replacement,
                                        const std::string& vault_id) {
  // A source that is itself an encrypted file of the vault was decrypted: its replacement is
  // the plain file, which must hold the whole plaintext.
  if (auto file = FileSource::open(source, 8 * 1024)) {
    if (auto read = read_file_header(*file); read && read->header.vault_id == vault_id) {
      std::error_code ec;
      if (!fs::is_regular_file(replacement, ec)) return fail("the decrypted replacement is not a regular file");
      const uint64_t size = fs::file_size(replacement, ec);
      if (ec) return fail(ec.message());
      if (size != read->header.plaintext_size) {
        return fail("its length " + std::to_string(size) + " is not the plaintext size " +
                    std::to_string(read->header.plaintext_size));
      }
      return {};
    }
  }
  return verify_encrypted_replacement(replacement, vault_id);
}

// Sorts each task into completed, deferred or retained. File checks and deletions run without the
// persist mutex, so other threads can enqueue meanwhile.
Result<CleanupPassReport> run_cleanup_pass(const fs::path& state_dir, CleanupStore& store,
                                           const std::set<std::string>& unlocked_vault_ids) {
  core_config();
  const std::vector<CleanupTask> tasks = store.snapshot();
  CleanupPassReport report;
  std::size_t kept = 0;
  for (const CleanupTask& task : tasks) {
    if (unlocked_vault_ids.empty() || !unlocked_vault_ids.contains(task.vault_id)) {
      ++report.deferred;
      // Deferred tasks stay in the queue too, so the retained figure includes them.
      ++kept;
      continue;
    }
    const fs::path source(task.source_path);
    if (path_exists(source)) {
      const fs::path replacement(task.replacement_path);
      if (!path_exists(replacement)) {
        KZ_WARN(kCleanupTarget, "[e2e] cleanup task {} retained: replacement missing at {}, refusing to delete source {}",
                task.task_id, task.replacement_path, task.source_path);
        ++kept;
        continue;
      }
      // A replacement that is the source itself (the same path, or another name of the same
      // file) is no replacement: deleting the source would delete the only copy.
      std::error_code same_ec;
      // On POSIX systems this compares device and inode, which catches hard links and links that
      // resolve to the source.
      if (fs::equivalent(source, replacement, same_ec)) {
        KZ_WARN(kCleanupTarget, "[e2e] cleanup task {} retained: replacement {} is the source file itself, refusing to delete it",
                task.task_id, task.replacement_path);
        ++kept;
        continue;
      }
      if (auto verified = verify_cleanup_replacement(source, replacement, task.vault_id); !verified) {
        KZ_WARN(kCleanupTarget, "[e2e] cleanup task {} retained: replacement at {} is not a complete encrypted file ({}), "
                "refusing to delete source {}", task.task_id, task.replacement_path, verified.error(), task.source_path);
        ++kept;
        continue;
      }
      // The only deletion in the pass, reached once the replacement exists, is a different file
      // and has passed verification. If it fails, the task stays and a later pass tries again.
      if (auto removed = fss::gate_remove_file_if_exists(source); !removed) {
        KZ_WARN(kCleanupTarget, "[e2e] deferred cleanup still failed for {}: {}", task.source_path, removed.error().message());
        ++kept;
        continue;
      }
      report.completed.push_back(task);
      continue;
    }
    // The source is already gone. If its folder still stands, there is nothing left to delete and
    // the task is complete. If the folder is missing too, the file may live on under another path,
    // so the task waits; rebase_cleanup_paths can point it there.
    const fs::path parent = source.parent_path();
    std::error_code ec;
    if (parent.empty() || fs::is_directory(parent, ec)) {
      report.completed.push_back(task);
      continue;
    }
    KZ_WARN(kCleanupTarget, "[e2e] cleanup task {} retained: parent directory of {} is gone (renamed or moved?)", task.task_id,
            task.source_path);
    ++kept;
  }
  report.retained = kept;
  // A pass that completes nothing leaves the queue file untouched.
  if (!report.completed.empty()) {
    std::set<std::string> done;
    for (const CleanupTask& t : report.completed) done.insert(t.task_id);
    std::lock_guard persist(store.persist_mutex());
    // Erases by id from the current list instead of writing back the snapshot, which would lose
    // tasks queued during the pass.
    auto copy = store.update(
        [&](std::vector<CleanupTask>& list) { std::erase_if(list, [&](const CleanupTask& t) { return done.contains(t.task_id); }); });
    // When this save fails the file still lists the finished tasks. After a reload their sources
    // are found gone, and with the folder still present they simply complete again.
    if (auto r = save_cleanup_queue(state_dir, copy); !r) return fail(r.error());
    KZ_INFO(kCleanupTarget, "[e2e] cleanup pass deleted {} source file(s); {} retained, {} deferred (locked vaults)",
            report.completed.size(), kept, report.deferred);
  }
  return report;
}

}  // namespace kz::e2e_core
