// The failure type of the catalogue's resource services: a file or database failure, or a
// refusal (invalid input) whose text the commands answer as "INVALID_PARAM".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app-file/file_util.hpp"
#include "media_lib/database.hpp"

namespace kz::media_lib {

template <class T>
using SvcResult = std::expected<T, app_file::FileUtilError>;

inline app_file::FileUtilError refusal(std::string text) {
  return app_file::FileUtilError::invalid_input(std::move(text));
}

// A database result as a service result.
template <class T>
SvcResult<T> from_db(sqlite::Result<T> r) {
  if (!r) return std::unexpected(app_file::FileUtilError::db(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Runs `f(connection)`, which answers a SvcResult, on a pooled connection.
template <class F>
auto service_connection(Database& db, F&& f) -> std::invoke_result_t<F&, sqlite::Connection&> {
  using R = std::invoke_result_t<F&, sqlite::Connection&>;
  std::optional<R> out;
  auto ran = db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    out.emplace(f(conn));
    return {};
  });
  if (!ran) return R(std::unexpected(app_file::FileUtilError::db(ran.error())));
  return std::move(*out);
}

// Runs `f(connection)` (answering SvcResult<void>) in one transaction; any failure rolls it back
// and is answered unchanged.
template <class F>
SvcResult<void> service_transaction(Database& db, F&& f) {
  std::optional<app_file::FileUtilError> failed;
  auto r = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto v = f(conn);
    if (!v) {
      failed = std::move(v.error());
      return std::unexpected(sqlite::Error{1, 1, "rolled back"});
    }
    return {};
  });
  if (failed) return std::unexpected(std::move(*failed));
  if (!r) return std::unexpected(app_file::FileUtilError::db(r.error()));
  return {};
}

}  // namespace kz::media_lib

// Inside a function answering SvcResult: passes a database failure of `expr` on.
#define KZ_TRY_DB(expr)                                                                  \
  do {                                                                                   \
    if (auto kz_try_ = (expr); !kz_try_)                                                 \
      return std::unexpected(::kz::app_file::FileUtilError::db(kz_try_.error()));        \
  } while (0)
// Inside a function answering SvcResult: passes a service failure of `expr` on.
#define KZ_TRY_SVC(expr)                                                                 \
  do {                                                                                   \
    if (auto kz_try_ = (expr); !kz_try_) return std::unexpected(std::move(kz_try_.error())); \
  } while (0)
