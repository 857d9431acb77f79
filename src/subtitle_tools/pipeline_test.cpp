/*
 * Runs the speech pipeline on real audio that ffmpeg decodes into a pipe, with a real voice
 * detector and a test recognizer that records chunk sizes. The fixture creates a new detector for
 * each test and collects the reported fractions. The tests cover timed speech, input that gives no
 * cues, cancelling and a failing read, along with the parsing of duration text.
 */
#include "subtitle_tools/pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "sherpa-asr-testing/test_engine.hpp"
#include "sherpa-asr/runtime.hpp"
#include "test-support/env.hpp"

namespace kz::subtitle_tools {
namespace {

namespace fs = std::filesystem;
using sherpa_asr::AsrError;

const fs::path kPipelineSpeech = fs::path(KZ_PRIVATE_LIB_DIR) / "libsherpa-onnx-c-api.so";

TEST(PipelineTest, DurationOutput) {
  struct Case {
    std::string text;
    std::optional<uint64_t> samples;
  };
  // 0.0000625 s is exactly one sample at 16 kHz. "7.25s" is refused because the whole text must be
  // a number, and "N/A" because it holds none.
  const Case cases[] = {{"12.5\n", 200000},     {"  0.0000625 ", 1},       {"0", std::nullopt},
                        {"-3.0", std::nullopt}, {"N/A\n", std::nullopt},   {"", std::nullopt},
                        {"7.25s", std::nullopt}, {"3600.000000\n", 57600000}};
  for (const auto& c : cases) EXPECT_EQ(expected_samples_of(c.text), c.samples) << c.text;
}

// Speech by espeak-ng (two sentences 2.5 s apart, padded with silence), as a WAV file.
fs::path speech_wav(const fs::path& dir) {
  std::ofstream(dir / "speech.ssml") << "<speak>The quick brown fox jumps over the lazy dog near the river bank."
                                        "<break time=\"2500ms\"/>A second sentence follows after a pause.</speak>";
  // sox adds one second of silence at each end, which is why the first cue is expected near 1.0 s.
  const std::string cmd = "espeak-ng -m -f '" + (dir / "speech.ssml").string() + "' -w '" + (dir / "raw.wav").string() +
                          "' && sox '" + (dir / "raw.wav").string() + "' '" + (dir / "speech.wav").string() + "' pad 1 1";
  // An empty path tells the caller that one of the tools failed.
  return std::system(cmd.c_str()) == 0 ? dir / "speech.wav" : fs::path();
}

// ffmpeg decoding `input` (or a lavfi source) to 16 kHz mono floats on a pipe.
struct Decoder {
  explicit Decoder(const std::string& input_args) {
    // The output format must match what the pipeline reads: one channel, 16000 samples a second,
    // raw 32-bit floats without a header.
    const std::string cmd = "ffmpeg -nostdin -v error " + input_args + " -vn -sn -dn -ac 1 -ar 16000 -f f32le -";
    pipe = ::popen(cmd.c_str(), "r");
  }
  ~Decoder() {
    // pclose closes the read end before it waits, so an ffmpeg that is still writing after a
    // cancelled run gets a broken pipe and ends.
    if (pipe) ::pclose(pipe);
  }
  int fd() const { return ::fileno(pipe); }
  FILE* pipe = nullptr;
};

class PipelineRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading can fail, and ASSERT in SetUp then skips the test body, so no test runs with a null
    // detector.
    auto runtime = sherpa_asr::load_speech_runtime(kPipelineSpeech);
    ASSERT_TRUE(runtime) << runtime.error().message();
    auto vad = sherpa_asr::create_vad(**runtime, KZ_SILERO_VAD_MODEL, 0.15f);
    ASSERT_TRUE(vad) << vad.error().message();
    vad_ = std::move(*vad);
  }
  kz::testing::TempDir dir_;
  sherpa_asr::testing::TestRecognizer recognizer_;
  std::unique_ptr<sherpa_asr::VoiceDetector> vad_;
  std::vector<float> fractions_;
  ProgressCheck record_ = [this](float f) {
    fractions_.push_back(f);
    return true;
  };
};

TEST_F(PipelineRunTest, SpeechBecomesTimedCuesWithProgress) {
  const fs::path wav = speech_wav(dir_);
  ASSERT_FALSE(wav.empty()) << "the espeak-ng fixture was not made";
  Decoder decoder("-i '" + wav.string() + "'");
  ASSERT_NE(decoder.pipe, nullptr);
  // A duration shorter than the audio: the fraction stops at 0.99 until the end.
  auto cues = run_speech_pipeline(decoder.fd(), recognizer_, *vad_, 16000 * 3, record_);
  ASSERT_TRUE(cues) << cues.error().message();
  ASSERT_GE(cues->size(), 1u);
  ASSERT_GE(recognizer_.chunks().size(), 1u);
  // 192000 samples are 12 s, the most that one chunk may hold.
  for (size_t n : recognizer_.chunks()) EXPECT_LE(n, 192000u);
  // The first spoken word starts about 1 s in (the padding), give or take the 0.2 s pad.
  EXPECT_NEAR((*cues)[0].start, 1.0, 0.5);
  // Neighbouring cues may touch but not overlap; the tiny allowance is for rounding.
  for (size_t i = 1; i < cues->size(); ++i) EXPECT_LE((*cues)[i - 1].end, (*cues)[i].start + 1e-9);
  ASSERT_GE(fractions_.size(), 3u);
  EXPECT_EQ(fractions_.back(), 1.0f);
  for (size_t i = 0; i + 1 < fractions_.size(); ++i) {
    EXPECT_GE(fractions_[i], 0.0f);
    EXPECT_LE(fractions_[i], 0.99f);
    if (i > 0) {
      EXPECT_GE(fractions_[i], fractions_[i - 1]);
    }
  }
  // The stated length is 48000 samples, but the padding and the pause alone last 4.5 s, so the
  // last report before the final 1.0 must sit at the cap.
  EXPECT_EQ(fractions_[fractions_.size() - 2], 0.99f);
}

TEST_F(PipelineRunTest, SilenceAndNoAudioGiveNoCues) {
  struct Case {
    const char* name;
    std::string input;
  };
  // The first case has samples but no speech. In the second, the decoder drops the video and has
  // no sound to write, so the pipe ends at once.
  const Case cases[] = {
      {"silence", "-f lavfi -i anullsrc=r=44100:cl=stereo -t 4"},
      {"video without audio", "-f lavfi -i testsrc=duration=2:size=64x48:rate=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's list is shared by both cases, so the first one's fractions must go.
    fractions_.clear();
    Decoder decoder(c.input);
    auto cues = run_speech_pipeline(decoder.fd(), recognizer_, *vad_, std::nullopt, record_);
    ASSERT_TRUE(cues) << cues.error().message();
    EXPECT_TRUE(cues->empty());
    // Unknown length: 0 while reading, then 1.0.
    ASSERT_FALSE(fractions_.empty());
    EXPECT_EQ(fractions_.back(), 1.0f);
    for (size_t i = 0; i + 1 < fractions_.size(); ++i) EXPECT_EQ(fractions_[i], 0.0f);
  }
}

TEST_F(PipelineRunTest, CancelStopsAtTheNextCheck) {
  Decoder decoder("-f lavfi -i sine=frequency=300:sample_rate=16000 -t 600");
  size_t checks = 0;
  auto cues = run_speech_pipeline(decoder.fd(), recognizer_, *vad_, 16000ull * 600, [&](float) {
    ++checks;
    // The third check answers false. It comes at 49152 samples, as checks fall every 16384.
    return checks < 3;  // cancelled after about 3 s of audio
  });
  ASSERT_FALSE(cues);
  EXPECT_EQ(cues.error().kind, AsrError::Kind::Cancelled);
  EXPECT_EQ(cues.error().message(), "cancelled");
  // No call follows the refusal, so a cancelled job never reports 1.0.
  EXPECT_EQ(checks, 3u);
}

TEST_F(PipelineRunTest, AReadErrorEndsTheJob) {
  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
  // dependable read error.
  const int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto cues = run_speech_pipeline(fd, recognizer_, *vad_, std::nullopt, record_);
  ::close(fd);
  ASSERT_FALSE(cues);
  EXPECT_EQ(cues.error().message(), "reading audio: Is a directory");
}

}  // namespace
}  // namespace kz::subtitle_tools
