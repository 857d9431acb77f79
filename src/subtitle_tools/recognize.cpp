/*
 * Turns one planned chunk into cues: the part the window holds is recognized, and its text, tokens
 * and timings go to append_chunk_cues.
 */
#include "subtitle_tools/recognize.hpp"

namespace kz::subtitle_tools {

void recognize_chunk(sherpa_asr::Recognizer& recognizer, const AudioWindow& window, Span chunk, std::vector<Cue>& cues) {
  const auto samples = window.slice(chunk);
  if (samples.empty()) return;
  auto result = recognizer.recognize(samples);
  if (!result) return;
  ChunkInput input;
  input.text = result->text;
  input.tokens = &result->tokens;
  input.timestamps = result->timestamps ? &*result->timestamps : nullptr;
  input.durations = result->durations ? &*result->durations : nullptr;
  // The slice can start later than the chunk, so times count from the first held sample.
  input.chunk_start = static_cast<double>(window.slice_start(chunk)) / sherpa_asr::kSampleRate;
  input.chunk_duration = static_cast<double>(samples.size()) / sherpa_asr::kSampleRate;
  append_chunk_cues(input, cues);
}

}  // namespace kz::subtitle_tools
