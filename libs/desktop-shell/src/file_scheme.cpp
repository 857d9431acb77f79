/*
 * Serves local files to a custom URI scheme, with support for single byte ranges. A request's URI
 * is decoded to an absolute path, resolved through its links, checked against the permitted scope,
 * opened, and checked again through the open descriptor before any byte is read. The range is then
 * worked out from that descriptor's size, and the reply is cut to a maximum chunk. The handler at
 * the end wraps this in a job that runs elsewhere and answers through the responder.
 */
#include "desktop-shell/file_scheme.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop-shell/assets.hpp"

namespace kz::shell {
namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Header names are compared without regard to ASCII case, and the first match wins.
std::optional<std::string> range_value(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() != 5) continue;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower == "range") return value;
  }
  return std::nullopt;
}

// "bytes=a-b", "bytes=a-", "bytes=-n" against a size; none for anything else or out of range.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view v, std::uint64_t size) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // An empty file has no byte to select, and refusing it here also keeps size - 1 below from
  // wrapping around.
  if (!v.starts_with("bytes=") || size == 0) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos || v.find(',') != std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    // The digit check comes first because from_chars would accept "12x" as 12 and ignore the tail.
    // A number too large for 64 bits is caught by its error code.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc()) return std::nullopt;
    return n;
  };
  std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
  if (a.empty()) {
    auto n = number(b);
    if (!n || *n == 0) return std::nullopt;
    // The last n bytes: for size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" gives the
    // whole file.
    return std::pair{*n >= size ? 0 : size - *n, size - 1};
  }
  auto start = number(a);
  if (!start || *start >= size) return std::nullopt;
  if (b.empty()) return std::pair{*start, size - 1};
  auto end = number(b);
  if (!end || *end < *start) return std::nullopt;
  // An end past the file is cut back, not refused: for size 1000, "bytes=900-5000" gives 900 to
  // 999.
  return std::pair{*start, std::min(*end, size - 1)};
}

// Closes a descriptor when the answer is made.
struct Descriptor {
  // Must be an open descriptor owned by this object alone; a copy would close it twice.
  int fd;
  ~Descriptor() { ::close(fd); }
};

SchemeResponse status(int code) {
  SchemeResponse r;
  r.status = code;
  r.mime = "text/plain";
  return r;
}

}  // namespace

std::optional<std::string> file_uri_path(std::string_view uri) {
  auto scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  if (scheme_end != std::string_view::npos) {
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Cut before decoding, so an escaped "%3F" stays part of the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  out.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      if (i + 2 >= rest.size()) return std::nullopt;
      int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding to catch "%00" as well; a NUL would end the path early in the system
    // calls that take C strings.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  if (out.empty() || out.front() != '/') return std::nullopt;
  return out;
}

std::string_view file_mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kMedia{{
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},       {".mov", "video/quicktime"},
      {".webm", "video/webm"},      {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},
      {".mp3", "audio/mpeg"},       {".m4a", "audio/mp4"},       {".aac", "audio/aac"},
      {".wav", "audio/wav"},        {".flac", "audio/flac"},     {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},       {".gif", "image/gif"},       {".avif", "image/avif"},
      {".vtt", "text/vtt; charset=utf-8"}, {".heic", "image/heic"},
  }};
  // The longest ending in either table has six characters, so lowering the last eight is enough.
  std::string lower(path.substr(path.size() > 8 ? path.size() - 8 : 0));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const auto& [ext, mime] : kMedia) {
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return mime;
  }
  // The lowered tail is passed on because that lookup is case-sensitive. The view returned points
  // into static text, not into the local string.
  return asset_mime_type(lower);
}

SchemeResponse serve_file(const FileSchemeOptions& options, std::string_view uri,
                          const std::optional<std::string>& range_header) {
  auto path = file_uri_path(uri);
  if (!path) return status(400);
  std::error_code ec;
  // Resolves links and ".." before the scope check, so the decision is made on the real location.
  // This needs the file to exist.
  fs::path real = fs::canonical(fs::path(*path), ec);
  if (ec) return status(ec == std::errc::no_such_file_or_directory ? 404 : 403);
  PathScope scope(options.roots);
  scope.set_system_view(options.system_view ? options.system_view : mount_table_system_view({}));
  scope.set_named_files(options.named_files);
  if (!scope.admits(real, fs::path(*path))) return status(403);
  // The file admitted is read, not what a link swapped in at its place since leads to: it is
  // opened without following a link there, and only while the file opened is still that path.
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return status(errno == ENOENT ? 404 : 403);
  const Descriptor file{fd};
  struct stat st {};
  // O_NOFOLLOW guards only the last path component, so a parent directory swapped for a link is
  // caught by comparing the descriptor's own path. O_NONBLOCK keeps the open from hanging on a
  // FIFO, which the regular-file test then turns away.
  if (fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) != real || ec || ::fstat(fd, &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return status(403);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::uint64_t start = 0, end = size == 0 ? 0 : size - 1;
  bool partial = false;
  if (range_header) {
    auto r = parse_range(*range_header, size);
    if (!r) {
      SchemeResponse out = status(416);
      // Tells the client the actual size, so it can ask again with a range that fits.
      out.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return out;
    }
    std::tie(start, end) = *r;
    partial = true;
  }
  std::uint64_t want = size == 0 ? 0 : end - start + 1;
  // A long answer is shortened, not refused. With a max_chunk of 1000, a plain request for a
  // 5000-byte file gets status 206 and "bytes 0-999/5000", and the client has to request the rest.
  std::uint64_t n = std::min(want, options.max_chunk);
  SchemeResponse out;
  out.body.resize(n);
  for (std::uint64_t got = 0; got < n;) {
    const ssize_t r = ::pread(fd, out.body.data() + got, n - got, static_cast<off_t>(start + got));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file shrank after its size was taken; the partly filled body is dropped
    // instead of being sent with a wrong length.
    if (r <= 0) return status(404);
    got += static_cast<std::uint64_t>(r);
  }
  out.mime = std::string(file_mime_type(real.native()));
  out.headers.emplace_back("Accept-Ranges", "bytes");
  out.headers.emplace_back("Cache-Control", "no-store");
  if (partial || n < want) {
    out.status = 206;
    out.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + n - 1) +
                                                  "/" + std::to_string(size));
  } else {
    out.status = 200;
  }
  return out;
}

SchemeHandler file_scheme_handler(FileSchemeOptions options, std::function<void(std::function<void()>)> run_off_main) {
  return [options = std::move(options), run_off_main = std::move(run_off_main)](SchemeRequest req,
                                                                               std::shared_ptr<SchemeResponder> r) {
    // File reads stay off the main thread.
    auto work = [options, req = std::move(req), r = std::move(r)] {
      r->respond(serve_file(options, req.uri, range_value(req.headers)));
    };
    if (run_off_main) {
      run_off_main(std::move(work));
    } else {
      // Without a runner each request gets its own thread, so respond is then called from that
      // thread.
      std::thread(std::move(work)).detach();
    }
  };
}

}  // namespace kz::shell
