// A recognizer for tests: it needs no model. Each chunk gives the text "chunk <k> lasts <s>
// seconds." with one token per word, spread evenly over the chunk, and every chunk's length in
// samples is kept for the test to inspect.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "sherpa-asr/engine.hpp"

namespace kz::sherpa_asr::testing {

class TestRecognizer final : public Recognizer {
 public:
  explicit TestRecognizer(float threshold = 0.15f) : threshold_(threshold) {}

  float vad_threshold() const override { return threshold_; }

  std::optional<ChunkResult> recognize(std::span<const float> samples) override {
    if (on_chunk) on_chunk(samples.size());
    std::lock_guard lock(mutex_);
    chunks_.push_back(samples.size());
    const double seconds = static_cast<double>(samples.size()) / kSampleRate;
    char text[96];
    std::snprintf(text, sizeof text, "chunk %zu lasts %.2f seconds.", chunks_.size(), seconds);
    ChunkResult result;
    result.text = text;
    std::vector<std::string> words;
    std::string word;
    for (char ch : result.text) {
      if (ch == ' ') {
        words.push_back("\xE2\x96\x81" + word);
        word.clear();
      } else {
        word += ch;
      }
    }
    words.push_back("\xE2\x96\x81" + word);
    result.tokens = words;
    std::vector<float> starts;
    for (size_t i = 0; i < words.size(); ++i) starts.push_back(static_cast<float>(seconds * i / words.size()));
    result.timestamps = starts;
    return result;
  }

  std::vector<size_t> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }

  // Called before each chunk with its sample count (from the job's thread).
  std::function<void(size_t)> on_chunk;

 private:
  float threshold_;
  mutable std::mutex mutex_;
  std::vector<size_t> chunks_;
};

}  // namespace kz::sherpa_asr::testing
