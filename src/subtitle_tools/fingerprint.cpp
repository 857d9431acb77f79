/*
 * Reads subtitle text line by line into cues and compares two cue lists with some tolerance on the
 * times. A line with "-->" opens a cue, the lines after it become its text, and a blank line or
 * the next timing line closes it. Lines outside an open cue, such as headers and cue numbers after
 * a blank line, are ignored, which makes SRT and WebVTT comparable.
 */
#include "subtitle_tools/fingerprint.hpp"

#include <charconv>

namespace kz::subtitle_tools {

namespace {

// Gives a view into `s`, not a copy. Taking '\r' as space also removes the rest of a CRLF line
// end.
std::string_view trim_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the whole text or nothing: signs, spaces, trailing characters ("0x") and values beyond 64
// bits all give none.
std::optional<uint64_t> read_unsigned(std::string_view s) {
  uint64_t value = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

// Minutes and seconds may exceed 59: "00:90" is 90000.
std::optional<uint64_t> parse_cue_time(std::string_view text) {
  // The views in `parts` point into this copy, so it must outlive them and not change once the
  // commas are replaced.
  std::string t(text);
  for (char& c : t) {
    if (c == ',') c = '.';
  }
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  for (size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1)) {
    parts.push_back(rest.substr(0, colon));
  }
  parts.push_back(rest);
  uint64_t hours = 0, minutes = 0;
  std::string_view seconds_part;
  if (parts.size() == 2) {
    auto m = read_unsigned(parts[0]);
    if (!m) return std::nullopt;
    minutes = *m;
    seconds_part = parts[1];
  } else if (parts.size() == 3) {
    auto h = read_unsigned(parts[0]);
    auto m = read_unsigned(parts[1]);
    if (!h || !m) return std::nullopt;
    hours = *h;
    minutes = *m;
    seconds_part = parts[2];
  } else {
    return std::nullopt;
  }
  std::string_view whole = seconds_part, fraction = "0";
  if (auto dot = seconds_part.find('.'); dot != std::string_view::npos) {
    whole = seconds_part.substr(0, dot);
    fraction = seconds_part.substr(dot + 1);
  }
  auto seconds = read_unsigned(whole);
  // Pads the fraction, then cuts it to three digits without rounding: "5" becomes "5000" and reads
  // as 500, "2349" reads as 234.
  std::string ms_text = std::string(fraction) + "000";
  auto ms = read_unsigned(std::string_view(ms_text).substr(0, 3));
  if (!seconds || !ms) return std::nullopt;
  // "01:02.5" gives (0 * 60 + 1) * 60000 + 2 * 1000 + 500 = 62500.
  return ((hours * 60 + minutes) * 60000) + *seconds * 1000 + *ms;
}

std::optional<SubtitleFingerprint> subtitle_fingerprint(std::string_view text) {
  // The byte order mark is not trimmed as space, so it would spoil a timing line at the very
  // start.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  SubtitleFingerprint cues;
  std::optional<FingerprintCue> open;
  std::vector<std::string_view> lines;
  // Does nothing without an open cue, so it can be called freely. The reset matters: an optional
  // that was moved from still holds a value, and the next close would add another cue.
  auto close = [&] {
    if (!open) return;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) open->text += '\n';
      open->text += lines[i];
    }
    cues.push_back(std::move(*open));
    open.reset();
    lines.clear();
  };
  while (true) {
    const size_t nl = text.find('\n');
    const std::string_view line = trim_ascii(text.substr(0, nl));
    if (auto arrow = line.find("-->"); arrow != std::string_view::npos) {
      close();
      auto start = parse_cue_time(trim_ascii(line.substr(0, arrow)));
      std::string_view after = trim_ascii(line.substr(arrow + 3));
      // Drops WebVTT settings such as "align:start" that follow the end time.
      after = after.substr(0, after.find_first_of(" \t"));
      auto end = parse_cue_time(after);
      // When a time cannot be read no cue opens, and since the previous one is already closed, the
      // lines that follow are dropped instead of joining it.
      if (start && end) open = FingerprintCue{*start, *end, {}};
    } else if (line.empty()) {
      close();
    } else if (open) {
      lines.push_back(line);
    }
    // Tested after the line is handled, so a last line without a newline still counts.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  close();
  if (cues.empty()) return std::nullopt;
  return cues;
}

bool same_subtitles(const SubtitleFingerprint& a, const SubtitleFingerprint& b) {
  if (a.size() != b.size()) return false;
  // Subtracts the smaller from the larger because an unsigned difference below zero would wrap to
  // a huge number.
  const auto near = [](uint64_t x, uint64_t y) { return (x > y ? x - y : y - x) <= 200; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].text != b[i].text || !near(a[i].start_ms, b[i].start_ms) || !near(a[i].end_ms, b[i].end_ms)) return false;
  }
  return true;
}

}  // namespace kz::subtitle_tools
