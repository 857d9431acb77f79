// The speech pipeline of one generation: 16 kHz mono float samples read from a pipe go through
// the voice-activity detector and the segment planner; each final chunk is recognized at once
// and becomes cues. Memory stays bounded by the sliding window however long the audio is.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "sherpa-asr/engine.hpp"
#include "subtitle_tools/segments.hpp"

namespace kz::subtitle_tools {

// Reports the fraction done; answers false when the job is cancelled.
using ProgressCheck = std::function<bool(float fraction)>;

// The expected sample count from ffprobe's duration output ("12.345000\n"): none when the text
// is not a number above 0.
std::optional<uint64_t> expected_samples_of(std::string_view ffprobe_output);

// Reads raw little-endian float samples from `fd` until its end, in rounds of 2048 bytes.
// Progress is checked once per 16000 samples read (the fraction stays 0 when the length is
// unknown and never passes 0.99 before the end), then reported as 1.0 at the end. Overlapping
// cues are repaired. Errors: Audio (a read failed) and Cancelled.
std::expected<std::vector<Cue>, sherpa_asr::AsrError> run_speech_pipeline(int fd, sherpa_asr::Recognizer& recognizer,
                                                                           sherpa_asr::VoiceDetector& vad,
                                                                           std::optional<uint64_t> expected_samples,
                                                                           const ProgressCheck& progress);

}  // namespace kz::subtitle_tools
