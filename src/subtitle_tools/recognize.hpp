// Recognition of one planned chunk out of the audio window.
#pragma once

#include <vector>

#include "sherpa-asr/engine.hpp"
#include "subtitle_tools/planner.hpp"
#include "subtitle_tools/segments.hpp"

namespace kz::subtitle_tools {

// Recognizes the samples of `chunk` that the window holds and appends the chunk's cues. A chunk
// the window no longer holds, or one the recognizer gives nothing for, adds no cue.
void recognize_chunk(sherpa_asr::Recognizer& recognizer, const AudioWindow& window, Span chunk, std::vector<Cue>& cues);

}  // namespace kz::subtitle_tools
