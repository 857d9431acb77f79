// A reader of one HTTP answer that takes it steadily, as a player does, and checks its body on the
// way. How the bytes arrive (a plain socket, a TLS connection) is the caller's: `read` fills at
// most the given size and answers how many bytes it gave, 0 at the end or on a failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kz::testing {

// How fast a reader takes an answer: `step` bytes every `every`.
struct ReadPace {
  size_t step = 65536;
  std::chrono::milliseconds every{64};
};

// Reads an answer at a player's pace (`step` bytes every `every`, catching up when it fell
// behind: about 1 MB/s unless told otherwise) on a thread of its own, until told to stop or the
// server ends it, and checks its body against `body` on the way. `offset`: the body is that part
// of `body` from there on (a range asked for).
class SteadyReader {
 public:
  using Read = std::function<size_t(char* out, size_t size)>;

  using Pace = ReadPace;

  SteadyReader(Read read, const std::string& body, Pace pace = {}, size_t offset = 0)
      : read_bytes_(std::move(read)), body_(body), pace_(pace), offset_(offset), thread_([this] { run(); }) {}
  ~SteadyReader() { stop(); }
  SteadyReader(const SteadyReader&) = delete;
  SteadyReader& operator=(const SteadyReader&) = delete;

  // Stops reading; true when the server had not ended the answer by then.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return !ended_;
  }
  // Body bytes read so far, all of them as sent: none when the head or a byte was wrong.
  size_t body_read() {
    std::lock_guard lock(mutex_);
    return wrong_ ? 0 : read_;
  }
  size_t body_size() const { return body_.size() - offset_; }
  // The server ended the answer (its reads saw the end of the stream or a failure).
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  void run() {
    const auto began = std::chrono::steady_clock::now();
    std::string head;
    std::string buffer(pace_.step, '\0');
    std::unique_lock lock(mutex_);
    for (size_t step = 1; !stop_; ++step) {
      lock.unlock();
      size_t wanted = buffer.size();
      while (wanted > 0) {
        const size_t n = read_bytes_(buffer.data(), wanted);
        if (n == 0) {
          lock.lock();
          ended_ = true;
          return;
        }
        wanted -= n;
        std::string_view bytes(buffer.data(), n);
        if (!head_done_) {
          head.append(bytes);
          const auto end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          head_done_ = true;
          if (!head.starts_with(offset_ > 0 ? "HTTP/1.1 206 " : "HTTP/1.1 200 OK\r\n")) wrong_ = true;
          bytes = std::string_view(head).substr(end + 4);
        }
        std::lock_guard guard(mutex_);
        const size_t at = offset_ + read_;
        if (at + bytes.size() > body_.size() || body_.compare(at, bytes.size(), bytes) != 0) wrong_ = true;
        read_ += bytes.size();
      }
      lock.lock();
      wake_.wait_until(lock, began + step * pace_.every, [&] { return stop_; });  // the pace
    }
  }

  Read read_bytes_;
  const std::string& body_;
  const Pace pace_;
  const size_t offset_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool head_done_ = false;  // of the reading thread
  size_t read_ = 0;         // guarded by mutex_
  bool wrong_ = false;      // guarded by mutex_
  bool ended_ = false;      // guarded by mutex_
  bool stop_ = false;       // guarded by mutex_
  std::thread thread_;
};

// Stops `reader` and checks that its answer went on until then: the server had not ended it, and
// part of the body had come, every byte as sent.
inline void expect_read_until_stopped(SteadyReader& reader) {
  const size_t read = reader.body_read();
  EXPECT_TRUE(reader.stop()) << "the steady reader was pushed out";
  EXPECT_GT(read, 0u);
  EXPECT_LT(read, reader.body_size());
}

}  // namespace kz::testing
