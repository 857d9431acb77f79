/*
 * Runs whole subtitle generation jobs with real ffmpeg and voice detection, and a test recognizer
 * as the engine. The fixture finds the tools once for the suite, loads the speech runtime before
 * each test and makes media files in a temporary directory. Its job() returns a filled-in job
 * whose callbacks record into the fixture; a test changes the fields it is about and passes the
 * job to transcribe_to_srt. Results are judged by the outcome, the output file and the recorded
 * progress, and after written, failed and cancelled jobs /proc is searched for unreaped children.
 */
#include "subtitle_tools/transcribe.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ffmpeg/ffmpeg_tools.hpp"
#include "sherpa-asr-testing/test_engine.hpp"
#include "sherpa-asr/runtime.hpp"
#include "subtitle_tools/fingerprint.hpp"
#include "test-support/env.hpp"

namespace kz::subtitle_tools {
namespace {

const fs::path kTranscribeSpeech = fs::path(KZ_PRIVATE_LIB_DIR) / "libsherpa-onnx-c-api.so";

TEST(TranscribeArgs, ToolArgumentsAndErrorTails) {
  EXPECT_EQ(audio_decode_args("/m/a b.mkv"),
            (std::vector<std::string>{"-nostdin", "-v", "error", "-i", "/m/a b.mkv", "-vn", "-sn", "-dn", "-ac", "1",
                                      "-ar", "16000", "-f", "f32le", "-"}));
  EXPECT_EQ(duration_args("/m/x.mp4"),
            (std::vector<std::string>{"-v", "error", "-show_entries", "format=duration", "-of",
                                      "default=noprint_wrappers=1:nokey=1", "/m/x.mp4"}));
  struct Case {
    std::string text;
    std::string tail;
  };
  // The default count is 3. The third text has four lines that are not blank, so "a" is dropped,
  // the blank ones do not count and "c" loses its carriage return. A last line without a newline
  // still counts.
  const Case cases[] = {
      {"", ""},
      {"one\n", "one"},
      {"a\nb\n\n  \nc\r\nd\n", "b\nc\nd"},
      {"x\ny", "x\ny"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_lines(c.text), c.tail) << c.text;
}

// The children of this process that have ended but were not reaped.
int zombie_children() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    // Names in /proc that are not processes, and processes that have just gone, give no stat line
    // and are skipped.
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The program name stands in brackets and may itself hold spaces or ")", so the fields are
    // counted from the last bracket. From "42 (a) b) Z 7" the rest is "Z 7": state Z, parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (state == "Z" && parent == self) ++count;
  }
  ::closedir(dir);
  return count;
}

// googletest makes a new fixture object for each test, so the counters, the recorded fractions and
// the temporary directory start fresh; the tool paths are static and shared.
class TranscribeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ffmpeg = ffmpeg::find_program("ffmpeg");
    auto ffprobe = ffmpeg::find_program("ffprobe");
    ASSERT_TRUE(ffmpeg && ffprobe) << "ffmpeg and ffprobe are needed";
    ffmpeg_ = *ffmpeg;
    ffprobe_ = *ffprobe;
  }

  // The runtime is held as a plain pointer that the fixture does not free. It has to be set before
  // a job makes its detector, because make_vad dereferences it.
  void SetUp() override {
    auto runtime = sherpa_asr::load_speech_runtime(kTranscribeSpeech);
    ASSERT_TRUE(runtime) << runtime.error().message();
    runtime_ = *runtime;
  }

  // A small MP4: test-pattern video with espeak-ng speech (two sentences 2.5 s apart, padded
  // with a second of silence on both ends).
  fs::path speech_video() {
    std::ofstream(dir_ / "speech.ssml") << "<speak>The quick brown fox jumps over the lazy dog near the river bank."
                                           "<break time=\"2500ms\"/>A second sentence follows after a pause.</speak>";
    const std::string d = dir_.path().string();
    // The steps are joined with "&&", so the first tool that fails gives an empty path, which the
    // tests check for. "-shortest" ends the clip with the speech; the test pattern has no duration
    // and would go on forever.
    const std::string cmd = "espeak-ng -m -f '" + d + "/speech.ssml' -w '" + d + "/raw.wav' && sox '" + d +
                            "/raw.wav' '" + d + "/speech.wav' pad 1 1 && ffmpeg -nostdin -v error -f lavfi -i " +
                            "testsrc=size=64x48:rate=5 -i '" + d + "/speech.wav' -shortest -c:v mpeg4 -c:a aac '" + d +
                            "/clip.mp4'";
    return std::system(cmd.c_str()) == 0 ? dir_ / "clip.mp4" : fs::path();
  }

  // `inputs` goes into the command unquoted because it holds several arguments, and ffmpeg picks
  // the container from the extension of `name`. An empty path means the command failed.
  fs::path lavfi_file(const std::string& name, const std::string& inputs) {
    const std::string cmd = "ffmpeg -nostdin -v error " + inputs + " '" + (dir_ / name).string() + "'";
    return std::system(cmd.c_str()) == 0 ? dir_ / name : fs::path();
  }

  // A job that succeeds unless a test changes it, with no existing subtitles and no kept
  // descriptors. The callbacks capture the fixture, so the job must not outlive the test.
  TranscribeJob job(const fs::path& source) {
    TranscribeJob j;
    j.source = source;
    j.ffmpeg = ffmpeg_;
    j.ffprobe = ffprobe_;
    j.output = dir_ / "work" / "clip.gen-1.srt";
    fs::create_directories(j.output.parent_path());
    j.make_engine = [this]() -> std::expected<std::unique_ptr<sherpa_asr::Recognizer>, sherpa_asr::AsrError> {
      ++engines_made_;
      return std::make_unique<sherpa_asr::testing::TestRecognizer>();
    };
    // The detector is a real one; its threshold is the recognizer's, handed over by
    // transcribe_to_srt.
    j.make_vad = [this](float threshold) { return sherpa_asr::create_vad(*runtime_, KZ_SILERO_VAD_MODEL, threshold); };
    j.publish_template = [this] { ++templates_; };
    j.progress = [this](float f) {
      fractions_.push_back(f);
      // True lets the job go on; false would cancel it.
      return true;
    };
    return j;
  }

  static inline fs::path ffmpeg_, ffprobe_;
  kz::testing::TempDir dir_;
  const sherpa_asr::SpeechRuntime* runtime_ = nullptr;
  int engines_made_ = 0;
  int templates_ = 0;
  std::vector<float> fractions_;
};

// Speech becomes an SRT file; a second run finds it attached and writes nothing.
TEST_F(TranscribeTest, SpeechIsWrittenOnceThenFoundAttached) {
  const fs::path clip = speech_video();
  ASSERT_FALSE(clip.empty()) << "the speech fixture was not made";
  TranscribeJob j = job(clip);
  auto outcome = transcribe_to_srt(j);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, GenerationOutcome::Kind::Written);
  EXPECT_EQ(templates_, 1);
  auto text = read_subtitle_text(j.output);
  ASSERT_TRUE(text);
  // Cue numbers start at 1, and the first cue has to begin within the first ten seconds.
  EXPECT_TRUE(text->starts_with("1\n00:00:0")) << *text;
  auto fingerprint = subtitle_fingerprint(*text);
  ASSERT_TRUE(fingerprint);
  // The clip opens with a second of added silence, so the first cue should start between 500 and
  // 1500 ms.
  EXPECT_NEAR(static_cast<double>(fingerprint->front().start_ms), 1000.0, 500.0);
  // The duration was known: fractions rise to at most 0.99, then 1.0.
  ASSERT_GE(fractions_.size(), 2u);
  EXPECT_EQ(fractions_.back(), 1.0f);
  EXPECT_GT(fractions_[fractions_.size() - 2], 0.0f);
  for (size_t i = 0; i + 1 < fractions_.size(); ++i) EXPECT_LE(fractions_[i], 0.99f);

  // The item now has that subtitle (an empty one and another text before it).
  TranscribeJob again = job(clip);
  // A path of its own, since the first run's file already exists and would hide whether this run
  // wrote anything.
  again.output = dir_ / "work" / "second.srt";
  // The match comes last, so the search has to get past an empty text and a different one, and the
  // label returned must be that of the matching entry.
  again.existing = {{"", "gone"}, {"1\n00:00:01,000 --> 00:00:02,000\nsomething else\n", "Other"}, {*text, "Mine"}};
  auto second = transcribe_to_srt(again);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->kind, GenerationOutcome::Kind::AlreadyAttached);
  EXPECT_EQ(second->same_as, "Mine");
  EXPECT_FALSE(fs::exists(again.output));
  EXPECT_EQ(zombie_children(), 0);
}

// Silence, a video without any audio stream (which ffmpeg itself refuses to decode), and an
// unknown duration (ffprobe missing): no speech, the
// fraction stays 0 until the final 1.0.
TEST_F(TranscribeTest, NoSpeechAndUnknownDuration) {
  const fs::path silent = lavfi_file("silent.mkv", "-f lavfi -i anullsrc=r=44100:cl=mono -t 3 -c:a pcm_s16le");
  const fs::path mute = lavfi_file("mute.mp4", "-f lavfi -i testsrc=duration=2:size=64x48:rate=5 -c:v mpeg4");
  ASSERT_FALSE(silent.empty() || mute.empty());
  // The two files reach "no speech" by different ways. The silent one decodes well but yields no
  // cues, and a missing ffprobe costs it only the duration. For the mute one ffmpeg fails, and
  // ffprobe is then needed to tell a file without audio from a broken one.
  const std::pair<fs::path, fs::path> cases[] = {{silent, dir_ / "no-ffprobe"}, {mute, ffprobe_}};
  for (const auto& [source, ffprobe] : cases) {
    SCOPED_TRACE(source.filename().string());
    // Both cases record into the same list; the 1.0 left by the first would break the check for
    // zeros in the second.
    fractions_.clear();
    TranscribeJob j = job(source);
    j.ffprobe = ffprobe;
    auto outcome = transcribe_to_srt(j);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, GenerationOutcome::Kind::NoSpeech);
    EXPECT_FALSE(fs::exists(j.output));
    ASSERT_FALSE(fractions_.empty());
    EXPECT_EQ(fractions_.back(), 1.0f);
    for (size_t i = 0; i + 1 < fractions_.size(); ++i) EXPECT_EQ(fractions_[i], 0.0f);
  }
}

TEST_F(TranscribeTest, FailuresGiveTheirMessages) {
  const fs::path not_media = dir_ / "notes.mp4";
  std::ofstream(not_media) << "this is not a video\n";
  {
    // ffmpeg fails: the message is the tail of its standard error.
    TranscribeJob j = job(not_media);
    auto outcome = transcribe_to_srt(j);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("Invalid data found when processing input"), std::string::npos) << outcome.error();
    // At most three lines of ffmpeg's output are kept, which means two newlines or fewer.
    EXPECT_LE(std::count(outcome.error().begin(), outcome.error().end(), '\n'), 2);
  }
  {
    TranscribeJob j = job(not_media);
    // The engine is made and ffprobe is asked before ffmpeg starts; ffprobe's failure on this file
    // is only logged, so the error returned is the one from starting ffmpeg.
    j.ffmpeg = dir_ / "no-ffmpeg";
    auto outcome = transcribe_to_srt(j);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("could not start ffmpeg: ")) << outcome.error();
  }
  {
    // The engine cannot be made: nothing else runs.
    const int templates_before = templates_;
    TranscribeJob j = job(not_media);
    j.make_engine = []() -> std::expected<std::unique_ptr<sherpa_asr::Recognizer>, sherpa_asr::AsrError> {
      return std::unexpected(sherpa_asr::AsrError{sherpa_asr::AsrError::Kind::MissingModelFiles, {"tokens.txt"}, {}});
    };
    auto outcome = transcribe_to_srt(j);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "model files missing: tokens.txt");
    EXPECT_EQ(templates_, templates_before);
  }
  {
    // The output is written last, after the check for empty cues, so only a clip with real speech
    // gets as far as the failing write.
    const fs::path speech = speech_video();
    ASSERT_FALSE(speech.empty());
    TranscribeJob j = job(speech);
    std::ofstream(dir_ / "a-file") << "x";
    // A regular file stands where the output's directory should be, so the write cannot succeed
    // whatever rights the test runs with.
    j.output = dir_ / "a-file" / "clip.gen-1.srt";
    auto outcome = transcribe_to_srt(j);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("could not write the subtitles: ")) << outcome.error();
  }
  EXPECT_EQ(zombie_children(), 0);
}

// A cancelled job stops at its next progress check, kills its ffmpeg and reaps it.
TEST_F(TranscribeTest, CancelKillsAndReapsTheDecoder) {
  // Fifteen minutes decode to 900 * 16000 * 4 bytes, about 58 MB, far more than a pipe holds.
  // ffmpeg is therefore still busy when the job is cancelled, and the kill is really exercised.
  const fs::path tone = lavfi_file("tone.mkv", "-f lavfi -i sine=frequency=300:sample_rate=16000 -t 900 -c:a flac");
  ASSERT_FALSE(tone.empty());
  TranscribeJob j = job(tone);
  int checks = 0;
  // The first check gives 1 < 2 and goes on, the second 2 < 2 and stops. A final count of exactly
  // 2 shows that progress is not called again after the refusal.
  j.progress = [&](float) { return ++checks < 2; };
  auto outcome = transcribe_to_srt(j);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "cancelled");
  EXPECT_EQ(checks, 2);
  EXPECT_FALSE(fs::exists(j.output));
  EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace kz::subtitle_tools
