// The request dispatcher: everything between a parsed request and the bytes of its answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http-mini/http.hpp"
#include "lan-webdav/collection_page.hpp"
#include "lan-webdav/dav_paths.hpp"
#include "lan-webdav/dav_server.hpp"
#include "observability/log.hpp"
#include "util-common/time.hpp"

namespace kz::lan_webdav {

namespace {

constexpr const char* kTarget = "lan_webdav";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
// Sent both by OPTIONS and with each 405, so it must list exactly the methods that
// handle_dav_request answers.
constexpr std::string_view kAllow = "OPTIONS, GET, HEAD, PROPFIND";
// Size of the stack buffer in DavStream::send_file, and so the most that goes out between two
// calls of write_all.
constexpr size_t kCopyStep = 8192;

using http_mini::HeaderList;

// The reason phrase doubles as the body. A failed write is ignored because the peer is gone and
// there is nobody left to tell.
void plain(DavStream& stream, int status, std::string_view reason) {
  (void)http_mini::write_response(stream, status, reason, kPlain, reason);
}

void not_found(DavStream& stream) { plain(stream, 404, "Not Found"); }

// The error text goes to the log only; the client sees a bare 500.
void backend_error(DavStream& stream, const std::string& error) {
  KZ_WARN(kTarget, "[lan_webdav] backend error: {}", error);
  plain(stream, 500, "Internal Server Error");
}

// Keeps a missing header (nullopt) apart from an empty one, a difference check_dav_host depends
// on. The view points into the request's own map and must not outlive it.
std::optional<std::string_view> header(const http_mini::HttpRequest& request, const char* name) {
  auto it = request.headers.find(name);
  if (it == request.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string_view trim_value(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares whole parameter names and ignores the value: "x=1&thumb" and "thumb=0" match,
// "thumbnail=1" does not. Nothing is percent-decoded first.
bool has_thumb_param(std::optional<std::string_view> query) {
  if (!query) return false;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    // Without another '&', amp is npos and substr takes all that is left, so the last parameter is
    // still tested before the loop gives up.
    const std::string_view piece = rest.substr(0, amp);
    if (piece == "thumb" || piece.starts_with("thumb=")) return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

// Opened bytes and their facts; a backend error or nothing answered as the road answers it.
struct Opened {
  // Must stay alive until the answer is sent, since serve_dav_file gets only the bare descriptor.
  fs_support::File file;
  struct stat st {};
};

// On nullopt the 500 or 404 has already been written, so a caller must return without answering
// again.
std::optional<Opened> opened_regular(DavStream& stream, DavResult<std::optional<fs_support::File>> file) {
  if (!file) {
    backend_error(stream, file.error());
    return std::nullopt;
  }
  Opened out;
  // The facts come from the open descriptor, not from a path, so they describe the very file whose
  // bytes are sent even if its name is replaced meanwhile. A directory or a pipe ends as 404.
  if (!*file || ::fstat((*file)->fd(), &out.st) != 0 || !S_ISREG(out.st.st_mode)) {
    not_found(stream);
    return std::nullopt;
  }
  out.file = std::move(**file);
  return out;
}

// The result has two layers: the outer one is a backend failure (500), the inner nullopt means
// there is no such entry (404). The root is never asked of the backend; it is a collection named
// after the server.
DavResult<std::optional<DavEntry>> resolve(const WebdavServer& server, const DavSegments& segments) {
  if (segments.empty()) return DavEntry{DavCollection{server.display_name()}};
  return server.backend().resolve_path(segments);
}

void answer_thumbnail(DavStream& stream, const WebdavServer& server, const DavSegments& segments,
                      const http_mini::HttpRequest& request) {
  auto entry = resolve(server, segments);
  if (!entry) return backend_error(stream, entry.error());
  // A missing entry and a collection both give a null pointer here, and so the same 404. The
  // pointer reaches into entry, which has to outlive its use below.
  const auto* file = *entry ? std::get_if<DavFile>(&**entry) : nullptr;
  if (!file) return not_found(stream);
  std::optional<DavThumbRef> ref;
  switch (file->thumbnail.kind) {
    case DavThumbnail::Kind::None:
      return not_found(stream);
    case DavThumbnail::Kind::Ready:
      ref = file->thumbnail.ready;
      break;
    // Only this kind asks the backend for a thumbnail by path; it may still come back with none,
    // which the check after the switch turns into 404.
    case DavThumbnail::Kind::OnDemand: {
      auto opened = server.backend().open_thumbnail(segments);
      if (!opened) return backend_error(stream, opened.error());
      ref = std::move(*opened);
      break;
    }
  }
  if (!ref) return not_found(stream);
  auto thumb = opened_regular(stream, server.backend().open_thumbnail_file(*ref));
  if (!thumb) return;
  serve_dav_file(stream, thumb->file.fd(), ref->mime, static_cast<uint64_t>(thumb->st.st_size),
                 {{"Cache-Control", "private, max-age=86400"}}, request.method, http_mini::range_header(request));
}

void answer_file(DavStream& stream, const WebdavServer& server, const DavFile& file,
                 const http_mini::HttpRequest& request) {
  auto opened = opened_regular(stream, server.backend().open_file(file));
  if (!opened) return;
  const struct stat& st = opened->st;
  // Whole milliseconds, the unit dav_etag and format_http_date are given: 1700000000 s and 0 ns
  // become 1700000000000.
  const int64_t file_ms = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  // A file time at or before the epoch counts as unknown and gives way to the backend's time,
  // which may be missing too; then no Last-Modified is sent.
  const std::optional<int64_t> time = file_ms > 0 ? std::optional<int64_t>(file_ms) : file.modified;
  // Taken from fstat rather than from the DavFile, whose size may be older, so that Content-Length
  // and the range arithmetic fit the file being read.
  const auto size = static_cast<uint64_t>(st.st_size);
  HeaderList extra{{"ETag", dav_etag(size, time)}};
  if (time) extra.emplace_back("Last-Modified", util::format_http_date(*time));
  serve_dav_file(stream, opened->file.fd(), file.mime, size, extra, request.method, http_mini::range_header(request));
}

void answer_get(DavStream& stream, const WebdavServer& server, const DavSegments& segments, std::string_view path,
                const http_mini::HttpRequest& request, std::optional<std::string_view> query) {
  // Comes before the lookup of the entry, so a collection asked for with ?thumb gets 404 instead
  // of its page or a redirect.
  if (has_thumb_param(query)) return answer_thumbnail(stream, server, segments, request);
  auto entry = resolve(server, segments);
  if (!entry) return backend_error(stream, entry.error());
  if (!*entry) return not_found(stream);
  if (const auto* file = std::get_if<DavFile>(&**entry)) return answer_file(stream, server, *file, request);
  // The page links its entries relatively: from /Movies/2024 a browser would resolve Trip.mp4 to
  // /Movies/Trip.mp4. The redirect target is rebuilt from the decoded segments, which drops the
  // query. The root is exempt because it has no slash to gain.
  if (!segments.empty() && !path.ends_with('/')) {
    (void)http_mini::write_response_head(stream, 301, "Moved Permanently",
                                         {{"Location", build_dav_href(segments, true)}, {"Content-Length", "0"}});
    return;
  }
  auto children = server.backend().list_collection(segments);
  if (!children) return backend_error(stream, children.error());
  const std::vector<DavEntry> none;
  // A collection that disappeared since resolve lists as nullopt and is shown as an empty page,
  // not as 404.
  const std::string page = render_collection_page(segments, *children ? **children : none, server.display_name());
  constexpr std::string_view kHtml = "text/html; charset=utf-8";
  // The page is rendered for HEAD as well, since its length is needed for Content-Length.
  if (request.method == "HEAD") {
    (void)http_mini::write_response_head(stream, 200, "OK",
                                         {{"Content-Type", std::string(kHtml)}, {"Content-Length", std::to_string(page.size())}});
    return;
  }
  (void)http_mini::write_response(stream, 200, "OK", kHtml, page);
}

// Adds one entry to the multistatus body. The caller passes the href because an entry knows its
// name but not its place in the tree.
void append_response(std::string& out, const std::string& href, const DavEntry& entry) {
  out += "<D:response><D:href>";
  out += xml_escape(href);
  out += "</D:href><D:propstat><D:prop><D:displayname>";
  out += xml_escape(entry_name(entry));
  out += "</D:displayname>";
  if (const auto* file = std::get_if<DavFile>(&entry)) {
    out += "<D:resourcetype/><D:getcontentlength>";
    out += std::to_string(file->size);
    out += "</D:getcontentlength><D:getcontenttype>";
    out += xml_escape(file->mime);
    out += "</D:getcontenttype><D:getetag>";
    // Built from the backend's size and time, whereas answer_file uses those of the opened file:
    // the two tags are equal only while both sources agree. Escaping turns the tag's quotes into
    // &quot;.
    out += xml_escape(dav_etag(file->size, file->modified));
    out += "</D:getetag>";
    if (file->modified) {
      out += "<D:getlastmodified>";
      out += util::format_http_date(*file->modified);
      out += "</D:getlastmodified>";
    }
  } else {
    out += "<D:resourcetype><D:collection/></D:resourcetype>";
  }
  out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
}

void answer_propfind(DavStream& stream, const WebdavServer& server, const DavSegments& segments,
                     const http_mini::HttpRequest& request) {
  auto entry = resolve(server, segments);
  if (!entry) return backend_error(stream, entry.error());
  if (!*entry) return not_found(stream);
  std::vector<DavEntry> children;
  const auto depth = header(request, "depth");
  // Only an explicit 0 leaves out the children. A missing header, 1 and infinity all list one
  // level, so no request walks the whole tree.
  if (is_collection(**entry) && !(depth && trim_value(*depth) == "0")) {
    auto listed = server.backend().list_collection(segments);
    if (!listed) return backend_error(stream, listed.error());
    if (*listed) children = std::move(**listed);
  }
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  // A rough guess per entry to avoid repeated regrowth; longer entries still fit, as the string
  // grows on demand.
  body.reserve(body.size() + 256 * (children.size() + 1));
  append_response(body, build_dav_href(segments, is_collection(**entry)), **entry);
  DavSegments child_path = segments;
  // Adds a spare last segment that each child's name overwrites in turn: {"Movies"} becomes
  // {"Movies", ""}, then {"Movies", "2024"}. Without it the loop would overwrite the parent's own
  // name, and at the root back() would have no element to refer to.
  child_path.emplace_back();
  for (const auto& child : children) {
    child_path.back() = entry_name(child);
    append_response(body, build_dav_href(child_path, is_collection(child)), child);
  }
  body += "</D:multistatus>\n";
  (void)http_mini::write_response(stream, 207, "Multi-Status", "application/xml; charset=utf-8", body);
}

// Tells known but refused methods (405 with Allow) from unknown ones (501). The comparison is
// case-sensitive, so "put" counts as unknown.
bool is_write_method(std::string_view m) {
  return m == "PUT" || m == "DELETE" || m == "MKCOL" || m == "COPY" || m == "MOVE" || m == "PROPPATCH" ||
         m == "LOCK" || m == "UNLOCK" || m == "POST";
}

}  // namespace

// The copying path, also used by streams that cannot send a file directly. pread leaves the
// descriptor's own position alone, so offset and count carry all the progress.
std::expected<void, std::string> DavStream::send_file(int fd, uint64_t offset, uint64_t count) {
  char buffer[kCopyStep];
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count, sizeof buffer));
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset));
    if (n < 0) {
      // Interrupted before any byte was read: offset and count are unchanged, so the same read is
      // simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(std::string("read file: ") + std::strerror(errno));
    }
    if (n == 0) return {};  // the file shrank: the answer ends short
    // Each chunk goes through the virtual write_all, so a stream that checks for a stop there can
    // end the transfer between chunks.
    if (auto written = write_all(std::string_view(buffer, static_cast<size_t>(n))); !written) return written;
    offset += static_cast<uint64_t>(n);
    count -= static_cast<uint64_t>(n);
  }
  return {};
}

// The caller keeps fd open throughout and passes the size it measured on it. Depending on method
// and range, the answer is a bare head, the whole file (200), a part (206) or a refusal (416).
void serve_dav_file(DavStream& stream, int fd, std::string_view content_type, uint64_t size,
                    const std::vector<std::pair<std::string, std::string>>& extra_headers, std::string_view method,
                    std::optional<std::string_view> range) {
  auto full_headers = [&] {
    HeaderList headers{{"Accept-Ranges", "bytes"}, {"Content-Length", std::to_string(size)},
                       {"Content-Type", std::string(content_type)}};
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    return headers;
  };
  // Tested before the range, so HEAD reports the whole file with 200 even when a Range header came
  // along.
  if (method == "HEAD") {
    (void)http_mini::write_response_head(stream, 200, "OK", full_headers());
    return;
  }
  if (!range) {
    // If the head could not be written, the body is not attempted.
    if (!http_mini::write_response_head(stream, 200, "OK", full_headers())) return;
    (void)stream.send_file(fd, 0, size);
    return;
  }
  const auto byte_range = http_mini::parse_byte_range(*range, size);
  // Several ranges at once and a start beyond the end both land here: for 1000 bytes,
  // "bytes=0-1,4-5" and "bytes=1000-" are refused, and the answer names the real size.
  if (!byte_range) {
    (void)http_mini::write_response_head(stream, 416, "Range Not Satisfiable",
                                         {{"Content-Range", "bytes */" + std::to_string(size)}});
    return;
  }
  // The body is read with positioned reads; a start the file cannot be positioned at ends the
  // answer before anything is written.
  if (::lseek(fd, static_cast<off_t>(byte_range->start), SEEK_SET) < 0) return;
  // Both ends are inclusive: 10-19 is 10 bytes, and "bytes=-500" of a 1000-byte file is 500-999,
  // so 500 bytes.
  const uint64_t length = byte_range->end - byte_range->start + 1;
  HeaderList headers{{"Accept-Ranges", "bytes"},
                     {"Content-Range", "bytes " + std::to_string(byte_range->start) + "-" +
                                           std::to_string(byte_range->end) + "/" + std::to_string(size)},
                     {"Content-Length", std::to_string(length)},
                     {"Content-Type", std::string(content_type)}};
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
  if (!http_mini::write_response_head(stream, 206, "Partial Content", headers)) return;
  (void)stream.send_file(fd, byte_range->start, length);
}

// Answers one parsed request on each path through it. The order matters: host, then path, then
// application routes, then the method, so nothing reaches the backend before host and path have
// been accepted.
void handle_dav_request(DavStream& stream, const http_mini::HttpRequest& request, const WebdavServer& server) {
  if (!check_dav_host(header(request, "host"))) return plain(stream, 421, "Misdirected Request");
  const auto target = http_mini::split_request_target(request.target);
  const std::string_view path = dav_request_path(target.path);
  auto segments = decode_dav_path(path);
  // Covers broken escapes, dot segments and invalid UTF-8, whatever the method; even OPTIONS gets
  // 400 for such a path.
  if (!segments) return plain(stream, 400, "Bad Request");
  KZ_TRACE(kTarget, "[lan_webdav] {} {}", request.method, path);

  const std::string& method = request.method;
  const bool get_or_head = method == "GET" || method == "HEAD";
  if (get_or_head) {
    // Application routes come first, so a route hides a file at the same path from GET and HEAD.
    // PROPFIND does not ask them and sees only the tree.
    auto routed = server.backend().app_route(*segments, target.query);
    if (!routed) return backend_error(stream, routed.error());
    // Nullopt means that no route claims the path, and the request goes on to the tree. A route's
    // own 404 is different: it ends here with the route's body and headers.
    if (*routed) {
      const AppRouteResponse& response = **routed;
      HeaderList headers{{"Content-Type", response.content_type},
                         {"Content-Length", std::to_string(response.body.size())},
                         {"Cache-Control", std::string(cache_control_value(response.cache))},
                         {"X-Content-Type-Options", "nosniff"}};
      const int status = response.not_found ? 404 : 200;
      if (!http_mini::write_response_head(stream, status, response.not_found ? "Not Found" : "OK", headers)) return;
      if (method != "HEAD") (void)stream.write_all(response.body);
      return;
    }
  }
  // Answered without looking the path up, so a path that names nothing also gets 200.
  if (method == "OPTIONS") {
    (void)http_mini::write_response_head(
        stream, 200, "OK",
        {{"DAV", "1"}, {"Allow", std::string(kAllow)}, {"MS-Author-Via", "DAV"}, {"Content-Length", "0"}});
    return;
  }
  if (method == "PROPFIND") return answer_propfind(stream, server, *segments, request);
  if (get_or_head) return answer_get(stream, server, *segments, path, request, target.query);
  if (is_write_method(method)) {
    (void)http_mini::write_response_head(stream, 405, "Method Not Allowed",
                                         {{"Allow", std::string(kAllow)}, {"Content-Length", "0"}});
    return;
  }
  plain(stream, 501, "Not Implemented");
}

}  // namespace kz::lan_webdav
