/*
 * Turns the log folder into JSON: an overview with previews, and a report with file contents that
 * can be returned, exported or uploaded. These paths all start in pruned_summaries, which creates
 * the folder, deletes old files and lists the rest newest first, so asking for a report changes
 * the disk. Boot errors of the web front end take a separate path that does not prune: the record
 * is bounded, redacted, logged and then appended to a fallback file. Failures come back as text
 * for the caller.
 */
#include "monitoring/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fs-support/file.hpp"
#include "fs-support/write_gate.hpp"
#include "monitoring/analytics.hpp"
#include "monitoring/journal.hpp"
#include "net-support/http_client.hpp"
#include "observability/log.hpp"
#include "observability/log_files.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::monitoring {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
constexpr const char* kDiagnosticsTarget = "kelmo_zib_lib::monitoring::diagnostics";
constexpr size_t kRedactedExcerpt = 6144;

// Used for pruning, for listing and in the published policy. Keeping one list means that a file is
// deleted only if it is also of a kind that would be listed.
const std::vector<std::string>& included_prefixes() {
  static const std::vector<std::string> prefixes{kCoreLogPrefix, "webview"};
  return prefixes;
}

// With now_ms at 0 two calls can give different times, so each document takes the value once. It
// sets the stamps only; log retention is not given it.
uint64_t now_of(const DiagnosticsContext& c) { return c.now_ms ? c.now_ms : util::now_ms(); }

// The "replace" handler writes U+FFFD for invalid UTF-8, where the default handler would throw. An
// indent of -1 gives one compact line.
std::string dump(const Json& j, int indent = -1) { return j.dump(indent, ' ', false, Json::error_handler_t::replace); }

// Publishes the same constants that the code below applies, so the stated policy cannot drift from
// the real one. The keys appear in the order they are set here.
Json retention_policy() {
  Json p = Json::object();
  p["maxAgeDays"] = kLogMaxAgeDays;
  p["maxFiles"] = kLogMaxFiles;
  p["maxBytesPerFile"] = kLogMaxBytesPerFile;
  p["previewLineLimit"] = kLogPreviewLines;
  p["exportFileLimit"] = kLogExportFileLimit;
  p["includedPrefixes"] = included_prefixes();
  return p;
}

Json system_info() {
  const SystemFacts& f = system_facts();
  Json s = Json::object();
  s["osName"] = f.os_name;
  s["osVersion"] = f.os_version;
  s["locale"] = f.locale;
  s["engineName"] = f.engine_name;
  s["engineVersion"] = f.engine_version;
  return s;
}

std::expected<std::vector<LogFileSummary>, std::string> pruned_summaries(const fs::path& dir) {
  // Creating the folder first makes a missing one read as empty rather than as a listing error.
  if (auto created = fs_support::gate_create_dir_all(dir); !created) {
    return std::unexpected("failed to create app log dir: " + created.error().message());
  }
  // Pruning has to come before listing, or the summaries would name files that have just been
  // deleted.
  if (auto pruned = obs::apply_log_retention(dir, included_prefixes(), kLogMaxAgeDays, kLogMaxFiles); !pruned) {
    return std::unexpected(pruned.error());
  }
  return log_file_summaries(dir);
}

// The tail of a file: at most the last `limit` bytes, read without loading the rest.
std::expected<std::string, std::error_code> read_tail(const fs::path& path, uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fs_support::last_os_error());
  fs_support::File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(fs_support::last_os_error());
  // Opening a directory read-only succeeds on POSIX, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A file of 1048576 bytes with a limit of 262144 is read from offset 786432; one of 100 bytes is
  // read from 0. The test also keeps the unsigned subtraction from wrapping.
  const uint64_t start = size > limit ? size - limit : 0;
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return std::unexpected(fs_support::last_os_error());
  std::string out;
  out.resize(static_cast<size_t>(size - start));
  size_t got = 0;
  // One read may return fewer bytes than asked for, so it repeats until the buffer is full. Zero
  // means the file became shorter after fstat, and the unused end of the buffer is cut off below.
  // Bytes appended after fstat are not picked up.
  while (got < out.size()) {
    auto n = file.read_some(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, out.size() - got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

Json report(const fs::path& dir, const DiagnosticsContext& context, const std::vector<LogFileSummary>& summaries) {
  Json r = Json::object();
  r["generatedAtMs"] = now_of(context);
  r["appVersion"] = context.app_version;
  r["environment"] = "production";
  r["system"] = system_info();
  r["retentionPolicy"] = retention_policy();
  Json files = Json::array();
  // The summaries arrive newest first, so taking the first six takes the newest six.
  const size_t n = std::min<size_t>(summaries.size(), kLogExportFileLimit);
  for (size_t i = 0; i < n; ++i) {
    const auto& s = summaries[i];
    Json f = Json::object();
    f["name"] = s.name;
    // The size of the whole file at listing time, which can be larger than the content below.
    f["sizeBytes"] = s.size_bytes;
    f["modifiedAtMs"] = s.modified_ms;
    // A file that cannot be read does not fail the report: its entry stays, with the reason as its
    // content, and still counts as a file.
    if (auto tail = read_tail(dir / s.name, kLogMaxBytesPerFile)) {
      // The tail may start in the middle of a UTF-8 character. The stray bytes become U+FFFD,
      // three bytes each, so the text can be slightly longer than the byte limit.
      f["content"] = util::to_utf8_lossy(*tail);
    } else {
      f["content"] = "[failed to read log file: " + tail.error().message() + "]";
    }
    files.push_back(std::move(f));
  }
  r["files"] = std::move(files);
  return r;
}

// Shared by the returned, exported and uploaded report, so each of them prunes the folder first.
std::expected<Json, std::string> build_report(const fs::path& dir, const DiagnosticsContext& context) {
  auto summaries = pruned_summaries(dir);
  if (!summaries) return std::unexpected(summaries.error());
  return report(dir, context, *summaries);
}


}  // namespace

std::expected<std::vector<LogFileSummary>, std::string> log_file_summaries(const fs::path& dir) {
  auto listed = obs::list_log_files(dir, included_prefixes());
  if (!listed) return std::unexpected(listed.error());
  std::vector<LogFileSummary> out;
  for (auto& entry : *listed) {
    // The name goes into JSON and is later used to open the file; with its invalid bytes replaced
    // it would no longer match the file on disk.
    if (!util::is_valid_utf8(entry.name)) continue;
    out.push_back({entry.name, entry.size_bytes, entry.modified_ms});
  }
  // std::sort is not stable, so the name decides between equal times and keeps the order the same
  // from run to run.
  std::sort(out.begin(), out.end(), [](const LogFileSummary& a, const LogFileSummary& b) {
    if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
    return a.name < b.name;
  });
  return out;
}

std::expected<std::string, std::string> log_preview(const fs::path& file) {
  std::error_code ec;
  // The error_code form does not throw, and a failed check is treated like a missing file.
  if (!fs::exists(file, ec)) return std::string();
  auto text = fs_support::read_file_to_string(file);
  if (!text) return std::unexpected("failed to read log preview: " + text.error().message());
  // Stricter than the report, which replaces invalid bytes: here a single one fails the preview,
  // and with it the whole overview.
  if (!util::is_valid_utf8(*text)) {
    return std::unexpected(std::string("failed to read log preview: stream did not contain valid UTF-8"));
  }
  // The views point into *text, which must stay alive and unchanged until the result is built.
  std::vector<std::string_view> lines;
  std::string_view rest(*text);
  // A final newline leaves nothing behind it and so adds no empty line: "one\ntwo\n" gives two
  // lines. Text without a final newline leaves through the break.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const size_t first = lines.size() > kLogPreviewLines ? lines.size() - kLogPreviewLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i != first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::expected<std::string, std::string> log_overview_json(const fs::path& dir, const DiagnosticsContext& context) {
  auto summaries = pruned_summaries(dir);
  if (!summaries) return std::unexpected(summaries.error());
  Json o = Json::object();
  o["generatedAtMs"] = now_of(context);
  o["appVersion"] = context.app_version;
  o["environment"] = "production";
  o["system"] = system_info();
  o["logDir"] = util::to_utf8_lossy(dir.native());
  o["retentionPolicy"] = retention_policy();
  Json files = Json::array();
  // Lists every file that survived pruning, not just the six whose content a report carries.
  for (const auto& s : *summaries) {
    Json f = Json::object();
    f["name"] = s.name;
    f["sizeBytes"] = s.size_bytes;
    f["modifiedAtMs"] = s.modified_ms;
    files.push_back(std::move(f));
  }
  o["files"] = std::move(files);
  auto core = log_preview(dir / kCoreLogFile);
  if (!core) return std::unexpected(core.error());
  auto webview = log_preview(dir / kWebviewLogFile);
  if (!webview) return std::unexpected(webview.error());
  o["corePreview"] = std::move(*core);
  o["webviewPreview"] = std::move(*webview);
  return dump(o);
}

std::expected<std::string, std::string> log_report_json(const fs::path& dir, const DiagnosticsContext& context,
                                                        bool pretty) {
  auto r = build_report(dir, context);
  if (!r) return std::unexpected(r.error());
  return dump(*r, pretty ? 2 : -1);
}

fs::path export_destination(const fs::path& requested) {
  // Only the last path component is examined, so "a.b/report" still gets ".json" while
  // "report.txt" is kept. A path that ends in a slash has no file name and is returned unchanged.
  if (requested.has_filename() && !requested.filename().has_extension()) {
    fs::path with = requested;
    // += appends to the name itself, whereas /= would add a new path component.
    with += ".json";
    return with;
  }
  return requested;
}

std::expected<ExportResult, std::string> export_log_report(const fs::path& dir, const fs::path& destination,
                                                           const DiagnosticsContext& context) {
  const fs::path path = export_destination(destination);
  // The report is built before the destination is touched, so a failure here leaves an existing
  // file there as it was.
  auto r = build_report(dir, context);
  if (!r) return std::unexpected(r.error());
  const std::string text = dump(*r, 2);
  if (auto created = fs_support::create_parent_dir(path); !created) {
    return std::unexpected("failed to write log report: " + created.error().message());
  }
  if (auto written = fs_support::write_file_atomic(path, text); !written) {
    return std::unexpected("failed to write log report: " + written.error().message());
  }
  // Count and time are taken from the report just written, so the answer agrees with the file.
  return ExportResult{util::to_utf8_lossy(path.native()), (*r)["files"].size(),
                      (*r)["generatedAtMs"].get<uint64_t>()};
}

std::expected<std::string, std::string> upload_log_report(const std::optional<std::string>& url, const fs::path& dir,
                                                          const DiagnosticsContext& context) {
  if (!url || util::is_blank(*url)) return std::unexpected(std::string(kSupportLogUploadMissing));
  auto r = build_report(dir, context);
  if (!r) return std::unexpected(r.error());
  // Kept in a variable because the same text is posted and then returned to the caller.
  std::string body = dump(*r);
  net::ensure_shared_http_client();
  auto response = net::shared_http_client().post_json(*url, body);
  if (!response) return std::unexpected(response.error().message);
  // A reply did arrive, but an error status such as 503 still makes the upload fail.
  if (auto ok = net::check_http_status("Support log upload", response->status); !ok) {
    return std::unexpected(ok.error());
  }
  return body;
}

std::string read_log_excerpt_redacted(std::string_view text, const std::optional<std::string>& home) {
  std::string excerpt = obs::log_text_excerpt(text, kRedactedExcerpt);
  // With no known home folder the text is only shortened.
  if (!home || home->empty()) return excerpt;
  return redact_home_path(*home, excerpt);
}

std::expected<std::string, std::string> record_frontend_boot_error(const fs::path& dir,
                                                                   const FrontendBootError& payload,
                                                                   const DiagnosticsContext& context) {
  if (auto created = fs_support::gate_create_dir_all(dir); !created) {
    return std::unexpected("failed to create app log dir: " + created.error().message());
  }
  // Taken once, so that the logged record and the answer carry the same time.
  const uint64_t now = now_of(context);
  // The record's keys are written in ascending order (a sorted object), whatever order they are
  // set in.
  using SortedJson = nlohmann::json;
  // An absent value becomes null instead of being left out, so a record has the same 15 keys
  // whatever the page supplied.
  auto excerpt = [](const std::optional<std::string>& v, size_t limit) -> SortedJson {
    return v ? SortedJson(obs::log_text_excerpt(*v, limit)) : SortedJson(nullptr);
  };
  // Unlike excerpt(), this replaces the home folder as well and has a fixed limit of 6144.
  auto redacted = [&](const std::optional<std::string>& v) -> SortedJson {
    return v ? SortedJson(read_log_excerpt_redacted(*v, context.home)) : SortedJson(nullptr);
  };
  // An id of 200 characters becomes its first 96 plus "...". This shortened form is stored under
  // both id keys and returned, so the caller can find the record by it.
  const std::string id = obs::log_text_excerpt(payload.diagnostic_id, 96);
  SortedJson record = SortedJson::object();
  record["source"] = "web";
  record["level"] = "error";
  record["event"] = "frontend_boot_error";
  record["trace_id"] = id;
  record["diagnostic_id"] = id;
  record["phase"] = obs::log_text_excerpt(payload.phase, 128);
  record["message"] = read_log_excerpt_redacted(payload.message, context.home);
  record["error_name"] = excerpt(payload.error_name, 128);
  record["stack"] = redacted(payload.stack);
  record["filename"] = redacted(payload.filename);
  record["line_no"] = payload.line_no ? SortedJson(*payload.line_no) : SortedJson(nullptr);
  record["column_no"] = payload.column_no ? SortedJson(*payload.column_no) : SortedJson(nullptr);
  record["user_agent"] = excerpt(payload.user_agent, 256);
  record["location"] = redacted(payload.location);
  record["recorded_at_ms"] = now;
  // JSON escapes line breaks inside strings, so even a stack trace of many lines stays on one
  // line, and the fallback file holds one record per line.
  const std::string line = record.dump(-1, ' ', false, SortedJson::error_handler_t::replace);

  // Logged before the file is tried, so the record is in the log even if the append fails. It is
  // passed as an argument because its own braces must not be read as placeholders.
  KZ_ERROR("webview", "{}", line);

  const fs::path boot_log = dir / kWebviewBootLogFile;
  if (auto opened = fs_support::gate_open_append_create(boot_log); !opened) {
    KZ_WARN(kDiagnosticsTarget, "failed to append frontend boot error fallback log: failed to open frontend boot log: {}",
            opened.error().message());
  } else if (auto written = opened->write_all(line + "\n"); !written) {
    KZ_WARN(kDiagnosticsTarget, "failed to append frontend boot error fallback log: failed to write frontend boot log: {}",
            written.error().message());
  }

  // The answer uses the ordered type, so its keys stay in the order set here, unlike those of the
  // sorted record.
  Json result = Json::object();
  result["diagnosticId"] = id;
  result["logDir"] = util::to_utf8_lossy(dir.native());
  result["recordedAtMs"] = now;
  return dump(result);
}

}  // namespace kz::monitoring
