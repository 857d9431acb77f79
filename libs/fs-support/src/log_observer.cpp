/*
 * Turns each write event into one key=value log line. Failures go out at Warn whatever the
 * operation; of the rest, removals and renames go out at Debug and other writes at Trace. Paths
 * have the home folder replaced before they are quoted.
 */
#include "fs-support/log_observer.hpp"

#include "observability/encoder.hpp"
#include "observability/log.hpp"
#include "observability/log_files.hpp"
#include "util-common/text.hpp"

namespace kz::fs_support {
namespace {

// Values are quoted where a blank, quote, '=' or line break could break the line's key=value
// pairs or forge another pair (a file name is outside input).
std::string caller_text(const std::source_location& loc) {
  return obs::quote_log_value(fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column()));
}

}  // namespace

// The path is made valid UTF-8 first, so the replacement works on text and stray bytes end up as
// U+FFFD.
std::string LogObserver::redact_home_path(const fs::path& path) const {
  return obs::redact_home(util::to_utf8_lossy(path.native()), home_);
}

void LogObserver::observe(const WriteEvent& e) {
  using obs::Level;
  if (e.outcome == WriteOutcome::Failed) {
    // Asking for the level first saves building and quoting the text for a line that would be
    // dropped.
    if (!obs::enabled(Level::Warn, target_)) return;
    // The blank in front belongs to the optional part, so a line without a target has no gap.
    const std::string to_part = e.to ? " to=" + obs::quote_log_value(redact_home_path(*e.to)) : std::string();
    KZ_LOG_DYNAMIC_AT(Level::Warn, target_, kModule,
              "event=fs_write_failed op={} path={}{} caller={} error={} message=\"filesystem write failed\"",
              to_string(e.op), obs::quote_log_value(redact_home_path(e.path)), to_part, caller_text(e.caller),
              obs::quote_log_value(e.error.message()));
    return;
  }
  switch (e.op) {
    case WriteOp::RemoveDir:
    case WriteOp::RemoveDirAll:
    case WriteOp::RemoveFile:
    case WriteOp::Rename: {
      if (!obs::enabled(Level::Debug, target_)) return;
      const std::string to_part = e.to ? " to=" + obs::quote_log_value(redact_home_path(*e.to)) : std::string();
      KZ_LOG_DYNAMIC_AT(Level::Debug, target_, kModule,
                "event=fs_write op={} outcome={} path={}{} caller={} message=\"filesystem mutation\"",
                to_string(e.op), to_string(e.outcome), obs::quote_log_value(redact_home_path(e.path)), to_part,
                caller_text(e.caller));
      return;
    }
    default: {
      if (!obs::enabled(Level::Trace, target_)) return;
      // The byte count appears only when the event carries one; a target is not printed here, so a
      // copy shows just its source.
      const std::string bytes_part = e.bytes ? fmt::format(" bytes={}", *e.bytes) : std::string();
      KZ_LOG_DYNAMIC_AT(Level::Trace, target_, kModule,
                "event=fs_write op={} outcome={} path={}{} caller={} message=\"filesystem write\"",
                to_string(e.op), to_string(e.outcome), obs::quote_log_value(redact_home_path(e.path)), bytes_part,
                caller_text(e.caller));
      return;
    }
  }
}

}  // namespace kz::fs_support
