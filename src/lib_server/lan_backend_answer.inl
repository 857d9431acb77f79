// Body of answer_as_file (included by lan_backend.hpp).
#pragma once

#include "http-mini/http.hpp"

namespace kz::lib_server {

template <class Copy>
void answer_as_file(http_mini::ByteStream& out, std::string_view method, const std::optional<std::string>& range,
                    std::string_view content_type, uint64_t total, Copy&& copy) {
  const std::string total_text = std::to_string(total);
  const std::string type(content_type);
  if (method == "HEAD") {
    (void)http_mini::write_response_head(out, 200, "OK",
                                         {{"Accept-Ranges", "bytes"}, {"Content-Length", total_text}, {"Content-Type", type}});
    return;
  }
  if (!range) {
    if (!http_mini::write_response_head(out, 200, "OK",
                                        {{"Accept-Ranges", "bytes"}, {"Content-Length", total_text}, {"Content-Type", type}})) {
      return;
    }
    if (total > 0) copy(uint64_t{0}, total);
    return;
  }
  auto parsed = http_mini::parse_byte_range(*range, total);
  if (!parsed) {
    (void)http_mini::write_response_head(out, 416, "Range Not Satisfiable", {{"Content-Range", "bytes */" + total_text}});
    return;
  }
  const uint64_t length = parsed->end - parsed->start + 1;
  if (!http_mini::write_response_head(
          out, 206, "Partial Content",
          {{"Accept-Ranges", "bytes"},
           {"Content-Range", "bytes " + std::to_string(parsed->start) + "-" + std::to_string(parsed->end) + "/" + total_text},
           {"Content-Length", std::to_string(length)},
           {"Content-Type", type}})) {
    return;
  }
  copy(parsed->start, length);
}

}  // namespace kz::lib_server
