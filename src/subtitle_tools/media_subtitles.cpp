/*
 * Finds the subtitle files attached to an item and writes them as JSON. One query selects the
 * item's sidecar resources within the vault filter, the file extension is then checked row by row,
 * and each remaining row gets a label from its title or file name.
 */
#include "subtitle_tools/media_subtitles.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/resource_role.hpp"
#include "media_lib/query_builder.hpp"

namespace kz::subtitle_tools {

bool is_subtitle_file_name(std::string_view name) {
  std::string lower(name);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes of
  // non-ASCII names can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.ends_with(".srt") || lower.ends_with(".vtt");
}

namespace {

std::string_view trim_ws(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

sqlite::Result<std::vector<SubtitleTrack>> list_media_subtitles(media_lib::Database& db, int64_t media_id,
                                                                const media_lib::VaultFilter& vault) {
  // The column order is fixed by the reads below: 0 is the id, 1 the title, 2 the file name. A
  // resource without its own file name takes its location's.
  media_lib::QueryBuilder q("SELECT r.id, r.title, COALESCE(r.file_name, l.file_name) AS file_name ");
  q.push(media_lib::asset_files_from_clause());
  q.push(" WHERE a.id = ?").bind_int(media_id);
  q.push(" AND a.deleted_hlc IS NULL AND r.role = " + std::to_string(media_lib::ResourceRole::kSidecar));
  media_lib::push_vault_scope_filter(vault, q, "a.");
  q.push(" ORDER BY r.id");
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<SubtitleTrack>> {
    auto stmt = q.prepare(conn);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<SubtitleTrack> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      const std::string file_name = stmt->column_string(2);
      // The role alone isn't enough, as a sidecar can also be a cover image.
      if (!is_subtitle_file_name(file_name)) continue;
      const std::string title = stmt->column_optional_text(1).value_or("");
      const std::string_view trimmed = trim_ws(title);
      // The label is copied into its own string because `trimmed` only points into `title`, which
      // ends with this pass of the loop.
      out.push_back({stmt->column_int(0), trimmed.empty() ? file_name : std::string(trimmed)});
    }
  });
}

std::string subtitle_tracks_json(const std::vector<SubtitleTrack>& tracks) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : tracks) {
    nlohmann::ordered_json j;
    j["resourceId"] = t.resource_id;
    j["label"] = t.label;
    list.push_back(std::move(j));
  }
  // File names may hold bytes that aren't valid UTF-8; the replace handler substitutes them, where
  // the default one would throw.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kz::subtitle_tools
