/*
 * Answers one HTTP request from a phone by matching its method and path, checking the caller,
 * asking the library backend and writing the reply. Most routes take a signed request: the
 * signature names the device, its current rights are read from the registry, and a named session
 * is checked against the vaults it may use before the backend is called. Two routes go without a
 * signature: enrollment relies on the enrollment key and pairing code, and streaming relies on the
 * token handed out by an earlier grant. Sessions opened by an unlock are noted per device, and
 * closing one later depends on that note.
 */
#include "lib_server/lan_router.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "lib_server/lan_server.hpp"
#include "observability/log.hpp"
#include "util-common/text.hpp"

namespace kz::lib_server {

namespace {

using Json = nlohmann::ordered_json;
using http_mini::ByteStream;
using http_mini::HttpRequest;
using lan_access::TrustedDevice;

constexpr const char* kTarget = "lan_access";

void reply_json(ByteStream& out, int status, std::string_view reason, const Json& value) {
  std::string body;
  try {
    // With the replace handler, a name holding invalid UTF-8 is sent with replacement characters;
    // the default handler would throw. The body is complete before anything is written, so a
    // failure here can still be answered with a whole 500 reply.
    body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    KZ_WARN(kTarget, "[lan_access] serialize response: {}", e.what());
    (void)http_mini::write_response(out, 500, "Internal Server Error", "application/json", R"({"error":"internal error"})");
    return;
  }
  (void)http_mini::write_response(out, status, reason, "application/json", body);
}

void reply_error(ByteStream& out, int status, std::string_view reason, std::string_view text) {
  reply_json(out, status, reason, Json{{"error", std::string(text)}});
}
void reply_bad_request(ByteStream& out, std::string_view text) { reply_error(out, 400, "Bad Request", text); }
void reply_unauthorized(ByteStream& out) { reply_error(out, 401, "Unauthorized", "unauthorized"); }
void reply_forbidden(ByteStream& out, std::string_view text) { reply_error(out, 403, "Forbidden", text); }
void reply_not_found(ByteStream& out) { reply_error(out, 404, "Not Found", "not found"); }

// Establishes who signed the request, not what they may do. Handlers call it once per request and
// then look the device up by id where rights matter.
std::optional<TrustedDevice> authenticate(LanAccessServer& server, const HttpRequest& request) {
  return lan_access::authenticate_request(server.devices(), server.nonces(), request, server.now_ms());
}

// The device when it is signed and may browse; otherwise the reply is written.
std::optional<TrustedDevice> require_browse(ByteStream& out, LanAccessServer& server, const HttpRequest& request,
                                            std::string_view message) {
  auto device = authenticate(server, request);
  if (!device) {
    reply_unauthorized(out);
    return std::nullopt;
  }
  // Rights are read afresh: a change made a moment ago counts.
  auto current = server.devices().find_trusted(device->device_id);
  // A device that lost its trust since the signature check gets the same 403 as one without the
  // browse right; 401 is kept for requests that fail authentication.
  if (!current || !current->caps.can_browse) {
    reply_forbidden(out, message);
    return std::nullopt;
  }
  // The fresh record is returned, not the authenticated one, so the vault checks that follow use
  // the current rights too.
  return current;
}

// A device reaches a vault session only when it may unlock that vault.
bool may_use_vault(const TrustedDevice& device, const std::string& vault_id) {
  // The unlock right comes first: without it the vault list is not even read. With it, an absent
  // list admits every vault, while an empty list admits none. A list holding only "a" admits "a"
  // and refuses "b".
  if (!device.caps.can_unlock) return false;
  if (!device.caps.allowed_vault_ids) return true;
  const auto& ids = *device.caps.allowed_vault_ids;
  return std::find(ids.begin(), ids.end(), vault_id) != ids.end();
}

// The session a browsing request names, checked against the device's rights; a session the
// device may not use reads as one that does not exist.
std::expected<std::optional<std::string>, std::string> browse_session(LanAccessServer& server,
                                                                      const TrustedDevice& device,
                                                                      std::optional<std::string> session_id) {
  // An absent or blank session id is no error and goes on unchanged, leaving the backend to treat
  // the request as one without a usable session.
  if (!session_id || util::trim(*session_id).empty()) return session_id;
  auto vault = server.backend().session_vault_id(*session_id);
  // Only a live session of a forbidden vault is refused here. An id without a live session yields
  // no vault and passes through, so the backend gives its own answer.
  if (vault && !may_use_vault(device, *vault)) return std::unexpected(std::string("session not found or expired"));
  return session_id;
}

// Reads a whole decimal text or nothing. std::from_chars accepts a minus but no plus, so one
// leading plus is removed first: "+5" gives 5 and "-5" gives -5.
std::optional<int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // Rejects what removing the plus could otherwise let through: "+-5" would be read as -5. A lone
  // "+", an empty text and "++5" end here as well.
  if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && text[0] == '+')) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing stops quietly at the first foreign character, so "12a" is caught by the end check. A
  // number beyond 64 bits, such as 9223372036854775808, is caught by the error code.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<int32_t> parse_i32(std::string_view text) {
  auto v = parse_i64(text);
  // Checked before the cast, so 2147483648 gives none and does not wrap to a negative number.
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// The {id} of "/media/{id}<suffix>", or none when the path has another shape.
std::optional<std::string_view> media_id_text(std::string_view path, std::string_view suffix) {
  // The size check keeps prefix and suffix from sharing a slash. "/media/stream" matches both but
  // has 13 characters where 7 + 7 are needed; without the check, the length subtraction below
  // would wrap around. "/media/42/stream" has 16, which leaves 2 for "42". An empty id, as in
  // "/media//stream", passes here and is refused by parse_i64.
  if (!path.starts_with("/media/") || !path.ends_with(suffix) || path.size() < 7 + suffix.size()) return std::nullopt;
  return path.substr(7, path.size() - 7 - suffix.size());
}

// Parses without exceptions. Broken JSON, an empty body and valid JSON that is not an object all
// give none, so callers can look up members directly.
std::optional<Json> parse_object(std::string_view body) {
  auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

Json session_json(const RemoteSessionInfo& s) {
  return Json{{"vaultId", s.vault_id}, {"name", s.name}, {"sessionId", s.session_id}, {"expiresAt", s.expires_at}};
}

void handle_enroll(ByteStream& out, const HttpRequest& request, LanAccessServer& server) {
  auto body = parse_object(request.body);
  // An absent member and a null both read as none and leave ok alone; another type clears ok. That
  // separates an optional member left out from a malformed request.
  auto text_or_absent = [&](const char* key, bool& ok) -> std::optional<std::string> {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  // The lambda dereferences body, so it may run only when the body parsed. The guard below relies
  // on this.
  bool ok = body.has_value();
  std::optional<std::string> enroll_key, code, key, name;
  if (ok) {
    enroll_key = text_or_absent("enrollKey", ok);
    code = text_or_absent("pairingCode", ok);
    key = text_or_absent("devicePublicKey", ok);
    name = text_or_absent("deviceName", ok);
  }
  // The code and the public key are covered by the general message, whereas a missing enrollKey is
  // named on its own. The device name is optional and falls back to an empty text.
  if (!ok || !code || !key) return reply_bad_request(out, "invalid request body");
  if (!enroll_key) return reply_bad_request(out, "enrollKey is required");
  auto device = complete_enrollment(server, *enroll_key, *code, name.value_or(""), *key);
  if (!device) return reply_bad_request(out, device.error());
  // Success does not mean access: a device still pending is answered with approved false, and the
  // signed routes want a trusted one.
  reply_json(out, 200, "OK",
             Json{{"deviceId", device->device_id},
                  {"approved", device->status == lan_access::DeviceStatus::Trusted},
                  {"serverName", server.config().server_name}});
}

// The checks run from identity to body, trust, unlock right and rate limit, and only then is the
// password tried. Apart from the missing signature, which gives 401, refusals here are answered
// with 400 and a reason.
void handle_unlock(ByteStream& out, const HttpRequest& request, LanAccessServer& server) {
  auto signer = authenticate(server, request);
  if (!signer) return reply_unauthorized(out);
  auto body = parse_object(request.body);
  if (!body || !body->contains("password") || !(*body)["password"].is_string()) {
    return reply_bad_request(out, "invalid request body");
  }
  std::string password = (*body)["password"].get<std::string>();
  auto device = server.devices().find_trusted(signer->device_id);
  if (!device) return reply_bad_request(out, "device is not trusted");
  if (!device->caps.can_unlock) return reply_bad_request(out, "device is not permitted to remote-unlock");
  // The attempt is counted per device and before the backend sees the password, so a refused
  // attempt cannot tell whether the password would have opened a vault.
  if (auto admitted = server.limiter().admit(device->device_id, server.now_ms()); !admitted) {
    return reply_bad_request(out, admitted.error());
  }
  auto unlocked = server.backend().unlock_remote_vault(password);
  std::fill(password.begin(), password.end(), '\0');
  (*body)["password"] = "";
  if (!unlocked) return reply_bad_request(out, unlocked.error());
  // Which vault a password opens is known only after it has opened, so the per-vault right cannot
  // be checked earlier. The session just created must therefore be closed again, or it would stay
  // live without an owner; the audit entry is marked as denied.
  if (!may_use_vault(*device, unlocked->vault_id)) {
    server.backend().close_remote_session(unlocked->session_id);
    server.backend().audit_remote_unlock(device->device_id, unlocked->vault_id, true);
    return reply_bad_request(out, "device is not permitted to unlock this vault");
  }
  // This note is what later lets the device close the session through DELETE /sessions/{id};
  // without it that request would change nothing.
  server.note_session_opened(device->device_id, unlocked->session_id);
  server.backend().audit_remote_unlock(device->device_id, unlocked->vault_id, false);
  reply_json(out, 200, "OK",
             Json{{"vaultId", unlocked->vault_id}, {"sessionId", unlocked->session_id}, {"expiresAt", unlocked->expires_at}});
}

void handle_stream_grant(ByteStream& out, const HttpRequest& request, LanAccessServer& server, std::string_view id_text) {
  auto device = require_browse(out, server, request, "device may not stream");
  if (!device) return;
  auto id = parse_i64(id_text);
  if (!id) return reply_bad_request(out, "invalid media id");
  std::optional<std::string> session;
  // The body is optional: an empty one, an object without sessionId and a null sessionId all ask
  // for a stream without a session. A body that is present must still be a JSON object.
  if (!request.body.empty()) {
    auto body = parse_object(request.body);
    if (!body) return reply_bad_request(out, "invalid request body");
    if (auto it = body->find("sessionId"); it != body->end() && !it->is_null()) {
      if (!it->is_string()) return reply_bad_request(out, "invalid request body");
      session = it->get<std::string>();
    }
  }
  auto checked = browse_session(server, *device, session);
  if (!checked) return reply_bad_request(out, checked.error());
  auto grant = server.backend().grant_stream(*checked, *id, device->device_id);
  if (!grant) return reply_bad_request(out, grant.error());
  reply_json(out, 200, "OK",
             Json{{"streamUrl", grant->stream_url},
                  {"streamToken", grant->stream_token},
                  {"contentType", grant->content_type},
                  {"totalBytes", grant->total_bytes},
                  {"expiresAt", grant->expires_at}});
}

}  // namespace

// Routes are tried in order, and each match writes its reply and returns. A POST, DELETE or GET
// that fits no pattern falls through to the 404 at the end, so a known path with the wrong method
// also reads as not found.
void route_lan_request(ByteStream& out, const HttpRequest& request, LanAccessServer& server) {
  const auto target = http_mini::split_request_target(request.target);
  const std::string_view path = target.path;
  const std::string_view query = target.query.value_or("");
  const std::string& method = request.method;

  if (method == "POST" && path == "/enroll") return handle_enroll(out, request, server);
  if (method == "POST" && path == "/unlock") return handle_unlock(out, request, server);
  if (method == "POST") {
    if (auto id = media_id_text(path, "/stream")) return handle_stream_grant(out, request, server, *id);
  }
  if (method == "DELETE" && path.starts_with("/sessions/")) {
    auto device = authenticate(server, request);
    if (!device) return reply_unauthorized(out);
    // "/sessions/" is 10 characters long, so "/sessions/abc" leaves "abc". No browse right is
    // asked for, only a valid signature.
    const std::string session_id(path.substr(10));
    if (session_id.empty()) return reply_bad_request(out, "invalid session path");
    // A device closes only what its own unlock opened; any other id changes nothing.
    if (server.device_opened_session(device->device_id, session_id)) {
      server.backend().close_remote_session(session_id);
      server.forget_session(session_id);
    }
    // The empty object is sent whether or not a session was closed, so the caller cannot learn if
    // an id of another device exists.
    return reply_json(out, 200, "OK", Json::object());
  }
  if (method == "GET" && path == "/sessions") {
    auto device = authenticate(server, request);
    if (!device) return reply_unauthorized(out);
    auto current = server.devices().find_trusted(device->device_id).value_or(*device);
    Json list = Json::array();
    for (const auto& s : server.backend().list_remote_sessions()) {
      // Vaults out of reach are left out silently: a device without the unlock right gets an empty
      // list, not an error.
      if (may_use_vault(current, s.vault_id)) list.push_back(session_json(s));
    }
    return reply_json(out, 200, "OK", list);
  }
  if (method == "GET" && path == "/library/folders") {
    auto device = require_browse(out, server, request, "device may not browse");
    if (!device) return;
    auto session = browse_session(server, *device, http_mini::query_param(query, "session"));
    if (!session) return reply_bad_request(out, session.error());
    auto folders = server.backend().list_remote_folders(*session);
    if (!folders) return reply_bad_request(out, folders.error());
    Json list = Json::array();
    for (const auto& f : *folders) {
      Json item{{"id", f.id}, {"name", f.name}};
      // A folder without a parent has no parentId member at all, rather than a null one. Optional
      // media members below are left out in the same way.
      if (f.parent_id) item["parentId"] = *f.parent_id;
      item["mediaCount"] = f.media_count;
      list.push_back(std::move(item));
    }
    return reply_json(out, 200, "OK", list);
  }
  if (method == "GET" && path == "/library/media") {
    auto device = require_browse(out, server, request, "device may not browse");
    if (!device) return;
    auto session = browse_session(server, *device, http_mini::query_param(query, "session"));
    if (!session) return reply_bad_request(out, session.error());
    std::optional<int64_t> folder;
    // Unlike a media id in the path, an unreadable number here is not refused: "folder=abc" acts
    // as if no folder was given, and an offset beyond 32 bits as if none was.
    if (auto text = http_mini::query_param(query, "folder")) folder = parse_i64(*text);
    std::optional<int32_t> offset;
    if (auto text = http_mini::query_param(query, "offset")) offset = parse_i32(*text);
    auto media = server.backend().list_remote_media(*session, folder, offset);
    if (!media) return reply_bad_request(out, media.error());
    Json list = Json::array();
    for (const auto& m : *media) {
      Json item{{"id", m.id}, {"name", m.name}, {"kind", m.kind}};
      if (m.duration_seconds) item["durationSeconds"] = *m.duration_seconds;
      if (m.size_bytes) item["sizeBytes"] = *m.size_bytes;
      if (m.thumb_path) item["thumbPath"] = *m.thumb_path;
      list.push_back(std::move(item));
    }
    return reply_json(out, 200, "OK", list);
  }
  if (method == "GET") {
    if (auto id_text = media_id_text(path, "/thumb")) {
      auto device = require_browse(out, server, request, "device may not browse");
      if (!device) return;
      auto id = parse_i64(*id_text);
      if (!id) return reply_bad_request(out, "invalid media id");
      auto session = browse_session(server, *device, http_mini::query_param(query, "session"));
      if (!session) return reply_bad_request(out, session.error());
      auto thumb = server.backend().remote_thumbnail(*id, *session);
      if (!thumb) return reply_bad_request(out, thumb.error());
      (void)http_mini::write_response(out, 200, "OK", thumb->content_type, thumb->bytes);
      return;
    }
  }
  if ((method == "GET" || method == "HEAD") && path.starts_with("/stream/")) {
    const std::string_view stream_id = path.substr(8);
    // The bearer header wins over the token in the query, which is read only when the header gives
    // none. The device signature is not checked on this route.
    auto token = http_mini::bearer_token(request);
    if (!token) token = http_mini::query_param(query, "token");
    if (!token) return reply_unauthorized(out);
    // On Served the backend has already written the whole reply. For the other outcomes the router
    // writes it, so the backend must leave the output untouched then. The method is passed on
    // because a HEAD gets no body.
    switch (server.backend().serve_stream(stream_id, *token, method, http_mini::range_header(request), out)) {
      case ServeOutcome::Served: return;
      case ServeOutcome::Unauthorized: return reply_unauthorized(out);
      case ServeOutcome::NotFound: return reply_not_found(out);
    }
    return;
  }
  reply_not_found(out);
}

}  // namespace kz::lib_server
