#include "e2e/toggle_work.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e-core/config.hpp"
#include "e2e-core/resume.hpp"
#include "e2e/media_toggle.hpp"
#include "fs-support/file.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/json.hpp"

namespace kz::e2e {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkLog = "e2e::toggle";
constexpr std::string_view kNoteExtension = ".json";
constexpr uintmax_t kLargestCheckpoint = 1024 * 1024;

struct Note {
  std::string mode;
  std::string input_path;
  fs::path output_dir;
};

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  if (!is_plain_file(path) || fs::file_size(path, ec) > kLargestCheckpoint || ec) return std::nullopt;
  auto text = fs_support::read_file_to_string(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<Note> read_note(const fs::path& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  auto json = util::parse_json_strict(*text);
  if (!json || !json->is_object()) return std::nullopt;
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = json->find(key);
    if (it == json->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto mode = field("mode");
  auto input = field("input_path");
  auto dir = field("output_dir");
  if (!mode || !input || !dir || dir->empty()) return std::nullopt;
  return Note{*mode, *input, fs::path(*dir)};
}

// The partial files and checkpoints in the note's folder whose checkpoint says they belong to
// the note's input and direction. Outside the app's own folders only what a checkpoint vouches
// for is ever touched.
std::vector<fs::path> outputs_of(const Note& note) {
  const auto& config = e2e_core::core_config();
  const std::string checkpoint_tail = config.partial_suffix + config.checkpoint_suffix;
  const std::string digest =
      e2e_core::build_checkpoint(note.mode, note.input_path, {}, "", "", 0, 0, "", "").input_path_digest;
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(note.output_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path checkpoint = it->path();
    const std::string name = checkpoint.filename().string();
    if (name.size() <= checkpoint_tail.size() || !name.ends_with(checkpoint_tail)) continue;
    auto text = read_small_file(checkpoint);
    if (!text) continue;
    auto stored = e2e_core::decode_checkpoint(*text);
    if (!stored || stored->mode != note.mode || stored->input_path_digest != digest) continue;
    const fs::path partial(checkpoint.native().substr(0, checkpoint.native().size() - config.checkpoint_suffix.size()));
    if (is_plain_file(partial)) out.push_back(partial);
    out.push_back(checkpoint);
  }
  return out;
}

bool is_partial_name(const std::string& name) {
  const auto& config = e2e_core::core_config();
  return (name.size() > config.partial_suffix.size() && name.ends_with(config.partial_suffix)) ||
         (name.size() > config.partial_suffix.size() + config.checkpoint_suffix.size() &&
          name.ends_with(config.partial_suffix + config.checkpoint_suffix));
}

std::chrono::system_clock::time_point changed_at(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool remove_file(const fs::path& path, std::vector<fs::path>& removed) {
  auto gone = fs_support::gate_remove_file_if_exists(path);
  if (!gone) {
    KZ_WARN(kWorkLog, "[e2e] could not remove the unfinished output {}: {}", path.string(), gone.error().message());
    return false;
  }
  if (*gone) removed.push_back(path);
  return true;
}

}  // namespace

fs::path toggle_work_dir(const fs::path& e2e_dir) { return e2e_dir / "toggle-work"; }

ToggleWorkNote ToggleWorkNote::begin(const fs::path& e2e_dir, std::string_view mode, const std::string& input_path,
                                     const fs::path& output_dir) {
  ToggleWorkNote note;
  const fs::path dir = toggle_work_dir(e2e_dir);
  if (auto made = fs_support::gate_create_dir_all(dir); !made) {
    KZ_WARN(kWorkLog, "[e2e] could not note the toggle's output folder: {}", made.error().message());
    return note;
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mode"] = std::string(mode);
  j["input_path"] = input_path;
  j["output_dir"] = output_dir.string();
  const std::string text = j.dump();
  const fs::path path = dir / (util::new_uuid() + std::string(kNoteExtension));
  // Written under a temporary name and locked before it takes its own, so that a start-up of
  // another process never finds it unlocked while this one works.
  const fs::path tmp = fs_support::temp_sibling_path(path);
  auto file = fs_support::gate_create_new_file(tmp);
  if (!file) {
    KZ_WARN(kWorkLog, "[e2e] could not note the toggle's output folder: {}", file.error().message());
    return note;
  }
  ::flock(file->fd(), LOCK_EX | LOCK_NB);
  auto written = file->write_all(text);
  if (written) written = file->sync();
  if (written) written = fs_support::gate_rename(tmp, path);
  if (!written) {
    KZ_WARN(kWorkLog, "[e2e] could not note the toggle's output folder: {}", written.error().message());
    (void)fs_support::gate_remove_file_if_exists(tmp);
    return note;
  }
  (void)fs_support::sync_dir(dir);
  note.path_ = path;
  note.lock_ = std::move(*file);
  return note;
}

void ToggleWorkNote::finish() {
  if (path_) {
    if (auto gone = fs_support::gate_remove_file_if_exists(*path_); !gone) {
      KZ_WARN(kWorkLog, "[e2e] could not remove the note of a finished toggle step {}: {}", path_->string(),
              gone.error().message());
    }
    path_.reset();
  }
  (void)lock_.close();
}

// A step that did not finish keeps its note (its partial file may still be taken up by a retry
// in this process; otherwise the next start removes it); only the lock is let go.
ToggleWorkNote::~ToggleWorkNote() { (void)lock_.close(); }

std::vector<fs::path> remove_interrupted_toggle_outputs(const fs::path& e2e_dir, const fs::path& vault_media_dir,
                                                        std::chrono::system_clock::time_point older_than) {
  std::vector<fs::path> removed;
  std::set<fs::path> busy;
  std::error_code ec;
  const fs::path dir = toggle_work_dir(e2e_dir);
  // First every note: those a running process holds mark what it writes, which no stale note
  // of the same file may take away; the stale ones stay locked here until they are dealt with.
  struct Stale {
    fs::path path;
    std::optional<Note> note;
    fs_support::File lock;
  };
  std::vector<Stale> stale;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_plain_file(path) || path.extension() != kNoteExtension) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    fs_support::File lock(fd);
    auto note = read_note(path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (note) {
        for (auto& p : outputs_of(*note)) busy.insert(std::move(p));
      }
      continue;
    }
    stale.push_back({path, std::move(note), std::move(lock)});
  }
  for (auto& s : stale) {
    bool all_gone = true;
    if (s.note) {
      for (const auto& p : outputs_of(*s.note)) {
        if (!busy.contains(p)) all_gone = remove_file(p, removed) && all_gone;
      }
    }
    if (all_gone) (void)fs_support::gate_remove_file_if_exists(s.path);
  }

  // The app's own folder of vault files: a partial file there belongs to no finished file.
  for (fs::directory_iterator vault(vault_media_dir, ec), end; !ec && vault != end; vault.increment(ec)) {
    std::error_code vec;
    if (vault->symlink_status(vec).type() != fs::file_type::directory) continue;
    for (fs::directory_iterator item(vault->path(), vec); !vec && item != end; item.increment(vec)) {
      std::error_code iec;
      if (item->symlink_status(iec).type() != fs::file_type::directory) continue;
      bool removed_here = false;
      std::vector<fs::path> files;
      for (fs::directory_iterator f(item->path(), iec); !iec && f != end; f.increment(iec)) files.push_back(f->path());
      for (const fs::path& file : files) {
        if (!is_partial_name(file.filename().string()) || busy.contains(file)) continue;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || changed_at(st) >= older_than) continue;
        if (remove_file(file, removed)) removed_here = true;
      }
      if (removed_here) remove_empty_vault_item_folder(vault_media_dir, item->path() / "_");
    }
  }
  return removed;
}

}  // namespace kz::e2e
