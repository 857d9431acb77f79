// Recovery tests: a writer killed mid-file (SIGKILL in a child process) is resumed and the
// result compared with the original; damaged partial files and stale checkpoints restart cleanly.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e-core/decrypt.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/file_format.hpp"
#include "e2e-core/resume.hpp"
#include "test_support.hpp"

namespace kz::e2e_core {
namespace {

namespace fs = std::filesystem;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::sha256_hex;
using testing::TempDir;
using testing::test_key;
using testing::write_bytes;

constexpr uint64_t kResumeChunk = 262144;

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::install_app_config(); }

  EncryptFileRequest enc_req(const fs::path& in, const fs::path& out) {
    return {"s1", in.string(), out.string(), {}, {}};
  }
  DecryptFileRequest dec_req(const fs::path& in, const fs::path& out) { return {"s1", in.string(), out.string()}; }

  // Runs `body` in a child that stops itself (via the progress hook) once `stop_at` plaintext
  // bytes are done; the parent then kills it with SIGKILL.
  template <class Body>
  void run_and_kill(Body body) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      body([fd = pipefd[1]] {
        const char x = 'k';
        (void)!::write(fd, &x, 1);
        for (;;) ::pause();
      });
      ::_exit(3);  // finished without being stopped: the parent reports it
    }
    ::close(pipefd[1]);
    char x = 0;
    const ssize_t n = ::read(pipefd[0], &x, 1);
    ::close(pipefd[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(n, 1) << "child ended before reaching the stop point";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

  SecretBytes key_ = test_key(0x77);
  TempDir dir_;
};

TEST_F(ResumeTest, EncryptionKilledMidFileResumes) {
  const Bytes plain = pattern_bytes(12 * kResumeChunk + 777);
  write_bytes(dir_ / "movie.mp4", plain);
  const fs::path out = dir_ / "movie.kze";
  run_and_kill([&](auto stop) {
    EncryptOptions o;
    o.on_progress = [&](uint64_t done, uint64_t) {
      if (done >= 5 * kResumeChunk) stop();
    };
    (void)encrypt_file("vault-a", key_, enc_req(dir_ / "movie.mp4", out), o);
  });
  const auto paths = partial_paths(out);
  ASSERT_TRUE(fs::exists(paths.partial));
  ASSERT_TRUE(fs::exists(paths.checkpoint));
  ASSERT_FALSE(fs::exists(out));
  const std::string partial_file_id = testing::split_encrypted(paths.partial).header.file_id;
  // Cut the partial file inside a chunk, as a crash during a write would.
  fs::resize_file(paths.partial, fs::file_size(paths.partial) - 1000);

  uint64_t first_progress = 0;
  EncryptOptions o;
  o.on_progress = [&](uint64_t done, uint64_t) {
    if (first_progress == 0) first_progress = done;
  };
  auto enc = encrypt_file("vault-a", key_, enc_req(dir_ / "movie.mp4", out), o);
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ(enc->file_id, partial_file_id);  // continued, not restarted
  EXPECT_EQ(first_progress, 5 * kResumeChunk);     // chunk 4 was cut and redone, chunks 0..3 kept
  EXPECT_FALSE(fs::exists(paths.partial));
  EXPECT_FALSE(fs::exists(paths.checkpoint));

  ASSERT_TRUE(decrypt_file("vault-a", key_, dec_req(out, dir_ / "check.mp4")));
  EXPECT_EQ(sha256_hex(read_bytes(dir_ / "check.mp4")), sha256_hex(plain));
}

TEST_F(ResumeTest, EncryptionKilledAfterTheLastChunkFinalisesWithoutReading) {
  const Bytes plain = pattern_bytes(3 * kResumeChunk + 10);
  write_bytes(dir_ / "a.bin", plain);
  const fs::path out = dir_ / "a.kze";
  run_and_kill([&](auto stop) {
    EncryptOptions o;
    o.on_progress = [&](uint64_t done, uint64_t total) {
      if (done == total) stop();
    };
    (void)encrypt_file("vault-a", key_, enc_req(dir_ / "a.bin", out), o);
  });
  bool read_more = false;
  EncryptOptions o;
  o.on_progress = [&](uint64_t, uint64_t) { read_more = true; };
  auto enc = encrypt_file("vault-a", key_, enc_req(dir_ / "a.bin", out), o);
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_FALSE(read_more);
  ASSERT_TRUE(decrypt_file("vault-a", key_, dec_req(out, dir_ / "a.out")));
  EXPECT_EQ(read_bytes(dir_ / "a.out"), plain);
}

TEST_F(ResumeTest, StaleOrForeignPartialFilesStartFresh) {
  const Bytes plain = pattern_bytes(4 * kResumeChunk);
  write_bytes(dir_ / "s.bin", plain);
  const fs::path out = dir_ / "s.kze";
  const auto paths = partial_paths(out);
  auto interrupted = [&] {
    run_and_kill([&](auto stop) {
      EncryptOptions o;
      o.on_progress = [&](uint64_t done, uint64_t) {
        if (done >= 2 * kResumeChunk) stop();
      };
      (void)encrypt_file("vault-a", key_, enc_req(dir_ / "s.bin", out), o);
    });
    return testing::split_encrypted(paths.partial).header.file_id;
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"source grew", [&] { write_bytes(dir_ / "s.bin", pattern_bytes(4 * kResumeChunk + 1)); }},
      {"decrypt checkpoint", [&] {
         auto c = *read_checkpoint(paths);
         c.mode = "decrypt";
         ASSERT_TRUE(write_checkpoint(paths.checkpoint, c));
       }},
      {"damaged partial header", [&] {
         Bytes p = read_bytes(paths.partial);
         p[0] = 'X';
         write_bytes(paths.partial, p);
       }},
      {"unreadable checkpoint", [&] { write_bytes(paths.checkpoint, Bytes{'{'}); }},
      // The decoder stops at a NUL byte: what follows must not pass for the end of the text.
      {"checkpoint with bytes after its object", [&] {
         Bytes text = read_bytes(paths.checkpoint);
         for (char ch : std::string_view("\0junk", 5)) text.push_back(static_cast<uint8_t>(ch));
         write_bytes(paths.checkpoint, text);
       }},
      {"checkpoint naming a key twice", [&] {
         std::string text = fs_support::testing::read_file(paths.checkpoint);
         text.insert(1, R"("mode":"encrypt",)");
         write_bytes(paths.checkpoint, Bytes(text.begin(), text.end()));
       }},
      // The chunk loop sizes its buffers by the partial header's chunk size: one that differs
      // from the checkpoint's (a damaged header could claim 4 GiB) is not resumed.
      {"partial header with another chunk size", [&] {
         auto split = testing::split_encrypted(paths.partial);
         split.header.cipher.chunk_size = 2 * kResumeChunk;
         testing::join_encrypted(paths.partial, split.header, split.payload);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir_ / "s.bin", plain);
    fs::remove(out);
    const std::string old_id = interrupted();
    c.spoil();
    const Bytes now = read_bytes(dir_ / "s.bin");
    auto enc = encrypt_file("vault-a", key_, enc_req(dir_ / "s.bin", out));
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_NE(enc->file_id, old_id);
    ASSERT_TRUE(decrypt_file("vault-a", key_, dec_req(out, dir_ / "s.out"), {true, {}}));
    EXPECT_EQ(read_bytes(dir_ / "s.out"), now);
  }
  // A partial file of another vault's key does not unwrap: fresh start as well.
  write_bytes(dir_ / "s.bin", plain);
  fs::remove(out);
  const std::string old_id = interrupted();
  auto enc = encrypt_file("vault-a", test_key(1), enc_req(dir_ / "s.bin", out));
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_NE(enc->file_id, old_id);
}

// What a partial file already holds is kept only when it is exactly what this run would write:
// a damaged chunk, or chunks sealed from content the source no longer has (changed in place
// with its size and time kept), would otherwise end up in a "finished" file whose source the
// cleanup pass then deletes. Such a partial file is encrypted again from the start (a new file
// key, so no chunk nonce seals two different plaintexts).
TEST_F(ResumeTest, PartialChunksThatDoNotMatchTheSourceAreNotKept) {
  const Bytes plain = pattern_bytes(6 * kResumeChunk + 99);
  const fs::path in = dir_ / "m.bin";
  const fs::path out = dir_ / "m.kze";
  const auto paths = partial_paths(out);
  // Changes the source in place at `offset` and puts its modification time back.
  auto change_source_at = [&](std::size_t offset) {
    const auto time = fs::last_write_time(in);
    Bytes changed = plain;
    changed[offset] ^= 0x5A;
    write_bytes(in, changed);
    fs::last_write_time(in, time);
  };
  auto payload_offset = [&] {
    const Bytes all = read_bytes(paths.partial);
    return all.size() - testing::split_encrypted(paths.partial).payload.size();
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"a flipped byte inside a written chunk", [&] {
         Bytes p = read_bytes(paths.partial);
         p[payload_offset() + kResumeChunk + 16 + 5] ^= 0x01;
         write_bytes(paths.partial, p);
       }},
      {"source changed inside a written chunk", [&] { change_source_at(kResumeChunk / 2); }},
      {"source changed inside a cut-off chunk", [&] {
         fs::resize_file(paths.partial, payload_offset() + 2 * (kResumeChunk + 16) + 100);
         change_source_at(2 * kResumeChunk + 10);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(in, plain);
    fs::remove(out);
    run_and_kill([&](auto stop) {
      EncryptOptions o;
      o.on_progress = [&](uint64_t done, uint64_t) {
        if (done >= 3 * kResumeChunk) stop();
      };
      (void)encrypt_file("vault-a", key_, enc_req(in, out), o);
    });
    const std::string old_id = testing::split_encrypted(paths.partial).header.file_id;
    c.spoil();
    const Bytes now = read_bytes(in);
    auto enc = encrypt_file("vault-a", key_, enc_req(in, out));
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_NE(enc->file_id, old_id) << "started again";
    auto dec = decrypt_file("vault-a", key_, dec_req(out, dir_ / "m.out"), {true, {}});
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(sha256_hex(read_bytes(dir_ / "m.out")), sha256_hex(now));
  }
}

TEST_F(ResumeTest, SourceChangingDuringEncryptionFails) {
  write_bytes(dir_ / "grow.bin", pattern_bytes(2 * kResumeChunk));
  EncryptOptions o;
  bool grown = false;
  o.on_progress = [&](uint64_t, uint64_t) {
    if (!grown) {
      std::ofstream(dir_ / "grow.bin", std::ios::app | std::ios::binary) << "more";
      grown = true;
    }
  };
  auto enc = encrypt_file("vault-a", key_, enc_req(dir_ / "grow.bin", dir_ / "grow.kze"), o);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error(), "input file size changed during encryption");
  EXPECT_FALSE(fs::exists(dir_ / "grow.kze"));
  // The next call sees another size and starts over successfully.
  enc = encrypt_file("vault-a", key_, enc_req(dir_ / "grow.bin", dir_ / "grow.kze"));
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ(enc->plaintext_size, 2 * kResumeChunk + 4);
}

TEST_F(ResumeTest, DecryptionKilledMidFileResumes) {
  const Bytes plain = pattern_bytes(9 * kResumeChunk + 5);
  write_bytes(dir_ / "v.mov", plain);
  ASSERT_TRUE(encrypt_file("vault-a", key_, enc_req(dir_ / "v.mov", dir_ / "v.kze")));
  const fs::path out = dir_ / "restored.mov";
  run_and_kill([&](auto stop) {
    DecryptOptions o;
    o.on_progress = [&](uint64_t done, uint64_t) {
      if (done >= 4 * kResumeChunk) stop();
    };
    (void)decrypt_file("vault-a", key_, dec_req(dir_ / "v.kze", out), o);
  });
  const auto paths = partial_paths(out);
  ASSERT_TRUE(fs::exists(paths.checkpoint));
  // A partial file of 1.5 chunks resumes from chunk 1 after being cut back to one chunk.
  fs::resize_file(paths.partial, kResumeChunk + kResumeChunk / 2);
  uint64_t first = 0;
  DecryptOptions o;
  o.on_progress = [&](uint64_t done, uint64_t) {
    if (first == 0) first = done;
  };
  auto dec = decrypt_file("vault-a", key_, dec_req(dir_ / "v.kze", out), o);
  ASSERT_TRUE(dec) << dec.error();
  EXPECT_EQ(first, 2 * kResumeChunk);
  EXPECT_EQ(sha256_hex(read_bytes(out)), sha256_hex(plain));
  EXPECT_FALSE(fs::exists(paths.partial));
  EXPECT_FALSE(fs::exists(paths.checkpoint));
}

// A decryption that cannot write (here: a file-size limit, as a full disk) says nothing about
// its source: the partial file keeps what was written with its checkpoint, and the next call
// resumes from it; a source found damaged on that resume takes both away.
TEST_F(ResumeTest, ADecryptionThatCannotWriteKeepsItsPartialForTheNextCall) {
  const Bytes plain = pattern_bytes(6 * kResumeChunk + 9);
  write_bytes(dir_ / "w.mov", plain);
  ASSERT_TRUE(encrypt_file("vault-a", key_, enc_req(dir_ / "w.mov", dir_ / "w.kze")));
  const fs::path out = dir_ / "w.out";
  const auto paths = partial_paths(out);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    const rlimit limit{3 * kResumeChunk, 3 * kResumeChunk};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto dec = decrypt_file("vault-a", key_, dec_req(dir_ / "w.kze", out));
    ::_exit(!dec && dec.error().starts_with("failed to write decrypted chunk: ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(out));
  auto stored = read_checkpoint(paths);
  ASSERT_TRUE(stored);
  ASSERT_EQ(fs::file_size(paths.partial), 3 * kResumeChunk);

  // The next call takes up what was written: a byte marked in it survives into the output.
  Bytes partial = read_bytes(paths.partial);
  partial[10] ^= 0xFF;
  write_bytes(paths.partial, partial);
  auto dec = decrypt_file("vault-a", key_, dec_req(dir_ / "w.kze", out));
  ASSERT_TRUE(dec) << dec.error();
  Bytes expected = plain;
  expected[10] ^= 0xFF;
  EXPECT_EQ(read_bytes(out), expected);

  // A resume that meets a damaged chunk ends the partial file for good.
  fs::remove(out);
  Bytes sealed = read_bytes(dir_ / "w.kze");
  sealed[sealed.size() - kResumeChunk] ^= 0x01;  // inside the last full chunk
  write_bytes(dir_ / "w.kze", sealed);
  write_bytes(paths.partial, Bytes(plain.begin(), plain.begin() + 2 * kResumeChunk));
  const auto source = stat_source(dir_ / "w.kze");
  ASSERT_TRUE(source);
  stored->source_modified_ms = source->modified_ms;  // the checkpoint of this very file
  ASSERT_TRUE(write_checkpoint(paths.checkpoint, *stored));
  uint64_t first = 0;
  DecryptOptions o;
  o.on_progress = [&](uint64_t done, uint64_t) {
    if (first == 0) first = done;
  };
  auto damaged = decrypt_file("vault-a", key_, dec_req(dir_ / "w.kze", out), o);
  EXPECT_EQ(first, 3 * kResumeChunk);  // resumed after the two chunks already there
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "decryption failed");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(paths.partial));
  EXPECT_FALSE(fs::exists(paths.checkpoint));
}

TEST_F(ResumeTest, OverlongDecryptPartialIsCutAndFinalised) {
  const Bytes plain = pattern_bytes(kResumeChunk + 3);
  write_bytes(dir_ / "p.bin", plain);
  ASSERT_TRUE(encrypt_file("vault-a", key_, enc_req(dir_ / "p.bin", dir_ / "p.kze")));
  const fs::path out = dir_ / "p.out";
  run_and_kill([&](auto stop) {
    DecryptOptions o;
    o.on_progress = [&](uint64_t, uint64_t) { stop(); };
    (void)decrypt_file("vault-a", key_, dec_req(dir_ / "p.kze", out), o);
  });
  const auto paths = partial_paths(out);
  Bytes longer = plain;
  longer.resize(plain.size() + 50, 0xEE);
  write_bytes(paths.partial, longer);
  ASSERT_TRUE(decrypt_file("vault-a", key_, dec_req(dir_ / "p.kze", out)));
  EXPECT_EQ(read_bytes(out), plain);
}

TEST_F(ResumeTest, CheckpointJsonAndMatching) {
  const SourceStat st{10, std::nullopt};
  const auto c = build_checkpoint("encrypt", "/in", st, "v", "f", 10, 4, "chunk-counter", "header-bound-v1");
  const std::string json = encode_checkpoint(c);
  EXPECT_EQ(json, R"({"mode":"encrypt","input_path_digest":")" + util::hex_encode(sha256(std::string_view("/in"))) +
                      R"(","source_size":10,"source_modified_ms":null,"vault_id":"v","file_id":"f",)"
                      R"("plaintext_size":10,"chunk_size":4,"nonce_strategy":"chunk-counter","aad_mode":"header-bound-v1"})");
  auto back = decode_checkpoint(json);
  ASSERT_TRUE(back);
  EXPECT_TRUE(checkpoint_matches(*back, c));
  auto with_time = c;
  with_time.source_modified_ms = 5;
  EXPECT_FALSE(checkpoint_matches(with_time, c));
  // An absent time reads as null; unknown keys are ignored.
  std::string no_time = json;
  no_time.replace(no_time.find(R"("source_modified_ms":null,)"), 26, R"("extra":true,)");
  EXPECT_TRUE(checkpoint_matches(*decode_checkpoint(no_time), c));
  const auto p = partial_paths("/x/out.kze");
  EXPECT_EQ(p.partial, "/x/out.kze.partial");
  EXPECT_EQ(p.checkpoint, "/x/out.kze.partial.checkpoint.json");
}

}  // namespace
}  // namespace kz::e2e_core
