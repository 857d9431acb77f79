// The cue fingerprint of a subtitle file (SRT or WebVTT): recognises a subtitle that says the
// same at nearly the same times, whatever its format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kz::subtitle_tools {

struct FingerprintCue {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  std::string text;  // the cue's lines joined with "\n"
  bool operator==(const FingerprintCue&) const = default;
};
using SubtitleFingerprint = std::vector<FingerprintCue>;

// Subtitle files are read for fingerprints up to this size; a larger one counts as unreadable.
inline constexpr uint64_t kMaxFingerprintFileBytes = 16ull << 20;

// None when the text holds no cue.
std::optional<SubtitleFingerprint> subtitle_fingerprint(std::string_view text);
// Same number of cues, equal texts, starts and ends each within 200 ms.
bool same_subtitles(const SubtitleFingerprint& a, const SubtitleFingerprint& b);
// "00:01:02,500", "01:02.5" and "1:02.500" are all 62500.
std::optional<uint64_t> parse_cue_time(std::string_view text);

}  // namespace kz::subtitle_tools
