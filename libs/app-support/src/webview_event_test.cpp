/*
 * Pins the channel names and the exact JSON text that the UI receives for each kind of event. The
 * main test is a table of event, channel and payload compared as whole strings, so key order,
 * spelling, nulls and number formatting all count. The tests after it cover the enumeration words
 * the table does not reach, and the awkward inputs: short and non-finite floats, a locale with a
 * decimal comma, and bytes that are not UTF-8.
 */
#include "app-support/webview_event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test-support/locale.hpp"

namespace kz::app_support {
namespace {

using E = WebviewEvent;

// The payload is the literal text and not parsed JSON, because parsing would hide a changed key
// order or a number written in another form.
struct Case {
  WebviewEvent event;
  const char* channel;
  const char* payload;
};

// The counts fit together: 4 imported, 1 skipped and 2 failed make the 7 processed, and the 3
// unprocessed bring it to the 10 requested. The flags and the error are left alone, so the
// expected text also pins their defaults of false and null.
ImportProgress sample_import() {
  ImportProgress p;
  p.revision = 3;
  p.current_file = "/media/a.mp4";
  p.requested_files = 10;
  p.imported_count = 4;
  p.skipped_count = 1;
  p.failed_count = 2;
  p.unprocessed_count = 3;
  p.task_id = "t1";
  p.processed = 7;
  p.total = 10;
  p.processed_bytes = 1024;
  p.total_bytes = 4096;
  p.stage = "probe";
  p.stage_failed = 1;
  p.stage_skipped = 2;
  return p;
}

TEST(WebviewEventTest, EveryChannelAndPayloadMatchesTheUiContract) {
  // Some values are chosen for their edges. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, and 18446744073709551615 is the largest unsigned 64-bit value, so both show that
  // integers never pass through a floating or signed type. The negative ids and times keep their
  // sign. The backup case with two values relies on the struct's defaults, "backup" and 0, and the
  // empty list must give "[]" and not null.
  const Case cases[] = {
      {E{E::FolderProgress{sample_import()}}, "folder:progress",
       R"({"revision":3,"current_file":"/media/a.mp4","stopping":false,"cancelled":false,"requested_files":10,)"
       R"("imported_count":4,"skipped_count":1,"failed_count":2,"unprocessed_count":3,"task_id":"t1","processed":7,)"
       R"("total":10,"processed_bytes":1024,"total_bytes":4096,"done":false,"stage":"probe","stage_failed":1,)"
       R"("stage_skipped":2,"error":null})"},
      {E{E::FolderDeleteProgress{{"d1", 2, 5, true}}}, "folder:delete_progress",
       R"({"task_id":"d1","processed":2,"total":5,"done":true})"},
      {E{E::VolumesChanged{{Volume{7, "external", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "Disk", std::nullopt, true,
                                  false, 100, -5}}}},
       "volumes:changed",
       R"([{"id":7,"kind":"external","stableKey":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","label":"Disk",)"
       R"("lastMountPath":null,"isOnline":true,"isReadOnly":false,"firstSeenAt":100,"lastSeenAt":-5}])"},
      {E{E::VolumesDetected{{DetectedVolume{"k", "USB", "/media/u/USB", false}}}}, "volumes:detected",
       R"([{"stableKey":"k","label":"USB","mountPath":"/media/u/USB","isRegistered":false}])"},
      {E{E::PlayerUpdated{{PlayerInstanceMeta{"i1", "s1", -3, "Movie", PlayerStatus::Playing, 1, 2}}}},
       "e2e-player-updated",
       R"([{"instanceId":"i1","sessionId":"s1","mediaId":-3,"mediaName":"Movie","status":"playing",)"
       R"("createdAtMs":1,"expiresAtMs":2}])"},
      {E{E::CoversChanged{{1, -2, 9007199254740993}}}, "media:covers-changed", "[1,-2,9007199254740993]"},
      {E{E::CoversChanged{}}, "media:covers-changed", "[]"},
      {E{E::ThumbnailProgressChanged{{5, 4, 3, 1, 0}}}, "media:thumbnail-progress",
       R"({"total":5,"done":4,"generated":3,"without":1,"cancelled":0})"},
      {E{E::BackupProgressChanged{{1, 2}}}, "media:backup-progress",
       R"({"done":1,"total":2,"kind":"backup","recorded":0})"},
      {E{E::BackupProgressChanged{{7, 7, "claim", 0}}}, "media:backup-progress",
       R"({"done":7,"total":7,"kind":"claim","recorded":0})"},
      {E{E::PreviewFramesProgressChanged{{-1, true, false}}}, "media:preview-frames-progress",
       R"({"remaining":-1,"active":true,"started":false})"},
      {E{E::AutoImported{18446744073709551615ull}}, "media:auto-imported", "18446744073709551615"},
      {E{E::Maintenance{Progress{"encrypted-names", 2, 3}}}, "app:maintenance",
       R"({"kind":"encrypted-names","done":2,"total":3})"},
      {E{E::Maintenance{std::nullopt}}, "app:maintenance", "null"},
      {E{E::VaultLockedEvent{{VaultLockReason::Shortcut}}}, "e2e:vault-locked", R"({"reason":"shortcut"})"},
      {E{E::VaultLockedEvent{{VaultLockReason::ScreenLocked}}}, "e2e:vault-locked", R"({"reason":"screenLocked"})"},
      {E{E::SpeechModelProgress{{SpeechModel::FunAsrNano, {InstallPhase::Downloading, 10, 100, std::nullopt, 5000}}}},
       "ai:speech-model-progress",
       R"({"model":"fun_asr_nano","phase":"downloading","done":10,"total":100,"error":null,"spaceNeeded":5000})"},
      {E{E::SubtitleGenerateProgress{{4, 5, "a.mkv", GenerationPhase::NoSpeech, 0.1f, std::nullopt, "x.srt"}}},
       "subtitles:generate-progress",
       R"({"mediaId":4,"resourceId":5,"fileName":"a.mkv","phase":"no_speech","fraction":0.1,"error":null,)"
       R"("sameAs":"x.srt"})"},
      {E{E::SubtitleGenerateProgress{{4, 5, "a.mkv", GenerationPhase::Failed, std::nanf(""), "boom", std::nullopt}}},
       "subtitles:generate-progress",
       R"({"mediaId":4,"resourceId":5,"fileName":"a.mkv","phase":"failed","fraction":null,"error":"boom",)"
       R"("sameAs":null})"},
      {E{E::SemanticModelProgress{{InstallPhase::Failed, 0, 0, "no space", std::nullopt}}}, "ai:semantic-model-progress",
       R"({"phase":"failed","done":0,"total":0,"error":"no space","spaceNeeded":null})"},
      {E{E::SemanticIndexProgress{{3, 9, true}}}, "ai:semantic-index-progress",
       R"({"indexed":3,"total":9,"indexing":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webview_event_channel(c.event), c.channel);
    // The channel is printed on failure because it tells which row of the table broke.
    EXPECT_EQ(webview_event_payload(c.event), c.payload) << c.channel;
  }
}

// Completes the table above, which already covers "playing", "shortcut", "screenLocked",
// "downloading" and a few others. Together they leave no enumerator's word unchecked.
TEST(WebviewEventTest, EnumerationTextsAreTheUiWords) {
  EXPECT_EQ(player_status_name(PlayerStatus::Opening), "opening");
  EXPECT_EQ(player_status_name(PlayerStatus::Closed), "closed");
  EXPECT_EQ(player_status_name(PlayerStatus::Failed), "failed");
  EXPECT_EQ(vault_lock_reason_name(VaultLockReason::Sleep), "sleep");
  EXPECT_EQ(vault_lock_reason_name(VaultLockReason::Idle), "idle");
  // Only the first element names std::pair. That fixes the element type of the list, and the
  // remaining braces are converted to it.
  for (auto [phase, text] : {std::pair{InstallPhase::Verifying, "verifying"}, {InstallPhase::Extracting, "extracting"},
                             {InstallPhase::Done, "done"}, {InstallPhase::Cancelled, "cancelled"}}) {
    EXPECT_EQ(install_phase_name(phase), text);
  }
  EXPECT_EQ(speech_model_name(SpeechModel::Parakeet), "parakeet");
  for (auto [phase, text] : {std::pair{GenerationPhase::Loading, "loading"}, {GenerationPhase::Transcribing, "transcribing"},
                             {GenerationPhase::Done, "done"}, {GenerationPhase::AlreadyAttached, "already_attached"},
                             {GenerationPhase::Cancelled, "cancelled"}}) {
    EXPECT_EQ(generation_phase_name(phase), text);
  }
}

TEST(WebviewEventTest, FractionsAreWrittenAsShortFloatsAndNonFiniteAsNull) {
  auto payload = [](float f) {
    GenerationProgress g;
    g.fraction = f;
    std::string json = webview_event_payload(E{E::SubtitleGenerateProgress{g}});
    // The 11 is the length of the searched text: eight letters, two quotes and the colon. The
    // value then runs up to the next comma, which exists because "error" is written after
    // "fraction".
    auto at = json.find("\"fraction\":") + 11;
    return json.substr(at, json.find(',', at) - at);
  };
  // A whole fraction keeps its ".0" because it is stored as a floating value; stored as an integer
  // it would read "0".
  EXPECT_EQ(payload(0.0f), "0.0");
  EXPECT_EQ(payload(1.0f), "1.0");
  EXPECT_EQ(payload(0.25f), "0.25");
  // Not exact in binary: 0.3f widened to double would print as 0.30000001192092896.
  EXPECT_EQ(payload(0.3f), "0.3");
  EXPECT_EQ(payload(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(payload(-std::numeric_limits<float>::infinity()), "null");
}

// The desktop toolkit adopts the user's locale; with a decimal comma the fractions must still
// reach the UI as written, not cut at the decimal point.
TEST(WebviewEventTest, FractionsDoNotDependOnTheUsersNumericLocale) {
  kz::testing::ScopedCommaDecimalLocale comma;
  // The check needs a locale that really uses a decimal comma. Where none can be set up the test
  // is skipped, since it would pass without proving anything.
  if (!comma.available()) GTEST_SKIP() << "localedef is not available";
  GenerationProgress g;
  g.fraction = 0.5f;
  const std::string json = webview_event_payload(E{E::SubtitleGenerateProgress{g}});
  // The comma in the searched text closes the number, so a longer value such as 0.51 does not
  // match, and neither does a 0 cut off at the decimal point.
  EXPECT_NE(json.find("\"fraction\":0.5,"), std::string::npos) << json;
}

TEST(WebviewEventTest, FileNamesThatAreNotUtf8StillReachTheUi) {
  ImportProgress p;
  // The byte 0xFF never occurs in valid UTF-8. The space after the escape also ends it: a hex
  // digit in that place would be read as part of the same escape.
  p.current_file = std::string("/media/bad\xff name.mp4");
  const std::string json = webview_event_payload(E{E::FolderProgress{p}});
  // EF BF BD is the UTF-8 form of U+FFFD. Only the bad byte is replaced, and the rest of the name
  // arrives unchanged.
  EXPECT_NE(json.find("\"current_file\":\"/media/bad\xEF\xBF\xBD name.mp4\""), std::string::npos) << json;
}

}  // namespace
}  // namespace kz::app_support
