/*
 * Computes SHA-256 digests as hex text, reads a file's device and inode numbers, and guesses a
 * format from leading bytes or from the file name. The whole-file hash functions share one chunked
 * loop and differ in the counter and stop callback they pass, while the stream class hashes bytes
 * its caller supplies. A failed hash comes back as an absent value without a reason. The format
 * guesses fall back to an unknown code, and sniffing a file reports open and read errors apart
 * from that.
 */
#include "fs-support/file_info.hpp"
#include "fs-support/hash_stream.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "util-common/file_name.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"

namespace kz::fs_support {
namespace {

constexpr size_t kHashChunk = 256 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The length is checked before the compare, so input too short to hold the magic at that offset is
// simply no match.
bool starts(std::span<const uint8_t> b, std::string_view magic, size_t at = 0) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// Brands are compared as exact four-byte strings, trailing space and case included: "M4A " gives
// audio, "M4V " gives video, and "m4a " matches nothing.
MimeCode brand_code(std::string_view brand) {
  static constexpr std::string_view kVideo[] = {"3g2a", "3gp4", "3gp5", "3gp6", "M4V ", "M4VH", "M4VP",
                                                "MSNV", "avc1", "dash", "f4v ", "iso2", "iso3", "iso4",
                                                "iso5", "iso6", "isom", "mp41", "mp42"};
  static constexpr std::string_view kHeif[] = {"hevc", "hevx", "heic", "heim", "heis", "heix", "mif1", "msf1"};
  for (auto b : kVideo)
    if (brand == b) return mime_code::kMp4Video;
  if (brand == "M4A " || brand == "M4B ") return mime_code::kMp4Audio;
  if (brand == "qt  ") return mime_code::kQuickTime;
  for (auto b : kHeif)
    if (brand == b) return mime_code::kHeic;
  return mime_code::kUnknown;
}

}  // namespace

namespace {

std::optional<std::string> sha256_in_chunks(const std::filesystem::path& path, std::atomic<uint64_t>& counter,
                                            const std::function<bool()>& stopped) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  File file(fd);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<uint8_t> buf(kHashChunk);
  for (;;) {
    // Asked before each read, so a stop takes effect after at most one more chunk of 256 KiB. An
    // empty callback never stops the loop.
    if (stopped && stopped()) return std::nullopt;
    const ssize_t n = ::read(file.fd(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;  // EINTR included: the caller sees absent
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return std::nullopt;
    // Bytes are added to whatever the counter already holds, so one counter can run over several
    // files. After a failure or a stop, the bytes counted so far stay in it.
    counter.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return std::nullopt;
  return util::hex_encode(std::span<const uint8_t>(digest.data(), len));
}

}  // namespace

std::optional<std::string> sha256_file_with_progress(const std::filesystem::path& path,
                                                     std::atomic<uint64_t>& counter) {
  return sha256_in_chunks(path, counter, nullptr);
}

std::optional<std::string> sha256_file(const std::filesystem::path& path) {
  std::atomic<uint64_t> counter{0};
  return sha256_in_chunks(path, counter, nullptr);
}

std::optional<std::string> sha256_file(const std::filesystem::path& path, const std::function<bool()>& stopped) {
  std::atomic<uint64_t> counter{0};
  return sha256_in_chunks(path, counter, stopped);
}

// Asks the kernel to drop the file's cached pages, so that the hash tends to read from the device.
// This is only advice: its result is ignored and the hash runs either way. The inner block closes
// this descriptor before the file is opened again for hashing.
std::optional<std::string> sha256_file_from_device(const std::filesystem::path& path) {
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    File file(fd);
    (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_DONTNEED);
  }
  return sha256_file(path);
}

struct Sha256Stream::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
  // True only while the digest can still take bytes: set by a successful start, cleared by the
  // first failed update and by finishing.
  bool ok = false;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::update(std::span<const uint8_t> bytes) {
  // After a failure later bytes are skipped and the answer stays false, so a caller may check only
  // the result of finishing.
  if (state_->ok && EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) state_->ok = false;
  return state_->ok;
}

std::optional<std::string> Sha256Stream::finish() {
  if (!state_->ok) return std::nullopt;
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // Cleared before the final step, so a second finish gives nothing and a later update returns
  // false.
  state_->ok = false;
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &len) != 1) return std::nullopt;
  return util::hex_encode(std::span<const uint8_t>(digest.data(), len));
}

FileIdentity file_device_inode(const std::filesystem::path& path) {
  FileIdentity id;
  id.path = util::to_utf8_lossy(path.native());
  struct stat st {};
  // Follows symbolic links, so the numbers are those of the target. On failure only the path is
  // filled in.
  if (::stat(path.c_str(), &st) != 0) return id;
  const auto dev = static_cast<int64_t>(st.st_dev);
  const auto ino = static_cast<int64_t>(st.st_ino);
  // A value that turns negative in the signed 64-bit conversion is not stored.
  if (dev >= 0) id.device = dev;
  if (ino >= 0) id.inode = ino;
  return id;
}

MimeCode classify_format_bytes(std::span<const uint8_t> b) {
  using namespace mime_code;
  // Only the first 16 bytes count, so a longer buffer gets the same answer as the head read from a
  // file.
  if (b.size() > 16) b = b.first(16);
  const size_t n = b.size();
  if (n < 4) return kUnknown;
  if (starts(b, "%PDF")) return kPdf;
  if (starts(b, "GIF8")) return kGif;
  if (starts(b, "ID3")) return kMp3;
  if (starts(b, "MZ")) return kWindowsExe;
  if (starts(b, "PK\x03\x04")) return kZip;
  if (starts(b, "Rar!")) return kRar;
  if (starts(b, "\x7F" "ELF")) return kElf;
  if (starts(b, "\x89PNG")) return kPng;
  if (starts(b, "\xFF\xD8\xFF")) return kJpeg;
  if (starts(b, "BM")) return kBmp;
  // These containers carry their kind after a size field: "RIFF", four size bytes, "WEBP" at
  // offset 8; or four size bytes, "ftyp" at 4 and the brand at 8 to 11. Hence the 12 bytes needed.
  if (n >= 12) {
    if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return kWebp;
    if (starts(b, "ftyp", 4)) return brand_code(std::string_view(reinterpret_cast<const char*>(b.data()) + 8, 4));
  }
  if (starts(b, "\xFF\xFB")) return kMp3;
  if (starts(b, "fLaC")) return kFlac;
  return kUnknown;
}

IoResult<MimeCode> sniff_format_code(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  File file(fd);
  std::array<uint8_t, 16> head{};
  const ssize_t n = ::read(file.fd(), head.data(), head.size());
  if (n < 0) return std::unexpected(last_os_error());
  // A short read is fine: only the bytes received are passed on, and an empty file gives the
  // unknown code.
  return classify_format_bytes(std::span<const uint8_t>(head.data(), static_cast<size_t>(n)));
}

MimeCode format_code_from_extension(const std::filesystem::path& path) {
  using namespace mime_code;
  const auto name = util::final_file_name(path);
  if (!name || !util::is_valid_utf8(*name)) return kUnknown;
  std::string lower = *name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::vector<std::string_view> parts;
  std::string_view rest = lower;
  for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
    parts.push_back(rest.substr(0, dot));
  parts.push_back(rest);
  if (parts.size() < 2) return kUnknown;
  static constexpr std::pair<std::string_view, MimeCode> kTable[] = {
      {"png", kPng},  {"jpg", kJpeg}, {"jpeg", kJpeg}, {"gif", kGif},  {"webp", kWebp}, {"bmp", kBmp},
      {"mp4", kMp4Video}, {"m4v", kMp4Video}, {"mov", kQuickTime}, {"exe", kWindowsExe}, {"heic", kHeic},
      {"heif", kHeic}, {"m4a", kMp4Audio}, {"mp3", kMp3}, {"flac", kFlac}, {"pdf", kPdf}, {"zip", kZip},
      {"rar", kRar},  {"elf", kElf}};
  // Goes from the last part backwards and takes the first known extension, so "clip.mp4.part"
  // skips "part" and gives MP4 video. Part 0 is left out because it stands before the first dot:
  // "png.txt" stays unknown, while ".png" splits into "" and "png" and gives PNG.
  for (size_t i = parts.size(); i-- > 1;)
    for (const auto& [ext, code] : kTable)
      if (parts[i] == ext) return code;
  return kUnknown;
}

}  // namespace kz::fs_support
