// The web UI's files, stored Brotli-compressed inside the executable and served by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kz::shell {

struct EmbeddedAsset {
  const char* path;  // relative, "/"-separated: "index.html", "js/app.js"
  const unsigned char* data;
  size_t compressed_size;
  size_t size;
};

struct Asset {
  std::string mime;
  std::string body;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

  // Looks a request path up ("/", "" and "/index.html" all give index.html); none when
  // the path is unknown, escapes the asset root, or the stored data does not decompress.
  std::optional<Asset> find(std::string_view path) const;

 private:
  std::span<const EmbeddedAsset> assets_;
};

// MIME type of a web asset by its extension ("application/octet-stream" when unknown).
std::string_view asset_mime_type(std::string_view path);

}  // namespace kz::shell
