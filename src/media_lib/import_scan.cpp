#include "media_lib/import_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_state/app_config.hpp"
#include "e2e-core/file_format.hpp"
#include "fs-support/file.hpp"
#include "fs-support/file_info.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/content/file_probe.hpp"
#include "media_lib/folder/folder_path_index.hpp"
#include "util-common/text.hpp"

namespace kz::media_lib {
namespace {

constexpr std::array<std::string_view, 53> kMediaExtensions = {
    "jpg", "jpeg", "png", "gif", "webp", "bmp", "heic", "heif", "avif", "tif", "tiff", "dng", "cr2", "cr3",
    "nef", "arw", "raf", "orf", "rw2", "srw", "pef", "psd", "mp4", "mov", "m4v", "mkv", "avi", "wmv",
    "webm", "flv", "mpg", "mpeg", "ts", "mts", "m2ts", "3gp", "vob", "rm", "rmvb", "ogv", "mp3", "m4a",
    "flac", "wav", "aac", "ogg", "oga", "opus", "wma", "aif", "aiff", "ape", "mka"};

struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The whole listing of one directory, read at once so that only one handle is ever open.
std::optional<std::vector<DirEntry>> list_directory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<DirEntry> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), e->d_type});
  }
  ::closedir(d);
  return out;
}

// A folder the walk must leave alone: where another mount or another file system begins (a bind
// of "/" or of /usr inside the folder imported, a btrfs top level's subvolume of /var/log), the
// part of a disk shown there may be one of the system's own folders, which are never imported.
bool holds_system_part(const std::string& dir) {
  struct statx here {};
  struct statx parent {};
  if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &here) != 0) return false;
  const bool mount_root = (here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                          (here.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  const std::string up = dir + "/..";
  const bool other_device = ::statx(AT_FDCWD, up.c_str(), 0, STATX_INO, &parent) != 0 ||
                            here.stx_dev_major != parent.stx_dev_major || here.stx_dev_minor != parent.stx_dev_minor;
  if (!mount_root && !other_device) return false;
  return fs_support::system_folder_holding(dir).has_value();
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct Frame {
  std::string dir;
  uint32_t depth = 0;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

// Enough for the prefix and the header of most of our encrypted files and for the byte sniff.
constexpr size_t kHeadBytes = 4096;
// Threads opening new files beside the walk: each open and read mostly waits on the kernel.
constexpr size_t kClassifyThreads = 4;
// New files handed over at a time; fewer in the whole tree are classified by the walk's thread.
constexpr size_t kClassifyBatch = 64;

// Reads until `out` is full or the file ends; the count read, or the error.
std::expected<size_t, std::error_code> read_up_to(fs_support::File& file, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = file.read_some(out.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

struct ClassifiedFile {
  std::expected<uint16_t, std::error_code> code;
  uint64_t size = 0;
};

// One open, one read of the first bytes serving both sniffs, and the size from the same descriptor.
// Opened without blocking so that a pipe put in a file's place cannot hold the scan.
ClassifiedFile classify_opened_file(const std::filesystem::path& path) {
  const auto cannot_open = [] { return ClassifiedFile{std::unexpected(std::make_error_code(std::errc::io_error))}; };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return cannot_open();
  fs_support::File file(fd);
  ClassifiedFile out{0, 0};
  struct stat st {};
  size_t first_read = kHeadBytes;
  if (::fstat(file.fd(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return cannot_open();
    out.size = static_cast<uint64_t>(st.st_size);
    // A shorter file is read whole without a second read to find its end.
    if (S_ISREG(st.st_mode) && out.size > 0) first_read = std::min<uint64_t>(kHeadBytes, out.size);
  }
  std::vector<uint8_t> head(first_read);
  auto got = read_up_to(file, head);
  if (!got) return {std::unexpected(got.error()), out.size};
  head.resize(*got);
  if (const auto extent = e2e_core::sniffed_header_extent(head)) {
    if (*extent > head.size()) {
      const size_t had = head.size();
      head.resize(*extent);
      auto more = read_up_to(file, std::span(head).subspan(had));
      head.resize(more ? had + *more : had);
    }
    if (const auto sniffed = e2e_core::sniff_header_bytes(head)) {
      const auto original = sniffed->original_format_code;
      out.code = original && *original >= 1 && *original <= 16 ? *original : fs_support::format_code_from_extension(path);
      return out;
    }
  }
  out.code = fs_support::classify_format_bytes(std::span<const uint8_t>(head).first(std::min<size_t>(head.size(), 16)));
  return out;
}

// New files in the walk's order, classified by a few threads while the walk goes on: the walk
// hands them over a batch at a time and, once done, classifies what is left beside the threads.
class ClassifyingQueue {
 public:
  struct Batch {
    std::vector<ImportPlanFile> files;
    std::vector<ClassifiedFile> classified;  // one per file, same order
  };

  explicit ClassifyingQueue(const app_support::WalkStop* stop) : stop_(stop) {}
  ClassifyingQueue(const ClassifyingQueue&) = delete;
  ClassifyingQueue& operator=(const ClassifyingQueue&) = delete;
  // Left early (the walk threw): the threads stop after the batch in hand.
  ~ClassifyingQueue() {
    {
      std::lock_guard lock(mutex_);
      walked_ = true;
      claimed_ = batches_.size();
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void add(ImportPlanFile file) {
    filling_.files.push_back(std::move(file));
    if (filling_.files.size() < kClassifyBatch) return;
    hand_over();
    if (!spawned_) {
      spawned_ = true;
      for (size_t t = 0; t < kClassifyThreads; ++t) {
        try {
          threads_.emplace_back([this] { drain(); });
        } catch (const std::system_error&) {
          break;
        }
      }
    }
  }

  // Every batch classified, in the walk's order.
  std::deque<Batch>& finish() {
    if (!filling_.files.empty()) hand_over();
    {
      std::lock_guard lock(mutex_);
      walked_ = true;
    }
    ready_.notify_all();
    drain();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return batches_;
  }

 private:
  void hand_over() {
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(filling_));  // a deque: batches being classified stay where they are
    }
    filling_ = Batch{};
    ready_.notify_one();
  }

  void drain() {
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return claimed_ < batches_.size() || walked_; });
        if (claimed_ == batches_.size()) return;
        batch = &batches_[claimed_++];
      }
      batch->classified.reserve(batch->files.size());
      for (const auto& f : batch->files) {
        // A stopped scan opens nothing more: what is left counts as unreadable.
        batch->classified.push_back(stop_ && stop_->stopped()
                                        ? ClassifiedFile{std::unexpected(std::make_error_code(std::errc::operation_canceled))}
                                        : classify_opened_file(f.path));
      }
    }
  }

  const app_support::WalkStop* stop_;
  Batch filling_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Batch> batches_;
  size_t claimed_ = 0;
  bool walked_ = false;
  bool spawned_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

bool is_counted_media_extension(std::string_view ext) {
  return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), ext) != kMediaExtensions.end();
}

uint32_t media_type_of_format(uint16_t code) {
  return static_cast<uint32_t>(file_type_of_format(code).value_or(0));
}

std::set<uint32_t> default_allowed_type_set() {
  std::set<uint32_t> out;
  for (const uint32_t t : app::default_allowed_file_types()) {
    if (t >= 1 && t <= 4) out.insert(t);
  }
  return out;
}

const std::string& plan_entry_path(const ImportPlanEntry& entry) {
  return std::visit([](const auto& e) -> const std::string& { return e.path; }, entry);
}
uint32_t plan_entry_depth(const ImportPlanEntry& entry) {
  return std::visit([](const auto& e) { return e.depth; }, entry);
}

uint64_t FolderScan::new_files() const {
  return static_cast<uint64_t>(
      std::count_if(plan.begin(), plan.end(), [](const auto& e) { return std::holds_alternative<ImportPlanFile>(e); }));
}
uint64_t FolderScan::new_dirs() const { return plan.size() - new_files(); }

void to_json(nlohmann::ordered_json& j, const FolderScanResult& r) {
  j = nlohmann::ordered_json::object();
  j["task_id"] = r.task_id;
  j["total_files"] = r.total_files;
  j["existing_files"] = r.existing_files;
  j["total_dirs"] = r.total_dirs;
  j["new_files"] = r.new_files;
  j["new_dirs"] = r.new_dirs;
  j["nothing_to_import"] = r.nothing_to_import;
  auto list = nlohmann::ordered_json::array();
  for (const auto& u : r.unsupported) list.push_back({{"extension", u.extension}, {"count", u.count}});
  j["unsupported"] = std::move(list);
  if (!r.held_folders.empty()) {
    auto held = nlohmann::ordered_json::array();
    for (const auto& h : r.held_folders) held.push_back({{"path", h.path}, {"held_as", h.held_as}});
    j["held_folders"] = std::move(held);
  }
  // Said only when links were met: every other answer keeps its shape.
  if (r.links_left_out > 0) {
    j["links_left_out"] = r.links_left_out;
    j["links_note"] = links_left_out_text(r.links_left_out);
  }
}

std::string links_left_out_text(uint64_t count) {
  if (count == 0) return {};
  const std::string why = ": a link is never followed, so what it leads to is imported only from where it lies.";
  if (count == 1) return "1 link was left out" + why;
  return std::to_string(count) + " links were left out" + why;
}

std::expected<uint16_t, std::error_code> classify_file_format(const std::filesystem::path& path) {
  return classify_opened_file(path).code;
}

void count_unsupported_extension(std::map<std::string, uint64_t>& counts, const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return;
  const std::string ext = name.substr(dot + 1);
  if (ext.empty() || !util::is_valid_utf8(ext)) return;
  std::string lower = ext;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (is_counted_media_extension(lower)) ++counts[lower];
}

FolderScan scan_folder_for_import(const std::filesystem::path& root, const std::vector<std::string>& exclude_paths,
                                  const std::set<std::string>& known_folder_paths,
                                  const std::set<std::string>& known_media_paths, const std::set<uint32_t>& allowed,
                                  const HeldElsewhere& held_elsewhere, app_support::WalkStop* stop) {
  FolderScan scan;
  std::set<std::string> excluded;
  for (const auto& e : exclude_paths) excluded.insert(folder_index_key(e));

  const std::string root_text = root.native();
  struct stat root_stat {};
  // The root is followed when it is a link; nothing else is.
  if (root_text.empty() || ::stat(root_text.c_str(), &root_stat) != 0 || !S_ISDIR(root_stat.st_mode)) return scan;
  if (excluded.contains(folder_index_key(root_text))) return scan;

  std::map<std::string, uint32_t> pending;
  std::vector<std::string> existing_dirs;
  ClassifyingQueue new_files(stop);
  std::map<std::string, uint64_t> unsupported;

  const auto visit_dir = [&](const std::string& path, uint32_t depth) {
    ++scan.total_dirs;
    std::string key = folder_index_key(path);
    if (known_folder_paths.contains(key)) {
      existing_dirs.push_back(std::move(key));
    } else {
      pending.emplace(std::move(key), depth);
    }
  };

  std::vector<Frame> stack;
  visit_dir(root_text, 0);
  if (auto listing = list_directory(root_text)) stack.push_back(Frame{root_text, 0, std::move(*listing), 0});

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.entries.size()) {
      stack.pop_back();
      continue;
    }
    if (stop && !stop->next()) break;
    const DirEntry entry = std::move(top.entries[top.next++]);
    const std::string path = join(top.dir, entry.name);
    const uint32_t depth = top.depth + 1;
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_LNK) {
      ++scan.links_left_out;
      continue;
    }
    if (type == DT_DIR) {
      if (excluded.contains(folder_index_key(path))) continue;
      if (holds_system_part(path)) continue;
      if (auto held = held_elsewhere ? held_elsewhere(path) : std::nullopt) {
        scan.held_folders.push_back(HeldFolder{path, std::move(*held)});
        continue;
      }
      visit_dir(path, depth);
      if (auto listing = list_directory(path)) stack.push_back(Frame{path, depth, std::move(*listing), 0});
      continue;
    }
    if (type != DT_REG) continue;
    ++scan.total_files;
    if (known_media_paths.contains(path)) {
      ++scan.existing_files;
      continue;
    }
    new_files.add(ImportPlanFile{path, 0, 0, depth});
  }

  auto& classified = new_files.finish();
  if (stop && stop->stopped()) {
    scan.stopped = true;
    scan.plan.clear();
    return scan;
  }
  std::vector<ImportPlanFile> files;
  for (auto& batch : classified) {
    for (size_t k = 0; k < batch.files.size(); ++k) {
      const auto& c = batch.classified[k];
      if (!c.code || !allowed.contains(media_type_of_format(*c.code))) {
        count_unsupported_extension(unsupported, batch.files[k].path);
        continue;
      }
      batch.files[k].format_code = *c.code;
      batch.files[k].size = c.size;
      files.push_back(std::move(batch.files[k]));
    }
  }

  std::vector<PlannedDir> dirs;
  std::string_view last_dir;
  for (const auto& f : files) {
    // A file's directories were all taken for the file before it in the same directory.
    const std::string_view dir = std::string_view(f.path).substr(0, f.path.rfind('/'));
    if (dir == last_dir) continue;
    last_dir = dir;
    collect_new_dirs_for_file(root, f.path, pending, dirs);
  }
  for (const auto& d : existing_dirs) collect_new_dirs_for_file(root, d, pending, dirs);
  scan.plan.reserve(dirs.size() + files.size());
  for (auto& d : dirs) scan.plan.emplace_back(ImportPlanDir{std::move(d.path), d.depth});
  for (auto& f : files) scan.plan.emplace_back(std::move(f));

  for (auto& [ext, count] : unsupported) scan.unsupported.push_back(UnsupportedFiles{ext, count});
  std::stable_sort(scan.unsupported.begin(), scan.unsupported.end(), [](const auto& a, const auto& b) {
    return a.count != b.count ? a.count > b.count : a.extension < b.extension;
  });
  return scan;
}

}  // namespace kz::media_lib
