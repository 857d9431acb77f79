/*
 * Finds or makes the one file that holds given content, and reads such files back by name.
 * resolve_blob_path looks for a file already carrying the hash and falls back to copy_verified,
 * which hashes the bytes as it writes them under a temporary name; the caller then renames that
 * file and flushes its folder. blob_hash_from_file_name decides what counts as a blob for both the
 * lookup and the listing, so a temporary copy is never taken for one. The vector from
 * list_blob_files feeds next_gc_blob_candidate, whose caller keeps the position between calls.
 */
#include "media_lib/content/content_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "app-support/cancellation.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib {
namespace {

namespace fs = std::filesystem;
namespace fss = fs_support;

// Also the step of cancellation and progress: copy_verified looks at the token and adds to the
// counter once per read of at most 262144 bytes.
constexpr size_t kCopyChunk = 256 * 1024;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

BlobError failure(std::string message) { return {BlobError::Kind::Failed, std::move(message)}; }

// Two digits per byte, high half first: 0xAF gives "af". A 32-byte SHA-256 digest thus becomes the
// 64 lower-case digits that blob_hash_from_file_name expects.
std::string hex_of(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

// Copies source into a new temporary file, hashing what is written; the file is flushed to the
// device before this answers.
std::expected<void, BlobError> copy_verified(const fs::path& source, const fs::path& temp, std::string_view hash,
                                             const BlobCopyOptions& options) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  fss::File in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in.is_open()) return std::unexpected(failure("could not open " + source.string() + ": " + std::strerror(errno)));
  auto out = fss::gate_create_new_file(temp);
  if (!out) return std::unexpected(failure("could not create " + temp.string() + ": " + out.error().message()));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(failure("hashing unavailable"));
  std::vector<uint8_t> buf(kCopyChunk);
  for (;;) {
    if (options.cancel && options.cancel->is_cancelled()) return std::unexpected(BlobError{BlobError::Kind::Cancelled, "cancelled"});
    auto n = in.read_some(buf);
    if (!n) return std::unexpected(failure("could not read " + source.string() + ": " + n.error().message()));
    if (*n == 0) break;
    // The digest takes the same buffer that is written next, so it describes the bytes of the copy
    // and not those of a second read of the source.
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
    if (auto w = out->write_all(std::span(buf.data(), *n)); !w) {
      return std::unexpected(failure("could not write " + temp.string() + ": " + w.error().message()));
    }
    // Relaxed is enough for a progress figure that orders no other memory. Bytes of a copy that
    // later fails stay counted.
    if (options.bytes_copied) options.bytes_copied->fetch_add(*n, std::memory_order_relaxed);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  // A plain text comparison, so `hash` must be in lower case.
  if (hex_of(digest, len) != hash) {
    return std::unexpected(BlobError{BlobError::Kind::Changed, "the file changed after it was hashed"});
  }
  // The flush must come before the caller's rename; otherwise a crash could leave the final name
  // on a file whose data never reached the device.
  if (auto s = out->sync(); !s) return std::unexpected(failure("could not flush " + temp.string() + ": " + s.error().message()));
  if (auto c = out->close(); !c) return std::unexpected(failure("could not close " + temp.string() + ": " + c.error().message()));
  return {};
}

}  // namespace

// " .JPG " is trimmed to ".JPG", loses its dot and becomes "jpg". "tar.gz" fits the length but
// gives "blob" because of its inner dot.
std::string normalize_blob_extension(std::optional<std::string_view> hint) {
  if (!hint) return "blob";
  std::string_view s = *hint;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  if (s.empty() || s.size() > 8) return "blob";
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "blob";
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> blob_hash_from_file_name(const fs::path& path) {
  // stem() drops just the last extension. A temporary "<hash>.jpg.<id>.tmp" keeps
  // "<hash>.jpg.<id>", which is longer than 64 characters and so is no blob.
  const std::string stem = path.stem().string();
  if (stem.size() != 64) return std::nullopt;
  for (char c : stem) {
    if (!is_lower_hex(c)) return std::nullopt;
  }
  return stem;
}

std::vector<BlobFile> list_blob_files(const fs::path& root) {
  // A walk of its own, folder by folder: an entry that cannot be read (a folder that does not
  // open, a listing cut short) is skipped and the walk goes on with the rest of the store.
  std::vector<BlobFile> out;
  // Folders still to visit, taken from the back, so the result has no useful order. A root that
  // does not open gives an empty list.
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      // Kept apart from `ec`: a failed type lookup costs one entry, not the rest of the folder.
      std::error_code type_ec;
      const auto type = it->symlink_status(type_ec).type();  // links are not followed
      if (type_ec) continue;
      if (type == fs::file_type::directory) {
        folders.push_back(it->path());
      } else if (type == fs::file_type::regular) {
        if (auto hash = blob_hash_from_file_name(it->path())) out.push_back({std::move(*hash), it->path()});
      }
    }
  }
  return out;
}

std::optional<BlobFile> next_gc_blob_candidate(std::vector<BlobFile>::const_iterator& it,
                                               std::vector<BlobFile>::const_iterator end,
                                               const std::unordered_set<std::string>& hashes) {
  for (; it != end; ++it) {
    // The set lookup comes first, so files nobody asked about cost no disk access.
    if (!hashes.contains(it->hash)) continue;
    std::error_code ec;
    const auto size = fs::file_size(it->path, ec);
    if (ec || size > kGcBlobMaxBytes) continue;
    // Copies the entry, then steps past it, so the next call resumes behind it. Entries skipped
    // above are not looked at again either.
    return *it++;
  }
  return std::nullopt;
}

std::expected<BlobPlacement, BlobError> resolve_blob_path(const fs::path& root, const fs::path& source,
                                                          std::string_view hash,
                                                          std::optional<std::string_view> extension_hint,
                                                          const BlobCopyOptions& options) {
  // 1. "<hash>.blob" wins whatever it is.
  const fs::path candidate = root / fss::shard_path(hash, "blob");
  std::error_code ec;
  if (fs::exists(candidate, ec)) return BlobPlacement{candidate, true};

  // 2. Any regular file of the shard folder named by the hash.
  const fs::path shard = candidate.parent_path();
  fs::directory_iterator dir(shard, ec);
  if (!ec) {
    for (fs::directory_iterator end; dir != end; dir.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // is_regular_file follows links, hence the separate test that turns a link to a regular file
      // away.
      if (!dir->is_regular_file(type_ec) || dir->is_symlink(type_ec)) continue;
      // The extension plays no part: content stored as "<hash>.png" is reused even when the hint
      // says "jpg".
      if (blob_hash_from_file_name(dir->path()) == hash) return BlobPlacement{dir->path(), true};
    }
  }

  // 3.-7. A verified copy under a temporary name, renamed into place.
  const fs::path target = root / fss::shard_path(hash, normalize_blob_extension(extension_hint));
  if (auto r = fss::create_parent_dir(target); !r) {
    return std::unexpected(failure("could not create " + target.parent_path().string() + ": " + r.error().message()));
  }
  // In the target's own folder, so the rename stays within one file system; the fresh id keeps two
  // copies of the same content from sharing a temporary file.
  const fs::path temp = fs::path(target.string() + "." + util::new_uuid_simple() + ".tmp");
  // copy_verified leaves its partial file where it is when it fails, so removing it is this
  // function's job.
  if (auto copied = copy_verified(source, temp, hash, options); !copied) {
    (void)fss::gate_remove_file_if_exists(temp);
    return std::unexpected(copied.error());
  }
  if (auto r = fss::gate_rename(temp, target); !r) {
    (void)fss::gate_remove_file_if_exists(temp);
    return std::unexpected(failure("could not move the copy into place: " + r.error().message()));
  }
  // The file's own flush does not cover its new name; that entry belongs to the folder.
  if (auto r = fss::sync_dir(target.parent_path()); !r) {
    return std::unexpected(failure("could not flush " + target.parent_path().string() + ": " + r.error().message()));
  }
  return BlobPlacement{target, false};
}

}  // namespace kz::media_lib
