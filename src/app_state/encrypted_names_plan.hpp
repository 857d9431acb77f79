// The steps of the "encrypted-names" long task, which renames encrypted files and sealed
// cover thumbnails after the naming pattern changed. The plan is written once when the task
// starts and read back by a later run, so its records must stay stable:
//   {"kind": "encrypted-names", "steps": [{"kind": "cover", "from", "to"},
//                                         {"kind": "file", "from", "to", "location_ids"}]}
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app-support/long_task.hpp"
#include "app-support/world_gate.hpp"

namespace kz::app {

inline constexpr std::string_view kEncryptedNamesKind = "encrypted-names";

// A sealed cover thumbnail: its path relative to the thumbnail cache before and after.
struct CoverStep {
  std::string from;
  std::string to;
  bool operator==(const CoverStep&) const = default;
};

// An encrypted file: its full path before and after, and the location rows whose file name
// becomes the last component of `to`.
struct FileStep {
  std::string from;
  std::string to;
  std::vector<int64_t> location_ids;
  bool operator==(const FileStep&) const = default;
};

using RenameStep = std::variant<CoverStep, FileStep>;

struct EncryptedNamesPlan {
  std::vector<RenameStep> steps;
  bool operator==(const EncryptedNamesPlan&) const = default;
};

// The step as JSON, the tag first, then the members in their fixed order.
nlohmann::ordered_json rename_step_to_json(const RenameStep& step);
// The whole plan: {"kind": "encrypted-names", "steps": [...]}.
nlohmann::ordered_json encrypted_names_plan_to_json(const EncryptedNamesPlan& plan);

// Decodes one step value (already parsed). Unknown tags, missing members, members of the
// wrong type and location ids that are not signed 64-bit integers are errors; other members
// are ignored.
std::expected<RenameStep, std::string> decode_rename_step(const nlohmann::json& value);
// Decodes a plan file's text (indented or compact). Any error makes the whole plan
// unreadable; a member given twice anywhere is an error too.
std::expected<EncryptedNamesPlan, std::string> decode_encrypted_names_plan(std::string_view text);

// What the "encrypted-names" worker resumes: the stored plan, its cursor and the guard that
// holds the world gate closed until the worker lets go of it.
struct EncryptedNamesResume {
  app_support::LongTaskState state;
  EncryptedNamesPlan plan;
  std::shared_ptr<app_support::WorldGateGuard> guard;
};

}  // namespace kz::app
