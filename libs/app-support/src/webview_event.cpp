/*
 * Turns a WebviewEvent into the two strings sent to the UI: a channel name and a compact JSON
 * payload. Both entry points visit the event's variant; the payload one relies on nlohmann finding
 * the to_json overloads below by argument-dependent lookup, also for the elements of a list. The
 * JSON type is the ordered one, so keys come out in the order they are assigned and moving a line
 * changes the output. Enumerations pass through the name functions, and an empty optional is
 * written as null rather than left out. No state is kept between calls.
 */
#include "app-support/webview_event.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kz::app_support {

using ojson = nlohmann::ordered_json;

namespace {

// An empty optional becomes null and its key stays in the object, so the UI sees the same set of
// keys every time. Both branches are spelled as ojson because the conditional operator needs one
// common type.
template <class T>
ojson opt(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// A 32-bit float as the UI expects it: its shortest decimal form ("0.1", not the digits of the
// widened double), null when it is not finite.
ojson f32_json(float v) {
  // JSON has no notation for NaN or infinity, so both are caught before any formatting.
  if (!std::isfinite(v)) return nullptr;
  // Example: 0.1f widened to double prints as 0.10000000149011612. Its shortest float text is
  // "0.1", and reading that back gives the double that is written as 0.1 again.
  const std::string shortest = fmt::format("{}", v);
  // Read back without the C library's locale: under a user locale with a decimal comma,
  // strtod would stop at the "." and turn 0.5 into 0.
  double d = v;
  // `d` starts out as the plainly widened value, which remains the result if the text cannot be
  // parsed.
  std::from_chars(shortest.data(), shortest.data() + shortest.size(), d);
  return d;
}

// Joins several lambdas into one visitor: it inherits from each and brings all their call
// operators into one overload set. std::visit needs a match for every alternative, so without a
// catch-all lambda a newly added alternative fails to compile instead of being missed at run time.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
// Lets `overloaded{...}` deduce its base classes from the lambdas, whose types cannot be written
// out.
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace

// The switch has no default, so compilers can warn when an enumerator is not handled. The return
// after it is reached only by a value outside the enumeration, for instance one made by a cast.
// The other name functions follow the same pattern, each with its own fallback word.
std::string_view player_status_name(PlayerStatus status) {
  switch (status) {
    case PlayerStatus::Opening: return "opening";
    case PlayerStatus::Playing: return "playing";
    case PlayerStatus::Closed: return "closed";
    case PlayerStatus::Failed: return "failed";
  }
  return "failed";
}

std::string_view vault_lock_reason_name(VaultLockReason reason) {
  switch (reason) {
    case VaultLockReason::Sleep: return "sleep";
    case VaultLockReason::ScreenLocked: return "screenLocked";
    case VaultLockReason::Idle: return "idle";
    case VaultLockReason::Shortcut: return "shortcut";
  }
  return "idle";
}

std::string_view install_phase_name(InstallPhase phase) {
  switch (phase) {
    case InstallPhase::Downloading: return "downloading";
    case InstallPhase::Verifying: return "verifying";
    case InstallPhase::Extracting: return "extracting";
    case InstallPhase::Done: return "done";
    case InstallPhase::Failed: return "failed";
    case InstallPhase::Cancelled: return "cancelled";
  }
  return "failed";
}

// The words are part of what the UI matches on. They use snake_case here and in the generation
// phases, but camelCase in the lock reasons, so the style cannot be derived from the enumerator.
std::string_view speech_model_name(SpeechModel model) {
  switch (model) {
    case SpeechModel::Parakeet: return "parakeet";
    case SpeechModel::FunAsrNano: return "fun_asr_nano";
  }
  return "parakeet";
}

std::string_view generation_phase_name(GenerationPhase phase) {
  switch (phase) {
    case GenerationPhase::Loading: return "loading";
    case GenerationPhase::Transcribing: return "transcribing";
    case GenerationPhase::NoSpeech: return "no_speech";
    case GenerationPhase::Done: return "done";
    case GenerationPhase::AlreadyAttached: return "already_attached";
    case GenerationPhase::Failed: return "failed";
    case GenerationPhase::Cancelled: return "cancelled";
  }
  return "failed";
}

// The keys here are snake_case, while Volume and several other types below use camelCase. The
// split is visible to the UI and pinned by the tests, so it must not be evened out on one side
// only. Assigning a fresh object first drops whatever `j` held before.
void to_json(ojson& j, const ImportProgress& v) {
  j = ojson::object();
  j["revision"] = v.revision;
  j["current_file"] = opt(v.current_file);
  j["stopping"] = v.stopping;
  j["cancelled"] = v.cancelled;
  j["requested_files"] = v.requested_files;
  j["imported_count"] = v.imported_count;
  j["skipped_count"] = v.skipped_count;
  j["failed_count"] = v.failed_count;
  j["unprocessed_count"] = v.unprocessed_count;
  j["task_id"] = v.task_id;
  j["processed"] = v.processed;
  j["total"] = v.total;
  j["processed_bytes"] = v.processed_bytes;
  j["total_bytes"] = v.total_bytes;
  j["done"] = v.done;
  j["stage"] = v.stage;
  j["stage_failed"] = v.stage_failed;
  j["stage_skipped"] = v.stage_skipped;
  j["error"] = opt(v.error);
}

void to_json(ojson& j, const DeleteProgress& v) {
  j = ojson::object();
  j["task_id"] = v.task_id;
  j["processed"] = v.processed;
  j["total"] = v.total;
  j["done"] = v.done;
}

void to_json(ojson& j, const Volume& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["kind"] = v.kind;
  j["stableKey"] = v.stable_key;
  j["label"] = v.label;
  j["lastMountPath"] = opt(v.last_mount_path);
  j["isOnline"] = v.is_online;
  j["isReadOnly"] = v.is_read_only;
  j["firstSeenAt"] = v.first_seen_at;
  j["lastSeenAt"] = v.last_seen_at;
}

void to_json(ojson& j, const DetectedVolume& v) {
  j = ojson::object();
  j["stableKey"] = v.stable_key;
  j["label"] = v.label;
  j["mountPath"] = v.mount_path;
  j["isRegistered"] = v.is_registered;
}

void to_json(ojson& j, const PlayerInstanceMeta& v) {
  j = ojson::object();
  j["instanceId"] = v.instance_id;
  j["sessionId"] = v.session_id;
  j["mediaId"] = v.media_id;
  j["mediaName"] = v.media_name;
  // Written as a word, not as the enumerator's number, so reordering the enumeration does not
  // change the payload.
  j["status"] = player_status_name(v.status);
  j["createdAtMs"] = v.created_at_ms;
  j["expiresAtMs"] = v.expires_at_ms;
}

void to_json(ojson& j, const ThumbnailProgress& v) {
  j = ojson::object();
  j["total"] = v.total;
  j["done"] = v.done;
  j["generated"] = v.generated;
  j["without"] = v.without;
  j["cancelled"] = v.cancelled;
}

void to_json(ojson& j, const BackupProgress& v) {
  j = ojson::object();
  j["done"] = v.done;
  j["total"] = v.total;
  j["kind"] = v.kind;
  j["recorded"] = v.recorded;
}

void to_json(ojson& j, const PreviewFramesProgress& v) {
  j = ojson::object();
  j["remaining"] = v.remaining;
  j["active"] = v.active;
  j["started"] = v.started;
}

void to_json(ojson& j, const Progress& v) {
  j = ojson::object();
  j["kind"] = v.kind;
  j["done"] = v.done;
  j["total"] = v.total;
}

void to_json(ojson& j, const VaultLocked& v) {
  j = ojson::object();
  j["reason"] = vault_lock_reason_name(v.reason);
}

namespace {
// Appends to `j` without resetting it, so the caller must have made it an object. That lets two
// payloads share these fields while one of them puts its own key in front.
void install_fields(ojson& j, const InstallProgress& v) {
  j["phase"] = install_phase_name(v.phase);
  j["done"] = v.done;
  j["total"] = v.total;
  j["error"] = opt(v.error);
  j["spaceNeeded"] = opt(v.space_needed);
}
}  // namespace

void to_json(ojson& j, const InstallProgress& v) {
  j = ojson::object();
  install_fields(j, v);
}

void to_json(ojson& j, const SpeechModelInstallProgress& v) {
  j = ojson::object();
  j["model"] = speech_model_name(v.model);
  // Adds the progress fields next to "model" instead of nesting them under a key of their own, so
  // the UI reads "phase" at the same level for both kinds of install.
  install_fields(j, v.progress);
}

void to_json(ojson& j, const GenerationProgress& v) {
  j = ojson::object();
  j["mediaId"] = v.media_id;
  j["resourceId"] = v.resource_id;
  j["fileName"] = v.file_name;
  j["phase"] = generation_phase_name(v.phase);
  // Assigning the float directly would widen it and send its long digits, so it goes through
  // f32_json.
  j["fraction"] = f32_json(v.fraction);
  j["error"] = opt(v.error);
  j["sameAs"] = opt(v.same_as);
}

void to_json(ojson& j, const IndexProgress& v) {
  j = ojson::object();
  j["indexed"] = v.indexed;
  j["total"] = v.total;
  j["indexing"] = v.indexing;
}

std::string_view webview_event_channel(const WebviewEvent& event) {
  using E = WebviewEvent;
  return std::visit(overloaded{
                        [](const E::FolderProgress&) { return std::string_view("folder:progress"); },
                        [](const E::FolderDeleteProgress&) { return std::string_view("folder:delete_progress"); },
                        [](const E::VolumesChanged&) { return std::string_view("volumes:changed"); },
                        [](const E::VolumesDetected&) { return std::string_view("volumes:detected"); },
                        [](const E::PlayerUpdated&) { return std::string_view("e2e-player-updated"); },
                        [](const E::CoversChanged&) { return std::string_view("media:covers-changed"); },
                        [](const E::ThumbnailProgressChanged&) { return std::string_view("media:thumbnail-progress"); },
                        [](const E::BackupProgressChanged&) { return std::string_view("media:backup-progress"); },
                        [](const E::PreviewFramesProgressChanged&) {
                          return std::string_view("media:preview-frames-progress");
                        },
                        [](const E::AutoImported&) { return std::string_view("media:auto-imported"); },
                        [](const E::Maintenance&) { return std::string_view("app:maintenance"); },
                        [](const E::VaultLockedEvent&) { return std::string_view("e2e:vault-locked"); },
                        [](const E::SpeechModelProgress&) { return std::string_view("ai:speech-model-progress"); },
                        [](const E::SubtitleGenerateProgress&) {
                          return std::string_view("subtitles:generate-progress");
                        },
                        [](const E::SemanticModelProgress&) { return std::string_view("ai:semantic-model-progress"); },
                        [](const E::SemanticIndexProgress&) { return std::string_view("ai:semantic-index-progress"); },
                    },
                    event.value);
}

// The payload is whatever the alternative carries: an object for a struct, an array for a list, a
// bare number for a count, or null for an empty maintenance event.
std::string webview_event_payload(const WebviewEvent& event) {
  const ojson payload = std::visit(
      [](const auto& variant) {
        // The optional progress is the one payload type routed through opt. The other types
        // convert by themselves or through the overloads above.
        if constexpr (std::is_same_v<std::decay_t<decltype(variant.payload)>, std::optional<Progress>>) {
          return opt(variant.payload);
        } else {
          // The equals sign matters: with braces, nlohmann can take the value as an initializer
          // list and wrap it in an array of one element.
          ojson j = variant.payload;
          return j;
        }
      },
      event.value);
  // An indent of -1 gives a single line, and false leaves non-ASCII text as UTF-8. The replace
  // handler writes U+FFFD for invalid bytes; the default strict handler would throw on a file name
  // that is not UTF-8.
  return payload.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace kz::app_support
