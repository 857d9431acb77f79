// The desktop's trash: files the user may want back are moved there, never deleted, so that any
// file manager lists them with their original place and date and can put them back.
//
//   auto trash = platform::desktop_trash();
//   auto entry = trash->trash("/home/me/Videos/clip.mp4");   // -> ~/.local/share/Trash/files/clip.mp4
//   if (entry) (void)trash->put_back(*entry);               // undo
//
// On Linux this is the freedesktop.org trash: the home trash ($XDG_DATA_HOME/Trash) for files on
// the device of the home trash; for any other file the trash folder at the top of its own volume
// ($topdir/.Trash/$uid or $topdir/.Trash-$uid). A file never crosses devices on its way in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fs-support/volume.hpp"

namespace kz::platform {

// Where a trashed file went.
struct TrashedFile {
  std::filesystem::path original;  // the absolute path it had
  std::filesystem::path file;      // its place in the trash (…/files/NAME)
  std::filesystem::path info;      // its record (…/info/NAME.trashinfo)
};

// A failure with its own text ("no usable trash folder on /mnt/x: ...", "... is on a read-only
// volume"); `code` is the operating-system error behind it (read_only_file_system for a
// read-only volume).
struct TrashError {
  std::error_code code;
  std::string message;
};

class SystemTrash {
 public:
  virtual ~SystemTrash() = default;
  // Moves the file (or folder, or symbolic link itself) into the trash.
  virtual std::expected<TrashedFile, TrashError> trash(const std::filesystem::path& path) = 0;
  // As trash(), but the record and the move are left for the caller to flush: for a caller that
  // sends many files and flushes each file system once at the end (keeping, until then, its own
  // flushed note of what it sent).
  virtual std::expected<TrashedFile, TrashError> trash_unflushed(const std::filesystem::path& path) {
    return trash(path);
  }
  // As trash_unflushed(), but the trash records the file as coming from `recorded_as` (a path in
  // an existing folder on the file's own device, where nothing need lie now): for a file kept
  // aside that goes to the trash as if from its old place, without being moved back there
  // first. A trash that cannot record another place refuses (not_supported).
  virtual std::expected<TrashedFile, TrashError> trash_unflushed_as(const std::filesystem::path& path,
                                                                    const std::filesystem::path& recorded_as) {
    (void)path, (void)recorded_as;
    return std::unexpected(TrashError{std::make_error_code(std::errc::not_supported),
                                      "this trash records a file only where it lies"});
  }
  // Moves the file `name` of the open folder `folder_fd` into the trash by that name inside the
  // folder only, whatever becomes of the folder's path meanwhile (a link put there leads the move
  // nowhere else). The trash records it as lying at `folder` / `name`; `folder` is where the
  // folder lies (a path without links). A trash that cannot move by a held folder refuses
  // (not_supported).
  virtual std::expected<TrashedFile, TrashError> trash_in_folder(int folder_fd, const std::filesystem::path& folder,
                                                                 const std::filesystem::path& name) {
    (void)folder_fd, (void)folder, (void)name;
    return std::unexpected(TrashError{std::make_error_code(std::errc::not_supported),
                                      "this trash moves a file only by its path"});
  }
  // Between begin_batch() and end_batch() (see TrashBatch) the trash may examine each of its
  // folders once instead of once per file: for a caller sending many files in one go. Outside a
  // batch every call examines them afresh. Within a batch, sends may run on several threads at
  // once.
  virtual void begin_batch() {}
  virtual void end_batch() {}
  // The group of a file sent as `name` (its recorded name): files of different groups never
  // compete for a name in the trash, so their sends may run at once and each still gets the
  // name it would get alone; sends of one group keep their order to get theirs. One group for
  // every name unless a trash says otherwise.
  virtual std::string name_group(const std::filesystem::path& name) const {
    (void)name;
    return {};
  }
  // Moves a trashed file back to its original path (never replacing a file there) and removes
  // its record.
  virtual std::expected<void, TrashError> put_back(const TrashedFile& entry) = 0;
  // The entry of the file that lay at `original` on device `device` with inode `inode`, for a
  // caller whose trash() call was cut short before it learnt the answer; none when the trash
  // holds no such file (it never got there).
  virtual std::optional<TrashedFile> locate(const std::filesystem::path& original, uint64_t device, uint64_t inode) {
    (void)original, (void)device, (void)inode;
    return std::nullopt;
  }
};

// A batch of sends to `trash` for as long as it lives.
class TrashBatch {
 public:
  explicit TrashBatch(SystemTrash& trash) : trash_(trash) { trash_.begin_batch(); }
  ~TrashBatch() { trash_.end_batch(); }
  TrashBatch(const TrashBatch&) = delete;
  TrashBatch& operator=(const TrashBatch&) = delete;

 private:
  SystemTrash& trash_;
};

// The places the freedesktop trash works with; `from_environment` reads them for this process.
struct TrashPlaces {
  std::filesystem::path home_trash;  // $XDG_DATA_HOME/Trash (~/.local/share/Trash)
  uint32_t uid = 0;
  // The mount table (mountinfo); the volume trash looks up the mount holding a file in it.
  std::function<std::vector<fs_support::MountEntry>()> mounts;

  static TrashPlaces from_environment();
};

class FreedesktopTrash final : public SystemTrash {
 public:
  explicit FreedesktopTrash(TrashPlaces places);
  std::expected<TrashedFile, TrashError> trash(const std::filesystem::path& path) override;
  std::expected<TrashedFile, TrashError> trash_unflushed(const std::filesystem::path& path) override;
  std::expected<TrashedFile, TrashError> trash_unflushed_as(const std::filesystem::path& path,
                                                            const std::filesystem::path& recorded_as) override;
  std::expected<TrashedFile, TrashError> trash_in_folder(int folder_fd, const std::filesystem::path& folder,
                                                         const std::filesystem::path& name) override;
  std::expected<void, TrashError> put_back(const TrashedFile& entry) override;
  std::optional<TrashedFile> locate(const std::filesystem::path& original, uint64_t device, uint64_t inode) override;
  void begin_batch() override;
  void end_batch() override;
  // The name without the parts between dots (after the first) that are all digits: a taken
  // name is tried again as "stem.N.ext".
  std::string name_group(const std::filesystem::path& name) const override;
  ~FreedesktopTrash() override;

 private:
  struct Checked;  // what a batch has examined already
  struct ReadyRoot;
  std::expected<TrashedFile, TrashError> send(const std::filesystem::path& path, bool flush,
                                              const std::filesystem::path* recorded_as);
  // The file `name` of the folder `dir_fd` (AT_FDCWD: `name` is the whole path), which lies in
  // the real folder `parent`.
  std::expected<TrashedFile, TrashError> send_at(int dir_fd, const std::filesystem::path& name,
                                                 const std::filesystem::path& parent, bool flush,
                                                 const std::filesystem::path* recorded_as, bool may_refresh = true);
  std::expected<ReadyRoot, TrashError> ready_root(const std::filesystem::path& file, const std::filesystem::path& parent,
                                                 uint64_t device);
  std::expected<std::pair<std::filesystem::path, uint64_t>, std::error_code> canonical_folder(
      const std::filesystem::path& folder);
  TrashPlaces places_;
  std::unique_ptr<Checked> checked_;  // set within a batch
  std::mutex checked_mu_;             // guards what checked_ holds (sends of a batch may run at once)
};

// The trash of this user as the environment names it now (HOME, XDG_DATA_HOME).
std::unique_ptr<SystemTrash> desktop_trash();

// "Path=" value of a .trashinfo file: every byte except the unreserved characters of RFC 2396
// (letters, digits, "-_.!~*'()") and "/" written as %XX.
std::string trashinfo_escape_path(std::string_view path);
// The contents of a .trashinfo file for `path_value` (already relative or absolute as wanted)
// and the deletion time as local time "YYYY-MM-DDThh:mm:ss".
std::string trashinfo_text(std::string_view path_value, std::string_view deletion_date);

}  // namespace kz::platform
