#include "e2e-core/media_reader.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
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

// The parts of a chunk outside the asked range are opened here, piece by piece, and dropped (the
// tag covers them too). One buffer per thread, kept for the thread's life.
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
    if (auto r = read_part(file, opener, at + done, spill.first(n)); !r) return r;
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

// Media buffers are not zero-filled (this is not key material).
std::unique_ptr<uint8_t[]> chunk_buffer(std::size_t size) { return std::unique_ptr<uint8_t[]>(new uint8_t[size]); }

Result<uint64_t> deliver_in_turn(const RangePlan& plan, const FileSource& file, ChunkOpener& opener, ByteSink& sink) {
  auto buffer = chunk_buffer(plan.buffer_size);
  uint64_t delivered = 0;
  for (uint64_t j = plan.first; j <= plan.last; ++j) {
    if (auto r = read_and_open(plan, file, opener, j, buffer.get()); !r) return fail(r.error());
    const auto part = plan.cut(j, buffer.get());
    if (part.empty()) continue;
    if (auto r = sink.write(part); !r) return fail("failed to write decrypted range: " + r.error());
    delivered += part.size();
  }
  return delivered;
}

// Helper threads read and open the next chunks (each its own, in turn) while the caller's thread
// writes the one before to the sink, so the cipher runs on more than one core and overlaps a slow
// sink (a socket). Chunks reach the sink in order; what reaches it, and the error, are the same as
// chunk by chunk.
//
// Slot s carries the chunks first + s, first + s + slots, ...: its n-th use is chunk
// first + n * slots + s, filled by the helper whose turn that chunk is and taken by the caller's
// thread. A slot's uses follow one another strictly (use n is filled only once the sink has had use
// n - 1), handed back and forth through two counters of the slot, without a lock: each side waits
// only on the counter the other moves and wakes the threads that can be waiting on it (a loaded
// machine then costs no extra wake-ups, and a thread descheduled while holding a lock cannot stall
// the other side).
//
// The helpers' work is read-ahead for a consumer that runs on the same machine (the player, a
// socket's other end): on a busy machine they yield to it, and the slots opened ahead carry the
// sink over the time they are held back.
class ChunkPipeline {
 public:
  static constexpr std::size_t kWorkers = 3;
  // Every range has this many slots (one per helper and the one being written); up to kMaxSlots
  // when the process-wide budget of further slots allows (see SpareSlots).
  static constexpr std::size_t kMinSlots = kWorkers + 1;
  static constexpr std::size_t kMaxSlots = 8;
  // How much lower than the caller's the helpers' scheduling priority is (in nice steps).
  static constexpr int kHelperNiceSteps = 5;

  // Worth it for more chunks than helpers (so at least kMinSlots).
  static bool worth_it(const RangePlan& plan) { return plan.last - plan.first + 1 >= kMinSlots; }

  ChunkPipeline(const RangePlan& plan, const FileSource& file)
      : plan_(plan),
        file_(file),
        spare_(std::min<uint64_t>(kMaxSlots, plan.last - plan.first + 1) - kMinSlots),
        slots_(kMinSlots + spare_.granted) {
    for (auto& slot : slots_) slot.buffer = chunk_buffer(plan.buffer_size);
  }
  ~ChunkPipeline() { stop(); }

  // False when the helpers could not all be started (the caller then goes chunk by chunk; the
  // sink has had nothing yet).
  bool start() {
    try {
      for (std::size_t w = 0; w < kWorkers; ++w) workers_.emplace_back([this, w] { produce(w); });
      return true;
    } catch (const std::system_error&) {
      stop();
      return false;
    }
  }

  Result<uint64_t> deliver(ByteSink& sink) {
    uint64_t delivered = 0;
    for (uint64_t j = plan_.first; j <= plan_.last; ++j) {
      const auto [slot, use] = slot_of(j);
      for (uint32_t filled; (filled = slot.filled.load(std::memory_order_acquire)) <= use;) slot.filled.wait(filled);
      if (!slot.opened) return fail(slot.opened.error());
      const auto part = plan_.cut(j, slot.buffer.get());
      if (!part.empty()) {
        if (auto r = sink.write(part); !r) return fail("failed to write decrypted range: " + r.error());
        delivered += part.size();
      }
      slot.released.store(use + 1, std::memory_order_release);
      // The helper of the slot's next use may not be the one of this use.
      slot.released.notify_all();
    }
    return delivered;
  }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> buffer;
    std::atomic<uint32_t> filled{0};    // uses opened into the buffer (the last one's result in opened)
    std::atomic<uint32_t> released{0};  // uses the sink has had; the buffer is free for use `released`
    Result<void> opened;
  };

  // A range has at most 2^32 chunks (the nonce counter), so a use fits the counters.
  std::pair<Slot&, uint32_t> slot_of(uint64_t j) {
    const uint64_t k = j - plan_.first;
    return {slots_[k % slots_.size()], static_cast<uint32_t>(k / slots_.size())};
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

  void produce(std::size_t worker) {
    yield_to_consumer();
    auto opener = ChunkOpener::create(plan_.reader.file_key.span());
    for (uint64_t j = plan_.first + worker; j <= plan_.last; j += kWorkers) {
      const auto [slot, use] = slot_of(j);
      // The buffer is free once the sink has had the slot's use before this one.
      for (uint32_t released; (released = slot.released.load(std::memory_order_acquire)) < use;) {
        if (stopping_.load(std::memory_order_acquire)) return;
        slot.released.wait(released);
      }
      if (stopping_.load(std::memory_order_acquire)) return;
      slot.opened = opener ? read_and_open(plan_, file_, *opener, j, slot.buffer.get()) : Result<void>(fail(opener.error()));
      const bool failed = !slot.opened;
      slot.filled.store(use + 1, std::memory_order_release);
      slot.filled.notify_one();
      if (failed) return;  // the sink stops at this chunk; later ones are not needed
    }
  }

  void stop() {
    stopping_.store(true, std::memory_order_release);
    // A helper waiting for its buffer sees the counter move, then the flag.
    for (auto& slot : slots_) {
      slot.released.fetch_add(1, std::memory_order_acq_rel);
      slot.released.notify_all();
    }
    for (auto& worker : workers_) worker.join();
    workers_.clear();
  }

  // Slots beyond kMinSlots come from one budget for the process (at most 64 MiB of chunks of
  // 4 MiB), so that many long ranges at once (several players, phones on the LAN) do not each hold
  // the whole read-ahead in memory. A range holds what it was granted until it ends.
  struct SpareSlots {
    static constexpr std::size_t kBudget = 16;
    static inline std::atomic<std::size_t> in_use{0};

    std::size_t granted = 0;

    // Takes up to `wanted` slots of what is left.
    explicit SpareSlots(std::size_t wanted) {
      std::size_t used = in_use.load(std::memory_order_relaxed);
      do {
        granted = std::min(wanted, kBudget - used);
      } while (granted > 0 && !in_use.compare_exchange_weak(used, used + granted, std::memory_order_relaxed));
    }
    ~SpareSlots() { in_use.fetch_sub(granted, std::memory_order_relaxed); }
    SpareSlots(const SpareSlots&) = delete;
    SpareSlots& operator=(const SpareSlots&) = delete;
  };

  const RangePlan& plan_;
  const FileSource& file_;
  SpareSlots spare_;
  std::vector<Slot> slots_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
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

Result<uint64_t> decrypt_range(const EncryptedMediaReader& reader, FileSource& file, uint64_t offset, uint64_t length,
                               ByteSink& sink) {
  auto planned = plan_range(reader, file, offset, length);
  if (!planned) return fail(planned.error());
  if (!*planned) return uint64_t{0};
  const RangePlan& plan = **planned;

  // A few chunks are not worth threads; a long range (a whole film) is opened by helpers while
  // the sink takes the chunks before.
  if (ChunkPipeline::worth_it(plan)) {
    ChunkPipeline pipeline(plan, file);
    if (pipeline.start()) return pipeline.deliver(sink);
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

Result<Bytes> decrypt_all_to_buffer(const EncryptedMediaReader& reader) {
  Bytes out;
  if (!reader.not_chunked) {
    auto n = decrypt_range_to_buffer(reader, 0, reader.header.plaintext_size, out);
    if (!n) return fail(n.error());
    return out;
  }
  if (auto r = ensure_supported_file_cipher(reader.header); !r) return fail(r.error());
  auto file = FileSource::open(reader.path, 8 * 1024);
  if (!file) return fail("failed to reopen encrypted media: " + file.error());
  auto size = file->size();
  if (!size) return fail("failed to read encrypted payload: " + size.error());
  if (*size < reader.payload_offset) return fail("failed to read encrypted payload: unexpected end of file");
  if (auto r = file->seek(reader.payload_offset); !r) return fail("failed to read encrypted payload: " + r.error());
  Bytes sealed(*size - reader.payload_offset);
  if (auto r = file->read_exact(sealed); !r) return fail("failed to read encrypted payload: " + r.error());
  return decrypt_chunk(sealed, reader.file_key, reader.payload_nonce, {});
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
