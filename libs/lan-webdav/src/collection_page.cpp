/*
 * Builds a complete HTML page for one folder as a single string, with style, icons and script
 * inline so that only thumbnails need further requests. The renderer works front to back: title,
 * breadcrumbs, counts, then one list item per entry in the order given. Links are relative, so
 * they resolve correctly only when the page's own address ends in a slash. Names pass through HTML
 * escaping as text and through percent-encoding as links. Thumbnail addresses carry a key hashed
 * from the image's local path, so a different path gives the browser a different address to cache.
 */
#include "lan-webdav/collection_page.hpp"

#include <cstdio>
#include <cstring>

#include "lan-webdav/dav_paths.hpp"
#include "util-common/time.hpp"

namespace kz::lan_webdav {

namespace {

// The rules take their colours from custom properties, so the dark scheme only has to replace
// those values in one place.
constexpr std::string_view kStyle =
    ":root{--bg:#fafafa;--card:#fff;--fg:#18181b;--muted:#71717a;--line:#e4e4e7;--hover:#f4f4f5;--icon:#a1a1aa}"
    "@media (prefers-color-scheme:dark){:root{--bg:#09090b;--card:#18181b;--fg:#f4f4f5;--muted:#a1a1aa;"
    "--line:#27272a;--hover:#27272a;--icon:#71717a}}"
    "*{box-sizing:border-box}"
    "body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.4 -apple-system,BlinkMacSystemFont,system-ui,"
    "sans-serif;-webkit-text-size-adjust:100%;text-size-adjust:100%}"
    "main{max-width:760px;margin:0 auto;padding:28px 16px 48px}"
    "nav{display:flex;flex-wrap:wrap;gap:6px;font-size:13px;color:var(--muted)}"
    "nav a{color:inherit;text-decoration:none}nav a:hover{color:var(--fg)}"
    "h1{margin:6px 0 2px;font-size:24px;font-weight:600;letter-spacing:-0.01em;overflow-wrap:anywhere}"
    ".count{margin:0 0 16px;font-size:13px;color:var(--muted)}"
    "ul{list-style:none;margin:0;padding:0;background:var(--card);border:1px solid var(--line);border-radius:12px;"
    "overflow:hidden}"
    "li+li{border-top:1px solid var(--line)}"
    "li a{display:flex;align-items:center;gap:12px;min-height:52px;padding:8px 14px;color:inherit;"
    "text-decoration:none}"
    "li a:hover{background:var(--hover)}"
    ".lead{flex:0 0 40px;width:40px;height:40px;display:flex;align-items:center;justify-content:center;"
    "border-radius:6px}"
    ".thumb{object-fit:cover;background:var(--hover)}"
    "svg{flex:0 0 20px;width:20px;height:20px;fill:none;stroke:var(--icon);stroke-width:1.6;stroke-linecap:round;"
    "stroke-linejoin:round}"
    ".name{flex:1;min-width:0;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}"
    ".meta{flex:0 0 96px;font-size:12px;line-height:1.35;color:var(--muted);text-align:right;"
    "font-variant-numeric:tabular-nums}"
    ".empty{margin:0;padding:40px 16px;text-align:center;color:var(--muted);background:var(--card);"
    "border:1px solid var(--line);border-radius:12px}";

constexpr std::string_view kFolderIcon =
    R"(<svg viewBox="0 0 24 24"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>)";
constexpr std::string_view kVideoIcon =
    R"(<svg viewBox="0 0 24 24"><rect x="3" y="5" width="18" height="14" rx="2"/><path d="M10 9.5v5l4.5-2.5z"/></svg>)";
constexpr std::string_view kImageIcon =
    R"(<svg viewBox="0 0 24 24"><rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="1.5"/><path d="M21 16l-5-5-8 8"/></svg>)";
constexpr std::string_view kAudioIcon =
    R"(<svg viewBox="0 0 24 24"><path d="M9 18V6l10-2v12"/><circle cx="6.5" cy="18" r="2.5"/><circle cx="16.5" cy="16" r="2.5"/></svg>)";
constexpr std::string_view kSubtitlesIcon =
    R"(<svg viewBox="0 0 24 24"><rect x="3" y="5" width="18" height="14" rx="2"/><path d="M7 11h10M7 15h4M13 15h4"/></svg>)";
constexpr std::string_view kDocumentIcon =
    R"(<svg viewBox="0 0 24 24"><path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/></svg>)";
constexpr std::string_view kChevronIcon = R"(<svg viewBox="0 0 24 24"><path d="M9 6l6 6-6 6"/></svg>)";

// Rewrites each date in the reader's own time zone and language from its datetime attribute.
// Without scripting, the date the server wrote stays visible.
constexpr std::string_view kTail =
    "</main><script>for(const t of document.querySelectorAll('time'))t.textContent=new Date(t.dateTime)"
    ".toLocaleDateString(undefined,{year:'numeric',month:'short',day:'numeric'})</script></body></html>";

// Subtitle types are compared whole, since a "text/" prefix would also catch plain documents.
// Whatever matches nothing gets the document icon.
std::string_view file_icon(std::string_view mime) {
  if (mime.starts_with("video/")) return kVideoIcon;
  if (mime.starts_with("image/")) return kImageIcon;
  if (mime.starts_with("audio/")) return kAudioIcon;
  if (mime == "text/vtt" || mime == "application/x-subrip") return kSubtitlesIcon;
  return kDocumentIcon;
}

std::string plural(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A kind with no entries is left out: 2 and 1 give "2 folders · 1 file", 0 and 3 give "3 files",
// and an empty folder gives an empty text.
std::string count_line(size_t folders, size_t files) {
  if (folders > 0 && files > 0) return plural(folders, "folder", "folders") + " \u00b7 " + plural(files, "file", "files");
  if (folders > 0) return plural(folders, "folder", "folders");
  if (files > 0) return plural(files, "file", "files");
  return {};
}

void append_meta(std::string& out, const DavFile& file) {
  out += "<span class=\"meta\">";
  out += format_size(file.size);
  if (file.modified) {
    const std::string formatted = util::format_datetime_ms(*file.modified, 0);
    std::string date = formatted;
    std::string time = "00:00:00.000";
    // Splits at the first blank, so "2024-05-01 10:20:30.000" becomes the attribute
    // "2024-05-01T10:20:30.000Z" with only the date shown. A text without a blank is taken whole
    // as the date, with midnight as its time.
    if (const auto blank = formatted.find(' '); blank != std::string::npos) {
      date = formatted.substr(0, blank);
      time = formatted.substr(blank + 1);
    }
    out += "<br><time datetime=\"";
    out += date + "T" + time + "Z";
    out += "\">";
    out += date;
    out += "</time>";
  }
  out += "</span>";
}

// The count must lie between 1 and 63, because shifting a 64-bit value by 64 is undefined.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round. Each step uses results of the ones before it, so neither the order nor the
// rotation counts can change without changing every hash.
void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view data, int c_rounds, int d_rounds) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  uint64_t v3 = 0x7465646279746573ULL ^ k1;
  // The length rounded down to whole 8-byte blocks: 19 bytes give 16, which leaves 3 for the final
  // block.
  const size_t full = data.size() / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m = 0;
    // Assembles the block with its lowest byte first, whatever the machine's byte order. The cast
    // to unsigned keeps bytes from 0x80 up from being sign-extended over the higher ones.
    for (int b = 0; b < 8; ++b) m |= uint64_t(static_cast<unsigned char>(data[i + b])) << (8 * b);
    v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The final block holds the length modulo 256 in its top byte and the up to 7 remaining bytes
  // below it. For 19 bytes that is 0x13 on top and bytes 16 to 18 in the lowest places. It is
  // mixed in even when no bytes remain, so empty input is hashed too.
  uint64_t last = uint64_t(data.size() & 0xff) << 56;
  for (size_t i = full; i < data.size(); ++i) last |= uint64_t(static_cast<unsigned char>(data[i])) << (8 * (i - full));
  v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string thumb_cache_key(const DavThumbnail& thumbnail) {
  if (thumbnail.kind != DavThumbnail::Kind::Ready || !thumbnail.ready) return "0";
  // The components joined by "/" (a stable form of the path whatever its separators).
  std::string fed;
  for (const auto& part : thumbnail.ready->path) {
    // An absolute path yields its root "/" as a part of its own. Checking the last character keeps
    // "/a/b" from becoming "//a/b".
    if (!fed.empty() && fed.back() != '/') fed.push_back('/');
    fed += part.string();
  }
  // A 64-bit value needs at most 16 hex digits and the terminator, so the text is never cut and n
  // is its true length.
  char buffer[24];
  const int n = std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(siphash13(0, 0, fed)));
  return std::string(buffer, static_cast<size_t>(n));
}

std::string format_size(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int divisions = 0;
  // Stops below 1024 or at the last unit: 1536 gives "1.5 KB", and 2^50 bytes stay "1024.0 TB".
  // The early return above guarantees at least one division, which keeps the index divisions - 1
  // from going negative.
  while (value >= 1024.0 && divisions < 4) {
    value /= 1024.0;
    ++divisions;
  }
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[divisions - 1]);
  return std::string(buffer, static_cast<size_t>(n));
}

std::string render_collection_page(const DavSegments& segments, const std::vector<DavEntry>& entries,
                                   std::string_view display_name) {
  const std::string title = segments.empty() ? std::string(display_name) : segments.back();
  std::string out;
  // Only an estimate to spare reallocations; a longer page still grows as needed.
  out.reserve(4096 + entries.size() * 400);
  out += "<!doctype html><html><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">"
         "<meta name=\"color-scheme\" content=\"light dark\"><link rel=\"icon\" href=\"data:,\"><title>";
  out += html_escape(title);
  out += "</title><style>";
  out += kStyle;
  out += "</style></head><body><main>";

  if (!segments.empty()) {
    const size_t n = segments.size();
    out += "<nav>";
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) out += "<span>/</span>";
      out += "<a href=\"";
      // Climbs from the current folder to the ancestor. For a/b/c, k = 0 gives "../../../", the
      // root under the display name; k = 1 gives "../../" for a; k = 2 gives "../" for b. The
      // current folder c gets no link, as the heading names it.
      for (size_t up = 0; up < n - k; ++up) out += "../";
      out += "\">";
      out += html_escape(k == 0 ? display_name : std::string_view(segments[k - 1]));
      out += "</a>";
    }
    out += "</nav>";
  }

  size_t folders = 0;
  for (const auto& entry : entries) folders += is_collection(entry) ? 1 : 0;
  out += "<h1>";
  out += html_escape(title);
  out += "</h1><p class=\"count\">";
  out += count_line(folders, entries.size() - folders);
  out += "</p>";

  if (entries.empty()) {
    out += "<p class=\"empty\">This folder is empty.</p>";
  } else {
    out += "<ul>";
    for (const auto& entry : entries) {
      std::string href = percent_encode_segment(entry_name(entry));
      // The slash makes the next page's address end in one, which its own relative links and
      // breadcrumbs depend on.
      if (is_collection(entry)) href.push_back('/');
      out += "<li><a href=\"";
      out += html_escape(href);
      out += "\">";
      if (const auto* file = std::get_if<DavFile>(&entry)) {
        // Both other kinds get an image element, as an OnDemand thumbnail is requested just like a
        // Ready one. If loading fails, the image is hidden but keeps its space, so the names stay
        // aligned.
        if (file->thumbnail.kind == DavThumbnail::Kind::None) {
          out += "<span class=\"lead\">";
          out += file_icon(file->mime);
          out += "</span>";
        } else {
          out += "<img class=\"lead thumb\" loading=\"lazy\" decoding=\"async\" alt=\"\" "
                 "onerror=\"this.style.visibility='hidden'\" src=\"";
          out += html_escape(href + "?thumb=" + thumb_cache_key(file->thumbnail));
          out += "\">";
        }
        out += "<span class=\"name\">";
        out += html_escape(file->name);
        out += "</span>";
        append_meta(out, *file);
      } else {
        out += "<span class=\"lead\">";
        out += kFolderIcon;
        out += "</span><span class=\"name\">";
        out += html_escape(entry_name(entry));
        out += "</span>";
        out += kChevronIcon;
      }
      out += "</a></li>";
    }
    out += "</ul>";
  }
  out += kTail;
  return out;
}

}  // namespace kz::lan_webdav
