/*
 * Answers page requests from a table of Brotli-compressed files held in memory. A lookup reduces
 * the request path to a bare table name, scans the entries for an exact match, unpacks the hit
 * into a fresh buffer and labels it with a MIME type chosen by the name's ending. Nothing is
 * cached here, so each successful lookup decompresses again.
 */
#include "desktop-shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace kz::shell {

std::string_view asset_mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [ext, mime] : kTypes) {
    // The dot belongs to the ending, so "app.mjs" does not match ".js". Case counts: "A.PNG" falls
    // through to the octet-stream default.
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return mime;
  }
  return "application/octet-stream";
}

std::optional<Asset> AssetTable::find(std::string_view path) const {
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  // Assets are looked up by exact name, so ".." can never reach outside the table; refuse
  // such names anyway so they are never answered by a fallback either.
  if (path.find("..") != std::string_view::npos) return std::nullopt;

  auto it = std::find_if(assets_.begin(), assets_.end(), [&](const EmbeddedAsset& a) { return path == a.path; });
  if (it == assets_.end()) return std::nullopt;

  Asset asset;
  asset.mime = std::string(asset_mime_type(path));
  asset.body.resize(it->size);
  // Goes in as the buffer's capacity and comes back as the bytes written, so a stream shorter than
  // the declared size is refused too.
  size_t out_size = it->size;
  auto rc = BrotliDecoderDecompress(it->compressed_size, it->data, &out_size,
                                    reinterpret_cast<uint8_t*>(asset.body.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != it->size) return std::nullopt;
  return asset;
}

}  // namespace kz::shell
