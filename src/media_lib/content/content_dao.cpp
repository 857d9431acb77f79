/*
 * Stores what is known about file contents and finds content rows by scope and hash. The facts of
 * a content become one row, with the probed and capture facts packed into a JSON text; writing a
 * hash that already exists fills gaps and merges that JSON instead of adding a row. The single
 * upsert is the batch upsert with one element, so both follow the same merge rules. The file name
 * check is a separate piece of pure text work.
 */
#include "media_lib/content/content_dao.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "media_lib/media/dao/dao_support.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {
namespace {

// Absent values leave no key at all, so a later merge cannot disturb a stored value. Keys keep
// this insertion order in the text.
nlohmann::ordered_json probe_object(std::optional<int64_t> width, std::optional<int64_t> height,
                                    std::optional<int64_t> duration_ms) {
  auto obj = nlohmann::ordered_json::object();
  if (width) obj["width"] = *width;
  if (height) obj["height"] = *height;
  if (duration_ms) obj["duration_ms"] = *duration_ms;
  return obj;
}

}  // namespace

std::string probe_data_json(std::optional<int64_t> width, std::optional<int64_t> height,
                            std::optional<int64_t> duration_ms) {
  return probe_object(width, height, duration_ms).dump();
}

std::optional<std::string> content_data_json(const ContentFacts& facts) {
  auto obj = nlohmann::ordered_json::object();
  if (facts.probe) {
    std::optional<int64_t> duration_ms;
    // Leaves out NaN, infinities and huge values. Below 9.0e15 seconds the milliseconds stay under
    // 9.0e18, which fits int64_t (about 9.22e18), so the cast below is defined.
    if (const auto& d = facts.probe->duration_seconds; d && std::isfinite(*d) && std::abs(*d) < 9.0e15) {
      // 12.3456 s gives 12345.6 and is cut to 12345; 0.0009 s gives 0, which is still stored as a
      // duration.
      duration_ms = static_cast<int64_t>(std::trunc(*d * 1000.0));
    }
    obj = probe_object(facts.probe->width, facts.probe->height, duration_ms);
  }
  if (facts.capture.offset_minutes) obj["captured_offset_min"] = *facts.capture.offset_minutes;
  if (facts.capture.camera_make) obj["camera_make"] = *facts.capture.camera_make;
  if (facts.capture.camera_model) obj["camera_model"] = *facts.capture.camera_model;
  // Also reached when a probe ran but found nothing; the probe version, not this text, records
  // that it ran.
  if (obj.empty()) return std::nullopt;
  // Camera texts may hold invalid UTF-8, on which a plain dump() throws; this handler puts the
  // replacement character instead.
  return obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

sqlite::Result<void> upsert_public_content(sqlite::Connection& conn, const ContentFacts& facts) {
  return upsert_public_contents(conn, std::span(&facts, 1), static_cast<int64_t>(util::now_ms()));
}

sqlite::Result<void> upsert_public_contents(sqlite::Connection& conn, std::span<const ContentFacts> facts,
                                            int64_t now_ms) {
  // In each COALESCE the stored column comes first, so a new value only fills a NULL: size 100
  // stays when 200 arrives. The time columns are not listed, so an existing row keeps both of
  // them.
  static const std::string tail =
      " ON CONFLICT(scope_tag, hash) DO UPDATE SET byte_size      = COALESCE(contents.byte_size, excluded.byte_size), "
      "mime_type      = COALESCE(contents.mime_type, excluded.mime_type), "
      "file_type      = COALESCE(contents.file_type, excluded.file_type), "
      "captured_at_ms = COALESCE(contents.captured_at_ms, excluded.captured_at_ms), "
      "data           = " +
      json_patch_sql("contents.data", "excluded.data") +
      ", probe_version  = MAX(contents.probe_version, excluded.probe_version)";
  return dao::write_rows(
      conn, facts,
      "INSERT INTO contents (scope_tag, hash, byte_size, mime_type, file_type, captured_at_ms, data, probe_version, "
      "created_at_ms, updated_at_ms) VALUES ",
      "(X'00000000000000000000000000000000', ?, ?, ?, ?, ?, ?, ?, ?, ?)", tail,
      [&](dao::RowBinder& rows, const ContentFacts& f) {
        const int64_t probe_version = f.probe ? 1 : 0;
        rows.add(f.hash, f.byte_size, f.mime_code, f.file_type, f.captured_at_ms, content_data_json(f), probe_version,
                 now_ms, now_ms);
      });
}

sqlite::Result<std::optional<int64_t>> find_content_id(sqlite::Connection& conn, const ScopeTag& scope_tag,
                                                       std::string_view hash) {
  auto stmt = conn.prepare("SELECT id FROM contents WHERE scope_tag = ? AND hash = ?");
  if (!stmt) return std::unexpected(stmt.error());
  // Bound as a blob because SQLite never treats a blob and a text as equal.
  if (auto r = stmt->bind_blob(1, scope_tag); !r) return std::unexpected(r.error());
  if (auto r = stmt->bind(2, hash); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No match is a success with an empty optional, distinct from a database error.
  if (!*row) return std::optional<int64_t>{};
  return std::optional<int64_t>{stmt->column_int(0)};
}

std::optional<std::string> uuid_in_file_name(std::string_view name, size_t offset) {
  // The offset is tested first because the subtraction is unsigned: a 3-character name with offset
  // 10 would wrap to a huge length.
  if (offset > name.size() || name.size() - offset < 36) return std::nullopt;
  const std::string_view s = name.substr(offset, 36);
  for (size_t i = 0; i < 36; ++i) {
    const char c = s[i];
    // The hyphen places follow from groups of 8, 4, 4, 4 and 12 digits: 8, then 8+1+4 = 13, 18 and
    // 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return std::nullopt;
    }
  }
  // The case is kept as found, and whatever follows the 36 characters is not looked at.
  return std::string(s);
}

}  // namespace kz::media_lib
