/*
 * Turns audit events into single JSON lines, appends them to a file and reads them back newest
 * first. An append holds a process-wide mutex from creating the folder to closing the file, so
 * threads of this process take turns. Reading goes through `visit_audit_log`, which walks the file
 * from its end in 64 KiB blocks and hands each parsed event to a callback; `read_audit_log` is
 * that walk with a callback that collects. A line that does not parse is counted and passed over,
 * whereas a failed system call ends the read with an error.
 */
#include "monitoring/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fs-support/write_gate.hpp"

namespace kz::monitoring {

namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Holds back only threads of this process; another process appending to the same file does not see
// this mutex.
std::mutex& append_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A missing key and a null both mean absent. A value the library refuses to convert, such as "x"
// for `media_id`, is an error whose text starts with the key.
template <class T>
std::expected<std::optional<T>, std::string> optional_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>();
  try {
    return std::optional<T>(it->get<T>());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(key) + ": " + e.what());
  }
}

}  // namespace

std::filesystem::path audit_log_path(const std::filesystem::path& e2e_dir) { return e2e_dir / kAuditLogFileName; }

std::string audit_event_json(const AuditEvent& event) {
  // `ordered_json` keeps insertion order, so the order of these assignments is the order of the
  // keys in the file.
  Json line = Json::object();
  line["timestamp_ms"] = event.timestamp_ms;
  line["event_type"] = event.event_type;
  line["status"] = event.status;
  line["vault_id"] = optional_json(event.vault_id);
  line["media_id"] = optional_json(event.media_id);
  line["source_path"] = optional_json(event.source_path);
  line["target_path"] = optional_json(event.target_path);
  line["message"] = optional_json(event.message);
  // Invalid UTF-8, which a POSIX path may contain, is replaced here; the default handler would
  // throw. A newline inside a value is written as an escape, so an event stays on one line.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<AuditEvent, std::string> parse_audit_line(std::string_view text) {
  // The last argument turns off exceptions: a syntax error gives a discarded value instead.
  Json object = Json::parse(text, nullptr, false);
  if (object.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (!object.is_object()) return std::unexpected(std::string("not a JSON object"));
  AuditEvent event;
  // `at` throws on a missing key and `get` on a value of the wrong kind; both end in the one
  // handler.
  try {
    event.timestamp_ms = object.at("timestamp_ms").get<uint64_t>();
    event.event_type = object.at("event_type").get<std::string>();
    event.status = object.at("status").get<std::string>();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto vault = optional_member<std::string>(object, "vault_id");
  auto media = optional_member<int64_t>(object, "media_id");
  auto source = optional_member<std::string>(object, "source_path");
  auto target = optional_member<std::string>(object, "target_path");
  auto message = optional_member<std::string>(object, "message");
  // The pointers refer to the errors held by the five results above. When several members are
  // wrong, the first in this order is reported.
  for (const auto* failed : {vault ? nullptr : &vault.error(), media ? nullptr : &media.error(),
                             source ? nullptr : &source.error(), target ? nullptr : &target.error(),
                             message ? nullptr : &message.error()}) {
    if (failed) return std::unexpected(*failed);
  }
  event.vault_id = std::move(*vault);
  event.media_id = *media;
  event.source_path = std::move(*source);
  event.target_path = std::move(*target);
  event.message = std::move(*message);
  return event;
}

std::expected<void, std::string> append_audit_event(const std::filesystem::path& file, const AuditEvent& event) {
  // The text is complete, newline included, before the lock is taken, so the mutex is held for the
  // file work alone.
  std::string line = audit_event_json(event);
  line.push_back('\n');
  std::lock_guard lock(append_mutex());
  if (auto created = fs_support::create_parent_dir(file); !created) {
    return std::unexpected("failed to create audit dir: " + created.error().message());
  }
  auto opened = fs_support::gate_open_append_create(file);
  if (!opened) return std::unexpected("failed to open audit log: " + opened.error().message());
  if (auto written = opened->write_all(line); !written) {
    return std::unexpected("failed to write audit log: " + written.error().message());
  }
  // Closing a file can report a write error that the write itself did not, so a failure here also
  // counts as a failed append.
  if (auto closed = opened->close(); !closed) {
    return std::unexpected("failed to write audit log: " + closed.error().message());
  }
  return {};
}

std::expected<AuditLogRead, std::string> read_audit_log(const std::filesystem::path& file, std::optional<size_t> limit) {
  AuditLogRead out;
  // The callback below checks the limit after adding an event, so a limit of 0 would still keep
  // one. Answering here also means the file is not opened.
  if (limit && *limit == 0) return out;
  auto skipped = visit_audit_log(file, [&](AuditEvent&& event) {
    out.events.push_back(std::move(event));
    // With a limit of 2 the first event answers true and the second false; older lines are then
    // neither parsed nor counted as skipped.
    return !(limit && out.events.size() >= *limit);
  });
  if (!skipped) return std::unexpected(skipped.error());
  out.skipped = *skipped;
  return out;
}

std::expected<size_t, std::string> visit_audit_log(const std::filesystem::path& file,
                                                   const std::function<bool(AuditEvent&&)>& visit) {
  size_t skipped = 0;
  bool stopped = false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return skipped;
    return std::unexpected("failed to read audit log: " + std::error_code(errno, std::generic_category()).message());
  }
  // Closes the descriptor on every way out below, including an exception from `visit`.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected("failed to read audit log: " + std::error_code(errno, std::generic_category()).message());
  }
  // Opening a folder read-only succeeds, so it has to be refused here; one whose size is given as
  // 0 would otherwise pass for an empty log.
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected("failed to read audit log: " + std::make_error_code(std::errc::is_a_directory).message());
  }

  auto take_line = [&](std::string_view raw) {
    const std::string_view line = trim_ascii(raw);
    if (line.empty()) return;
    if (auto event = parse_audit_line(line)) {
      stopped = !visit(std::move(*event));
    } else {
      ++skipped;
    }
  };
  auto done = [&] { return stopped; };

  // Walk backwards in blocks; `tail` holds the start of the line cut by the block boundary.
  constexpr size_t kBlock = 64 * 1024;
  std::string tail;
  // The size is taken once, so lines appended during the walk are not seen.
  off_t end = st.st_size;
  std::string block;
  while (end > 0 && !done()) {
    // A file of 150000 bytes is read as 65536 bytes from offset 84464, 65536 from 18928, and the
    // last 18928 from 0.
    const size_t n = static_cast<size_t>(std::min<off_t>(end, static_cast<off_t>(kBlock)));
    const off_t start = end - static_cast<off_t>(n);
    block.resize(n);
    size_t got = 0;
    // `pread` may return fewer bytes than asked for, or be interrupted by a signal, so it is
    // repeated until the block is full.
    while (got < n) {
      const ssize_t r = ::pread(fd, block.data() + got, n - got, start + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        return std::unexpected("failed to read audit log: " +
                               std::error_code(errno, std::generic_category()).message());
      }
      if (r == 0) break;  // the file shrank under us: treat what we have as the whole
      got += static_cast<size_t>(r);
    }
    block.resize(got);
    std::string buffer = std::move(block);
    // The block lies just before the bytes handled so far, so adding `tail` behind it makes the
    // cut line whole again.
    buffer += tail;
    // Every line that ends inside the buffer and starts after its first "\n" is complete.
    size_t line_end = buffer.size();
    // `line_end` is the end of the line being looked for. For "x\nb\n" the newline at 3 yields an
    // empty line, the one at 1 yields "b", and "x" is left for `tail`.
    for (size_t pos = buffer.size(); pos > 0 && !done(); --pos) {
      if (buffer[pos - 1] != '\n') continue;
      take_line(std::string_view(buffer).substr(pos, line_end - pos));
      line_end = pos - 1;
    }
    // Text before the first newline may begin in an earlier block. Without any newline the whole
    // buffer is carried over, so a line longer than a block is still joined.
    tail = buffer.substr(0, line_end);
    block.clear();
    end = start;
  }
  // At offset 0 no newline precedes the file's first line, so the loop leaves it in `tail`. After
  // a stop it must not be visited.
  if (!done()) take_line(tail);
  return skipped;
}

}  // namespace kz::monitoring
