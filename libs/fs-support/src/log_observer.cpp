#include "fs-support/log_observer.hpp"

#include "observability/log.hpp"
#include "util-common/text.hpp"

namespace kz::fs_support {
namespace {

std::string caller_text(const std::source_location& loc) {
  return fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
}

}  // namespace

std::string LogObserver::redact_home_path(const fs::path& path) const {
  std::string text = util::to_utf8_lossy(path.native());
  if (!home_ || home_->empty()) return text;
  const std::string& home = *home_;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(home, pos)) != std::string::npos; pos = hit + home.size()) {
    out.append(text, pos, hit - pos);
    out += "$HOME";
  }
  out.append(text, pos, std::string::npos);
  return out;
}

void LogObserver::observe(const WriteEvent& e) {
  using obs::Level;
  if (e.outcome == WriteOutcome::Failed) {
    if (!obs::enabled(Level::Warn, target_)) return;
    const std::string to_part = e.to ? " to=" + redact_home_path(*e.to) : std::string();
    KZ_LOG_AT(Level::Warn, target_, kModule,
              "event=fs_write_failed op={} path={}{} caller={} error={} message=\"filesystem write failed\"",
              to_string(e.op), redact_home_path(e.path), to_part, caller_text(e.caller), e.error.message());
    return;
  }
  switch (e.op) {
    case WriteOp::RemoveDir:
    case WriteOp::RemoveDirAll:
    case WriteOp::RemoveFile:
    case WriteOp::Rename: {
      if (!obs::enabled(Level::Debug, target_)) return;
      const std::string to_part = e.to ? " to=" + redact_home_path(*e.to) : std::string();
      KZ_LOG_AT(Level::Debug, target_, kModule,
                "event=fs_write op={} outcome={} path={}{} caller={} message=\"filesystem mutation\"",
                to_string(e.op), to_string(e.outcome), redact_home_path(e.path), to_part, caller_text(e.caller));
      return;
    }
    default: {
      if (!obs::enabled(Level::Trace, target_)) return;
      const std::string bytes_part = e.bytes ? fmt::format(" bytes={}", *e.bytes) : std::string();
      KZ_LOG_AT(Level::Trace, target_, kModule,
                "event=fs_write op={} outcome={} path={}{} caller={} message=\"filesystem write\"",
                to_string(e.op), to_string(e.outcome), redact_home_path(e.path), bytes_part, caller_text(e.caller));
      return;
    }
  }
}

}  // namespace kz::fs_support
