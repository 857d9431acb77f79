// A backend of the tests that serves a folder: directories are collections, regular files are
// files. A ".jpg" has a ready thumbnail (<thumbs>/<stem>.thumb), a ".mp4" one rendered on demand,
// anything else none. "_app/..." is an application route; a path starting with "boom" fails.
#pragma once

#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "fs-support/beneath.hpp"
#include "lan-webdav/dav_backend.hpp"

namespace kz::lan_webdav::test {

namespace fs = std::filesystem;

// A whole number of seconds, so an HTTP date, which has no fraction, can express it exactly.
inline constexpr int64_t kModifiedMs = 1700000000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// The comparison is case-sensitive: a name ending in .JPG gets application/octet-stream.
inline std::string mime_of(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".jpg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".srt") return "application/x-subrip";
  return "application/octet-stream";
}

// Results have two layers: an unexpected value reports a failure, while an empty optional says
// that nothing is there. Entries are read from disk on every call, so changes a test makes to the
// folder show at once.
class FolderBackend final : public DavBackend {
 public:
  FolderBackend(fs::path root, fs::path thumbs) : root_(std::move(root)), thumbs_(std::move(thumbs)) {}

  DavResult<std::optional<AppRouteResponse>> app_route(const DavSegments& segments,
                                                       std::optional<std::string_view> query) override {
    // An empty optional means the path is no application route.
    if (segments.empty() || segments[0] != "_app") return std::nullopt;
    // The path _app/missing gives an empty JSON object that must not be stored. Other routes echo
    // the query, so a=1 comes back as {"query":"a=1"} with the immutable policy.
    const bool missing = segments.size() > 1 && segments[1] == "missing";
    return AppRouteResponse{"application/json", missing ? "{}" : "{\"query\":\"" + std::string(query.value_or("")) + "\"}",
                            missing ? CachePolicy::NoStore : CachePolicy::Immutable, missing};
  }

  // Needs at least one segment, since the first is read straight away. The root, which has none,
  // is served by list_collection.
  DavResult<std::optional<DavEntry>> resolve_path(const DavSegments& segments) override {
    if (segments[0] == "boom") return std::unexpected(std::string("disk on fire"));
    return entry_at(segments);
  }

  DavResult<std::optional<std::vector<DavEntry>>> list_collection(const DavSegments& segments) override {
    if (!segments.empty() && segments[0] == "boom") return std::unexpected(std::string("disk on fire"));
    const fs::path dir = path_of(segments);
    // Also covers a path that names a regular file: it has no listing, which is not an error.
    if (!fs::is_directory(dir)) return std::nullopt;
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // directory_iterator gives no fixed order, so sorting makes listings repeatable. Folders come
    // first, then names in path order: in a folder holding a.txt and the directory z, z is listed
    // first.
    std::sort(names.begin(), names.end(), [&](const fs::path& a, const fs::path& b) {
      const bool da = fs::is_directory(dir / a), db = fs::is_directory(dir / b);
      return da != db ? da : a < b;
    });
    std::vector<DavEntry> out;
    for (const auto& name : names) {
      DavSegments child = segments;
      child.push_back(name.string());
      // Entries that are neither directory nor regular file, or that vanished since the scan, come
      // back empty and are left out.
      if (auto e = entry_at(child)) out.push_back(std::move(*e));
    }
    return out;
  }

  // Stands in for a real renderer: writes fixed bytes to a file named after the entry, so Trip.mp4
  // gives rendered-Trip.mp4.jpg. The thumbnail folder must exist already, because ofstream creates
  // no directories.
  DavResult<std::optional<DavThumbRef>> open_thumbnail(const DavSegments& segments) override {
    renders.fetch_add(1);
    const fs::path rendered = thumbs_ / ("rendered-" + segments.back() + ".jpg");
    std::ofstream(rendered, std::ios::binary) << "RENDERED";
    return DavThumbRef{rendered, "image/jpeg"};
  }

  // Files open beneath the served folder, thumbnails beneath theirs: no link, no other mount.
  DavResult<std::optional<fs_support::File>> open_file(const DavFile& file) override {
    return open_below(root_, file.path);
  }
  DavResult<std::optional<fs_support::File>> open_thumbnail_file(const DavThumbRef& thumbnail) override {
    return open_below(thumbs_, thumbnail.path);
  }

  // Number of open_thumbnail calls, so a test can tell whether a thumbnail was rendered again.
  // Atomic, so calls from several threads are counted correctly.
  std::atomic<int> renders{0};

 private:
  static DavResult<std::optional<fs_support::File>> open_below(const fs::path& folder, const fs::path& path) {
    auto opened = fs_support::open_own_file(folder, path);
    // A failure to open becomes an empty optional, so a file deleted after it was listed looks
    // absent, not broken.
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }

  // No segments give the served folder itself.
  fs::path path_of(const DavSegments& segments) const {
    fs::path p = root_;
    for (const auto& s : segments) p /= s;
    return p;
  }

  std::optional<DavEntry> entry_at(const DavSegments& segments) const {
    // A name holding "/" names nothing in a folder.
    for (const auto& s : segments) {
      // A segment can hold a slash after decoding, as a%2Fb does, and appending an absolute path
      // with /= would replace the root.
      if (s.find('/') != std::string::npos) return std::nullopt;
    }
    const fs::path p = path_of(segments);
    // The last segment becomes the entry's name, so segments must not be empty here.
    if (fs::is_directory(p)) return DavCollection{segments.back()};
    if (!fs::is_regular_file(p)) return std::nullopt;
    DavFile f{segments.back(), mime_of(p), p, fs::file_size(p), std::nullopt, DavThumbnail::none()};
    struct stat st{};
    // Seconds and nanoseconds are joined into milliseconds: 1700000000 s and 120000000 ns give
    // 1700000000120. If stat fails, the time stays unset.
    if (::stat(p.c_str(), &st) == 0) f.modified = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    // The reference is made without looking for the thumbnail file; its absence shows when it is
    // opened.
    if (p.extension() == ".jpg") f.thumbnail = DavThumbnail::of({thumbs_ / (p.stem().string() + ".thumb"), "image/jpeg"});
    if (p.extension() == ".mp4") f.thumbnail = DavThumbnail::on_demand();
    return DavEntry{std::move(f)};
  }

  fs::path root_;
  fs::path thumbs_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  // Set after the temporary stream above has closed, since a later flush would move the modified
  // time again. Access time gets the same value.
  const timespec times[2] = {{kModifiedMs / 1000, 0}, {kModifiedMs / 1000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Because 251 does not divide the usual power-of-two block sizes, blocks differ from one another:
// byte 4096 is 80, not 0. A swapped or shifted block therefore shows in a comparison.
inline std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

}  // namespace kz::lan_webdav::test
