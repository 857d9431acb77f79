// Log reports: what is in the log folder, a self-contained report of the newest log files,
// its export and upload, and the record of a web front end that failed to start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kz::monitoring {

inline constexpr uint64_t kLogMaxAgeDays = 14;
inline constexpr uint64_t kLogMaxFiles = 20;
inline constexpr uint64_t kLogMaxBytesPerFile = 262144;
inline constexpr uint64_t kLogPreviewLines = 80;
inline constexpr uint64_t kLogExportFileLimit = 6;
inline constexpr const char* kCoreLogPrefix = "core";
inline constexpr const char* kCoreLogFile = "core.log";
inline constexpr const char* kWebviewLogFile = "webview.log";
inline constexpr const char* kWebviewBootLogFile = "webview-boot.log";
inline constexpr const char* kSupportLogUploadMissing = "Support log upload URL is not configured.";

// What the reports say about the running program.
struct DiagnosticsContext {
  std::string app_version;
  std::optional<std::string> home;  // for redaction; none when unknown
  uint64_t now_ms = 0;              // 0: the wall clock
};

struct LogFileSummary {
  std::string name;
  uint64_t size_bytes = 0;
  uint64_t modified_ms = 0;
};

// The log files of the folder, newest first (ties by name).
std::expected<std::vector<LogFileSummary>, std::string> log_file_summaries(const std::filesystem::path& dir);
// The last 80 lines of a file ("\r" dropped, no final newline); "" when it does not exist.
std::expected<std::string, std::string> log_preview(const std::filesystem::path& file);

// The answers as JSON text (keys in their fixed order). Every one of them first prunes the
// folder to 14 days and 20 files.
std::expected<std::string, std::string> log_overview_json(const std::filesystem::path& dir,
                                                          const DiagnosticsContext& context);
std::expected<std::string, std::string> log_report_json(const std::filesystem::path& dir,
                                                        const DiagnosticsContext& context, bool pretty = false);

struct ExportResult {
  std::string saved_path;
  uint64_t file_count = 0;
  uint64_t generated_at_ms = 0;
};
// "report" becomes "report.json"; any extension is kept. The file is replaced atomically.
std::filesystem::path export_destination(const std::filesystem::path& requested);
std::expected<ExportResult, std::string> export_log_report(const std::filesystem::path& dir,
                                                           const std::filesystem::path& destination,
                                                           const DiagnosticsContext& context);

// Sends the report as JSON to `url` (none: fails at once with kSupportLogUploadMissing, before
// anything is read); answers the report that was sent.
std::expected<std::string, std::string> upload_log_report(const std::optional<std::string>& url,
                                                          const std::filesystem::path& dir,
                                                          const DiagnosticsContext& context);

struct FrontendBootError {
  std::string diagnostic_id;
  std::string phase;
  std::string message;
  std::optional<std::string> error_name;
  std::optional<std::string> stack;
  std::optional<std::string> filename;
  std::optional<uint32_t> line_no;
  std::optional<uint32_t> column_no;
  std::optional<std::string> user_agent;
  std::optional<std::string> location;
};

// Bounds and redacts the texts, logs the record under "webview" at ERROR and appends it to
// "webview-boot.log" (a failure there is a WARN line only). Answers the result JSON text.
std::expected<std::string, std::string> record_frontend_boot_error(const std::filesystem::path& dir,
                                                                   const FrontendBootError& payload,
                                                                   const DiagnosticsContext& context);

// The excerpt of 6144 characters with the home folder replaced by "$HOME".
std::string read_log_excerpt_redacted(std::string_view text, const std::optional<std::string>& home);

}  // namespace kz::monitoring
