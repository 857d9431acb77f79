// The loopback stream server: players read vault media over HTTP on 127.0.0.1, and each request
// is answered by decrypting exactly the byte range it asks for, chunk by chunk, into the socket.
// The window's media elements read plain library files through it as well (the web view's media
// engine only fetches http URLs), byte range by byte range, straight from the file.
// Every request carries the bearer token of its stream, in the query ("token") or in an
// "Authorization: Bearer" header.
//
// One request per connection, served on a thread of the runtime's blocking pool. A request head
// must arrive within the head time-out. At the cap, a new connection pushes out the oldest one
// still waiting for its head (every client is a local program on the same address, so idle ones
// cannot lock the player out); when every connection has its request, it is closed at accept.
// Request targets and tokens are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fs-support/file.hpp"
#include "http-mini/byte_stream.hpp"

namespace kz::app_support {
class Runtime;
}
namespace kz::e2e_core {
struct EncryptedMediaReader;
}

namespace kz::e2e_player {

// What a request for one stream may read: a vault item's decrypting source, or a plain file of
// the library, opened for this request by the catalogue (never written).
// NoSource answers 404 (a legacy instance, or a plain item that left the open library);
// Unavailable answers 503 (what the stream reads cannot be told right now).
struct StreamGrant {
  enum class Kind { Unauthorized, NoSource, Source, PlainFile, Unavailable };
  Kind kind = Kind::Unauthorized;
  std::shared_ptr<const e2e_core::EncryptedMediaReader> source;  // set for Source
  std::shared_ptr<const fs_support::File> plain_file;             // set for PlainFile
  std::string plain_content_type;                                 // set for PlainFile
};

// Checks a presented token for a stream id and hands out the stream's decrypting source.
using StreamAuthority = std::function<StreamGrant(std::string_view stream_id, std::string_view token)>;

// Answers one request read from `connection` (head only, within `head_deadline`);
// `request_arrived` runs once its head has been read.
void serve_player_stream_connection(http_mini::ByteStream& connection, const StreamAuthority& authority,
                                    http_mini::Deadline head_deadline,
                                    const std::function<void()>& request_arrived = {});

class PlayerStreamServer {
 public:
  struct Options {
    size_t max_connections = 64;
    std::chrono::milliseconds head_timeout{10'000};
    std::chrono::milliseconds accept_retry_pause{100};  // after EMFILE, ENFILE, ENOBUFS, ...
    // For the window's test runs only (zero otherwise): a slow stream. Every request whose head
    // arrives within this long of the server's first one is answered only once that time has
    // passed, so a media element waits that long for its first bytes. `stop` ends the wait.
    std::chrono::milliseconds first_answer_hold{0};
  };

  // Binds 127.0.0.1 on a port the system picks and starts the accept loop on the blocking pool.
  // `on_end` runs when the loop ends by itself (not after `stop`). Errors: "failed to bind player
  // stream server: …", "failed to read player stream server addr: …".
  static std::expected<std::shared_ptr<PlayerStreamServer>, std::string> start(app_support::Runtime& runtime,
                                                                                StreamAuthority authority,
                                                                                Options options,
                                                                                std::function<void()> on_end = {});
  static std::expected<std::shared_ptr<PlayerStreamServer>, std::string> start(app_support::Runtime& runtime,
                                                                                StreamAuthority authority) {
    return start(runtime, std::move(authority), Options{});
  }
  ~PlayerStreamServer();
  PlayerStreamServer(const PlayerStreamServer&) = delete;
  PlayerStreamServer& operator=(const PlayerStreamServer&) = delete;

  uint16_t port() const;
  // Connections being served now.
  size_t open_connections() const;
  // Accept errors the loop waited out (descriptor table full, ...).
  size_t transient_accept_errors() const;
  // True once the accept loop has ended.
  bool stopped() const;
  // Closes the listener, waits for the accept loop, and ends the connections in progress (their
  // next read or write fails) and waits for them.
  void stop();

  struct Impl;

 private:
  explicit PlayerStreamServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kz::e2e_player
