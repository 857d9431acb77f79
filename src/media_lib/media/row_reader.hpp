// Reading result columns by their alias rather than by position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

// The error of a statement that has no column of the asked name.
sqlite::Error column_not_found(std::string_view name);
// The error of a query that was expected to answer one row and answered none.
sqlite::Error row_not_found();
inline constexpr std::string_view kRowNotFoundText =
    "no rows returned by a query that expected to return at least one row";

class RowReader {
 public:
  explicit RowReader(const sqlite::Statement& stmt);

  bool has(std::string_view name) const { return index_.contains(std::string(name)); }
  sqlite::Result<int> index(std::string_view name) const;
  sqlite::Result<int64_t> integer(std::string_view name) const;
  sqlite::Result<std::optional<int64_t>> opt_integer(std::string_view name) const;
  sqlite::Result<bool> boolean(std::string_view name) const;
  sqlite::Result<std::string> text(std::string_view name) const;  // NULL reads as ""
  sqlite::Result<std::optional<std::string>> opt_text(std::string_view name) const;
  sqlite::Result<std::optional<double>> opt_double(std::string_view name) const;

 private:
  const sqlite::Statement* stmt_;
  std::unordered_map<std::string, int> index_;
};

}  // namespace kz::media_lib

// Reads column `name` with `reader.getter(name)` into `target.field`, or returns the read's error
// from the enclosing function (which answers a sqlite::Result).
#define KZ_READ_COLUMN(reader, target, field, getter, name)    \
  {                                                            \
    auto kz_value_ = (reader).getter(name);                    \
    if (!kz_value_) return std::unexpected(kz_value_.error()); \
    (target).field = std::move(*kz_value_);                    \
  }
