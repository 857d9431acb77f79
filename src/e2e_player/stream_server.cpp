#include "e2e_player/stream_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "accept-loop/accept_loop.hpp"
#include "app-support/runtime.hpp"
#include "app_state/shared_codes.hpp"
#include "e2e-core/media_reader.hpp"
#include "http-mini/http.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"
#include "util-common/text.hpp"

namespace kz::e2e_player {
namespace {

using http_mini::ByteStream;
using http_mini::HeaderList;

// Decrypted bytes go straight into the connection.
class ConnectionSink final : public e2e_core::ByteSink {
 public:
  explicit ConnectionSink(ByteStream& connection) : connection_(connection) {}
  e2e_core::Result<void> write(std::span<const uint8_t> bytes) override {
    auto r = connection_.write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  ByteStream& connection_;
};

void answer(ByteStream& connection, int status, std::string_view reason, const HeaderList& headers = {}) {
  (void)http_mini::write_response_head(connection, status, reason, headers);
}

// True when nothing is at `path` now (the file, or a folder on its way, was removed); false when
// something is there that could not be opened, or the check itself failed.
bool file_is_gone(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found;
}

// What a GET asks of a body of `total` bytes: the whole of it, or the one range it names.
struct BodySpan {
  uint64_t start = 0;
  uint64_t length = 0;
  std::optional<http_mini::ByteRange> range;
};

// Answers HEAD and an unsatisfiable range itself (nullopt); otherwise the span to send.
std::optional<BodySpan> body_span(ByteStream& connection, const http_mini::HttpRequest& request, uint64_t total,
                                  const std::string& mime) {
  const std::string total_text = std::to_string(total);
  if (request.method == "HEAD") {
    answer(connection, 200, "OK", {{"Accept-Ranges", "bytes"}, {"Content-Length", total_text}, {"Content-Type", mime}});
    return std::nullopt;
  }
  BodySpan span{0, total, std::nullopt};
  if (auto range_value = http_mini::range_header(request)) {
    span.range = http_mini::parse_byte_range(*range_value, total);
    if (!span.range) {
      answer(connection, 416, "Range Not Satisfiable", {{"Content-Range", "bytes */" + total_text}});
      return std::nullopt;
    }
    span.start = span.range->start;
    span.length = span.range->end - span.range->start + 1;
  }
  return span;
}

// The head of a 200 or 206 answer for `span`.
bool write_body_head(ByteStream& connection, const BodySpan& span, uint64_t total, const std::string& mime) {
  const std::string total_text = std::to_string(total);
  const auto& range = span.range;
  const auto sent =
      range ? http_mini::write_response_head(
                  connection, 206, "Partial Content",
                  {{"Accept-Ranges", "bytes"},
                   {"Content-Range", "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) + "/" + total_text},
                   {"Content-Length", std::to_string(span.length)},
                   {"Content-Type", mime}})
            : http_mini::write_response_head(
                  connection, 200, "OK",
                  {{"Accept-Ranges", "bytes"}, {"Content-Length", total_text}, {"Content-Type", mime}});
  return sent.has_value();
}

// The body of a plain file opened for this request: the head once it is known to be a regular
// file, then the asked range read with pread into the socket.
void serve_plain_file(ByteStream& connection, const http_mini::HttpRequest& request, const StreamGrant& grant) {
  if (!grant.plain_file || !grant.plain_file->is_open()) {
    answer(connection, 404, "Not Found");
    return;
  }
  const int fd = grant.plain_file->fd();
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    answer(connection, 404, "Not Found");
    return;
  }
  const uint64_t total = static_cast<uint64_t>(st.st_size);
  const std::string& mime = grant.plain_content_type;
  auto span = body_span(connection, request, total, mime);
  if (!span) return;
  if (!write_body_head(connection, *span, total, mime)) return;
  std::vector<char> buffer(256 * 1024);
  uint64_t offset = span->start;
  uint64_t left = span->length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A file that shrank or cannot be read ends the body; the head is out, nothing more is sent.
    if (got <= 0) return;
    if (!connection.write_all(std::string_view(buffer.data(), static_cast<size_t>(got)))) return;
    offset += static_cast<uint64_t>(got);
    left -= static_cast<uint64_t>(got);
  }
}

}  // namespace

void serve_player_stream_connection(ByteStream& connection, const StreamAuthority& authority,
                                    http_mini::Deadline head_deadline, const std::function<void()>& request_arrived) {
  auto read = http_mini::read_request(connection, {.deadline = head_deadline, .head_only = true});
  if (!read || !read->has_value()) {
    answer(connection, 400, "Bad Request");
    return;
  }
  if (request_arrived) request_arrived();
  const http_mini::HttpRequest& request = **read;
  if (request.method != "GET" && request.method != "HEAD") {
    answer(connection, 405, "Method Not Allowed");
    return;
  }
  auto target = http_mini::split_request_target(request.target);
  if (!target.path.starts_with("/stream/")) {
    answer(connection, 404, "Not Found");
    return;
  }
  std::string_view stream_id = util::trim(target.path.substr(8));
  if (stream_id.empty() || stream_id.find('/') != std::string_view::npos) {
    answer(connection, 404, "Not Found");
    return;
  }
  std::optional<std::string> token;
  if (target.query) token = http_mini::query_param(*target.query, "token");
  if (!token) token = http_mini::bearer_token(request);
  if (!token) {
    answer(connection, 401, "Unauthorized");
    return;
  }
  StreamGrant grant = authority(stream_id, *token);
  if (grant.kind == StreamGrant::Kind::Unauthorized) {
    answer(connection, 401, "Unauthorized");
    return;
  }
  if (grant.kind == StreamGrant::Kind::Unavailable) {
    answer(connection, 503, "Service Unavailable", {{"Retry-After", "1"}});
    return;
  }
  if (grant.kind == StreamGrant::Kind::PlainFile) {
    serve_plain_file(connection, request, grant);
    return;
  }
  if (grant.kind == StreamGrant::Kind::NoSource || !grant.source) {
    answer(connection, 404, "Not Found");
    return;
  }
  const e2e_core::EncryptedMediaReader& source = *grant.source;
  const uint64_t total = source.plaintext_size();
  const std::string mime(commands::mime_type_for_code(
      source.header.original_format_code ? std::optional<std::int64_t>(*source.header.original_format_code)
                                         : std::nullopt));

  // The file is opened and judged as it is now, at every request, before any answer names its
  // size: the stream's header and sizes were read when it was granted, and the file may have
  // changed since. One removed has no stream; one that cannot be opened now (descriptors run out)
  // answers an error status instead of a cut-off body; one cut short, whose header claims more
  // than it holds, or whose header is no longer the one read at the grant (rewritten, or another
  // file put in its place) has no stream: no head announces bytes that never come.
  auto file = e2e_core::FileSource::open(source.path, 8 * 1024);
  if (!file) {
    if (file_is_gone(source.path)) {
      answer(connection, 404, "Not Found");
    } else {
      answer(connection, 503, "Service Unavailable", {{"Retry-After", "1"}});
    }
    return;
  }
  auto intact = e2e_core::holds_claimed_payload(source, *file);
  if (!intact) {
    answer(connection, 503, "Service Unavailable", {{"Retry-After", "1"}});
    return;
  }
  if (!*intact) {
    answer(connection, 404, "Not Found");
    return;
  }
  auto span = body_span(connection, request, total, mime);
  if (!span) return;
  if (!write_body_head(connection, *span, total, mime)) return;
  ConnectionSink sink(connection);
  // A player that hangs up or a damaged chunk ends the body; the head is out, nothing more is sent.
  (void)e2e_core::decrypt_range_to_player_stream(source, *file, span->start, span->length, sink);
}

struct PlayerStreamServer::Impl {
  app_support::Runtime& runtime;
  StreamAuthority authority;
  Options options;
  std::function<void()> on_end;

  std::shared_ptr<accept_loop::Listener> listener;
  // The accept loop's span; each connection's span is its child, whichever thread serves it.
  obs::Span span;
  std::atomic<size_t> transient_errors{0};

  // The hold of the first answers (Options::first_answer_hold): when it ends, counted from the
  // first request head; `stopping` ends every wait.
  std::mutex hold_mutex;
  std::condition_variable hold_changed;
  std::optional<std::chrono::steady_clock::time_point> hold_until;
  bool stopping = false;

  // Waits while the hold lasts (nothing to wait for without one, or once it has passed).
  void hold_answer() {
    if (options.first_answer_hold <= std::chrono::milliseconds::zero()) return;
    std::unique_lock lock(hold_mutex);
    if (!hold_until) hold_until = std::chrono::steady_clock::now() + options.first_answer_hold;
    hold_changed.wait_until(lock, *hold_until, [this] { return stopping; });
  }

  void end_holds() {
    {
      std::lock_guard lock(hold_mutex);
      stopping = true;
    }
    hold_changed.notify_all();
  }

  Impl(app_support::Runtime& rt, StreamAuthority a, Options o, std::function<void()> e)
      : runtime(rt), authority(std::move(a)), options(o), on_end(std::move(e)) {}

  static void accept_loop(const std::shared_ptr<Impl>& self) {
    const bool by_itself = self->listener->run(
        {.spawn = [self](std::function<void()> job) { self->runtime.spawn_blocking(std::move(job)); },
         .serve =
             [self](accept_loop::Connection& accepted) {
               auto span = obs::EnteredSpan(obs::Span(obs::Level::Info, "player_stream_conn", {}, &self->span));
               http_mini::FdStream connection(accepted.fd(), /*owned=*/false);
               if (connection.set_blocking()) {
                 serve_player_stream_connection(connection, self->authority,
                                                std::chrono::steady_clock::now() + self->options.head_timeout,
                                                [&accepted, &self] {
                                                  accepted.request_arrived();
                                                  self->hold_answer();
                                                });
               }
             },
         .on_error =
             [self](const std::error_code& ec) {
               if (!accept_loop::is_transient_accept_error(ec)) {
                 KZ_WARN("e2e_player", "[e2e] player stream server stopped accepting: {}", ec.message());
                 return false;
               }
               self->transient_errors.fetch_add(1);
               return true;
             }});
    if (by_itself && self->on_end) self->on_end();
  }
};

std::expected<std::shared_ptr<PlayerStreamServer>, std::string> PlayerStreamServer::start(
    app_support::Runtime& runtime, StreamAuthority authority, Options options, std::function<void()> on_end) {
  auto impl = std::make_shared<Impl>(runtime, std::move(authority), options, std::move(on_end));
  // A connection's answer waits on its player for as long as the player holds the connection (a
  // paused player goes on where it stopped), and so does a finished one the system still sends.
  auto listener = accept_loop::Listener::open("127.0.0.1", {.max_connections = options.max_connections,
                                                            .make_room = true,
                                                            .accept_retry_pause = options.accept_retry_pause,
                                                            .drain_stall = std::nullopt});
  if (!listener) {
    return std::unexpected((listener.error().step == accept_loop::ListenError::Step::Bind
                                ? "failed to bind player stream server: "
                                : "failed to read player stream server addr: ") +
                           listener.error().message);
  }
  impl->listener = std::move(*listener);
  impl->span = obs::Span(obs::Level::Info, "player_stream_server", {{"port", impl->listener->port()}});
  runtime.spawn_blocking([impl] {
    auto entered = impl->span.enter();
    KZ_DEBUG("e2e_player", "[e2e] player stream server listening on port {}", impl->listener->port());
    Impl::accept_loop(impl);
  });
  return std::shared_ptr<PlayerStreamServer>(new PlayerStreamServer(std::move(impl)));
}

PlayerStreamServer::PlayerStreamServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PlayerStreamServer::~PlayerStreamServer() { stop(); }

uint16_t PlayerStreamServer::port() const { return impl_->listener->port(); }

size_t PlayerStreamServer::open_connections() const { return impl_->listener->open_connections(); }

size_t PlayerStreamServer::transient_accept_errors() const { return impl_->transient_errors.load(); }

bool PlayerStreamServer::stopped() const { return impl_->listener->ended(); }

void PlayerStreamServer::stop() {
  impl_->end_holds();
  impl_->listener->stop();
}

}  // namespace kz::e2e_player
