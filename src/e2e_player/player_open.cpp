/*
 * Turns an encrypted vault item into something playable, then either launches an external player
 * on it or grants a loopback stream without one. Both paths resolve the session, load the medium,
 * open its encrypted file and compare the file with its header before a stream or player exists. A
 * PreparedStream owns the token or temporary file until release() hands that backing to a
 * PlayerInstance, which is then registered with the PlayerManager. From registration on, cleanup
 * goes through the manager: player_close, the monitor of a launched player, or the sweep made by a
 * later open of the same use.
 */
#include "e2e_player/player_open.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "app_state/shared_codes.hpp"
#include "e2e-core/decrypt.hpp"
#include "e2e-core/media_reader.hpp"
#include "e2e-core/session.hpp"
#include "e2e/playable_media.hpp"
#include "e2e_player/player_control.hpp"
#include "fs-support/file.hpp"
#include "fs-support/private_files.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::e2e_player {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kelmo_zib_lib::e2e_player";

std::string trimmed(std::string_view text) { return std::string(util::trim(text)); }

// The IINA application binary beside a resolved iina-cli, when it exists.
fs::path iina_program(const fs::path& cli) {
  std::error_code ec;
  // Follows symbolic links, so a link to iina-cli in some bin folder leads to the real folder
  // where the application binary sits. When the path cannot be resolved, or has no such neighbour,
  // the given path is returned unchanged.
  fs::path real = fs::canonical(cli, ec);
  if (!ec) {
    fs::path app = real.parent_path() / "IINA";
    if (fs::exists(app, ec)) return app;
  }
  return cli;
}

std::string header_command(const std::string& token) {
  // The property is a list with one string per header, hence the inner array. Token "abc" gives
  // ["set_property","http-header-fields",["Authorization: Bearer abc"]].
  return nlohmann::json::array({"set_property", "http-header-fields",
                                nlohmann::json::array({"Authorization: Bearer " + token})})
      .dump();
}

std::string load_command(const std::string& target) {
  // The replace handler matters for a target that is not valid UTF-8: the default dump() would
  // throw, while this one writes U+FFFD for the bad bytes.
  return nlohmann::json::array({"loadfile", target, "replace"}).dump(-1, ' ', false,
                                                                     nlohmann::json::error_handler_t::replace);
}

// One watcher per launched player: a player that exits by itself is closed (its token revoked,
// its files removed) and the UI told, within about one period. It watches on the runtime's
// blocking pool, so the process's exit waits for it as for any other work of the runtime.
void start_monitor(app_support::Runtime& runtime, std::weak_ptr<PlayerManager> manager,
                   std::shared_ptr<PlayerInstance> instance) {
  (void)runtime.spawn_blocking([manager = std::move(manager), instance = std::move(instance)] {
    auto span = KZ_SPAN(obs::Level::Info, "player_monitor", {{"instance_id", instance->instance_id()}});
    for (;;) {
      // The weak pointer keeps this long-lived task from holding the manager alive, while the
      // shared instance stays valid even after the manager has dropped it.
      switch (instance->watch_child(kMonitorPeriod)) {
        case PlayerInstance::ChildState::Gone: return;  // a shutdown took the child
        // This continues the for loop, not the switch, and so starts the next period of watching.
        case PlayerInstance::ChildState::Running: continue;
        case PlayerInstance::ChildState::Ended: {
          auto players = manager.lock();
          if (!players) return;
          KZ_INFO(kTarget, "[e2e-player] player {} exited", instance->instance_id());
          // The child has already ended, so nothing is killed. The update goes out only if this
          // call closed the instance; a player_close that took it first posts its own.
          if (close_player_instance(*players, instance->instance_id(), /*kill=*/false)) post_players_updated(*players);
          return;
        }
      }
    }
  });
}

// A new file only we can read (O_EXCL, no symbolic link followed, mode 0600), reported to the
// write gate's observer like every file the gate creates.
fs_support::IoResult<fs_support::File> create_private_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // errno is read before another call can overwrite it. Descriptor 0 counts as a success, because
  // open signals failure with a negative value.
  fs_support::IoResult<fs_support::File> result =
      fd >= 0 ? fs_support::IoResult<fs_support::File>(fs_support::File(fd))
              : std::unexpected(std::error_code(errno, std::generic_category()));
  // Runs for a failed open as well, since the result carries either the file or the error code.
  fs_support::report_gate_open(fs_support::WriteOp::CreateFile, path, result, std::source_location::current());
  return result;
}

// The item's file, as it is now, holds the sealed payload its header promises. The header's
// plaintext size is not authenticated until a chunk opens: a file cut short, or one whose header
// claims more than it holds, is refused before a stream is made or a player started for it.
std::expected<void, std::string> ensure_file_holds_its_claim(const e2e_core::EncryptedMediaReader& reader) {
  auto file = e2e_core::FileSource::open(reader.path, 8 * 1024);
  if (!file) return std::unexpected("failed to reopen encrypted media: " + file.error());
  // Three outcomes are kept apart: no value means the size could not be read and passes that error
  // on, false means the file falls short and gives kDamagedFileMessage, true lets the open
  // proceed.
  auto intact = e2e_core::holds_claimed_payload(reader, *file);
  if (!intact) return std::unexpected("failed to read encrypted media size: " + intact.error());
  if (!*intact) return std::unexpected(kDamagedFileMessage);
  return {};
}

// Closes an instance the way player_close does, for a failed open past registration.
void close_failed_open(PlayerManager& manager, const std::string& instance_id) {
  (void)player_close(manager, instance_id);
}

}  // namespace

std::vector<std::string> player_launch_args(const PlayerEngine& engine, const fs::path& socket,
                                            const std::string& token, const std::string& target) {
  switch (engine.kind) {
    // Neither token nor target appears here; player_open sends both over the socket once it
    // answers.
    case PlayerEngineKind::Companion: return {engine.program.string(), "--ipc-socket", socket.string()};
    case PlayerEngineKind::Mpv:
      // Idle mode keeps mpv running with nothing to play until the loadfile command arrives, and
      // --no-config keeps the user's own mpv settings out of it. The token is left out of this
      // line as well.
      return {engine.program.string(), "--no-config", "--idle=yes", "--force-window=immediate",
              "--input-ipc-server=" + socket.string()};
    case PlayerEngineKind::Iina: {
      std::vector<std::string> args{iina_program(engine.program).string(), "--no-stdin", "--keep-running",
                                    "--mpv-input-ipc-server=" + socket.string()};
      // IINA takes the header and the target at launch, so player_open sends it no commands
      // afterwards. A temporary file has no token, and then this argument is dropped entirely
      // rather than passed empty.
      if (!token.empty()) args.push_back("--mpv-http-header-fields=Authorization: Bearer " + token);
      args.push_back(target);
      return args;
    }
  }
  return {};
}

std::expected<PreparedStream, std::string> prepare_player_stream(
    PlayerManager& manager, app_support::Runtime& runtime, const e2e_core::VaultSession& session,
    const std::string& stream_id, std::shared_ptr<const e2e_core::EncryptedMediaReader> reader,
    const fs::path& temp_dir) {
  // Chunked items leave here as a stream and write no plaintext to disk; the rest of the function
  // serves single-shot items only. The reader must not be null.
  if (!reader->not_chunked) return prepare_chunked_stream(manager, runtime, session, stream_id, std::move(reader));

  // The file never outlives its session. With now at 10,000, a lifetime of 5,000 and a session
  // ending at 12,000, the result is 12,000 rather than 15,000.
  const uint64_t expires_at_ms = std::min(util::now_ms_checked() + kStreamLifetimeMs, session.expires_at_ms);
  if (auto made = fs_support::create_private_dir_all(temp_dir); !made) {
    return std::unexpected("failed to create player cache dir: " + made.error().message());
  }
  (void)fs_support::make_private(temp_dir, fs_support::PrivateKind::Folder);
  const auto extension = reader->header.original_format_code
                             ? e2e_core::extension_for_format_code(*reader->header.original_format_code)
                             : std::nullopt;
  // The extension falls back to "bin" when the header has no format code or the code has no known
  // extension: stream id "ab" then gives "ab.bin".
  const fs::path path = temp_dir / (stream_id + "." + std::string(extension.value_or("bin")));
  auto file = create_private_file(path);
  if (!file) return std::unexpected("failed to create legacy player temp file: " + file.error().message());
  // From here on the prepared stream owns the file: any failure below deletes it.
  PreparedStream prepared(manager.token_registry(), stream_id, StreamBacking(StreamBackingLegacyFile{path}),
                          expires_at_ms);
  // Wiped once it is written. Its errors name their step (reopening, seeking, reading the
  // payload, opening it).
  auto plaintext = e2e_core::decrypt_all_held(*reader);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto written = file->write_all(plaintext->span());
  // Closed only after a complete write, and the result is checked because some write errors
  // surface only at close. The player opens the file by its path later, so it must be finished by
  // then.
  if (written) written = file->close();
  if (!written) return std::unexpected("failed to write decrypted payload: " + written.error().message());
  return prepared;
}

std::expected<PlayerInstanceMeta, std::string> player_open(const PlayerEnv& env, const PlayerOpenRequest& request) {
  PlayerManager& manager = *env.players;
  // 1-3: the request, the limit, the session.
  const std::string session_id = trimmed(request.session_id);
  if (session_id.empty()) return std::unexpected(std::string("session_id is required"));
  // Phone and window streams both carry remote = true, so only launched players count here. With
  // four of them open, 4 >= 4 refuses a fifth.
  const auto open_players = std::ranges::count_if(manager.instances(), [](const auto& i) { return !i->remote(); });
  if (static_cast<std::size_t>(open_players) >= kMaxPlayers) {
    return std::unexpected("too many active players; limit is " + std::to_string(kMaxPlayers));
  }
  auto session = env.sessions.get_session(session_id);
  if (!session) return std::unexpected(std::string("session not found"));

  // 4-6: the player program, the medium, its encrypted file.
  auto engine = env.resolve_engine();
  if (!engine) return std::unexpected(engine.error());
  auto media = e2e::load_playable_media(env.db, *session, request.media_id);
  if (!media) return std::unexpected(media.error());
  auto opened = e2e_core::open_encrypted_media(*session, media->path);
  if (!opened) return std::unexpected(opened.error());
  if (auto intact = ensure_file_holds_its_claim(*opened); !intact) return std::unexpected(intact.error());
  // The check above had to come first: opened is moved from here and must not be read again.
  auto reader = std::make_shared<const e2e_core::EncryptedMediaReader>(std::move(*opened));

  // 7-9: the instance's names and its stream.
  const std::string instance_id = util::new_uuid();
  auto socket_path = player_socket_path(instance_id);
  if (!socket_path) return std::unexpected(socket_path.error());
  (void)fs_support::gate_remove_file_if_exists(*socket_path);
  auto prepared = prepare_player_stream(manager, env.runtime, *session, instance_id, reader, env.player_temp_dir);
  if (!prepared) return std::unexpected(prepared.error());
  std::string token;
  std::string target;
  // For a temporary file the token stays empty, which later leaves the Authorization header out of
  // both the launch line and the commands.
  if (const auto* stream = std::get_if<StreamBackingStream>(&prepared->backing())) {
    token = stream->token;
    target = stream->url;
  } else {
    target = std::get<StreamBackingLegacyFile>(prepared->backing()).path.string();
  }

  // 10: launch, the standard streams on /dev/null and nothing else inherited.
  auto child = platform::ChildProcess::spawn(player_launch_args(*engine, *socket_path, token, target));
  // The prepared stream still owns its backing at this point, so returning here also removes a
  // temporary file made for the player.
  if (!child) {
    return std::unexpected("failed to launch " + std::string(player_engine_program_name(engine->kind)) + " from '" +
                           engine->program.string() + "': " + child.error());
  }

  // 11: register.
  auto instance = std::make_shared<PlayerInstance>(PlayerInstance::Fields{
      .instance_id = instance_id,
      .session_id = session_id,
      .media_id = media->id,
      .media_name = media->name,
      .socket_path = *socket_path,
      .created_at_ms = util::now_ms_checked(),
      .expires_at_ms = prepared->expires_at_ms(),
      .remote = false,
      .backing = prepared->release(),
  });
  // Set before registration, so that whoever takes the instance from the manager can also stop its
  // process.
  instance->set_child(std::move(*child));
  // The manager does not hold the instance in this case, so player_close would not find it, and
  // prepared no longer owns the backing. The token and the child therefore have to be dealt with
  // by hand.
  if (!manager.register_instance(instance)) {
    manager.tokens().revoke_for_stream(instance_id);
    shutdown_player_instance(*instance, /*kill=*/true);
    return std::unexpected(std::string("player instance registry lock poisoned"));
  }

  // 12: wait for the control socket.
  const auto began = std::chrono::steady_clock::now();
  // Connects first, then checks the limit, then sleeps, so even a limit of zero gets one attempt.
  // With 80 ms polls and a 5 s limit the last attempt comes at about 5040 ms, because at 4960 ms
  // the limit is not yet reached.
  for (;;) {
    if (connect_player_socket(*socket_path)) break;
    if (std::chrono::steady_clock::now() - began >= env.ready_limit) {
      // The instance is registered by now, so the ordinary close applies: it revokes the token,
      // kills the child and tells the UI.
      close_failed_open(manager, instance_id);
      return std::unexpected(std::string("mpv IPC endpoint did not become ready"));
    }
    std::this_thread::sleep_for(kReadyPoll);
  }

  // 13: the authorization header (over the socket, never on mpv's command line) and the load, in
  // this order on one connection.
  if (engine->kind != PlayerEngineKind::Iina) {
    std::vector<std::string> commands;
    // The header must be in place before loadfile makes mpv request the stream; in the other order
    // the request would carry no token and be refused.
    if (!token.empty()) commands.push_back(header_command(token));
    commands.push_back(load_command(target));
    if (auto sent = send_player_commands(*socket_path, commands); !sent) {
      close_failed_open(manager, instance_id);
      return std::unexpected(sent.error());
    }
  }

  // 14-15.
  instance->set_status(PlayerStatus::Playing);
  post_players_updated(manager);
  start_monitor(env.runtime, env.players, instance);
  // Looked up again because the monitor or a concurrent close may already have dropped the
  // instance.
  auto registered = manager.get(instance_id);
  if (!registered) return std::unexpected(std::string("player instance disappeared after open"));
  KZ_INFO(kTarget, "[e2e-player] opened {} for media {} with {}", instance_id, media->id,
          player_engine_name(engine->kind));
  return registered->meta();
}

std::expected<bool, std::string> player_close(PlayerManager& manager, const std::string& instance_id) {
  const std::string id = trimmed(instance_id);
  if (id.empty()) return std::unexpected(std::string("instance_id is required"));
  // Taking removes the instance from the manager, so a second close of the same id finds nothing
  // and returns false without repeating the steps below.
  auto instance = manager.take(id);
  if (!instance) return false;
  // Revoked first, so that the stream refuses requests while the player is still being asked to
  // quit.
  manager.tokens().revoke_for_stream(id);
  instance->set_status(PlayerStatus::Closed);
  // Streams without a player have an empty socket path and skip both the command and the wait.
  if (!instance->socket_path().empty()) {
    (void)send_player_command(instance->socket_path(), R"(["quit"])");  // a player already gone is fine
    // Blocks the caller for 150 ms to let the player leave by itself before the kill below.
    std::this_thread::sleep_for(kQuitGrace);
  }
  shutdown_player_instance(*instance, /*kill=*/true);
  post_players_updated(manager);
  return true;
}

namespace {

// What differs between a stream for a paired phone and one for the window's media elements.
struct UnlaunchedUse {
  bool in_window = false;
  // Must be at least 1: the sweep computes limit - 1 in an unsigned type, where 0 would wrap to a
  // huge value and evict nothing.
  std::size_t limit = 0;
  const char* single_shot_refusal = "";
};

// A stream registered without a player (phones, the window): the sweep of the streams of the
// same use (expired ones, then the oldest until there is room for one more), the checks, the
// prepared stream and the registration.
std::expected<RemoteStreamGrant, std::string> open_unlaunched_stream(PlayerManager& manager,
                                                                     app_support::Runtime& runtime,
                                                                     e2e_core::SessionStore& sessions,
                                                                     media_lib::Database& db,
                                                                     const std::string& session_id_in, int64_t media_id,
                                                                     const UnlaunchedUse& use) {
  const std::string session_id = trimmed(session_id_in);
  if (session_id.empty()) return std::unexpected(std::string("session_id is required"));

  {
    const uint64_t now = util::now_ms_checked();
    std::vector<std::shared_ptr<PlayerInstance>> live;
    std::vector<std::string> doomed;
    // Ids are only collected here and closed after the loop, so the list is not changed while it
    // is walked. Launched players and streams of the other use are passed over and never make room
    // for this one.
    for (auto& instance : manager.instances()) {
      if (!instance->remote() || instance->in_window() != use.in_window) continue;
      if (instance->expires_at_ms() <= now) {
        doomed.push_back(instance->instance_id());
      } else {
        live.push_back(instance);
      }
    }
    // Oldest first; the sequence number settles the order of streams created in the same
    // millisecond.
    std::ranges::sort(live, {}, [](const auto& i) { return std::pair(i->created_at_ms(), i->sequence()); });
    // Leaves at most limit - 1 live streams, so the new one fits. With a limit of 8 and 8 live, i
    // = 0 gives 8 > 7 and dooms the oldest, then i = 1 gives 7 > 7 and stops.
    for (std::size_t i = 0; live.size() - i > use.limit - 1; ++i) doomed.push_back(live[i]->instance_id());
    // There is no process to kill. The sweep precedes the checks below, so an open that fails on
    // its session or medium has still closed these streams.
    for (const auto& id : doomed) close_player_instance(manager, id, /*kill=*/false);
  }

  auto session = sessions.get_session(session_id);
  if (!session) return std::unexpected(std::string("session not found"));
  auto media = e2e::load_playable_media(db, *session, media_id);
  if (!media) return std::unexpected(media.error());
  auto opened = e2e_core::open_encrypted_media(*session, media->path);
  if (!opened) return std::unexpected(opened.error());
  // Tested before the size check, so a single-shot item gets this refusal even when its file is
  // also cut short.
  if (opened->not_chunked) return std::unexpected(std::string(use.single_shot_refusal));
  if (auto intact = ensure_file_holds_its_claim(*opened); !intact) return std::unexpected(intact.error());
  auto reader = std::make_shared<const e2e_core::EncryptedMediaReader>(std::move(*opened));

  const std::string stream_id = util::new_uuid();
  const std::string content_type(commands::mime_type_for_code(
      reader->header.original_format_code ? std::optional<int64_t>(*reader->header.original_format_code)
                                          : std::nullopt));
  // The size of the decrypted content, not of the encrypted file on disk.
  const uint64_t total_bytes = reader->plaintext_size();
  auto prepared = prepare_chunked_stream(manager, runtime, *session, stream_id, reader);
  if (!prepared) return std::unexpected(prepared.error());
  // Points into prepared, so the token and URL must be read before release() further down.
  const auto* stream = std::get_if<StreamBackingStream>(&prepared->backing());
  if (!stream) return std::unexpected(std::string("remote streaming does not support single-shot files"));

  // The port, read back from "http://127.0.0.1:<port>/stream/<id>".
  const std::string& url = stream->url;
  // The last colon is the one before the port, since the scheme's colon comes earlier and the path
  // has none. The slash is searched from there, which skips the two after the scheme.
  const size_t colon = url.rfind(':');
  const size_t slash = colon == std::string::npos ? std::string::npos : url.find('/', colon);
  uint32_t port = 0;
  // Requires one to five characters between colon and slash: ":8080/" has four. Five digits reach
  // 99999 at most, so the sum below cannot overflow, and the later test against 65535 rejects what
  // is too large for a port.
  bool port_ok = colon != std::string::npos && slash != std::string::npos && slash > colon + 1 && slash - colon - 1 <= 5;
  for (size_t i = colon + 1; port_ok && i < slash; ++i) {
    if (url[i] < '0' || url[i] > '9') port_ok = false;
    else port = port * 10 + static_cast<uint32_t>(url[i] - '0');
  }
  if (!port_ok || port > 65535) return std::unexpected(std::string("failed to derive loopback port"));

  // Copies the token and expiry while prepared still owns the backing; built after release(), it
  // would read through a pointer into what was given away.
  RemoteStreamGrant grant{stream_id, stream->token, "/stream/" + stream_id, static_cast<uint16_t>(port),
                          content_type, total_bytes, prepared->expires_at_ms()};
  // Window streams are marked remote too, which keeps them out of the player limit; in_window is
  // what separates the two uses in the sweep. The empty socket path tells player_close that there
  // is no player to ask.
  auto instance = std::make_shared<PlayerInstance>(PlayerInstance::Fields{
      .instance_id = stream_id,
      .session_id = session_id,
      .media_id = media->id,
      .media_name = media->name,
      .socket_path = {},
      .created_at_ms = util::now_ms_checked(),
      .expires_at_ms = prepared->expires_at_ms(),
      .remote = true,
      .in_window = use.in_window,
      .backing = prepared->release(),
  });
  // release() has already run, so prepared will not clean up, and the manager does not hold the
  // instance: the token is revoked here.
  if (!manager.register_instance(instance)) {
    manager.tokens().revoke_for_stream(stream_id);
    return std::unexpected(std::string("player instance registry lock poisoned"));
  }
  return grant;
}

// The token as a query value: letters, digits and "-._~" as they are, anything else %XX.
std::string query_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned so that values above 127 give a valid index into kHex. "+" is 0x2B:
  // 0x2B >> 4 is 2 and 0x2B & 15 is 11, which gives "%2B". A multi-byte character is escaped byte
  // by byte.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::expected<RemoteStreamGrant, std::string> open_remote_stream(PlayerManager& manager, app_support::Runtime& runtime,
                                                                 e2e_core::SessionStore& sessions,
                                                                 media_lib::Database& db,
                                                                 const std::string& session_id, int64_t media_id) {
  // This limit counts phone streams only, so opening one never closes a window stream.
  return open_unlaunched_stream(
      manager, runtime, sessions, db, session_id, media_id,
      {.in_window = false,
       .limit = kMaxRemoteStreams,
       .single_shot_refusal = "remote streaming requires a chunked (seekable) encrypted file"});
}

std::expected<WindowStreamGrant, std::string> open_window_stream(PlayerManager& manager, app_support::Runtime& runtime,
                                                                 e2e_core::SessionStore& sessions,
                                                                 media_lib::Database& db,
                                                                 const std::string& session_id, int64_t media_id) {
  // Shares the sweep, checks and registration with the phone streams, then folds the grant's port,
  // path and token into one URL.
  auto opened = open_unlaunched_stream(
      manager, runtime, sessions, db, session_id, media_id,
      {.in_window = true,
       .limit = kMaxWindowStreams,
       .single_shot_refusal = "in-window playback requires a chunked (seekable) encrypted file"});
  if (!opened) return std::unexpected(opened.error());
  // The token is escaped so that characters such as "&" or "+" cannot alter the query: stream "ab"
  // with token "a+b" ends in "/stream/ab?token=a%2Bb".
  return WindowStreamGrant{
      .stream_id = opened->stream_id,
      .url = "http://127.0.0.1:" + std::to_string(opened->loopback_port) + opened->stream_path +
             "?token=" + query_escaped(opened->token),
      .content_type = opened->content_type,
      .total_bytes = opened->total_bytes,
      .expires_at_ms = opened->expires_at_ms,
  };
}

}  // namespace kz::e2e_player
