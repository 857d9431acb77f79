// The IPC handler: the one function through which the UI (and the headless `kelmozib invoke`)
// reaches the core. It matches a command name against the command table, takes the command's
// state and JSON arguments, runs synchronous bodies inline and asynchronous ones as tasks, and
// answers every call it recognised exactly once.
//
//   Dispatcher dispatcher(registry, spawner);
//   dispatcher.register_body("get_app_capabilities", [](Call&) -> Outcome { ... });
//   dispatcher.invoke_handler({"get_app_capabilities", nlohmann::json::object(), Resolver(on_answer)});
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app-file/api_error.hpp"
#include "app_state/managed_state.hpp"
#include "app_state/state_registry.hpp"
#include "ipc/command_table.hpp"

namespace kz::app_support {
class Runtime;
}

namespace kz::commands {

using Json = nlohmann::ordered_json;

// The answer to one call: the JSON text of the success value, or of the error value.
struct Answer {
  bool ok = false;
  std::string json;
};

// A one-shot answer channel. Answering consumes it; a second answer is ignored. A resolver
// dropped without an answer rejects its call, so no call is ever left hanging.
class Resolver {
 public:
  using Callback = std::function<void(Answer)>;

  Resolver() = default;
  explicit Resolver(Callback callback, std::string command = {});
  Resolver(Resolver&& other) noexcept;
  Resolver& operator=(Resolver&& other) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void resolve(Answer answer);
  bool answered() const { return !callback_; }
  // Names the call in the rejection of a resolver dropped unanswered.
  void set_command(std::string command) { command_ = std::move(command); }

 private:
  Callback callback_;
  std::string command_;
};

// The raw byte payload the shell can deliver instead of a JSON object.
using Bytes = std::vector<std::uint8_t>;

struct Invocation {
  std::string command;
  std::variant<Json, Bytes> payload = Json::object();
  Resolver resolver;
};

// The error value of a command: an ApiError object or a plain message, already in its JSON form.
class CommandError {
 public:
  static CommandError message(std::string text);
  static CommandError api(const app_file::ApiError& error);  // {"code", "message"[, "reason"]}
  static CommandError json(Json value);
  const Json& value() const { return value_; }

 private:
  explicit CommandError(Json value) : value_(std::move(value)) {}
  Json value_;
};

using Outcome = std::expected<Json, CommandError>;

// What a body sees: the managed state and the data arguments of its call, extracted and checked
// against the row's declared types before the body runs.
class Call {
 public:
  Call(const CommandRow& row, std::shared_ptr<const app::StateRegistry> states, const Json& payload);

  const CommandRow& row() const { return *row_; }
  std::string_view command() const { return row_->name(); }

  // The managed instance of T. The row's state arguments were checked before the body ran; a
  // body asking for a type its row does not name, and that is not managed, throws (and its call
  // is rejected).
  template <class T>
  T& state() const {
    auto value = states_->get<T>();
    if (!value) throw std::logic_error("state not managed: " + std::string(typeid(T).name()));
    return *value;  // the registry keeps it alive for the life of the process
  }
  const app::StateRegistry& registry() const { return *states_; }
  // The application's runtime when it is managed; otherwise one runtime kept for the life of the
  // process (bodies called without an application around them, as tools and tests do).
  app_support::Runtime& runtime() const;

  // The member under `key`, or null when an optional member is absent.
  const Json& arg(std::string_view key) const;
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  std::optional<std::int64_t> opt_integer(std::string_view key) const;
  std::vector<std::int64_t> integers(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;

  // The "invalid args" rejection for `key`, for bodies that decode a record or a named value
  // themselves and find it malformed (before doing anything else).
  CommandError invalid_args(std::string_view key, std::string_view description) const;

 private:
  const CommandRow* row_;
  std::shared_ptr<const app::StateRegistry> states_;
  const Json* payload_;
};

using Body = std::function<Outcome(Call&)>;

// Runs a task somewhere else (the shared executor). Must not run it inline.
using Spawner = std::function<void(std::function<void()>)>;

// A spawner that runs every task on its own detached thread; the default until the shared
// executor is wired in.
Spawner thread_spawner();

class Dispatcher {
 public:
  // `blocking` runs the bodies registered with `register_blocking_body` (the blocking pool);
  // empty: a thread of their own each.
  explicit Dispatcher(std::shared_ptr<app::StateRegistry> states, Spawner spawner = thread_spawner(),
                      Spawner blocking = {});

  // Attaches the body of a command of the table. Fails for a name the table does not have and for
  // a command that already has a body. Call before the first invocation.
  std::expected<void, std::string> register_body(std::string_view command, Body body);
  // As register_body, for a synchronous command whose body does long work (whole files, key
  // derivation): its call is checked on the dispatch thread, then the body runs on the blocking
  // spawner and answers when it is done, so the dispatch thread is free for other calls.
  std::expected<void, std::string> register_blocking_body(std::string_view command, Body body);
  bool has_body(std::string_view command) const;

  // True when `invocation.command` names a command of the table: the handler takes the invocation
  // and the call is answered, now (synchronous commands) or later from a task (asynchronous ones).
  // False for an unknown name: the invocation is left with the caller, unanswered.
  bool invoke_handler(Invocation&& invocation);

  // invoke_handler, and for an unknown name the rejection "Command <name> not found", as the shell
  // answers it.
  void dispatch(Invocation invocation);

  // dispatch() for a call whose arguments arrive as JSON text (as the shell delivers them): an
  // empty text is an empty object; a text that is not JSON is treated as a raw byte payload.
  void dispatch_text(std::string command, std::string_view args_json, Resolver::Callback on_answer);

  struct Shared;  // the registry, the spawner and the bodies, shared with running tasks

 private:
  std::shared_ptr<Shared> shared_;
};

// "Command <name> not found".
std::string unknown_command_message(std::string_view name);

// The four extraction rejections.
std::string state_not_managed_message(std::string_view command, std::string_view key);
std::string missing_key_message(std::string_view command, std::string_view key);
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view description);
std::string bytes_payload_message(std::string_view command, std::string_view key);

// The rejection of a call whose state of `kind` is not managed: when it is the library (its
// database or the library opened) and the start could not open it, a sentence that says so
// (the key did not open it, or why not); otherwise the "state not managed" message.
std::string missing_state_message(const app::StateRegistry& states, std::string_view command, app::StateKind kind,
                                  std::string_view key);

// Checks `value` against a declared JSON type; answers the description of the mismatch.
std::optional<std::string> type_mismatch(const ArgSpec& spec, const Json& value);

}  // namespace kz::commands
