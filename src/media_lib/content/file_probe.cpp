/*
 * Reads what the catalogue needs to know about a file: its size, times, identity, format, media
 * and capture facts and, when asked, its SHA-256. A probe first makes sure the path is a regular
 * file, then decides between the encrypted format and a plain file, and hashes last. Size, times,
 * identity and hash all come from one open descriptor, so they describe the same file even if the
 * path is replaced meanwhile. Hashing alone takes the same opening steps and shares the same read
 * loop, which also handles cancellation and progress.
 */
#include "media_lib/content/file_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "app-support/cancellation.hpp"
#include "e2e-core/file_format.hpp"
#include "fs-support/file_info.hpp"
#include "platform/capture_facts.hpp"
#include "platform/media_probe.hpp"

namespace kz::media_lib {
namespace {

constexpr size_t kHashChunk = 256 * 1024;

ProbeError failed(std::string message) { return {ProbeError::Kind::Failed, std::move(message)}; }

std::string errno_text(int err) { return std::strerror(err); }

// Owns one descriptor and closes it on every return path. It may hold the -1 of a failed open,
// which is then not closed; copying is deleted because two owners would close the same number
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Drops the part below a millisecond: 12 s and 345,678,901 ns give 12345. Times before 1970 work
// too, since the nanoseconds count forward from the second: -1 s and 500,000,000 ns give -500.
int64_t ts_ms(const statx_timestamp& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000; }

// Two lower-case digits per byte, high half first: 0xAF becomes "af".
std::string to_hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

struct Hashed {
  std::string hex;
  uint64_t bytes = 0;
};

// SHA-256 of the open file from its start, 256 KiB at a time, looking at the token between
// chunks.
std::expected<Hashed, ProbeError> hash_fd(int fd, const ProbeOptions& options) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(failed("hashing unavailable"));
  // One buffer per thread for the life of the thread: a chunk this large is mapped and unmapped
  // on every allocation otherwise, and each unmapping stops every core the process runs on.
  thread_local const std::unique_ptr<unsigned char[]> buf(new unsigned char[kHashChunk]);
  Hashed out;
  off_t offset = 0;
  for (;;) {
    // Checked before the first read as well, so a token cancelled earlier stops the hash even for
    // an empty file.
    if (options.cancel && options.cancel->is_cancelled()) {
      return std::unexpected(ProbeError{ProbeError::Kind::Cancelled, "cancelled"});
    }
    // pread takes its own offset, so the descriptor's position neither matters nor moves. A short
    // read is fine: the offset advances by what arrived, and only 0 ends the loop.
    const ssize_t n = ::pread(fd, buf.get(), kHashChunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed("could not read the file: " + errno_text(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
    offset += n;
    out.bytes += static_cast<uint64_t>(n);
    // Adds each chunk as it is read, so one counter can serve several files. Bytes counted before
    // a failure or cancellation are not taken back.
    if (options.bytes_read) options.bytes_read->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  // SHA-256 yields 32 bytes, so the text is 64 characters long.
  out.hex = to_hex(digest, len);
  return out;
}

}  // namespace

// Groups format codes into 1 for images, 2 for video, 3 for PDF and 4 for audio. Any other code,
// including 0, has no file type.
std::optional<int64_t> file_type_of_format(int64_t code) {
  namespace m = fs_support::mime_code;
  switch (code) {
    case m::kPng: case m::kJpeg: case m::kGif: case m::kWebp: case m::kBmp: case m::kHeic:
      return 1;
    case m::kMp4Video: case m::kQuickTime:
      return 2;
    case m::kPdf:
      return 3;
    case m::kMp3: case m::kMp4Audio: case m::kFlac:
      return 4;
    default:
      return std::nullopt;
  }
}

std::expected<FileMapping, ProbeError> probe_new_file(const std::filesystem::path& path, const ProbeOptions& options) {
  // Looked at before anything opens it: a FIFO or device must never block the probe.
  struct stat pre {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &pre) != 0) return std::unexpected(failed("could not read the file: " + errno_text(errno)));
  if (!S_ISREG(pre.st_mode)) return std::unexpected(failed("not a regular file"));

  auto sniffed = e2e_core::sniff_file_header(path);
  if (!sniffed) return std::unexpected(failed(sniffed.error()));

  // O_NONBLOCK: should the path have been swapped for a FIFO since, opening still returns.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(failed("could not read the file: " + errno_text(errno)));
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH asks about the open descriptor itself, not about whatever
  // the path names by now.
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return std::unexpected(failed("could not read the file: " + errno_text(errno)));
  }
  // The first check was made by path; this one covers the file actually opened, such as a FIFO put
  // there in between.
  if (!S_ISREG(sx.stx_mode)) return std::unexpected(failed("not a regular file"));

  FileMapping m;
  m.path = path;
  m.file_name = path.filename().string();
  m.storage_kind = StorageKind::Reference;
  m.byte_size = static_cast<int64_t>(sx.stx_size);
  m.modified_at_ms = ts_ms(sx.stx_mtime);
  // Not every filesystem records a birth time. The mask tells whether the field was filled;
  // without it created_at_ms stays unset.
  if (sx.stx_mask & STATX_BTIME) m.created_at_ms = ts_ms(sx.stx_btime);
  m.device_id = static_cast<int64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  m.inode = static_cast<int64_t>(sx.stx_ino);

  if (*sniffed) {
    // Our encrypted format: the plaintext's format from the header, else from the name.
    m.is_vault = true;
    int64_t code = (*sniffed)->original_format_code ? int64_t(*(*sniffed)->original_format_code) : 0;
    // Code 0 means no known format. If the name gives none either, all three format fields stay
    // unset.
    if (code == 0) code = fs_support::format_code_from_extension(path);
    if (code != 0) {
      m.original_format_code = code;
      m.mime_code = code;
      m.file_type = file_type_of_format(code);
    }
  } else {
    std::array<uint8_t, 16> head{};
    ssize_t n;
    do {
      n = ::pread(fd.get(), head.data(), head.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(failed("could not read the file: " + errno_text(errno)));
    // Only the bytes actually read are passed on: a 5-byte file gives a span of 5, an empty one a
    // span of 0.
    const int64_t code = fs_support::classify_format_bytes(std::span(head.data(), static_cast<size_t>(n)));
    if (code != 0) {
      m.mime_code = code;
      m.file_type = file_type_of_format(code);
    }
    // A plain file counts as probed even when nothing was found, so no later pass probes it again.
    m.media = ProbedMediaFacts{};
    // An empty file has nothing to decode, so it keeps the empty media facts set above.
    if (m.byte_size > 0) {
      if (auto facts = platform::probe_media_facts(path)) {
        m.media = ProbedMediaFacts{facts->width, facts->height, facts->duration_seconds};
      }
      const auto capture = platform::read_capture_facts(path);
      m.captured_at_ms = capture.captured_at_ms;
      m.capture = ContentCaptureFacts{capture.offset_minutes, capture.camera_make, capture.camera_model};
    }
  }

  if (options.hash) {
    auto hashed = hash_fd(fd.get(), options);
    // A failed or cancelled hash fails the whole probe; the facts gathered so far are discarded.
    if (!hashed) return std::unexpected(hashed.error());
    m.content_hash = std::move(hashed->hex);
    // If the file grew from 100 to 120 bytes after the statx, the size recorded is 120, matching
    // the hash.
    m.byte_size = static_cast<int64_t>(hashed->bytes);  // the content is the bytes that were hashed
  }
  return m;
}

// Gives only the hash and the number of bytes hashed, without looking at the format. An encrypted
// file is therefore hashed as it lies on disk, as in the full probe.
std::expected<FileDigest, ProbeError> hash_file_contents(const std::filesystem::path& path,
                                                         const ProbeOptions& options) {
  struct stat pre {};
  if (::stat(path.c_str(), &pre) != 0) return std::unexpected(failed("could not read the file: " + errno_text(errno)));
  if (!S_ISREG(pre.st_mode)) return std::unexpected(failed("not a regular file"));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(failed("could not read the file: " + errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(failed("not a regular file"));
  auto hashed = hash_fd(fd.get(), options);
  if (!hashed) return std::unexpected(hashed.error());
  return FileDigest{std::move(hashed->hex), static_cast<int64_t>(hashed->bytes)};
}

}  // namespace kz::media_lib
