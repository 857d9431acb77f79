// Byte ranges of encrypted media against slices of the original plaintext.
#include "e2e-core/media_reader.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-core/decrypt.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/preview.hpp"
#include "test_support.hpp"

namespace kz::e2e_core {
namespace {

namespace fs = std::filesystem;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::test_key;
using testing::write_bytes;

constexpr uint64_t C = 262144;
// A chunk size that is no multiple of the pieces a chunk is read and opened in.
constexpr uint32_t kBig = 600 * 1024 + 3;

class MediaReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_app_config();
    plain_ = pattern_bytes(3 * C + 100, 9);
    write_bytes(dir_ / "m.mp4", plain_);
    ASSERT_TRUE(encrypt_file("vault-a", key_, {"s", (dir_ / "m.mp4").string(), (dir_ / "m.kze").string(), {}, {}}));
    auto reader = open_encrypted_media("vault-a", key_, dir_ / "m.kze");
    ASSERT_TRUE(reader) << reader.error();
    reader_ = std::move(*reader);
  }

  Bytes slice(uint64_t offset, uint64_t length) const {
    if (offset >= plain_.size()) return {};
    const uint64_t end = std::min<uint64_t>(plain_.size(), length > UINT64_MAX - offset ? UINT64_MAX : offset + length);
    return Bytes(plain_.begin() + static_cast<std::ptrdiff_t>(offset), plain_.begin() + static_cast<std::ptrdiff_t>(end));
  }

  // Encrypts `plain` as `name` in chunks of C and opens it.
  EncryptedMediaReader encrypt_and_open(const std::string& name, const Bytes& plain) {
    write_bytes(dir_ / (name + ".mp4"), plain);
    const auto sealed = dir_ / (name + ".kze");
    EXPECT_TRUE(encrypt_file("vault-a", key_, {"s", (dir_ / (name + ".mp4")).string(), sealed.string(), {}, {}}));
    auto opened = open_encrypted_media("vault-a", key_, sealed);
    EXPECT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->header.cipher.chunk_size, C);
    return std::move(*opened);
  }

  // Seals `plain` as `name` in chunks of `chunk` bytes (any size the format allows) and opens it.
  Result<EncryptedMediaReader> seal_in_chunks(const std::string& name, const Bytes& plain, uint32_t chunk) {
    const auto file_key = test_key(5);
    const Bytes nonce = *random_nonce();
    FileHeader h;
    h.version = 2;
    h.vault_id = "vault-a";
    h.file_id = name;
    h.cipher = {"AES-256-GCM", chunk, "chunk-counter", "header-bound-v1", base64_encode(nonce), 1};
    h.slots.push_back({"vault", "vk-active", "AES-256-GCM", *wrap_file_key(key_, file_key)});
    h.plaintext_size = plain.size();
    Bytes payload;
    for (uint32_t i = 0; i * uint64_t{chunk} < plain.size(); ++i) {
      const uint64_t from = i * uint64_t{chunk};
      const uint64_t n = std::min<uint64_t>(chunk, plain.size() - from);
      auto sealed = encrypt_chunk(std::span(plain).subspan(from, n), file_key, *chunk_nonce(nonce, i),
                                  as_bytes(*chunk_aad(h, i, n)));
      if (!sealed) return fail(sealed.error());
      payload.insert(payload.end(), sealed->begin(), sealed->end());
    }
    testing::join_encrypted(dir_ / (name + ".kze"), h, payload);
    return open_encrypted_media("vault-a", key_, dir_ / (name + ".kze"));
  }

  // Seals `plain` whole as `name` (the single-shot layout, header version `version`), without
  // opening it.
  void seal_single_shot(const std::string& name, const Bytes& plain, uint32_t version) {
    const auto file_key = test_key(6);
    const Bytes nonce = *random_nonce();
    FileHeader h;
    h.version = version;
    h.vault_id = "vault-a";
    h.file_id = name;
    h.cipher = {"AES-256-GCM", 0, "single-shot", "none", base64_encode(nonce), 1};
    h.slots.push_back({"vault", "vk-active", "AES-256-GCM", *wrap_file_key(key_, file_key)});
    h.plaintext_size = plain.size();
    testing::join_encrypted(dir_ / (name + ".kze"), h, *encrypt_chunk(plain, file_key, nonce, {}));
  }

  // Flips one byte inside chunk j of the file on disk.
  void corrupt_chunk(uint64_t j) {
    Bytes file = read_bytes(dir_ / "m.kze");
    file[reader_.payload_offset + j * (C + 16) + 5] ^= 0x80;
    write_bytes(dir_ / "m.kze", file);
  }

  testing::TempDir dir_;
  SecretBytes key_ = test_key(0x21);
  Bytes plain_;
  EncryptedMediaReader reader_;
};

TEST_F(MediaReaderTest, RangeTable) {
  const uint64_t p = plain_.size();
  struct Case {
    uint64_t offset, length;
  } cases[] = {
      {0, 0},         {0, 1},          {0, C},          {C - 1, 2},  {C, C},       {C - 1, C + 2}, {2 * C, C},
      {p - 1, 10},    {p - 100, 100},  {p, 5},          {p + 100, 5}, {0, p},      {0, UINT64_MAX}, {5, UINT64_MAX},
      {UINT64_MAX - 1, 5},
  };
  for (const Case& c : cases) {
    Bytes out;
    auto n = decrypt_range_to_buffer(reader_, c.offset, c.length, out);
    ASSERT_TRUE(n) << c.offset << "+" << c.length << ": " << n.error();
    EXPECT_EQ(out, slice(c.offset, c.length)) << c.offset << "+" << c.length;
    EXPECT_EQ(*n, out.size());
  }
  EXPECT_EQ(reader_.plaintext_size(), p);
  EXPECT_FALSE(reader_.not_chunked);
}

TEST_F(MediaReaderTest, RandomRangesEqualThePlaintextSlice) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 300; ++i) {
    const uint64_t offset = rng() % (plain_.size() + 10);
    const uint64_t length = (i % 3 == 0) ? rng() % 64 : rng() % (2 * C);
    Bytes out;
    ASSERT_TRUE(decrypt_range_to_buffer(reader_, offset, length, out));
    ASSERT_EQ(out, slice(offset, length)) << offset << "+" << length;
  }
}

TEST_F(MediaReaderTest, OnlyTheOverlappingChunksAreOpened) {
  corrupt_chunk(1);
  Bytes out;
  // Ends exactly at the boundary: chunk 1 is not touched.
  EXPECT_TRUE(decrypt_range_to_buffer(reader_, 0, C, out));
  EXPECT_TRUE(decrypt_range_to_buffer(reader_, 2 * C, 10, out));
  // One byte of chunk 1 authenticates the whole chunk.
  auto r = decrypt_range_to_buffer(reader_, C - 1, 2, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "decryption failed");
  // The reader stays usable.
  out.clear();
  ASSERT_TRUE(decrypt_range_to_buffer(reader_, 0, 10, out));
  EXPECT_EQ(out, slice(0, 10));
}

TEST_F(MediaReaderTest, PastTheEndTouchesNoFile) {
  fs::remove(dir_ / "m.kze");
  Bytes out;
  EXPECT_EQ(*decrypt_range_to_buffer(reader_, plain_.size(), 10, out), 0u);
  EXPECT_EQ(*decrypt_range_to_buffer(reader_, 0, 0, out), 0u);
  EXPECT_EQ(decrypt_range_to_buffer(reader_, 0, 1, out).error().rfind("failed to reopen encrypted media: ", 0), 0u);
}

TEST_F(MediaReaderTest, FailingSinkAndTruncatedFile) {
  struct Broken : ByteSink {
    Result<void> write(std::span<const uint8_t>) override { return fail("Broken pipe"); }
  } broken;
  auto r = decrypt_range_to_player_stream(reader_, 0, 10, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to write decrypted range: Broken pipe");
  EXPECT_FALSE(decrypt_range_to_lan_response(reader_, 0, 10, broken));

  fs::resize_file(dir_ / "m.kze", fs::file_size(dir_ / "m.kze") - 1);
  Bytes out;
  r = decrypt_range_to_buffer(reader_, plain_.size() - 1, 1, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("failed to read encrypted chunk: ", 0), 0u);
}

// A long range (a whole film) is read a chunk ahead of the sink: it must still reach the sink in
// order, stop at the first chunk that does not open or read after everything before it, and write
// nothing more once the sink fails. The range is long enough for each buffer the file is read into
// to be used many times.
TEST_F(MediaReaderTest, LongRangesInOrderAndStoppingWhereTheChunkByChunkReadStops) {
  constexpr uint64_t kChunks = 19;
  const Bytes plain = pattern_bytes((kChunks - 1) * C + 7, 4);
  const EncryptedMediaReader reader = encrypt_and_open("long", plain);
  ASSERT_FALSE(HasFailure());
  const Bytes sealed = read_bytes(dir_ / "long.kze");
  auto part = [&](uint64_t from, uint64_t to) {
    return Bytes(plain.begin() + static_cast<std::ptrdiff_t>(from), plain.begin() + static_cast<std::ptrdiff_t>(to));
  };

  // Records each write; fails the write numbered `fail_at` (from 1) and counts any after it.
  struct Recorder : ByteSink {
    Bytes got;
    size_t writes = 0, fail_at = 0, after_failure = 0;
    Result<void> write(std::span<const uint8_t> bytes) override {
      ++writes;
      if (fail_at != 0 && writes > fail_at) ++after_failure;
      if (writes == fail_at) return fail("Connection reset by peer");
      got.insert(got.end(), bytes.begin(), bytes.end());
      return {};
    }
  };

  for (uint64_t offset : {uint64_t{0}, uint64_t{100}, C + 5}) {
    Recorder sink;
    auto n = decrypt_range_to_player_stream(reader, offset, UINT64_MAX, sink);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, plain.size() - offset);
    EXPECT_TRUE(sink.got == part(offset, plain.size())) << offset;
  }

  {
    Recorder sink;
    sink.fail_at = 3;
    auto n = decrypt_range_to_player_stream(reader, 100, UINT64_MAX, sink);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "failed to write decrypted range: Connection reset by peer");
    EXPECT_EQ(sink.writes, 3u);
    EXPECT_TRUE(sink.got == part(100, 2 * C));
  }
  // A sink that fails at any chunk ends the range there, whether the helper has read the next
  // chunk or still waits for a buffer the sink will not free.
  for (size_t fail_at = 1; fail_at <= kChunks; ++fail_at) {
    Recorder sink;
    sink.fail_at = fail_at;
    auto n = decrypt_range_to_player_stream(reader, 100, UINT64_MAX, sink);
    ASSERT_FALSE(n) << fail_at;
    EXPECT_EQ(sink.writes, fail_at);
    EXPECT_EQ(sink.after_failure, 0u);
    EXPECT_TRUE(sink.got == part(100, std::max<uint64_t>(100, (fail_at - 1) * C))) << fail_at;
  }

  // A damaged or missing chunk before and after the buffers' first round.
  for (uint64_t bad : {uint64_t{6}, uint64_t{13}}) {
    Bytes damaged = sealed;
    damaged[reader.payload_offset + bad * (C + 16) + 9] ^= 0x01;
    write_bytes(dir_ / "long.kze", damaged);
    Recorder sink;
    auto n = decrypt_range_to_player_stream(reader, 100, UINT64_MAX, sink);
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error(), "decryption failed");
    EXPECT_TRUE(sink.got == part(100, bad * C)) << bad;
  }
  for (uint64_t whole : {uint64_t{8}, uint64_t{17}}) {
    const auto end = static_cast<std::ptrdiff_t>(reader.payload_offset + whole * (C + 16) + 40);
    Bytes cut(sealed.begin(), sealed.begin() + end);
    write_bytes(dir_ / "long.kze", cut);
    Recorder sink;
    auto n = decrypt_range_to_player_stream(reader, 0, UINT64_MAX, sink);
    ASSERT_FALSE(n) << whole;
    EXPECT_EQ(n.error(), "failed to read encrypted chunk: unexpected end of file");
    EXPECT_TRUE(sink.got == part(0, whole * C)) << whole;
  }
}

// Chunks larger than the pieces they are read and opened in: every range equals its slice, and a
// byte damaged in any piece of a chunk, in its tag, or a file cut inside a chunk, stops the range
// before that chunk, whether the chunk was read ahead or by the caller chunk by chunk.
TEST_F(MediaReaderTest, ChunksOfSeveralPiecesOpenWholeOrNotAtAll) {
  const Bytes plain = pattern_bytes(6 * kBig + 11, 8);
  auto big = seal_in_chunks("pieces", plain, kBig);
  ASSERT_TRUE(big) << big.error();
  const Bytes sealed = read_bytes(dir_ / "pieces.kze");
  auto part = [&](uint64_t from, uint64_t to) {
    return Bytes(plain.begin() + static_cast<std::ptrdiff_t>(from), plain.begin() + static_cast<std::ptrdiff_t>(to));
  };
  // Whole chunks (long ranges), a single chunk, a few bytes.
  struct Range {
    uint64_t offset, length;
  } ranges[] = {{0, UINT64_MAX}, {kBig + 300'000, UINT64_MAX}, {5, 3 * kBig}, {2 * kBig - 1, 2}, {4 * kBig + 7, 9}};
  for (const Range& r : ranges) {
    Bytes got;
    auto n = decrypt_range_to_buffer(*big, r.offset, r.length, got);
    ASSERT_TRUE(n) << r.offset << ": " << n.error();
    EXPECT_TRUE(got == part(r.offset, std::min<uint64_t>(plain.size(), r.offset + std::min<uint64_t>(r.length, plain.size()))))
        << r.offset << "+" << r.length;
  }

  const uint64_t chunk_at = big->payload_offset;
  auto sealed_at = [&](uint64_t j, uint64_t within) { return static_cast<std::size_t>(chunk_at + j * (kBig + 16) + within); };
  struct Damage {
    std::size_t at;
    uint64_t good_chunks;
  } damages[] = {{sealed_at(0, 10), 0},            // the first piece
                 {sealed_at(2, 300'000), 2},       // a middle piece
                 {sealed_at(3, kBig - 1), 3},      // the last byte of the last piece
                 {sealed_at(4, kBig + 15), 4}};    // the tag
  for (const Damage& d : damages) {
    Bytes damaged = sealed;
    damaged[d.at] ^= 0x10;
    write_bytes(dir_ / "pieces.kze", damaged);
    for (uint64_t offset : {uint64_t{0}, uint64_t{3}}) {
      Bytes got;
      auto n = decrypt_range_to_buffer(*big, offset, UINT64_MAX, got);
      ASSERT_FALSE(n) << d.at;
      EXPECT_EQ(n.error(), "decryption failed");
      EXPECT_TRUE(got == part(offset, std::max(offset, d.good_chunks * kBig))) << d.at;
    }
  }
  // A file cut inside chunk 1, or inside the tag of the last chunk.
  for (const auto& [cut_at, good_chunks] : {std::pair{sealed_at(1, 600'000), uint64_t{1}},
                                            std::pair{sealed.size() - 3, uint64_t{6}}}) {
    write_bytes(dir_ / "pieces.kze", Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(cut_at)));
    Bytes got;
    auto n = decrypt_range_to_buffer(*big, 0, UINT64_MAX, got);
    ASSERT_FALSE(n) << cut_at;
    EXPECT_EQ(n.error(), "failed to read encrypted chunk: unexpected end of file");
    EXPECT_TRUE(got == part(0, good_chunks * kBig)) << cut_at;
  }
}

// The nice value of each thread of this process, by thread id.
std::map<pid_t, int> thread_nice_values() {
  std::map<pid_t, int> nice;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // After the name: state is the 3rd field, nice the 19th.
    std::istringstream fields(stat.substr(paren + 1));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    nice[static_cast<pid_t>(std::stol(task.path().filename().string()))] = std::stoi(field);
  }
  return nice;
}

// The helper that reads a long range ahead runs below the caller's priority (on a busy machine the
// consumer at the sink's other end comes first); the caller's own priority is left as it was.
TEST_F(MediaReaderTest, TheHelperReadingAheadRunsBelowTheCallersPriority) {
  const Bytes plain = pattern_bytes(18 * C + 3, 6);
  const EncryptedMediaReader reader = encrypt_and_open("ahead", plain);
  ASSERT_FALSE(HasFailure());
  const pid_t caller = static_cast<pid_t>(::syscall(SYS_gettid));
  const std::map<pid_t, int> before = thread_nice_values();
  ASSERT_TRUE(before.contains(caller));
  const int base = before.at(caller);

  // By its third chunk the sink has had chunks the helper read after it set its priority; the
  // helper still waits for a buffer, so it is alive.
  struct Probe : ByteSink {
    const std::map<pid_t, int>& before;
    std::map<pid_t, int> helpers;
    size_t writes = 0;
    explicit Probe(const std::map<pid_t, int>& b) : before(b) {}
    Result<void> write(std::span<const uint8_t>) override {
      if (++writes == 3) {
        for (const auto& [tid, nice] : thread_nice_values())
          if (!before.contains(tid)) helpers[tid] = nice;
      }
      return {};
    }
  } probe(before);
  auto n = decrypt_range_to_player_stream(reader, 0, UINT64_MAX, probe);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, plain.size());
  ASSERT_FALSE(probe.helpers.empty());
  for (const auto& [tid, nice] : probe.helpers) EXPECT_EQ(nice, std::min(base + 5, 19)) << tid;
  EXPECT_EQ(thread_nice_values().at(caller), base);
}

// Many long ranges at once, all under way together: each gets its own bytes, and together they
// never hold more than one chunk of plaintext each.
TEST_F(MediaReaderTest, ManyLongRangesAtOnce) {
  const Bytes plain = pattern_bytes(18 * C + 11, 8);
  const EncryptedMediaReader reader = encrypt_and_open("many", plain);
  ASSERT_FALSE(HasFailure());
  constexpr size_t kRanges = 8;

  // Holds every range at its first write until all of them have reached theirs.
  std::mutex mutex;
  std::condition_variable all_started;
  size_t started = 0;
  struct Gate : ByteSink {
    std::mutex& mutex;
    std::condition_variable& all_started;
    size_t& started;
    Bytes got;
    Gate(std::mutex& m, std::condition_variable& c, size_t& s) : mutex(m), all_started(c), started(s) {}
    Result<void> write(std::span<const uint8_t> bytes) override {
      if (got.empty()) {
        std::unique_lock lock(mutex);
        if (++started == kRanges) all_started.notify_all();
        all_started.wait_for(lock, std::chrono::seconds(60), [&] { return started == kRanges; });
      }
      got.insert(got.end(), bytes.begin(), bytes.end());
      return {};
    }
  };
  std::vector<std::unique_ptr<Gate>> sinks;
  std::vector<Result<uint64_t>> results(kRanges);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kRanges; ++i) sinks.push_back(std::make_unique<Gate>(mutex, all_started, started));
  for (size_t i = 0; i < kRanges; ++i) {
    threads.emplace_back([&, i] { results[i] = decrypt_range_to_player_stream(reader, i * 1000, UINT64_MAX, *sinks[i]); });
  }
  reset_plaintext_chunk_peak();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(started, kRanges);
  EXPECT_LE(plaintext_chunk_counts().peak, kRanges);
  EXPECT_EQ(plaintext_chunk_counts().live, 0u);
  for (size_t i = 0; i < kRanges; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error();
    EXPECT_EQ(*results[i], plain.size() - i * 1000) << i;
    EXPECT_TRUE(sinks[i]->got == Bytes(plain.begin() + static_cast<std::ptrdiff_t>(i * 1000), plain.end())) << i;
  }
}

// A range holds one chunk of plaintext at a time, and that only while the sink has it: at every
// write exactly one chunk is alive (that range's), none before the first or after the last, and
// several ranges at once hold one each at most. The ranges start and end at awkward places
// around chunk boundaries, in chunks of several pieces, and each equals its slice.
TEST_F(MediaReaderTest, OneChunkOfPlaintextPerRangeAndExactBytesAcrossChunkBoundaries) {
  const Bytes plain = pattern_bytes(7 * kBig + 13, 3);
  auto big = seal_in_chunks("one-chunk", plain, kBig);
  ASSERT_TRUE(big) << big.error();
  const uint64_t p = plain.size();
  struct Range {
    uint64_t offset, length;
  } ranges[] = {{0, UINT64_MAX},        {kBig - 1, 2},           {kBig - 1, kBig + 2},   {kBig, kBig},
                {kBig + 1, 3 * kBig - 2}, {2 * kBig - 7, 1},       {3 * kBig, 1},          {p - 1, 10},
                {p - kBig - 1, kBig + 1}, {11, 5 * kBig + 300'001}, {4 * kBig + 262'144, 1}, {0, 1}};

  // Records the bytes and the plaintext chunks alive at each write.
  struct Watch : ByteSink {
    Bytes got;
    uint64_t most_live = 0;
    size_t writes = 0;
    Result<void> write(std::span<const uint8_t> bytes) override {
      most_live = std::max(most_live, plaintext_chunk_counts().live);
      ++writes;
      got.insert(got.end(), bytes.begin(), bytes.end());
      return {};
    }
  };
  auto expected = [&](const Range& r) {
    const uint64_t end = std::min(p, r.length > p ? p : r.offset + r.length);
    return Bytes(plain.begin() + static_cast<std::ptrdiff_t>(r.offset), plain.begin() + static_cast<std::ptrdiff_t>(end));
  };

  // One range at a time.
  for (const Range& r : ranges) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
    ASSERT_EQ(plaintext_chunk_counts().live, 0u);
    reset_plaintext_chunk_peak();
    Watch sink;
    auto n = decrypt_range_to_player_stream(*big, r.offset, r.length, sink);
    ASSERT_TRUE(n) << n.error();
    EXPECT_TRUE(sink.got == expected(r));
    EXPECT_EQ(sink.most_live, 1u);
    EXPECT_EQ(plaintext_chunk_counts().peak, 1u);
    EXPECT_EQ(plaintext_chunk_counts().live, 0u);
  }

  // All of them at once, each from a thread of its own, twice over.
  reset_plaintext_chunk_peak();
  constexpr size_t kRounds = 2;
  const size_t count = std::size(ranges);
  std::vector<Watch> sinks(count * kRounds);
  std::vector<Result<uint64_t>> results(count * kRounds);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count * kRounds; ++i) {
      threads.emplace_back([&, i] {
        const Range& r = ranges[i % count];
        results[i] = decrypt_range_to_player_stream(*big, r.offset, r.length, sinks[i]);
      });
    }
    for (auto& t : threads) t.join();
  }
  for (size_t i = 0; i < count * kRounds; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error();
    EXPECT_TRUE(sinks[i].got == expected(ranges[i % count])) << i;
  }
  EXPECT_LE(plaintext_chunk_counts().peak, count * kRounds);
  EXPECT_EQ(plaintext_chunk_counts().live, 0u);
}

// Ranges opened in place in the caller's buffer equal the slices the sink receives, including
// chunks larger than the buffer their out-of-range parts are opened through.
TEST_F(MediaReaderTest, RangesOpenedInPlaceEqualThePlaintextSlice) {
  auto in_place = [](const EncryptedMediaReader& reader, uint64_t offset, uint64_t length) -> Result<Bytes> {
    Bytes out(length, 0xEE);
    auto n = decrypt_range_into(reader, offset, out);
    if (!n) return fail(n.error());
    out.resize(*n);
    return out;
  };
  const uint64_t p = plain_.size();
  struct Case {
    uint64_t offset, length;
  } cases[] = {{0, 0}, {0, 1}, {0, C}, {C - 1, 2}, {C, C}, {C - 1, C + 2}, {p - 100, 100}, {p - 1, 10}, {p, 5}, {0, p + 50}};
  for (const Case& c : cases) {
    auto got = in_place(reader_, c.offset, c.length);
    ASSERT_TRUE(got) << c.offset << "+" << c.length << ": " << got.error();
    EXPECT_EQ(*got, slice(c.offset, c.length)) << c.offset << "+" << c.length;
  }

  // Chunks of 600 KiB and a little: their parts before and after a range take several pieces.
  const Bytes plain = pattern_bytes(4 * kBig + 11, 6);
  auto big = seal_in_chunks("big", plain, kBig);
  ASSERT_TRUE(big) << big.error();
  std::mt19937_64 rng(77);
  for (int i = 0; i < 40; ++i) {
    const uint64_t offset = rng() % (plain.size() + 10);
    const uint64_t length = rng() % (3 * kBig);
    auto got = in_place(*big, offset, length);
    ASSERT_TRUE(got) << offset << "+" << length << ": " << got.error();
    const uint64_t from = std::min<uint64_t>(offset, plain.size());
    const uint64_t to = std::min<uint64_t>(plain.size(), offset + length);
    ASSERT_TRUE(*got == Bytes(plain.begin() + static_cast<std::ptrdiff_t>(from),
                              plain.begin() + static_cast<std::ptrdiff_t>(std::max(from, to))))
        << offset << "+" << length;
  }
}

// A chunk that does not open, or a file cut short, fails the whole range and leaves nothing of
// what was opened in the caller's buffer.
TEST_F(MediaReaderTest, RangesOpenedInPlaceFailWhole) {
  corrupt_chunk(2);
  Bytes out(2 * C, 0xEE);
  auto r = decrypt_range_into(reader_, C + 7, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "decryption failed");
  EXPECT_EQ(out, Bytes(2 * C, 0));
  // Ranges that end before the damaged chunk still open.
  Bytes before(C, 0);
  ASSERT_TRUE(decrypt_range_into(reader_, C, before));
  EXPECT_EQ(before, slice(C, C));

  fs::resize_file(dir_ / "m.kze", fs::file_size(dir_ / "m.kze") - 1);
  Bytes tail(50, 0xEE);
  r = decrypt_range_into(reader_, plain_.size() - 50, tail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("failed to read encrypted chunk: ", 0), 0u);
  EXPECT_EQ(tail, Bytes(50, 0));
  fs::remove(dir_ / "m.kze");
  EXPECT_EQ(decrypt_range_into(reader_, 0, tail).error().rfind("failed to reopen encrypted media: ", 0), 0u);
  EXPECT_EQ(*decrypt_range_into(reader_, plain_.size(), tail), 0u);
}

TEST_F(MediaReaderTest, ConcurrentRangesFromOneReader) {
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const uint64_t offset = (static_cast<uint64_t>(t) * 97531 + static_cast<uint64_t>(i) * 33331) % plain_.size();
        Bytes out;
        if (!decrypt_range_to_buffer(reader_, offset, 70000, out) || out != slice(offset, 70000)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(MediaReaderTest, OpeningErrorsAndSingleShotFiles) {
  EXPECT_EQ(open_encrypted_media("vault-b", key_, dir_ / "m.kze").error(), "session vault_id does not match file vault_id");
  EXPECT_EQ(open_encrypted_media("vault-a", key_, dir_ / "none.kze").error().rfind("failed to open encrypted media: ", 0), 0u);

  seal_single_shot("single", Bytes(5, 1), 2);
  VaultSession session;
  session.vault_id = "vault-a";
  session.vault_key = key_;
  auto single = open_encrypted_media(session, dir_ / "single.kze");
  ASSERT_TRUE(single) << single.error();
  EXPECT_TRUE(single->not_chunked);
  EXPECT_EQ(*decrypt_all_to_buffer(*single), Bytes(5, 1));
  EXPECT_EQ(*decrypt_all_to_buffer(reader_), plain_);
  Bytes out;
  for (uint64_t len : {0, 1, 5})
    EXPECT_EQ(decrypt_range_to_buffer(*single, 0, len, out).error(),
              "encrypted file format does not support byte-range streaming");
}

// The most memory this process has held at once, in bytes.
uint64_t peak_rss_bytes() {
  rusage usage{};
  EXPECT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// A header's plaintext size is not authenticated until a chunk opens, and an edited or damaged
// file can claim any size. Every reader of the whole plaintext refuses a small file that claims
// more than it holds, as a file whose end was cut off, before anything is sized by the claim;
// the readers that write to disk go chunk by chunk and stop at the first chunk that is missing.
TEST_F(MediaReaderTest, AHeaderClaimingMoreThanTheFileHoldsIsRefusedBeforeAnythingIsSized) {
  const Bytes plain = pattern_bytes(1000, 4);
  ASSERT_TRUE(seal_in_chunks("chunked", plain, static_cast<uint32_t>(C)));
  seal_single_shot("single", plain, 1);
  const std::string chunk_cut = "failed to read encrypted chunk: unexpected end of file";
  const std::string payload_cut = "failed to read encrypted payload: unexpected end of file";
  struct Reader {
    const char* name;
    bool single_shot;  // whether it reads the single-shot file (else the chunked one)
    std::string error;
    std::function<std::string(const fs::path&)> read;  // the error, or "" on success
  };
  auto error_of = [](const auto& r) { return r ? std::string() : r.error(); };
  auto opened = [&](const fs::path& p) {
    auto reader = open_encrypted_media("vault-a", key_, p);
    EXPECT_TRUE(reader) << (reader ? "" : reader.error());
    return std::move(*reader);
  };
  const std::vector<Reader> readers = {
      {"decrypt_all_held", false, chunk_cut, [&](const fs::path& p) { return error_of(decrypt_all_held(opened(p))); }},
      {"decrypt_all_to_buffer", false, chunk_cut,
       [&](const fs::path& p) { return error_of(decrypt_all_to_buffer(opened(p))); }},
      {"ensure_plaintext_fits", false, chunk_cut,
       [&](const fs::path& p) { return error_of(ensure_plaintext_fits(opened(p))); }},
      {"decrypt_all_held", true, payload_cut, [&](const fs::path& p) { return error_of(decrypt_all_held(opened(p))); }},
      {"decrypt_all_to_buffer", true, payload_cut,
       [&](const fs::path& p) { return error_of(decrypt_all_to_buffer(opened(p))); }},
      {"ensure_plaintext_fits", true, payload_cut,
       [&](const fs::path& p) { return error_of(ensure_plaintext_fits(opened(p))); }},
      {"decrypt_file", false, chunk_cut,
       [&](const fs::path& p) {
         return error_of(decrypt_file("vault-a", key_, {"s", p.string(), (dir_ / "out" / "plain.bin").string()}));
       }},
      {"prepare_preview", false, "failed to write preview file: " + chunk_cut,
       [&](const fs::path& p) {
         return error_of(prepare_preview(dir_ / "previews", "vault-a", key_, {"s", p.string()}));
       }},
  };
  const uint64_t claims[] = {uint64_t{1} << 31, uint64_t{1} << 40, uint64_t{INT64_MAX}};

  // What the readers answer for the files as they are.
  for (const auto& r : readers) {
    const fs::path p = dir_ / (r.single_shot ? "single.kze" : "chunked.kze");
    EXPECT_EQ(r.read(p), "") << r.name << " of " << p.filename();
  }
  EXPECT_EQ(*decrypt_all_to_buffer(opened(dir_ / "single.kze")), plain);
  EXPECT_EQ(*decrypt_all_to_buffer(opened(dir_ / "chunked.kze")), plain);
  fs::remove_all(dir_ / "out");
  fs::remove_all(dir_ / "previews");

  ASSERT_EQ(plaintext_chunk_counts().live, 0u);
  reset_plaintext_chunk_peak();
  const uint64_t rss_before = peak_rss_bytes();
  for (const uint64_t claim : claims) {
    for (const char* name : {"chunked", "single"}) {
      auto split = testing::split_encrypted(dir_ / (std::string(name) + ".kze"));
      split.header.plaintext_size = claim;
      testing::join_encrypted(dir_ / (std::string(name) + "-claims.kze"), split.header, split.payload);
    }
    for (const auto& r : readers) {
      SCOPED_TRACE(std::string(r.name) + (r.single_shot ? " (single-shot)" : " (chunked)") + " claiming " +
                   std::to_string(claim) + " bytes");
      EXPECT_EQ(r.read(dir_ / (r.single_shot ? "single-claims.kze" : "chunked-claims.kze")), r.error);
    }
  }
  EXPECT_EQ(plaintext_chunk_counts().live, 0u);
  EXPECT_EQ(plaintext_chunk_counts().peak_bytes, 0u) << "no plaintext buffer was sized by a claim";
  EXPECT_LT(peak_rss_bytes() - rss_before, uint64_t{64} << 20) << "memory stayed small";
  EXPECT_FALSE(fs::exists(dir_ / "out" / "plain.bin"));
  EXPECT_TRUE(!fs::exists(dir_ / "previews") || fs::is_empty(dir_ / "previews"));
}

}  // namespace
}  // namespace kz::e2e_core
