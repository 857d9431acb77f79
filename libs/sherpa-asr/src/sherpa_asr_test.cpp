/*
 * Tests the loading of the speech runtime, the check for model files, the error texts and the
 * voice detector on synthesized speech. Loading changes state that lasts as long as the process,
 * so the loading cases run their bodies in child processes and report back through the exit code.
 * The detector test loads the shipped runtime in its own process, then compares the detected
 * segments with spans measured directly from the samples. It needs espeak-ng, sox and ffmpeg on
 * the machine.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sherpa-asr/engine.hpp"
#include "sherpa-asr/runtime.hpp"
#include "test-support/env.hpp"

namespace kz::sherpa_asr {
namespace {

const fs::path kSpeech = fs::path(KZ_PRIVATE_LIB_DIR) / "libsherpa-onnx-c-api.so";
// A library with the full set of entry points that reports version 1.12.0, so loading it gets as
// far as the version check.
const fs::path kOld = KZ_STAND_IN_OLD;
// A library that opens but lacks SherpaOnnxVoiceActivityDetectorFlush, so loading it stops while
// the entry points are resolved.
const fs::path kPartial = KZ_STAND_IN_PARTIAL;
const fs::path kSilero = KZ_SILERO_VAD_MODEL;

// The loaded runtime is process-wide state, so each loading case runs in a process of its own:
// the body answers an empty text when every check held, else what failed.
[[noreturn]] void finish(const std::string& failure) {
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  // _exit skips the usual flushing of streams and the static destructors, so the text is pushed
  // out by hand first.
  std::fflush(stderr);
  ::_exit(failure.empty() ? 0 : 1);
}
// The macro is variadic because commas in a lambda's body that stand outside parentheses would
// otherwise split it into several arguments. The empty pattern matches whatever was printed, so
// the exit code alone decides.
#define KZ_IN_OWN_PROCESS(...) EXPECT_EXIT(finish((__VA_ARGS__)()), ::testing::ExitedWithCode(0), "")

std::string expect_text(const std::string& actual, const std::string& expected, const char* what) {
  return actual == expected ? std::string() : std::string(what) + ": got [" + actual + "], expected [" + expected + "]";
}

class SherpaAsrTest : public ::testing::Test {
 protected:
  // In this style the child runs the test binary again from the start for this one test, and does
  // not carry on from a fork. It therefore begins with no runtime loaded, whatever the parent has
  // done.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SherpaAsrTest, LocatesTheRuntimeInThePrivateLibraryFolder) {
  EXPECT_EQ(locate_speech_runtime(), kSpeech);
  EXPECT_EQ(speech_runtime_missing_message(),
            "libsherpa-onnx-c-api.so and libonnxruntime.so are not in the app bundle");
}

TEST_F(SherpaAsrTest, TheShippedRuntimeLoadsOnceAndAnotherPathIsRefused) {
  KZ_IN_OWN_PROCESS([]() -> std::string {
    if (loaded_speech_runtime()) return "loaded before any load";
    auto first = load_speech_runtime(kSpeech);
    if (!first) return "real runtime refused: " + first.error().message();
    if ((*first)->path() != fs::canonical(kSpeech)) return "wrong path kept";
    kz::testing::TempDir tmp;
    fs::create_symlink(kSpeech, tmp / "link.so");
    auto again = load_speech_runtime(tmp / "link.so");
    // The pointers are compared, not just the paths: the second call must hand back the very
    // object the first one made.
    if (!again || *again != *first) return "the same file through a link was not reused";
    // This library would fail the version check as well, but the refusal comes earlier, because a
    // different path is already held. The message below confirms which of the two happened.
    auto other = load_speech_runtime(kOld);
    if (other) return "a second library was accepted";
    return expect_text(other.error().message(),
                       "sherpa-onnx is already loaded from " + fs::canonical(kSpeech).string() +
                           ", refusing to load " + fs::canonical(kOld).string(),
                       "second path");
  });
}

TEST_F(SherpaAsrTest, FailedLoadsLeaveNothingLoadedAndALaterAttemptLoadsAfresh) {
  KZ_IN_OWN_PROCESS([]() -> std::string {
    struct Case {
      fs::path path;
      std::string expected_prefix;
    };
    kz::testing::TempDir tmp;
    { std::ofstream(tmp / "not-a-library.so") << "plain text"; }
    // Messages show the resolved path, so the expected texts are built from resolved paths too.
    const std::string old = fs::canonical(kOld).string();
    const std::string partial = fs::canonical(kPartial).string();
    const Case cases[] = {
        {kOld, "sherpa-onnx at " + old + " is version 1.12.0, this build needs 1.13.2"},
        {kPartial, "failed to load sherpa-onnx from " + partial + ": "},
        {tmp / "not-a-library.so", "failed to load sherpa-onnx from " + (tmp / "not-a-library.so").string() + ": "},
        {tmp / "absent.so", "failed to load sherpa-onnx from " + (tmp / "absent.so").string() + ": "},
    };
    for (const auto& c : cases) {
      auto r = load_speech_runtime(c.path);
      if (r) return "accepted " + c.path.string();
      const std::string text = r.error().message();
      // Only the beginning is compared, since what follows the colon is the system loader's own
      // wording.
      if (!text.starts_with(c.expected_prefix)) return "got [" + text + "] for " + c.path.string();
      // Checked after each case, so a failure that did fill the slot is reported with the case
      // that caused it.
      if (loaded_speech_runtime()) return "a failed load left a runtime behind";
    }
    auto partial_text = load_speech_runtime(kPartial).error().message();
    if (partial_text.find("SherpaOnnxVoiceActivityDetectorFlush") == std::string::npos) {
      return "the missing entry point is not named: " + partial_text;
    }
    auto real = load_speech_runtime(kSpeech);
    if (!real) return "the real runtime did not load after failures: " + real.error().message();
    return {};
  });
}

TEST_F(SherpaAsrTest, MissingModelFilesAreNamedInOrder) {
  kz::testing::TempDir tmp;
  auto touch = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  // The two models describe their files differently: Parakeet names each file, while the other
  // gives only a folder, in which the expected file names are looked up.
  EngineFiles parakeet{SpeechModel::Parakeet, tmp / "p/encoder.int8.onnx", tmp / "p/decoder.int8.onnx",
                       tmp / "p/joiner.int8.onnx", tmp / "p/tokens.txt", {}, tmp / "p/silero_vad.onnx"};
  EngineFiles nano{SpeechModel::FunAsrNano, {}, {}, {}, {}, tmp / "n", tmp / "n/silero_vad.onnx"};
  struct Case {
    const char* name;
    std::vector<fs::path> present;
    const EngineFiles* files;
    std::string expected;
  };
  // The silero_vad.onnx path is set for both models but its file is never created, and no expected
  // text lists it: the detector's model is not part of this check.
  const Case cases[] = {
      {"parakeet without tokens",
       {parakeet.encoder, parakeet.decoder, parakeet.joiner},
       &parakeet,
       "model files missing: tokens.txt"},
      {"parakeet empty", {}, &parakeet,
       "model files missing: encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx, tokens.txt"},
      {"fun_asr_nano without llm and vocab",
       {tmp / "n/encoder_adaptor.int8.onnx", tmp / "n/embedding.int8.onnx", tmp / "n/Qwen3-0.6B/tokenizer.json",
        tmp / "n/Qwen3-0.6B/merges.txt"},
       &nano,
       "model files missing: llm.int8.onnx, Qwen3-0.6B/vocab.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are emptied before each case, so files made for an earlier case cannot hide a
    // missing one.
    fs::remove_all(tmp / "p");
    fs::remove_all(tmp / "n");
    for (const auto& p : c.present) touch(p);
    AsrError error{AsrError::Kind::MissingModelFiles, missing_model_files(*c.files), {}};
    EXPECT_EQ(error.message(), c.expected);
  }
  // Missing files are refused before the runtime is asked for anything.
  auto runtime = SpeechRuntime(kSpeech, nullptr, nullptr);
  // The last pass of the loop removed the Parakeet folder, so all of its files are absent here.
  // The runtime has a null handle and a null table, so the error can only come from the file
  // check.
  auto engine = create_engine(runtime, parakeet, 1);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().kind, AsrError::Kind::MissingModelFiles);
}

TEST_F(SherpaAsrTest, ErrorTextsAndEngineNames) {
  EXPECT_EQ(AsrError{AsrError::Kind::RecognizerNotCreated}.message(), "sherpa-onnx could not create the recognizer");
  EXPECT_EQ(AsrError{AsrError::Kind::VadNotCreated}.message(),
            "sherpa-onnx could not create the voice activity detector");
  // The extra parentheses keep the commas inside the braces from being read as separators between
  // macro arguments.
  EXPECT_EQ((AsrError{AsrError::Kind::Audio, {}, "Broken pipe"}.message()), "reading audio: Broken pipe");
  EXPECT_EQ(AsrError{AsrError::Kind::Cancelled}.message(), "cancelled");
  EXPECT_EQ(parse_speech_model("parakeet"), SpeechModel::Parakeet);
  EXPECT_EQ(parse_speech_model("fun_asr_nano"), SpeechModel::FunAsrNano);
  EXPECT_EQ(parse_speech_model("whisper"), std::nullopt);
  EXPECT_EQ(speech_model_name(SpeechModel::FunAsrNano), "fun_asr_nano");
  EXPECT_FLOAT_EQ(vad_threshold_of(SpeechModel::Parakeet), 0.15f);
  EXPECT_FLOAT_EQ(vad_threshold_of(SpeechModel::FunAsrNano), 0.25f);
}

// Speech made by espeak-ng with known silences, as 16 kHz mono float samples.
std::vector<float> spoken_clip(const fs::path& dir) {
  const fs::path ssml = dir / "speech.ssml";
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before espeak-ng reads it.
  std::ofstream(ssml) << "<speak>The quick brown fox jumps over the lazy dog near the river bank."
                         "<break time=\"3s\"/>A second sentence follows after three seconds of silence.</speak>";
  // sox adds 1.5 s of silence in front and 2 s behind, and ffmpeg writes bare 32-bit floats
  // without a header. The steps are joined with &&, so the failure of one gives a nonzero status
  // and an empty clip.
  const std::string cmd = "espeak-ng -m -f '" + ssml.string() + "' -w '" + (dir / "speech.wav").string() +
                          "' && sox '" + (dir / "speech.wav").string() + "' '" + (dir / "padded.wav").string() +
                          "' pad 1.5 2 && ffmpeg -nostdin -v error -i '" + (dir / "padded.wav").string() +
                          "' -ac 1 -ar 16000 -f f32le '" + (dir / "speech.raw").string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(dir / "speech.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

// The spans where the clip is not silent: runs of audible samples, joined across gaps shorter
// than 0.5 s (pauses between words).
std::vector<std::pair<double, double>> audible_spans(const std::vector<float>& samples) {
  std::vector<std::pair<double, double>> spans;
  const size_t gap = kSampleRate / 2;
  size_t last_loud = 0;
  bool open = false;
  size_t start = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < 0.001f) continue;
    // A new span starts at the first loud sample, or when the distance from the last loud one
    // exceeds the gap. At 16 kHz the gap is 8000 samples: loud samples at 24000 and 30000 share a
    // span, and one at 40000 closes it as 1.5 s to 1.875 s and opens the next.
    if (!open || i - last_loud > gap) {
      if (open) spans.emplace_back(double(start) / kSampleRate, double(last_loud) / kSampleRate);
      start = i;
      open = true;
    }
    last_loud = i;
  }
  // The loop closes a span only when a later one begins, so the last is added here. A clip without
  // a loud sample never opened one and gives an empty list.
  if (open) spans.emplace_back(double(start) / kSampleRate, double(last_loud) / kSampleRate);
  return spans;
}

TEST_F(SherpaAsrTest, TheRealDetectorFindsTheSpokenSpans) {
  ASSERT_TRUE(fs::exists(kSilero)) << kSilero;
  kz::testing::TempDir tmp;
  auto samples = spoken_clip(tmp);
  // The added silence and the break alone come to 6.5 s, so a clip of 5 s or less means the tools
  // failed.
  ASSERT_GT(samples.size(), size_t(kSampleRate) * 5) << "the espeak-ng fixture was not made";
  auto expected = audible_spans(samples);
  ASSERT_EQ(expected.size(), 2u);

  auto runtime = load_speech_runtime(kSpeech);
  ASSERT_TRUE(runtime) << runtime.error().message();
  auto vad = create_vad(**runtime, kSilero, vad_threshold_of(SpeechModel::Parakeet));
  ASSERT_TRUE(vad) << vad.error().message();
  std::vector<std::pair<uint64_t, uint64_t>> segments;
  for (size_t at = 0; at < samples.size(); at += 512) {
    // The last piece may be shorter than 512 samples; without the minimum the span would reach
    // past the end of the clip.
    const size_t n = std::min<size_t>(512, samples.size() - at);
    (*vad)->accept(std::span<const float>(samples.data() + at, n));
    for (auto s : (*vad)->drain()) segments.push_back(s);
  }
  (*vad)->flush();
  // Flushing ends the input, so this final drain collects a segment that was still held back when
  // the samples ran out.
  for (auto s : (*vad)->drain()) segments.push_back(s);

  // The detector may cut one spoken span into pieces at pauses between words; joined across the
  // short pauses the segments must match the two spans.
  std::vector<std::pair<double, double>> joined;
  for (auto [s, e] : segments) {
    const double a = double(s) / kSampleRate, b = double(e) / kSampleRate;
    ASSERT_LT(a, b);
    // Pieces at 1.5 to 2.4 s and 2.7 to 4.0 s are 0.3 s apart and become 1.5 to 4.0 s. The 3 s
    // break is not bridged: even with an end 0.8 s late and a start 0.3 s early, the limits
    // allowed below, 1.9 s remain.
    if (!joined.empty() && a - joined.back().second < 1.0) {
      joined.back().second = b;
    } else {
      joined.emplace_back(a, b);
    }
  }
  ASSERT_EQ(joined.size(), expected.size());
  // Starts within 0.3 s; a segment ends after the speech once the detector has heard enough
  // silence (at this low threshold up to about 0.6 s), never well before it.
  for (size_t i = 0; i < joined.size(); ++i) {
    EXPECT_NEAR(joined[i].first, expected[i].first, 0.3) << "span " << i;
    EXPECT_GE(joined[i].second, expected[i].second - 0.3) << "span " << i;
    EXPECT_LE(joined[i].second, expected[i].second + 0.8) << "span " << i;
  }

  // A model file that is not there is refused without reaching the runtime.
  auto missing = create_vad(**runtime, tmp / "absent.onnx", 0.15f);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sherpa-onnx could not create the voice activity detector");
}

}  // namespace
}  // namespace kz::sherpa_asr
