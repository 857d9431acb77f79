// The C records of the speech runtime's API, version 1.13.2, declared field by field in the
// order its published bindings lay them out. The runtime ships no header, so every field this
// library sets or reads is pinned by offset, and every record by size, for LP64.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sherpa-asr/runtime.hpp"

namespace kz::sherpa_asr::c {

extern "C" {

// Two int32_t fill 8 bytes exactly, so in OfflineRecognizerConfig the model_config that follows
// begins at offset 8, already aligned for its pointers, with no padding in between.
struct FeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

struct OfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

// One pointer wrapped in a record has the size and alignment of the bare pointer, 8 bytes. Several
// model families can therefore share this type, and each use in OfflineModelConfig has an offset
// assertion of its own.
struct OneModelConfig {  // paraformer, NeMo CTC, TDNN, Dolphin, zipformer CTC, WeNet CTC, ...
  const char* model;
};

// Four pointers take 32 bytes and three int32_t take 12, which makes 44. The compiler adds 4 bytes
// of tail padding so the next pointer is aligned, giving the asserted 48.
struct OfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};

struct OfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
};

struct OfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};

struct OfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};

struct OfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
};

// The fields stay in the runtime's order and are not grouped by type. The four 4-byte fields from
// max_new_tokens to seed fill offsets 48 to 63, so language lands on 64 without a gap, while itn
// at 72 is followed by 4 bytes of padding before hotwords at 80.
struct OfflineFunAsrNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};

// Five 4-byte fields follow four pointers and end at offset 52, so 4 bytes of padding put hotwords
// at 56 and the record ends at 64.
struct OfflineQwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};

// Three pointers and two int32_t give exactly 32 bytes, so unlike the records with a single
// trailing int32_t this one has no tail padding.
struct OfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* tokens;
  int32_t use_punct;
  int32_t use_itn;
};

// The sub-records are held by value, not by pointer, so a change in the size of one moves every
// field after it. A further pointer in whisper, for example, would push tdnn from 88 to 96 and
// shift tokens, provider and the rest along with it. Records for families that are not in use
// still have to be present at their full size.
struct OfflineModelConfig {
  OfflineTransducerModelConfig transducer;
  OneModelConfig paraformer;
  OneModelConfig nemo_ctc;
  OfflineWhisperModelConfig whisper;
  OneModelConfig tdnn;
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  // This one is a bare pointer although the other single-file families use OneModelConfig. The
  // layout is the same either way, but code that sets it assigns the path directly, without a
  // .model member.
  const char* telespeech_ctc;
  OfflineSenseVoiceModelConfig sense_voice;
  OfflineMoonshineModelConfig moonshine;
  OfflineFireRedAsrModelConfig fire_red_asr;
  OneModelConfig dolphin;
  OneModelConfig zipformer_ctc;
  OfflineCanaryModelConfig canary;
  OneModelConfig wenet_ctc;
  OneModelConfig omnilingual;
  OneModelConfig medasr;
  OfflineFunAsrNanoModelConfig funasr_nano;
  OneModelConfig fire_red_asr_ctc;
  OfflineQwen3AsrModelConfig qwen3_asr;
  OfflineCohereTranscribeModelConfig cohere_transcribe;
};

// The float ends at offset 12 and 4 bytes of tail padding bring the size to 16, so decoding_method
// begins at 528 in OfflineRecognizerConfig.
struct OfflineLMConfig {
  const char* model;
  float scale;
};

struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

// This is the record whose address create_recognizer takes. Three 4-byte fields, max_active_paths,
// hotwords_score and blank_penalty, each stand before an 8-byte aligned field and so carry 4 bytes
// of padding: hotwords_score at 552 ends at 556, and rule_fsts begins at 560.
struct OfflineRecognizerConfig {
  FeatureConfig feat_config;
  OfflineModelConfig model_config;
  OfflineLMConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  HomophoneReplacerConfig hr;
};

// The result record is allocated by the runtime; only its leading fields are read here.
struct OfflineRecognizerResult {
  const char* text;
  float* timestamps;
  // The 4 bytes after count are padding, which puts tokens at 24 and not at 20.
  int32_t count;
  const char* tokens;
  const char* const* tokens_arr;
  const char* json;
  const char* lang;
  const char* emotion;
  const char* event;
  float* durations;
};

struct SileroVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

// Field for field this has the shape of SileroVadModelConfig, but it is a separate type because
// VadModelConfig holds both, at offsets 0 and 56.
struct TenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

// The sample rate is given here once for the whole detector, which is why vad_accept takes only
// samples and a count. The lone int32_t debug at 48 is padded to 56, where ten_vad begins.
struct VadModelConfig {
  SileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  TenVadModelConfig ten_vad;
};

// The samples pointer needs 8-byte alignment, so 4 bytes of padding follow start and n comes to
// lie at 16.
struct SpeechSegment {
  int32_t start;
  float* samples;
  int32_t n;
};

// These three are declared but not defined here: the calls below pass them by pointer only, so
// their contents stay the runtime's business and no layout has to be kept for them.
struct OfflineRecognizer;
struct OfflineStream;
struct VoiceActivityDetector;

}  // extern "C"

// With 4-byte pointers nearly every number below would change: max_new_tokens in
// OfflineFunAsrNanoModelConfig, which follows six pointers, would sit at 24 and not 48. This check
// states the real cause ahead of that run of failures.
static_assert(sizeof(void*) == 8, "the records are laid out for LP64");

static_assert(sizeof(FeatureConfig) == 8);
static_assert(offsetof(FeatureConfig, sample_rate) == 0);
static_assert(offsetof(FeatureConfig, feature_dim) == 4);

// These compare sizes only. Two pointers exchanged within one record leave its size as it was, so
// the field order in these records has to be kept by hand.
static_assert(sizeof(OfflineTransducerModelConfig) == 24);
static_assert(sizeof(OfflineWhisperModelConfig) == 48);
static_assert(sizeof(OfflineSenseVoiceModelConfig) == 24);
static_assert(sizeof(OfflineMoonshineModelConfig) == 40);
static_assert(sizeof(OfflineFireRedAsrModelConfig) == 16);
static_assert(sizeof(OfflineCanaryModelConfig) == 40);
static_assert(sizeof(OfflineQwen3AsrModelConfig) == 64);
static_assert(sizeof(OfflineCohereTranscribeModelConfig) == 32);

static_assert(sizeof(OfflineFunAsrNanoModelConfig) == 88);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, encoder_adaptor) == 0);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, llm) == 8);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, embedding) == 16);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, tokenizer) == 24);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, system_prompt) == 32);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, user_prompt) == 40);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, max_new_tokens) == 48);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, temperature) == 52);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, top_p) == 56);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, seed) == 60);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, language) == 64);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, itn) == 72);
static_assert(offsetof(OfflineFunAsrNanoModelConfig, hotwords) == 80);

static_assert(sizeof(OfflineModelConfig) == 504);
static_assert(offsetof(OfflineModelConfig, transducer) == 0);
// The transducer's own fields are pinned here through the enclosing record. All three are const
// char*, so an exchange of two would compile and keep the size, and only these offsets would show
// it.
static_assert(offsetof(OfflineModelConfig, transducer.encoder) == 0);
static_assert(offsetof(OfflineModelConfig, transducer.decoder) == 8);
static_assert(offsetof(OfflineModelConfig, transducer.joiner) == 16);
static_assert(offsetof(OfflineModelConfig, paraformer) == 24);
static_assert(offsetof(OfflineModelConfig, nemo_ctc) == 32);
static_assert(offsetof(OfflineModelConfig, whisper) == 40);
static_assert(offsetof(OfflineModelConfig, tdnn) == 88);
static_assert(offsetof(OfflineModelConfig, tokens) == 96);
static_assert(offsetof(OfflineModelConfig, num_threads) == 104);
static_assert(offsetof(OfflineModelConfig, debug) == 108);
static_assert(offsetof(OfflineModelConfig, provider) == 112);
static_assert(offsetof(OfflineModelConfig, model_type) == 120);
static_assert(offsetof(OfflineModelConfig, modeling_unit) == 128);
static_assert(offsetof(OfflineModelConfig, bpe_vocab) == 136);
static_assert(offsetof(OfflineModelConfig, telespeech_ctc) == 144);
static_assert(offsetof(OfflineModelConfig, sense_voice) == 152);
static_assert(offsetof(OfflineModelConfig, moonshine) == 176);
static_assert(offsetof(OfflineModelConfig, fire_red_asr) == 216);
static_assert(offsetof(OfflineModelConfig, dolphin) == 232);
static_assert(offsetof(OfflineModelConfig, zipformer_ctc) == 240);
static_assert(offsetof(OfflineModelConfig, canary) == 248);
static_assert(offsetof(OfflineModelConfig, wenet_ctc) == 288);
static_assert(offsetof(OfflineModelConfig, omnilingual) == 296);
static_assert(offsetof(OfflineModelConfig, medasr) == 304);
static_assert(offsetof(OfflineModelConfig, funasr_nano) == 312);
static_assert(offsetof(OfflineModelConfig, fire_red_asr_ctc) == 400);
static_assert(offsetof(OfflineModelConfig, qwen3_asr) == 408);
// The last member closes the sum: 472 plus the 32 bytes of the record gives the 504 asserted
// above. A new family added at the end changes that total and every offset after model_config in
// OfflineRecognizerConfig.
static_assert(offsetof(OfflineModelConfig, cohere_transcribe) == 472);

static_assert(sizeof(OfflineLMConfig) == 16);
static_assert(sizeof(HomophoneReplacerConfig) == 24);

static_assert(sizeof(OfflineRecognizerConfig) == 608);
static_assert(offsetof(OfflineRecognizerConfig, feat_config) == 0);
static_assert(offsetof(OfflineRecognizerConfig, model_config) == 8);
// This follows from the parts: 8 bytes of feat_config plus 504 of model_config. When a model
// record changes size, this number and those after it move by the same amount.
static_assert(offsetof(OfflineRecognizerConfig, lm_config) == 512);
static_assert(offsetof(OfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(OfflineRecognizerConfig, max_active_paths) == 536);
static_assert(offsetof(OfflineRecognizerConfig, hotwords_file) == 544);
static_assert(offsetof(OfflineRecognizerConfig, hotwords_score) == 552);
static_assert(offsetof(OfflineRecognizerConfig, rule_fsts) == 560);
static_assert(offsetof(OfflineRecognizerConfig, rule_fars) == 568);
static_assert(offsetof(OfflineRecognizerConfig, blank_penalty) == 576);
static_assert(offsetof(OfflineRecognizerConfig, hr) == 584);

static_assert(offsetof(OfflineRecognizerResult, text) == 0);
static_assert(offsetof(OfflineRecognizerResult, timestamps) == 8);
static_assert(offsetof(OfflineRecognizerResult, count) == 16);
static_assert(offsetof(OfflineRecognizerResult, tokens) == 24);
static_assert(offsetof(OfflineRecognizerResult, tokens_arr) == 32);
// The four pointers json, lang, emotion and event lie between tokens_arr, which ends at 40, and
// this field, so 40 plus 32 gives 72. Adding or dropping one of them fails here.
static_assert(offsetof(OfflineRecognizerResult, durations) == 72);

static_assert(sizeof(SileroVadModelConfig) == 32);
static_assert(offsetof(SileroVadModelConfig, model) == 0);
static_assert(offsetof(SileroVadModelConfig, threshold) == 8);
static_assert(offsetof(SileroVadModelConfig, min_silence_duration) == 12);
static_assert(offsetof(SileroVadModelConfig, min_speech_duration) == 16);
static_assert(offsetof(SileroVadModelConfig, window_size) == 20);
static_assert(offsetof(SileroVadModelConfig, max_speech_duration) == 24);
static_assert(sizeof(TenVadModelConfig) == 32);
static_assert(sizeof(VadModelConfig) == 88);
static_assert(offsetof(VadModelConfig, silero_vad) == 0);
static_assert(offsetof(VadModelConfig, sample_rate) == 32);
static_assert(offsetof(VadModelConfig, num_threads) == 36);
static_assert(offsetof(VadModelConfig, provider) == 40);
static_assert(offsetof(VadModelConfig, debug) == 48);
static_assert(offsetof(VadModelConfig, ten_vad) == 56);

static_assert(offsetof(SpeechSegment, start) == 0);
static_assert(offsetof(SpeechSegment, samples) == 8);
static_assert(offsetof(SpeechSegment, n) == 16);

}  // namespace kz::sherpa_asr::c

namespace kz::sherpa_asr {

// The entry points, in the order they are resolved.
struct SpeechApi {
  // The loader fills this struct as if it were an array of addresses, entry i of kEntryPoints
  // going into member i. A new call must therefore take the same position in both places, and
  // members must stay plain function pointers, because a wrong pairing would still compile and
  // then call one function with another's arguments.
  const char* (*get_version)();
  const c::OfflineRecognizer* (*create_recognizer)(const c::OfflineRecognizerConfig*);
  void (*destroy_recognizer)(const c::OfflineRecognizer*);
  const c::OfflineStream* (*create_stream)(const c::OfflineRecognizer*);
  void (*destroy_stream)(const c::OfflineStream*);
  // The first int32_t is the sample rate and the last the number of samples. They have the same
  // type, so exchanging them compiles without complaint.
  void (*accept_waveform)(const c::OfflineStream*, int32_t, const float*, int32_t);
  void (*decode_stream)(const c::OfflineRecognizer*, const c::OfflineStream*);
  // The result belongs to the caller until it is passed to destroy_result; its text and arrays
  // must be copied out before that.
  const c::OfflineRecognizerResult* (*get_result)(const c::OfflineStream*);
  void (*destroy_result)(const c::OfflineRecognizerResult*);
  const c::VoiceActivityDetector* (*create_vad)(const c::VadModelConfig*, float);
  void (*destroy_vad)(const c::VoiceActivityDetector*);
  void (*vad_accept)(const c::VoiceActivityDetector*, const float*, int32_t);
  int32_t (*vad_empty)(const c::VoiceActivityDetector*);
  void (*vad_pop)(const c::VoiceActivityDetector*);
  // Reading the front segment does not take it off the queue: vad_pop does that, and the segment
  // returned here is released separately with destroy_segment.
  const c::SpeechSegment* (*vad_front)(const c::VoiceActivityDetector*);
  void (*destroy_segment)(const c::SpeechSegment*);
  void (*vad_flush)(const c::VoiceActivityDetector*);
};
// Seventeen pointers of 8 bytes make 136. A member added without a name in kEntryPoints, or the
// reverse, stops the build here, before the loader's loop could leave a member unset or write past
// the end.
static_assert(sizeof(SpeechApi) == sizeof(void*) * std::size(kEntryPoints));

}  // namespace kz::sherpa_asr
