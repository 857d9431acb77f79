// The table of every IPC command the core answers: its place in the matching order, its mode,
// the managed state it takes and the JSON arguments the UI passes, and the shape of its errors.
// The rows themselves live in command_table.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "app_state/managed_state.hpp"

namespace kz::commands {

// Sync: the body runs inline on the dispatch thread. Async: the body runs as a task.
enum class Mode : uint8_t { Sync, Async };

// How the command fails: with an ApiError object, or with a plain message (a JSON string).
enum class ErrorKind : uint8_t { ApiError, Message };

// The JSON type of a data argument.
enum class ArgType : uint8_t {
  Text,         // JSON string, not trimmed
  Boolean,      // JSON boolean
  Integer,      // JSON integer (signed 64-bit)
  Number,       // any JSON number
  IntegerList,  // JSON array of integers
  TextList,     // JSON array of strings
  Record,       // an object the body decodes (`type_name` names it)
  Enum,         // a string naming one of `variants` (`type_name` names the type)
  Any,          // any JSON value
};

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::Any;
  bool optional = false;          // an absent member or null is accepted
  std::string_view type_name{};   // for Record and Enum
  std::span<const std::string_view> variants{};  // for Enum: every name it accepts
};

struct StateArg {
  constexpr StateArg() = default;
  constexpr StateArg(app::StateKind k) : kind(k), key(app::default_state_key(k)) {}  // NOLINT: implicit
  constexpr StateArg(app::StateKind k, std::string_view key_) : kind(k), key(key_) {}
  app::StateKind kind = app::StateKind::AppPaths;
  std::string_view key;
};

class CommandRow {
 public:
  static constexpr std::size_t kMaxStates = 5;
  static constexpr std::size_t kMaxArgs = 9;

  constexpr CommandRow(std::string_view name, Mode mode, ErrorKind errors, std::initializer_list<StateArg> states,
                       std::initializer_list<ArgSpec> args)
      : name_(name), mode_(mode), errors_(errors) {
    // A row with more entries than the arrays hold does not compile (constant evaluation fails).
    if (states.size() > kMaxStates || args.size() > kMaxArgs) throw "command row too wide";
    for (const auto& s : states) states_[state_count_++] = s;
    for (const auto& a : args) args_[arg_count_++] = a;
  }

  constexpr std::string_view name() const { return name_; }
  constexpr Mode mode() const { return mode_; }
  constexpr ErrorKind error_kind() const { return errors_; }
  constexpr std::span<const StateArg> states() const { return {states_.data(), state_count_}; }
  constexpr std::span<const ArgSpec> args() const { return {args_.data(), arg_count_}; }

 private:
  std::string_view name_;
  Mode mode_;
  ErrorKind errors_;
  std::array<StateArg, kMaxStates> states_{};
  std::array<ArgSpec, kMaxArgs> args_{};
  std::size_t state_count_ = 0;
  std::size_t arg_count_ = 0;
};

inline constexpr std::size_t kCommandCount = 198;

// All rows in matching order.
std::span<const CommandRow> command_table();

// The position of the command `name` denotes: literals are compared one after another in table
// order, by length and bytes (no case folding, no trimming). Nothing is allocated.
std::optional<std::size_t> match_command(std::string_view name);

std::string_view mode_name(Mode mode);          // "sync", "async"
std::string_view arg_type_name(ArgType type);   // "text", "boolean", ...

}  // namespace kz::commands
