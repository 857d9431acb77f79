#include "e2e-core/media_reader.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "e2e-core/crypto.hpp"

namespace kz::e2e_core {

namespace {

class BufferSink final : public ByteSink {
 public:
  explicit BufferSink(Bytes& out) : out_(out) {}
  Result<void> write(std::span<const uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  Bytes& out_;
};

}  // namespace

Result<EncryptedMediaReader> open_encrypted_media(std::string_view vault_id, std::span<const uint8_t> vault_key,
                                                  const std::filesystem::path& path) {
  auto file = FileSource::open(path, 8 * 1024);
  if (!file) return fail("failed to open encrypted media: " + file.error());
  auto opened = open_file_for_vault(*file, vault_id, vault_key);
  if (!opened) return fail(opened.error());
  auto nonce = decode_payload_nonce(opened->header.cipher.payload_nonce_base64);
  if (!nonce) return fail(nonce.error());
  EncryptedMediaReader reader;
  reader.path = path;
  reader.not_chunked = !is_chunked_header(opened->header);
  reader.header = std::move(opened->header);
  reader.file_key = std::move(opened->file_key);
  reader.payload_nonce = std::move(*nonce);
  reader.payload_offset = opened->payload_offset;
  return reader;
}

Result<uint64_t> decrypt_range(const EncryptedMediaReader& reader, uint64_t offset, uint64_t length, ByteSink& sink) {
  if (reader.not_chunked) return fail("encrypted file format does not support byte-range streaming");
  if (length == 0 || offset >= reader.header.plaintext_size) return uint64_t{0};
  auto file = FileSource::open(reader.path, 8 * 1024);
  if (!file) return fail("failed to reopen encrypted media: " + file.error());
  return decrypt_range(reader, *file, offset, length, sink);
}

namespace {

// The chunks a range touches, and how to read, open and cut each one.
struct RangePlan {
  const EncryptedMediaReader& reader;
  uint64_t chunk_size = 0;   // c
  uint64_t file_size = 0;
  uint64_t offset = 0, end = 0;  // plaintext bytes [offset, end)
  uint64_t first = 0, last = 0;  // chunk indexes
  std::size_t buffer_size = 0;   // one sealed chunk, opened in place

  std::size_t plain_len(uint64_t j) const {
    return static_cast<std::size_t>(std::min(chunk_size, reader.header.plaintext_size - j * chunk_size));
  }
  // The part of chunk j's plaintext that lies in the range.
  std::span<const uint8_t> cut(uint64_t j, const uint8_t* plain) const {
    const uint64_t m = j * chunk_size;
    const uint64_t from = offset > m ? offset - m : 0;
    const uint64_t to = std::min(m + plain_len(j), end) - m;
    return to > from ? std::span<const uint8_t>(plain + from, to - from) : std::span<const uint8_t>();
  }
};

// Where chunk j's sealed bytes begin in the file, once it is known that all of them lie there.
Result<uint64_t> chunk_offset(const RangePlan& plan, uint64_t j) {
  if (j > UINT32_MAX) return fail("encrypted media has too many chunks for current nonce strategy");
  const std::size_t n = plan.plain_len(j);
  uint64_t at = 0, chunk_end = 0;
  if (__builtin_mul_overflow(j, plan.chunk_size + kTagLen, &at) ||
      __builtin_add_overflow(at, plan.reader.payload_offset, &at) ||
      __builtin_add_overflow(at, n + kTagLen, &chunk_end) || chunk_end > plan.file_size)
    return fail("failed to read encrypted chunk: unexpected end of file");
  return at;
}

// The nonce and associated data that chunk j was sealed with.
struct ChunkSeal {
  std::array<uint8_t, kNonceLen> nonce;
  std::string aad;
};
Result<ChunkSeal> chunk_seal(const RangePlan& plan, uint64_t j) {
  const auto index = static_cast<uint32_t>(j);
  auto nonce = chunk_nonce(plan.reader.payload_nonce, index);
  if (!nonce) return fail(nonce.error());
  auto aad = chunk_aad(plan.reader.header, index, plan.plain_len(j));
  if (!aad) return fail(aad.error());
  return ChunkSeal{*nonce, std::move(*aad)};
}

// How much of a chunk is read and opened at a time: a piece is opened while the read has just left
// it in the core's own cache, instead of reading the whole chunk out to memory and back.
constexpr std::size_t kOpenPiece = 256 * 1024;

// Reads chunk j into buffer and opens it there, piece by piece; the plaintext is the buffer's
// first plain_len(j) bytes. Each chunk is authenticated whole before any of it is handed on.
Result<void> read_and_open(const RangePlan& plan, const FileSource& file, ChunkOpener& opener, uint64_t j,
                           uint8_t* buffer) {
  auto at = chunk_offset(plan, j);
  if (!at) return fail(at.error());
  auto seal = chunk_seal(plan, j);
  if (!seal) return fail(seal.error());
  const std::size_t n = plan.plain_len(j);
  auto opened = [&]() -> Result<void> {
    if (auto r = opener.begin(seal->nonce, as_bytes(seal->aad)); !r) return r;
    // The last piece is read with the tag behind it (one read less per chunk).
    for (std::size_t done = 0, piece; done < n; done += piece) {
      piece = std::min(kOpenPiece, n - done);
      const std::size_t read = done + piece == n ? piece + kTagLen : piece;
      if (auto r = file.read_exact_at(*at + done, {buffer + done, read}); !r)
        return fail("failed to read encrypted chunk: " + r.error());
      const std::span<uint8_t> part(buffer + done, piece);
      if (auto r = opener.update(part, part); !r) return r;
    }
    return opener.finish({buffer + n, kTagLen});
  }();
  // What was opened of a chunk that fails is not left behind.
  if (!opened) wipe({buffer, n});
  return opened;
}

// Chunks of plaintext alive in this process right now, and the most there were at once; the
// same in bytes.
std::atomic<uint64_t> live_plaintext_chunks{0};
std::atomic<uint64_t> peak_plaintext_chunks{0};
std::atomic<uint64_t> live_plaintext_bytes{0};
std::atomic<uint64_t> peak_plaintext_bytes{0};

void raise_peak(std::atomic<uint64_t>& peak, uint64_t live) {
  uint64_t seen = peak.load(std::memory_order_relaxed);
  while (live > seen && !peak.compare_exchange_weak(seen, live, std::memory_order_relaxed)) {
  }
}

// One chunk's plaintext in a buffer, from its opening until it has been handed on: counted while
// it lives and wiped when it ends.
class PlaintextChunk {
 public:
  explicit PlaintextChunk(std::span<uint8_t> bytes) : bytes_(bytes) { count_in(bytes_.size()); }
  ~PlaintextChunk() {
    wipe(bytes_);
    count_out(bytes_.size());
  }
  // One more piece of plaintext of `size` bytes alive (also for the held buffers of callers),
  // and one less.
  static void count_in(uint64_t size) {
    raise_peak(peak_plaintext_chunks, live_plaintext_chunks.fetch_add(1, std::memory_order_relaxed) + 1);
    raise_peak(peak_plaintext_bytes, live_plaintext_bytes.fetch_add(size, std::memory_order_relaxed) + size);
  }
  static void count_out(uint64_t size) {
    live_plaintext_chunks.fetch_sub(1, std::memory_order_relaxed);
    live_plaintext_bytes.fetch_sub(size, std::memory_order_relaxed);
  }
  PlaintextChunk(const PlaintextChunk&) = delete;
  PlaintextChunk& operator=(const PlaintextChunk&) = delete;

 private:
  std::span<uint8_t> bytes_;
};

// The parts of a chunk outside the asked range are opened here, piece by piece, and dropped (the
// tag covers them too). One buffer per thread, kept for the thread's life and wiped after each use.
std::span<uint8_t> spill_buffer() {
  constexpr std::size_t kSize = 256 * 1024;
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[kSize]);
  return {buffer.get(), kSize};
}

// Reads the ciphertext at `at` into dest and opens it there.
Result<void> read_part(const FileSource& file, ChunkOpener& opener, uint64_t at, std::span<uint8_t> dest) {
  if (dest.empty()) return {};
  if (auto r = file.read_exact_at(at, dest); !r) return fail("failed to read encrypted chunk: " + r.error());
  return opener.update(dest, dest);
}

Result<void> read_dropped(const FileSource& file, ChunkOpener& opener, uint64_t at, uint64_t length) {
  const auto spill = spill_buffer();
  for (uint64_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(spill.size(), length - done));
    auto r = read_part(file, opener, at + done, spill.first(n));
    wipe(spill.first(n));
    if (!r) return r;
    done += n;
  }
  return {};
}

// Opens chunk j with its in-range plaintext read and opened straight in dest (the size of its cut);
// the rest of the chunk goes through the spill buffer. dest is usable only on success.
Result<void> open_into(const RangePlan& plan, const FileSource& file, ChunkOpener& opener, uint64_t j,
                       std::span<uint8_t> dest) {
  auto at = chunk_offset(plan, j);
  if (!at) return fail(at.error());
  auto seal = chunk_seal(plan, j);
  if (!seal) return fail(seal.error());
  const uint64_t n = plan.plain_len(j);
  const uint64_t m = j * plan.chunk_size;
  const uint64_t from = plan.offset > m ? plan.offset - m : 0;
  const uint64_t to = from + dest.size();
  uint8_t tag[kTagLen];
  if (auto r = opener.begin(seal->nonce, as_bytes(seal->aad)); !r) return r;
  if (auto r = read_dropped(file, opener, *at, from); !r) return r;
  if (auto r = read_part(file, opener, *at + from, dest); !r) return r;
  if (auto r = read_dropped(file, opener, *at + to, n - to); !r) return r;
  if (auto r = file.read_exact_at(*at + n, tag); !r) return fail("failed to read encrypted chunk: " + r.error());
  return opener.finish(tag);
}

// Media buffers are not zero-filled; what they hold of plaintext is wiped before they are freed.
std::unique_ptr<uint8_t[]> chunk_buffer(std::size_t size) { return std::unique_ptr<uint8_t[]>(new uint8_t[size]); }

Result<uint64_t> deliver_in_turn(const RangePlan& plan, const FileSource& file, ChunkOpener& opener, ByteSink& sink) {
  auto buffer = chunk_buffer(plan.buffer_size);
  uint64_t delivered = 0;
  for (uint64_t j = plan.first; j <= plan.last; ++j) {
    // The header's sizes are not authenticated yet: what is wiped stays inside the buffer.
    const PlaintextChunk held({buffer.get(), std::min(plan.plain_len(j), plan.buffer_size)});
    if (auto r = read_and_open(plan, file, opener, j, buffer.get()); !r) return fail(r.error());
    const auto part = plan.cut(j, buffer.get());
    if (part.empty()) continue;
    if (auto r = sink.write(part); !r) return fail("failed to write decrypted range: " + r.error());
    delivered += part.size();
  }
  return delivered;
}

// A long range with the file read one chunk ahead: a helper thread reads the next chunk's sealed
// bytes (ciphertext and tag only) into a second buffer while the caller's thread opens the current
// chunk in place and writes it to the sink, so a slow disk and a slow sink overlap. The caller
// wipes each chunk's plaintext before its buffer goes back to the helper: at most one chunk of
// plaintext exists per range at any time. What reaches the sink, and the error, are the same as
// chunk by chunk.
class CiphertextAhead {
 public:
  // How much lower than the caller's the helper's scheduling priority is (in nice steps).
  static constexpr int kHelperNiceSteps = 5;

  // Worth a thread when there is a next chunk to read while one is delivered.
  static bool worth_it(const RangePlan& plan) { return plan.last > plan.first; }

  CiphertextAhead(const RangePlan& plan, const FileSource& file) : plan_(plan), file_(file) {
    for (auto& slot : slots_) slot.buffer = chunk_buffer(plan.buffer_size);
  }
  ~CiphertextAhead() { stop(); }

  // False when the helper could not be started (the caller then goes chunk by chunk; the sink has
  // had nothing yet).
  bool start() {
    try {
      helper_ = std::thread([this] { read_ahead(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  Result<uint64_t> deliver(ByteSink& sink) {
    auto opener = ChunkOpener::create(plan_.reader.file_key.span());
    if (!opener) return fail(opener.error());
    opener_.emplace(std::move(*opener));
    uint64_t delivered = 0;
    for (uint64_t j = plan_.first; j <= plan_.last; ++j) {
      const uint64_t k = j - plan_.first;
      Slot& slot = slots_[k % 2];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return filled_ > k; });
      }
      if (!slot.read) return fail(slot.read.error());
      const std::size_t n = plan_.plain_len(j);
      uint8_t* buffer = slot.buffer.get();
      {
        const PlaintextChunk held({buffer, std::min(n, plan_.buffer_size)});
        if (auto r = open_in_place(j, buffer); !r) return fail(r.error());
        const auto part = plan_.cut(j, buffer);
        if (!part.empty()) {
          if (auto r = sink.write(part); !r) return fail("failed to write decrypted range: " + r.error());
          delivered += part.size();
        }
      }
      {
        std::lock_guard lock(mutex_);
        released_ = k + 1;
      }
      changed_.notify_all();
    }
    return delivered;
  }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> buffer;
    Result<void> read;  // the outcome of reading the chunk it holds
  };

  // Opens chunk j's sealed bytes (ciphertext, then tag) in the buffer where the helper read them.
  Result<void> open_in_place(uint64_t j, uint8_t* buffer) {
    auto seal = chunk_seal(plan_, j);
    if (!seal) return fail(seal.error());
    const std::size_t n = plan_.plain_len(j);
    if (auto r = opener_->begin(seal->nonce, as_bytes(seal->aad)); !r) return r;
    for (std::size_t done = 0, piece; done < n; done += piece) {
      piece = std::min(kOpenPiece, n - done);
      const std::span<uint8_t> part(buffer + done, piece);
      if (auto r = opener_->update(part, part); !r) return r;
    }
    return opener_->finish({buffer + n, kTagLen});
  }

  // Lowers the calling thread's own priority (a thread's nice value is its own on Linux); a
  // refusal leaves it as it is.
  static void yield_to_consumer() {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
    if (nice == -1 && errno != 0) return;
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(self), std::min(nice + kHelperNiceSteps, 19));
  }

  void read_ahead() {
    yield_to_consumer();
    for (uint64_t j = plan_.first; j <= plan_.last; ++j) {
      const uint64_t k = j - plan_.first;
      {
        // The slot is free once the caller is done with the chunk before the previous one.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || released_ + 2 > k; });
        if (stopping_) return;
      }
      Slot& slot = slots_[k % 2];
      slot.read = [&]() -> Result<void> {
        auto at = chunk_offset(plan_, j);
        if (!at) return fail(at.error());
        const std::size_t sealed = plan_.plain_len(j) + kTagLen;
        if (auto r = file_.read_exact_at(*at, {slot.buffer.get(), sealed}); !r)
          return fail("failed to read encrypted chunk: " + r.error());
        return {};
      }();
      const bool failed = !slot.read;
      {
        std::lock_guard lock(mutex_);
        filled_ = k + 1;
      }
      changed_.notify_all();
      if (failed) return;  // the caller stops at this chunk; later ones are not needed
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (helper_.joinable()) helper_.join();
  }

  const RangePlan& plan_;
  const FileSource& file_;
  std::optional<ChunkOpener> opener_;
  Slot slots_[2];
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t filled_ = 0;    // chunks of the range whose sealed bytes are in their slot; guarded by mutex_
  uint64_t released_ = 0;  // chunks the caller is done with; guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread helper_;
};

// The chunks of [offset, offset + length) cut at the plaintext's end; none when nothing is asked.
Result<std::optional<RangePlan>> plan_range(const EncryptedMediaReader& reader, const FileSource& file, uint64_t offset,
                                            uint64_t length) {
  if (reader.not_chunked) return fail("encrypted file format does not support byte-range streaming");
  const uint64_t p = reader.header.plaintext_size;
  if (length == 0 || offset >= p) return std::optional<RangePlan>();
  const uint64_t c = reader.header.cipher.chunk_size;
  if (c == 0) return fail("chunked encrypted file has invalid chunk size");
  const uint64_t sum = offset > UINT64_MAX - length ? UINT64_MAX : offset + length;
  const uint64_t end = std::min(p, sum);
  if (auto r = ensure_supported_file_cipher(reader.header); !r) return fail(r.error());

  auto file_size = file.size();
  if (!file_size) return fail("failed to read encrypted chunk: " + file_size.error());

  RangePlan plan{reader};
  plan.chunk_size = c;
  plan.file_size = *file_size;
  plan.offset = offset;
  plan.end = end;
  plan.first = offset / c;
  plan.last = (end - 1) / c;
  // The header's sizes are not authenticated before a chunk opens, so a buffer is never larger
  // than one chunk the file could really hold.
  plan.buffer_size = static_cast<std::size_t>(std::min({c, p, *file_size})) + kTagLen;
  return std::optional<RangePlan>(plan);
}

}  // namespace

PlaintextChunkCounts plaintext_chunk_counts() {
  return {live_plaintext_chunks.load(std::memory_order_relaxed), peak_plaintext_chunks.load(std::memory_order_relaxed),
          live_plaintext_bytes.load(std::memory_order_relaxed), peak_plaintext_bytes.load(std::memory_order_relaxed)};
}

void reset_plaintext_chunk_peak() {
  peak_plaintext_chunks.store(live_plaintext_chunks.load(std::memory_order_relaxed), std::memory_order_relaxed);
  peak_plaintext_bytes.store(live_plaintext_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

Result<uint64_t> decrypt_range(const EncryptedMediaReader& reader, FileSource& file, uint64_t offset, uint64_t length,
                               ByteSink& sink) {
  auto planned = plan_range(reader, file, offset, length);
  if (!planned) return fail(planned.error());
  if (!*planned) return uint64_t{0};
  const RangePlan& plan = **planned;

  // A range of several chunks reads the next one's ciphertext while the sink takes the one before.
  if (CiphertextAhead::worth_it(plan)) {
    CiphertextAhead ahead(plan, file);
    if (ahead.start()) return ahead.deliver(sink);
  }
  auto opener = ChunkOpener::create(reader.file_key.span());
  if (!opener) return fail(opener.error());
  return deliver_in_turn(plan, file, *opener, sink);
}

Result<uint64_t> decrypt_range_into(const EncryptedMediaReader& reader, FileSource& file, uint64_t offset,
                                    std::span<uint8_t> out) {
  auto planned = plan_range(reader, file, offset, out.size());
  if (!planned) return fail(planned.error());
  if (!*planned) return uint64_t{0};
  const RangePlan& plan = **planned;
  auto opener = ChunkOpener::create(reader.file_key.span());
  if (!opener) return fail(opener.error());
  uint64_t written = 0;
  for (uint64_t j = plan.first; j <= plan.last; ++j) {
    const uint64_t m = j * plan.chunk_size;
    const uint64_t to = std::min(m + plan.plain_len(j), plan.end);
    const auto dest = out.subspan(static_cast<std::size_t>(written),
                                  static_cast<std::size_t>(to - std::max(m, plan.offset)));
    if (auto r = open_into(plan, file, *opener, j, dest); !r) {
      wipe(out);
      return fail(r.error());
    }
    written += dest.size();
  }
  return written;
}

Result<uint64_t> decrypt_range_into(const EncryptedMediaReader& reader, uint64_t offset, std::span<uint8_t> out) {
  if (reader.not_chunked) return fail("encrypted file format does not support byte-range streaming");
  if (out.empty() || offset >= reader.header.plaintext_size) return uint64_t{0};
  auto file = FileSource::open(reader.path, 8 * 1024);
  if (!file) return fail("failed to reopen encrypted media: " + file.error());
  return decrypt_range_into(reader, *file, offset, out);
}

namespace {

// The header's sizes are not authenticated before a chunk opens, and an edited or damaged file
// can claim any plaintext size: before anything is sized by that claim, the file must really
// hold the sealed payload it promises (the plaintext and one tag per chunk, or one tag for a
// single-shot file). A file that is too short is one whose end was cut off.
// Whether a file of `file_size` bytes holds that payload after the reader's header; a chunked
// header without a chunk size holds nothing.
bool payload_fits(const EncryptedMediaReader& reader, uint64_t file_size) {
  const uint64_t p = reader.header.plaintext_size;
  uint64_t tags = 1;
  if (!reader.not_chunked) {
    const uint64_t c = reader.header.cipher.chunk_size;
    if (c == 0) return false;
    tags = p / c + (p % c != 0);
  }
  uint64_t needed = 0;
  return !__builtin_mul_overflow(tags, uint64_t{kTagLen}, &needed) && !__builtin_add_overflow(needed, p, &needed) &&
         !__builtin_add_overflow(needed, reader.payload_offset, &needed) && needed <= file_size;
}

Result<void> ensure_payload_fits(const EncryptedMediaReader& reader, uint64_t file_size) {
  if (!reader.not_chunked && reader.header.cipher.chunk_size == 0)
    return fail("chunked encrypted file has invalid chunk size");
  if (!payload_fits(reader, file_size)) {
    return fail(reader.not_chunked ? "failed to read encrypted payload: unexpected end of file"
                                   : "failed to read encrypted chunk: unexpected end of file");
  }
  return {};
}

// The reader's file, opened again, once it is known to hold what its header claims.
Result<FileSource> open_whole(const EncryptedMediaReader& reader) {
  if (auto r = ensure_supported_file_cipher(reader.header); !r) return fail(r.error());
  auto file = FileSource::open(reader.path, 8 * 1024);
  if (!file) return fail("failed to reopen encrypted media: " + file.error());
  auto size = file->size();
  if (!size) {
    return fail(std::string(reader.not_chunked ? "failed to read encrypted payload: " : "failed to read encrypted chunk: ") +
                size.error());
  }
  if (auto r = ensure_payload_fits(reader, *size); !r) return fail(r.error());
  return std::move(*file);
}

// The whole sealed payload of a file that is one chunk.
Result<Bytes> read_sealed_payload(const EncryptedMediaReader& reader) {
  auto file = open_whole(reader);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail("failed to read encrypted payload: " + size.error());
  if (auto r = file->seek(reader.payload_offset); !r) return fail("failed to seek encrypted payload: " + r.error());
  Bytes sealed(*size - reader.payload_offset);
  if (auto r = file->read_exact(sealed); !r) return fail("failed to read encrypted payload: " + r.error());
  return sealed;
}

}  // namespace

Result<void> ensure_plaintext_fits(const EncryptedMediaReader& reader) {
  auto file = open_whole(reader);
  if (!file) return fail(file.error());
  return {};
}

Result<bool> holds_claimed_payload(const EncryptedMediaReader& reader, FileSource& file) {
  auto size = file.size();
  if (!size) return fail(size.error());
  if (!payload_fits(reader, *size)) return false;
  if (!file.seek(0)) return false;
  auto now = read_file_header(file);
  return now && now->payload_offset == reader.payload_offset && now->header == reader.header;
}

Result<Bytes> decrypt_all_to_buffer(const EncryptedMediaReader& reader) {
  Bytes out;
  if (!reader.not_chunked) {
    auto file = open_whole(reader);
    if (!file) return fail(file.error());
    BufferSink sink(out);
    auto n = decrypt_range(reader, *file, 0, reader.header.plaintext_size, sink);
    if (!n) return fail(n.error());
    return out;
  }
  auto sealed = read_sealed_payload(reader);
  if (!sealed) return fail(sealed.error());
  return decrypt_chunk(*sealed, reader.file_key, reader.payload_nonce, {});
}

HeldPlaintext::HeldPlaintext(std::size_t n) : bytes_(n) {
  if (n == 0) return;
  PlaintextChunk::count_in(n);
  counted_ = n;
}

HeldPlaintext::HeldPlaintext(HeldPlaintext&& other) noexcept
    : bytes_(std::move(other.bytes_)), counted_(std::exchange(other.counted_, 0)) {}

HeldPlaintext& HeldPlaintext::operator=(HeldPlaintext&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    counted_ = std::exchange(other.counted_, 0);
  }
  return *this;
}

HeldPlaintext::~HeldPlaintext() { clear(); }

void HeldPlaintext::clear() {
  bytes_.clear();  // wiped before it is freed
  if (const std::size_t n = std::exchange(counted_, 0); n > 0) PlaintextChunk::count_out(n);
}

Result<HeldPlaintext> decrypt_all_held(const EncryptedMediaReader& reader) {
  if (!reader.not_chunked) {
    // Sized by the header only once the file is known to hold that much.
    auto file = open_whole(reader);
    if (!file) return fail(file.error());
    HeldPlaintext out(static_cast<std::size_t>(reader.header.plaintext_size));
    auto n = decrypt_range_into(reader, *file, 0, out.mutable_span());
    if (!n) return fail(n.error());
    out.truncate(static_cast<std::size_t>(*n));
    return out;
  }
  auto sealed = read_sealed_payload(reader);
  if (!sealed) return fail(sealed.error());
  if (sealed->size() < kTagLen) return fail("decryption failed");
  HeldPlaintext out(sealed->size() - kTagLen);
  if (auto r = decrypt_chunk_into(*sealed, reader.file_key.span(), reader.payload_nonce, {}, out.mutable_span()); !r)
    return fail(r.error());
  return out;
}

Result<uint64_t> decrypt_range_to_buffer(const EncryptedMediaReader& reader, uint64_t offset, uint64_t length,
                                         Bytes& out) {
  BufferSink sink(out);
  return decrypt_range(reader, offset, length, sink);
}

Result<uint64_t> decrypt_range_to_player_stream(const EncryptedMediaReader& reader, uint64_t offset, uint64_t length,
                                                ByteSink& connection) {
  return decrypt_range(reader, offset, length, connection);
}

Result<uint64_t> decrypt_range_to_player_stream(const EncryptedMediaReader& reader, FileSource& file, uint64_t offset,
                                                uint64_t length, ByteSink& connection) {
  return decrypt_range(reader, file, offset, length, connection);
}

Result<uint64_t> decrypt_range_to_lan_response(const EncryptedMediaReader& reader, uint64_t offset, uint64_t length,
                                               ByteSink& body) {
  return decrypt_range(reader, offset, length, body);
}

Result<uint64_t> decrypt_range_to_lan_response(const EncryptedMediaReader& reader, FileSource& file, uint64_t offset,
                                               uint64_t length, ByteSink& body) {
  return decrypt_range(reader, file, offset, length, body);
}

}  // namespace kz::e2e_core
