/*
 * Answers the page's file commands, each as JSON text or an error message. A command takes its
 * path argument and has a PathScope resolve it; commands that read contents or list a folder go on
 * through open_scoped, which checks the scope a second time on the opened file. Two scopes are
 * shared by the handlers: a wide one for looking and reading, a narrower one for making folders.
 * Reading a file by lines spans several calls: the first stores a LineReader in the resource table
 * and answers its id, later calls pass that id until the end or an error removes the reader.
 */
#include "desktop-shell/plugin_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "fs-support/write_gate.hpp"
#include "plugin_support.hpp"

namespace kz::shell {
namespace fs_plugin_detail {

namespace fs = std::filesystem;
using namespace plugin_support;

std::string system_error(int err) { return std::strerror(err); }

// Sole owner of a file descriptor, closed on destruction; -1 stands for none. Moving leaves -1
// behind, so one descriptor is not closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // The descriptor held so far is closed before the new one is taken, else it would leak.
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing: the caller has to close the descriptor from here on.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An open file with the fstat data taken from that same descriptor, so size and type describe the
// file that is read even if its path is replaced meanwhile.
struct Opened {
  Fd fd;
  struct stat st {};
};

// Opens what `requested` resolves to, without following a final link, and checks the opened
// file's own path against the scope again.
std::expected<Opened, std::string> open_scoped(const PathScope& scope, const fs::path& requested, bool directory) {
  auto resolved = scope.resolve(requested);
  if (!resolved) return std::unexpected(resolved.error());
  // O_NONBLOCK keeps the open of a pipe without a writer from hanging before its type can be
  // checked. O_NOFOLLOW makes the open fail if the last part of the resolved path has become a
  // link since it was resolved.
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (directory ? O_DIRECTORY : 0);
  Opened o;
  o.fd = Fd(::open(resolved->c_str(), flags));
  if (o.fd.get() < 0) return std::unexpected("cannot open " + requested.native() + ": " + system_error(errno));
  char link[64];
  // The kernel's link for the descriptor names the file really opened. This catches a folder
  // higher up in the path that was swapped for a link between resolve and open, which O_NOFOLLOW
  // does not cover.
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", o.fd.get());
  std::string real(4096, '\0');
  ssize_t n = ::readlink(link, real.data(), real.size());
  // A result that fills the whole buffer may have been cut short, so it is refused instead of
  // being compared with the scope as a partial path.
  if (n <= 0 || static_cast<size_t>(n) >= real.size() ||
      !scope.admits(fs::path(real.substr(0, static_cast<size_t>(n))), requested))
    return std::unexpected("forbidden path: " + requested.native() + " is outside the allowed folders");
  if (::fstat(o.fd.get(), &o.st) != 0) return std::unexpected("cannot read " + requested.native() + ": " + system_error(errno));
  // Pipes, devices, sockets and folders stop here when a file was asked for. O_DIRECTORY has
  // already made the open fail for anything but a folder in the other case.
  if (!directory && !S_ISREG(o.st.st_mode)) return std::unexpected("not a regular file: " + requested.native());
  // Reads block as usual from here on.
  ::fcntl(o.fd.get(), F_SETFL, ::fcntl(o.fd.get(), F_GETFL) & ~O_NONBLOCK);
  return o;
}

// Reads up to `length` bytes from `offset` and returns fewer when the file ends first. The whole
// length is allocated up front, so callers must bound it beforehand.
std::expected<std::string, std::string> read_at(int fd, uint64_t offset, uint64_t length, const fs::path& p) {
  std::string out;
  out.resize(static_cast<size_t>(length));
  size_t got = 0;
  // One pread may return less than asked, so the loop goes on from what it has got. A signal's
  // interruption is retried, and zero bytes mean the end of the file.
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read " + p.native() + ": " + system_error(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string too_large(const fs::path& p, uint64_t size, uint64_t max) {
  return "file too large: " + p.native() + " holds " + std::to_string(size) + " bytes; at most " + std::to_string(max) +
         " are read at once";
}

// Whole milliseconds since the epoch, the rest dropped: 1 s and 500999999 ns give 1500.
int64_t millis(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// One open text file read line by line.
class LineReader final : public Resource {
 public:
  LineReader(Fd fd, fs::path path, uint64_t max_line) : fd_(std::move(fd)), path_(std::move(path)), max_line_(max_line) {}

  // The next line without its end ("\n" or "\r\n"); none at the end of the file.
  std::expected<std::optional<std::string>, std::string> next() {
    // Held for the whole call, since finding, cutting and refilling the buffer must not mix:
    // overlapping calls on one reader each get a line of their own.
    std::lock_guard lock(mu_);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        // The length is counted up to the newline, a '\r' before it included. With a limit of 16,
        // a newline at index 16 passes and one at index 17 fails.
        if (nl > max_line_) return too_long();
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // No newline is buffered yet. Checking before each further read keeps a file without
      // newlines from filling memory: the buffer stays within the limit plus one chunk.
      if (buffer_.size() > max_line_) return too_long();
      // What is left after the last newline is a line of its own. "a\nb" gives a, b, then none;
      // "a\n" gives a, then none, with no empty line in between.
      if (eof_) {
        if (buffer_.empty()) return std::optional<std::string>();
        std::string line = std::move(buffer_);
        // A moved-from string has an unspecified value; clearing it makes sure the next call finds
        // the buffer empty and reports the end.
        buffer_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[64 * 1024];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected("cannot read " + path_.native() + ": " + system_error(errno));
      if (n == 0) eof_ = true;
      else buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::unexpected<std::string> too_long() const {
    return std::unexpected("line too long in " + path_.native() + ": more than " + std::to_string(max_line_) + " bytes");
  }

  std::mutex mu_;
  Fd fd_;
  fs::path path_;
  uint64_t max_line_;
  std::string buffer_;
  bool eof_ = false;
};

// Describes the entry itself and not what a link points to: a link to a folder is isSymlink and
// not isDirectory. A pipe or socket has all three flags false.
json entry_json(const std::string& name, unsigned char type, int dirfd) {
  bool is_link = type == DT_LNK;
  bool is_dir = type == DT_DIR;
  bool is_file = type == DT_REG;
  // Some file systems don't give the type in the listing, so it is looked up relative to the open
  // folder. If that fails too, for instance because the entry is gone, the flags stay false.
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      is_link = S_ISLNK(st.st_mode);
      is_dir = S_ISDIR(st.st_mode);
      is_file = S_ISREG(st.st_mode);
    }
  }
  return json{{"name", path_json(fs::path(name))}, {"isDirectory", is_dir}, {"isFile", is_file}, {"isSymlink", is_link}};
}

}  // namespace fs_plugin_detail

// The scope for looking and reading: everything in the write scope, plus the single files named in
// the context.
PathScope fs_scope(const PluginContext& ctx) {
  PathScope scope = fs_write_scope(ctx);
  scope.set_named_files(ctx.named_files, ctx.home_dir);
  return scope;
}

PathScope fs_write_scope(const PluginContext& ctx) {
  return main_window_fs_scope({ctx.data_dir, ctx.cache_dir, ctx.log_dir}, ctx.home_dir,
                              mount_table_system_view(ctx.home_dir));
}

// Reads a whole file or fails; a file above `max_bytes` is refused, not cut. The size is checked
// first so that a huge file is turned down before memory is allocated for it.
std::expected<std::string, std::string> read_scoped_file(const PathScope& scope, const std::filesystem::path& path,
                                                         uint64_t max_bytes) {
  using namespace fs_plugin_detail;
  auto opened = open_scoped(scope, path, false);
  if (!opened) return std::unexpected(opened.error());
  auto size = static_cast<uint64_t>(opened->st.st_size);
  if (size > max_bytes) return std::unexpected(too_large(path, size, max_bytes));
  // One byte more than allowed tells a file that grew since fstat.
  auto data = read_at(opened->fd.get(), 0, std::min<uint64_t>(max_bytes, size) + 1, path);
  // With a limit of 32 and a file of 32 bytes, 33 are asked for; getting 33 means the file has
  // grown past the limit.
  if (data && data->size() > max_bytes) return std::unexpected(too_large(path, data->size(), max_bytes));
  return data;
}

Plugin fs_plugin(const PluginContext& ctx, FsLimits limits) {
  using namespace fs_plugin_detail;
  // Shared pointers let the handlers below, which outlive this call, keep using one scope.
  auto scope = std::make_shared<PathScope>(fs_scope(ctx));
  // Folders are made only where the page may write: never beside a file only an item names.
  auto write_scope = std::make_shared<PathScope>(fs_write_scope(ctx));
  auto resources = ctx.resources;

  auto exists = [scope](const json& a) -> Result {
    auto p = path_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    auto resolved = scope->resolve(*p);
    if (!resolved) return std::unexpected(resolved.error());
    struct stat st {};
    // lstat, so a link that took the resolved path's place is not followed. A missing entry, or a
    // parent that is not a folder, answers false; a path outside the scope was already an error
    // above.
    if (::lstat(resolved->c_str(), &st) == 0) return "true";
    if (errno == ENOENT || errno == ENOTDIR) return "false";
    return std::unexpected("cannot check " + p->native() + ": " + system_error(errno));
  };

  auto mkdir = [write_scope](const json& a) -> Result {
    auto p = path_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    auto resolved = write_scope->resolve(*p);
    if (!resolved) return std::unexpected(resolved.error());
    bool recursive = a.value("recursive", false);
    std::error_code ec;
    if (!recursive) {
      // symlink_status doesn't follow links, so a dangling link counts as existing too.
      if (fs::symlink_status(*resolved, ec).type() != fs::file_type::not_found)
        return std::unexpected("cannot create " + p->native() + ": it already exists");
      // Without `recursive` the parent must be there, so the create-all call below has only the
      // last folder to make.
      if (!fs::is_directory(resolved->parent_path(), ec))
        return std::unexpected("cannot create " + p->native() + ": its parent folder does not exist");
    }
    if (auto r = fs_support::gate_create_dir_all(*resolved); !r)
      return std::unexpected("cannot create " + p->native() + ": " + r.error().message());
    return "null";
  };

  auto read = [scope, limits](const json& a) -> Result {
    auto p = path_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    auto length = a.find("length");
    // A negative or fractional number is not unsigned and is refused like a missing one.
    if (length == a.end() || !length->is_number_unsigned()) return std::unexpected(std::string("missing length"));
    uint64_t len = length->get<uint64_t>();
    if (len > limits.max_read)
      return std::unexpected("length " + std::to_string(len) + " is more than " + std::to_string(limits.max_read) +
                             " bytes at once");
    uint64_t offset = 0;
    if (auto o = a.find("offset"); o != a.end() && !o->is_null()) {
      if (!o->is_number_unsigned()) return std::unexpected(std::string("offset must be a number of bytes"));
      offset = o->get<uint64_t>();
    }
    auto opened = open_scoped(*scope, *p, false);
    if (!opened) return std::unexpected(opened.error());
    // Keeps offset plus length within the signed file offset that pread takes. The check is
    // written as a subtraction because the sum could overflow.
    if (offset > static_cast<uint64_t>(INT64_MAX) - len) return std::unexpected(std::string("offset out of range"));
    const auto size = static_cast<uint64_t>(opened->st.st_size);
    // Cut to what the file holds: 40 bytes with offset 30 and length 32 read 10. An offset at or
    // past the end reads nothing and answers an empty string.
    auto data = read_at(opened->fd.get(), offset, std::min(len, size > offset ? size - offset : 0), *p);
    if (!data) return std::unexpected(data.error());
    return dump(base64(*data));
  };

  auto read_dir = [scope, limits](const json& a) -> Result {
    auto p = path_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    auto opened = open_scoped(*scope, *p, true);
    if (!opened) return std::unexpected(opened.error());
    // Once fdopendir succeeds, the DIR owns the descriptor and closedir closes it, so Fd must let
    // go first. When it fails, the descriptor is still ours to close.
    int fd = opened->fd.release();
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return std::unexpected("cannot list " + p->native() + ": " + system_error(errno));
    }
    std::vector<std::pair<std::string, json>> entries;
    std::string failure;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // zeroed before the first call and again after each entry, whose lookup may have set it.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Checked before adding, so exactly max_dir_entries are allowed; "." and ".." are not
      // counted.
      if (entries.size() >= limits.max_dir_entries) {
        failure = "too many entries in " + p->native() + ": more than " + std::to_string(limits.max_dir_entries);
        break;
      }
      entries.emplace_back(name, entry_json(name, e->d_type, ::dirfd(dir)));
      errno = 0;
    }
    if (failure.empty() && errno != 0) failure = "cannot list " + p->native() + ": " + system_error(errno);
    ::closedir(dir);
    if (!failure.empty()) return std::unexpected(failure);
    // Sorted by the raw bytes of the name, as the JSON form of a name may be a list of bytes
    // instead of a string.
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    json out = json::array();
    for (auto& [name, entry] : entries) out.push_back(std::move(entry));
    return dump(out);
  };

  auto read_file = [scope, limits](const json& a) -> Result {
    auto p = path_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    auto data = read_scoped_file(*scope, *p, limits.max_read);
    if (!data) return std::unexpected(data.error());
    return dump(base64(*data));
  };

  auto read_text_file = [scope, limits](const json& a) -> Result {
    auto p = path_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    auto data = read_scoped_file(*scope, *p, limits.max_read);
    if (!data) return std::unexpected(data.error());
    return dump(*data);
  };

  auto read_lines = [scope, limits, resources](const json& a) -> Result {
    auto p = path_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    auto opened = open_scoped(*scope, *p, false);
    if (!opened) return std::unexpected(opened.error());
    // The reader takes over the descriptor, so later calls need neither the path nor another scope
    // check.
    auto rid = resources->add(std::make_shared<LineReader>(std::move(opened->fd), *p, limits.max_line));
    return dump(json{{"rid", rid}});
  };

  auto read_lines_next = [resources](const json& a) -> Result {
    auto rid = a.find("rid");
    // The range is checked before the cast, so an oversized number cannot be narrowed to some
    // other reader's id.
    if (rid == a.end() || !rid->is_number_unsigned() || rid->get<uint64_t>() > UINT32_MAX)
      return std::unexpected(std::string("missing resource id rid"));
    auto id = static_cast<ResourceTable::Id>(rid->get<uint64_t>());
    auto reader = resources->get<LineReader>(id);
    if (!reader) return std::unexpected("no line reader with id " + std::to_string(id));
    auto line = reader->next();
    // A failed reader is dropped: the next call with its id finds no reader instead of going on
    // after the error.
    if (!line) {
      resources->close(id);
      return std::unexpected(line.error());
    }
    // No value means the end of the file. An empty line is a value and answers "" with done false.
    if (!*line) {
      resources->close(id);
      return dump(json{{"line", nullptr}, {"done", true}});
    }
    return dump(json{{"line", **line}, {"done", false}});
  };

  auto stat_path = [scope](const json& a) -> Result {
    auto p = path_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    auto resolved = scope->resolve(*p);
    if (!resolved) return std::unexpected(resolved.error());
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) return std::unexpected("cannot stat " + p->native() + ": " + system_error(errno));
    struct stat own {};
    // Asked of the path as given, because the resolved path has its links already followed. For a
    // link to a file, isFile and isSymlink are therefore both true, and the size is the target's.
    bool link = ::lstat(p->c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    return dump(json{{"isFile", S_ISREG(st.st_mode)},
                     {"isDirectory", S_ISDIR(st.st_mode)},
                     {"isSymlink", link},
                     {"size", static_cast<uint64_t>(st.st_size)},
                     {"mtime", millis(st.st_mtim)},
                     {"atime", millis(st.st_atim)},
                     {"ctime", millis(st.st_ctim)},
                     {"mode", st.st_mode},
                     {"uid", st.st_uid},
                     {"gid", st.st_gid},
                     {"ino", static_cast<uint64_t>(st.st_ino)},
                     {"dev", static_cast<uint64_t>(st.st_dev)},
                     {"nlink", static_cast<uint64_t>(st.st_nlink)},
                     {"readonly", ::access(resolved->c_str(), W_OK) != 0}});
  };

  return Plugin{"fs",
                {cmd("exists", exists), cmd("mkdir", mkdir), cmd("read", read), cmd("read_dir", read_dir),
                 cmd("read_file", read_file), cmd("read_text_file", read_text_file),
                 cmd("read_text_file_lines", read_lines), cmd("read_text_file_lines_next", read_lines_next),
                 cmd("stat", stat_path)}};
}

}  // namespace kz::shell
