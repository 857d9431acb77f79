/*
 * Turns JSON requests about players and media streams into calls on the player manager, the
 * session store and the library, and turns the results back into JSON. The field helpers come
 * first in each request that has arguments: they check presence and type, and their text goes back
 * as an invalid-argument error on `request`. Failures of the work itself come back as plain
 * messages. Opening a player and opening a window stream share one request shape, a session and an
 * item, while a plain file stream depends on the open library instead. Close, control and list act
 * on what the player manager holds; no state is kept here between calls.
 */
#include "e2e_player/player_commands.hpp"

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "app-support/webview_event.hpp"
#include "app_state/app_paths.hpp"
#include "e2e-core/session.hpp"
#include "e2e/vault_mode.hpp"
#include "e2e_player/player_control.hpp"
#include "e2e_player/player_engine.hpp"
#include "e2e/playable_media.hpp"
#include "e2e_player/player_open.hpp"
#include "e2e_player/player_streams.hpp"
#include "media_lib/database.hpp"

namespace kz::e2e_player {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

// Names the kind of a value for error texts. Integers and floats both count as "number", and what
// is left at the end, normally an object, is called "map".
std::string json_type_name(const Json& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return "boolean";
  if (j.is_number()) return "number";
  if (j.is_string()) return "string";
  if (j.is_array()) return "sequence";
  return "map";
}

// The pointer leads into `record`, which must outlive it. A field that is present but null counts
// as found; rejecting its type is left to the caller.
std::expected<const Json*, std::string> field(const Json& record, const char* key) {
  if (!record.is_object()) return std::unexpected("invalid type: " + json_type_name(record) + ", expected a record");
  auto it = record.find(key);
  if (it == record.end()) return std::unexpected(std::string("missing field `") + key + "`");
  return &*it;
}

// Returns a copy, so the result does not depend on the request. An empty string passes, as only
// presence and type are checked.
std::expected<std::string, std::string> text_field(const Json& record, const char* key) {
  auto f = field(record, key);
  if (!f) return std::unexpected(f.error());
  if (!(*f)->is_string()) return std::unexpected("invalid type: " + json_type_name(**f) + ", expected a string");
  return (*f)->get<std::string>();
}

// {"type":"seek","seconds":12.5} gives Seek with 12.5. For the other types `seconds` stays 0, and
// one that was sent is ignored.
std::expected<PlayerControlKind, std::string> control_kind_from_json(const Json& j) {
  auto type = text_field(j, "type");
  if (!type) return std::unexpected(type.error());
  using Type = PlayerControlKind::Type;
  // The error text at the end lists the same names by hand, so a new entry has to be added there
  // as well.
  static const std::pair<const char*, Type> kTypes[] = {{"play", Type::Play},
                                                        {"pause", Type::Pause},
                                                        {"toggle_pause", Type::TogglePause},
                                                        {"seek", Type::Seek},
                                                        {"stop", Type::Stop}};
  for (const auto& [name, value] : kTypes) {
    if (*type != name) continue;
    PlayerControlKind kind{value, 0};
    if (value == Type::Seek) {
      auto seconds = field(j, "seconds");
      if (!seconds) return std::unexpected(seconds.error());
      // Whole numbers are accepted too: 12 becomes 12.0.
      if (!(*seconds)->is_number()) {
        return std::unexpected("invalid type: " + json_type_name(**seconds) + ", expected f64");
      }
      kind.seconds = (*seconds)->get<double>();
    }
    return kind;
  }
  return std::unexpected("unknown variant `" + *type +
                         "`, expected one of `play`, `pause`, `toggle_pause`, `seek`, `stop`");
}

struct SessionMedia {
  std::string session_id;
  int64_t media_id = 0;
};

// The `request` argument naming a vault session and one of its items: {session_id, media_id}.
std::expected<SessionMedia, CommandError> session_media_request(Call& call) {
  const Json& request = call.arg("request");
  auto session_id = text_field(request, "session_id");
  if (!session_id) return std::unexpected(call.invalid_args("request", session_id.error()));
  auto media = field(request, "media_id");
  if (!media) return std::unexpected(call.invalid_args("request", media.error()));
  // Only integers pass: 7 is taken, while 7.0 and "7" are refused, although the message calls 7.0
  // a "number".
  if (!(*media)->is_number_integer()) {
    return std::unexpected(call.invalid_args("request", "invalid type: " + json_type_name(**media) + ", expected i64"));
  }
  return SessionMedia{std::move(*session_id), (*media)->get<int64_t>()};
}

// Arguments are checked before any service is looked up, so a malformed request gets its own error
// even when the player manager is missing.
Outcome player_open_body(Call& call) {
  auto target = session_media_request(call);
  if (!target) return std::unexpected(target.error());
  (void)call.state<e2e::VaultModeStore>();
  // Looked up through the registry so that a missing service can be tested for and answered with a
  // message. The manager goes into the environment as a shared pointer.
  auto players = call.registry().get<PlayerManager>();
  auto paths = call.registry().get<app::AppPaths>();
  if (!players) return std::unexpected(CommandError::message("player manager is not set up"));
  if (!paths) return std::unexpected(CommandError::message("application folders are not set up"));
  PlayerEnv env{players, call.state<e2e_core::SessionStore>(), call.state<media_lib::Database>(), call.runtime(),
                paths->player_temp_dir};
  auto opened = player_open(env, PlayerOpenRequest{target->session_id, target->media_id});
  if (!opened) return std::unexpected(CommandError::message(opened.error()));
  // The description is filled by app_support::to_json and placed under the single key "instance".
  Json instance;
  app_support::to_json(instance, *opened);
  return Json{{"instance", std::move(instance)}};
}

// A stream the window's media element plays, as both stream commands answer it.
template <class Grant>
Json stream_answer(const Grant& opened) {
  // These keys are camel case, unlike the snake case of the requests. A grant type needs just
  // these five members to be answered here.
  return Json{{"streamId", opened.stream_id},
              {"url", opened.url},
              {"contentType", opened.content_type},
              {"totalBytes", opened.total_bytes},
              {"expiresAtMs", opened.expires_at_ms}};
}

// A stream of a vault item for the window's own media elements: the URL goes into a <video> or
// <audio> element as it is.
Outcome player_window_stream_body(Call& call) {
  // Takes the same request as player_open but needs no temporary folder, so the application paths
  // are not looked up.
  auto target = session_media_request(call);
  if (!target) return std::unexpected(target.error());
  auto players = call.registry().get<PlayerManager>();
  if (!players) return std::unexpected(CommandError::message("player manager is not set up"));
  auto opened = open_window_stream(*players, call.runtime(), call.state<e2e_core::SessionStore>(),
                                   call.state<media_lib::Database>(), target->session_id, target->media_id);
  if (!opened) return std::unexpected(CommandError::message(opened.error()));
  return stream_answer(*opened);
}

// A plain item for the window's own media elements: its own copy, as the catalogue knows it,
// served read-only on the loopback server (the web view's media engine fetches only http URLs).
Outcome player_file_stream_body(Call& call) {
  const Json& request = call.arg("request");
  // Checked here and not by session_media_request, because a plain item has no session to name. A
  // missing media_id and one of the wrong type get the same message.
  if (!request.is_object()) return std::unexpected(call.invalid_args("request", "expected an object"));
  auto id = request.find("media_id");
  if (id == request.end() || !id->is_number_integer()) {
    return std::unexpected(call.invalid_args("request", "media_id is required"));
  }
  auto players = call.registry().get<PlayerManager>();
  if (!players) return std::unexpected(CommandError::message("player manager is not set up"));
  // Taken as shared pointers: either may be absent when no library is open, and the callback below
  // needs them to make its weak references.
  auto db = call.registry().get<media_lib::Database>();
  auto active = call.registry().get<media_lib::ActiveLibrary>();
  if (!db || !active) return std::unexpected(CommandError::message("the library is not open"));
  const int64_t media_id = id->get<int64_t>();
  // A copy of the library's name at this moment. The callback compares it with the active one
  // later, so a switch to another library is noticed.
  const std::string library = active->get();
  // Loaded now for the content type and size that the stream announces, and so that an item that
  // cannot be played is refused before a stream is opened.
  auto media = e2e::load_plain_playable_media(*db, media_id, library);
  if (!media) return std::unexpected(CommandError::message(media.error()));
  // Asked at every request of the stream: it serves only while its item stays in this library,
  // this library stays open and its copy opens through the one road to an item's file.
  PlainItemOpen open = [weak_db = std::weak_ptr(db), weak_active = std::weak_ptr(active), media_id,
                        library]() -> std::expected<std::optional<fs_support::File>, std::string> {
    // Weak references keep a stream that is still registered from holding the database or library
    // open. The locks hold them for the length of one call.
    auto db = weak_db.lock();
    auto active = weak_active.lock();
    // An empty optional means the item is no longer available, which is kept apart from an error
    // in opening its file. A stream made in library A gets this answer as soon as B is active.
    if (!db || !active || active->get() != library) return std::optional<fs_support::File>();
    return e2e::open_plain_playable_file(*db, media_id, library);
  };
  // The type and size are those read above; the file itself is opened by the callback, which is
  // handed over to the stream.
  auto opened = open_plain_stream(*players, call.runtime(), media->content_type, media->byte_size, std::move(open));
  if (!opened) return std::unexpected(CommandError::message(opened.error()));
  return stream_answer(*opened);
}

// The answer is whatever player_close reports for the id; an error becomes a message.
Outcome player_close_body(Call& call) {
  auto id = text_field(call.arg("request"), "instance_id");
  if (!id) return std::unexpected(call.invalid_args("request", id.error()));
  auto closed = player_close(call.state<PlayerManager>(), *id);
  if (!closed) return std::unexpected(CommandError::message(closed.error()));
  return Json(*closed);
}

// With no players the answer is an empty array, not null.
Outcome player_list_body(Call& call) {
  Json list = Json::array();
  for (const auto& meta : list_players(call.state<PlayerManager>())) {
    Json entry;
    app_support::to_json(entry, meta);
    list.push_back(std::move(entry));
  }
  return list;
}

// A request looks like {"instance_id":"p1","command":{"type":"pause"}}. The id, the presence of
// the command and its content are checked in that order, the first problem is reported, and
// nothing is sent to the player until all three pass.
Outcome player_control_body(Call& call) {
  const Json& request = call.arg("request");
  auto id = text_field(request, "instance_id");
  if (!id) return std::unexpected(call.invalid_args("request", id.error()));
  auto command = field(request, "command");
  if (!command) return std::unexpected(call.invalid_args("request", command.error()));
  auto kind = control_kind_from_json(**command);
  if (!kind) return std::unexpected(call.invalid_args("request", kind.error()));
  auto sent = player_control(call.state<PlayerManager>(), *id, *kind);
  if (!sent) return std::unexpected(CommandError::message(sent.error()));
  return Json(*sent);
}

// Takes no arguments and resolves the engine anew at each call. Finding none is an ordinary
// answer, null, so the caller can tell it from a failure.
Outcome player_engine_name_body(Call&) {
  auto engine = resolve_player_engine();
  if (!engine) return Json(nullptr);
  return Json(std::string(player_engine_name(engine->kind)));
}

}  // namespace

// The bodies above have internal linkage, so these names are how the rest of the program reaches
// them; renaming one breaks its callers.
void register_player_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("player_open", player_open_body);
  (void)dispatcher.register_body("player_window_stream", player_window_stream_body);
  (void)dispatcher.register_body("player_file_stream", player_file_stream_body);
  (void)dispatcher.register_body("player_close", player_close_body);
  (void)dispatcher.register_body("player_list", player_list_body);
  (void)dispatcher.register_body("player_control", player_control_body);
  (void)dispatcher.register_body("player_engine_name", player_engine_name_body);
}

}  // namespace kz::e2e_player
