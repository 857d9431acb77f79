/*
 * Matches a call's command name against the command table, checks its state and arguments, runs
 * the registered body and answers with JSON text. A call enters as text through dispatch_text or
 * as an Invocation through dispatch; invoke_handler picks the thread, and run does the checks,
 * builds a Call over the payload and hands the outcome to the Resolver. Running tasks share the
 * registry and the bodies with the Dispatcher, so they may outlive it. Bodies are read without a
 * lock, so registration has to be finished before the first call.
 */
#include "ipc/invoke.hpp"

#include <array>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "app-file/api_error_json.hpp"
#include "app-support/runtime.hpp"
#include "ipc/state_types.hpp"
#include "ipc/unavailable.hpp"
#include "observability/log.hpp"

namespace kz::commands {

namespace {
constexpr const char* kTarget = "commands::invoke";

// Texts that echo what the caller sent (a command name, an exception's text) may hold bytes
// that are not UTF-8: they are answered with U+FFFD in their place, never thrown.
Answer reject_message(std::string text) {
  // The text becomes a JSON string with its quotes, so `no player` is answered as `"no player"`.
  return {false, Json(std::move(text)).dump(-1, ' ', false, Json::error_handler_t::replace)};
}
}  // namespace

// ---- Resolver ---------------------------------------------------------------------------------

Resolver::Resolver(Callback callback, std::string command)
    : callback_(std::move(callback)), command_(std::move(command)) {}

// A moved-from std::function is in an unspecified state, so the exchange empties it explicitly;
// otherwise the source's destructor could answer the same call again.
Resolver::Resolver(Resolver&& other) noexcept
    : callback_(std::exchange(other.callback_, nullptr)), command_(std::move(other.command_)) {}

// The call this resolver still owes an answer is rejected before its callback is overwritten. The
// self-assignment test matters for the same reason: without it, assigning a resolver to itself
// would reject its own pending call.
Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    if (callback_) resolve(reject_message(fmt::format("command {} was dropped without an answer", command_)));
    callback_ = std::exchange(other.callback_, nullptr);
    command_ = std::move(other.command_);
  }
  return *this;
}

// Reached with a callback still set when an invocation is discarded, for example by a spawner that
// drops its task. The callback runs inside a destructor here, so it must not throw.
Resolver::~Resolver() {
  if (callback_) {
    KZ_WARN(kTarget, "[ipc] command {} dropped without an answer", command_);
    resolve(reject_message(fmt::format("command {} was dropped without an answer", command_)));
  }
}

void Resolver::resolve(Answer answer) {
  // The callback is emptied before it is called, so a nested resolve or the destructor finds
  // nothing left to answer.
  auto callback = std::exchange(callback_, nullptr);
  if (callback) callback(std::move(answer));
}

// ---- Errors -----------------------------------------------------------------------------------

CommandError CommandError::message(std::string text) { return CommandError(Json(std::move(text))); }
CommandError CommandError::api(const app_file::ApiError& error) { return CommandError(Json(error)); }
CommandError CommandError::json(Json value) { return CommandError(std::move(value)); }

std::string unknown_command_message(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string state_not_managed_message(std::string_view command, std::string_view key) {
  // The key fills the first placeholder and the command the second, the reverse of the parameter
  // order.
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                     key, command);
}

std::string missing_state_message(const app::StateRegistry& states, std::string_view command, app::StateKind kind,
                                  std::string_view key) {
  // These two kinds depend on the library having been opened, so a recorded startup failure
  // explains their absence better than the generic text. Without a StartupFailureState, or with
  // one that holds no failure, the generic text is used.
  if (kind == app::StateKind::Database || kind == app::StateKind::ActiveLibrary) {
    if (auto start = states.get<app::StartupFailureState>(); start && start->failure) {
      return app::library_not_opened_message(*start->failure);
    }
  }
  return state_not_managed_message(command, key);
}

std::string missing_key_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view description) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, description);
}

std::string bytes_payload_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

// ---- Type checks ------------------------------------------------------------------------------

namespace {

// How a JSON value is named in a mismatch description: "integer `5`", "string \"a\"", "map".
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    // dump keeps the decimal point, so 5.0 is shown as `5.0` and cannot be mistaken for an
    // integer.
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    // dump supplies the quotes and escapes, and replaces bytes that are not UTF-8 instead of
    // throwing.
    case Json::value_t::string: return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// "unknown variant `x`, expected `a` or `b`" / "..., expected one of `a`, `b`, `c`".
std::string unknown_variant(const Json& value, std::span<const std::string_view> variants) {
  // The value must be a string: the dump is then at least its two quotes, which the substr below
  // cuts off. `Parakeet` dumps to 10 characters and keeps 8; an empty string dumps to 2 and keeps
  // none. Escapes made by dump stay in the text.
  const std::string name = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string text = fmt::format("unknown variant `{}`, expected ", std::string_view(name).substr(1, name.size() - 2));
  if (variants.size() == 2) return text + fmt::format("`{}` or `{}`", variants[0], variants[1]);
  if (variants.size() == 1) return text + fmt::format("`{}`", variants[0]);
  if (variants.empty()) return text + "no value";
  text += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) text += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i]);
  return text;
}

// is_number_integer is true for unsigned values too, so the first test admits signed ones and the
// second checks the range of the rest. 9223372036854775807 passes; one more is refused as an
// invalid value, since reading it as int64 would wrap. A float such as 5.0 is refused even though
// it is whole.
std::optional<std::string> check_integer(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return std::nullopt;
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return fmt::format("invalid value: integer `{}`, expected i64", value.get<std::uint64_t>());
  }
  return invalid_type(value, "i64");
}

}  // namespace

// Answers nullopt when the value fits. Null is a mismatch for the declared types other than Any;
// extract_data skips the null of an optional member before it gets here.
std::optional<std::string> type_mismatch(const ArgSpec& spec, const Json& value) {
  switch (spec.type) {
    case ArgType::Text:
      if (value.is_string()) return std::nullopt;
      return invalid_type(value, "a string");
    case ArgType::Boolean:
      if (value.is_boolean()) return std::nullopt;
      return invalid_type(value, "a boolean");
    case ArgType::Integer:
      return check_integer(value);
    case ArgType::Number:
      if (value.is_number()) return std::nullopt;
      return invalid_type(value, "f64");
    case ArgType::IntegerList:
      if (!value.is_array()) return invalid_type(value, "a sequence");
      // The first bad item decides the message, which does not give its position. An empty list
      // passes.
      for (const auto& item : value) {
        if (auto problem = check_integer(item)) return problem;
      }
      return std::nullopt;
    case ArgType::TextList:
      if (!value.is_array()) return invalid_type(value, "a sequence");
      for (const auto& item : value) {
        if (!item.is_string()) return invalid_type(item, "a string");
      }
      return std::nullopt;
    case ArgType::Record:
      // A record decodes from an object, or from an array of its members in order.
      if (value.is_object() || value.is_array()) return std::nullopt;
      // The members of a record are not looked at here; a body that finds one malformed answers
      // through Call::invalid_args.
      return invalid_type(value, fmt::format("struct {}", spec.type_name));
    case ArgType::Enum: {
      if (!value.is_string()) return invalid_type(value, fmt::format("enum {}", spec.type_name));
      // Names are compared exactly, so a different letter case is an unknown variant.
      const auto& name = value.get_ref<const std::string&>();
      for (std::string_view variant : spec.variants) {
        if (variant == name) return std::nullopt;
      }
      return unknown_variant(value, spec.variants);
    }
    case ArgType::Any:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- Call -------------------------------------------------------------------------------------

namespace {
const Json& null_json() {
  // A static value lets Call::arg return a reference that stays valid after the call returns.
  static const Json null_value;
  return null_value;
}
}  // namespace

// The row and the payload are kept as pointers, so both must outlive the Call. In run the payload
// sits in the invocation, which lives until the body has finished.
Call::Call(const CommandRow& row, std::shared_ptr<const app::StateRegistry> states, const Json& payload)
    : row_(&row), states_(std::move(states)), payload_(&payload) {}

app_support::Runtime& Call::runtime() const {
  // The registry is asked on each call, so a runtime that becomes managed later takes over from
  // the fallback.
  if (auto rt = states_->get<app_support::Runtime>()) return *rt;
  static auto* fallback = new app_support::Runtime();  // kept for the process: never torn down
  return *fallback;
}

// A payload that is not an object has no members, so it reads as null for any key. The reference
// points into the payload and must not be kept beyond the body.
const Json& Call::arg(std::string_view key) const {
  if (!payload_->is_object()) return null_json();
  auto it = payload_->find(key);
  return it == payload_->end() ? null_json() : *it;
}

// For a required text argument the type was checked before the body ran. Asking for an absent
// optional member throws a JSON type error, which run turns into a rejection; opt_text is the
// reader for those.
std::string Call::text(std::string_view key) const { return arg(key).get<std::string>(); }

std::optional<std::string> Call::opt_text(std::string_view key) const {
  const Json& v = arg(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

bool Call::boolean(std::string_view key) const { return arg(key).get<bool>(); }

std::optional<bool> Call::opt_boolean(std::string_view key) const {
  const Json& v = arg(key);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}

// Reads a value declared Integer without loss because check_integer has bounded it. On a key
// declared Number the conversion would cut 1.5 down to 1.
std::int64_t Call::integer(std::string_view key) const { return arg(key).get<std::int64_t>(); }

std::optional<std::int64_t> Call::opt_integer(std::string_view key) const {
  const Json& v = arg(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::int64_t>();
}

// An absent or null list reads as empty, so a body cannot tell it from an empty array.
std::vector<std::int64_t> Call::integers(std::string_view key) const {
  const Json& v = arg(key);
  if (v.is_null()) return {};
  return v.get<std::vector<std::int64_t>>();
}

std::vector<std::string> Call::texts(std::string_view key) const {
  const Json& v = arg(key);
  if (v.is_null()) return {};
  return v.get<std::vector<std::string>>();
}

CommandError Call::invalid_args(std::string_view key, std::string_view description) const {
  return CommandError::message(invalid_args_message(row_->name(), key, description));
}

// ---- Dispatch ---------------------------------------------------------------------------------

Spawner thread_spawner() {
  // Nothing joins the thread, so the task has to own or share everything it uses.
  return [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

// Both arrays are indexed by a command's position in the command table, the index match_command
// yields. Tasks hold this through a shared_ptr, which keeps the bodies and the registry alive
// while they run.
struct Dispatcher::Shared {
  std::shared_ptr<app::StateRegistry> states;
  Spawner spawner;
  Spawner blocking;
  std::array<Body, kCommandCount> bodies;
  std::array<bool, kCommandCount> off_thread{};  // synchronous bodies run on `blocking`
};

namespace {


// Takes the row's state and data arguments out of the call, in declared order; the first failure
// is the rejection.
std::optional<std::string> extract_data(const CommandRow& row, const std::variant<Json, Bytes>& payload) {
  if (row.args().empty()) return std::nullopt;
  // Bytes have no members to look up, so a row that declares any argument refuses them and names
  // its first one, even when that one is optional. Rows without arguments have already returned
  // and ignore the payload.
  if (std::holds_alternative<Bytes>(payload)) return bytes_payload_message(row.name(), row.args().front().key);
  const Json& object = std::get<Json>(payload);
  for (const ArgSpec& spec : row.args()) {
    const Json* member = nullptr;
    // JSON that is not an object, such as an array, is treated as having no members, so a required
    // key is reported missing.
    if (object.is_object()) {
      auto it = object.find(spec.key);
      if (it != object.end()) member = &*it;
    }
    if (member == nullptr) {
      if (spec.optional) continue;
      return missing_key_message(row.name(), spec.key);
    }
    // Null stands for absence only in an optional member; in a required one it goes on to the type
    // check. Members the row does not declare are ignored.
    if (member->is_null() && spec.optional) continue;
    if (auto problem = type_mismatch(spec, *member)) return invalid_args_message(row.name(), spec.key, *problem);
  }
  return std::nullopt;
}

std::optional<std::string> extract(const CommandRow& row, const app::StateRegistry& states,
                                   const std::variant<Json, Bytes>& payload) {
  // State comes before data, so a call lacking both is rejected for the state.
  for (const StateArg& state : row.states()) {
    if (!is_managed(states, state.kind)) return missing_state_message(states, row.name(), state.kind, state.key);
  }
  return extract_data(row, payload);
}

void run(const Dispatcher::Shared& shared, std::size_t index, Invocation invocation) {
  const CommandRow& row = command_table()[index];
  // The resolver is held locally so that an exception escaping the guarded blocks below still
  // rejects the call through its destructor.
  Resolver resolver = std::move(invocation.resolver);
  const Body& body = shared.bodies[index];
  if (!body) {
    // The call is still checked against the command's contract; its state is not, since the
    // state of a subsystem that is not in this build is never registered.
    if (auto rejection = extract_data(row, invocation.payload)) {
      resolver.resolve(reject_message(std::move(*rejection)));
    } else {
      resolver.resolve({false, unavailable_error(row).value().dump()});
    }
    return;
  }
  // A blocking call was already checked on the dispatch thread and passes through the same check
  // again here.
  if (auto rejection = extract(row, *shared.states, invocation.payload)) {
    resolver.resolve(reject_message(std::move(*rejection)));
    return;
  }
  // A byte payload gets this far only when the row has no data arguments; the body then sees an
  // empty object.
  static const Json kNoPayload = Json::object();
  const Json& payload = std::holds_alternative<Json>(invocation.payload) ? std::get<Json>(invocation.payload) : kNoPayload;
  Call call(row, shared.states, payload);
  std::optional<Outcome> outcome;
  // An exception leaving a detached thread would end the process, and one from an inline body
  // would reach the caller of the dispatcher, so both become rejections.
  try {
    outcome.emplace(body(call));
  } catch (const std::exception& e) {
    KZ_ERROR(kTarget, "[ipc] command {} failed: {}", row.name(), e.what());
    resolver.resolve(reject_message(fmt::format("command {} failed: {}", row.name(), e.what())));
    return;
  } catch (...) {
    KZ_ERROR(kTarget, "[ipc] command {} failed", row.name());
    resolver.resolve(reject_message(fmt::format("command {} failed", row.name())));
    return;
  }
  if (!outcome->has_value()) {
    resolver.resolve({false, outcome->error().value().dump(-1, ' ', false, Json::error_handler_t::replace)});
    return;
  }
  std::string text;
  try {
    // The strict dump throws on text that is not UTF-8, so a success value is rejected rather than
    // delivered with altered characters. Error values above use the replacing form instead.
    text = (*outcome)->dump();
  } catch (const Json::exception& e) {
    resolver.resolve(reject_message(e.what()));
    return;
  }
  resolver.resolve({true, std::move(text)});
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<app::StateRegistry> states, Spawner spawner, Spawner blocking)
    : shared_(std::make_shared<Shared>()) {
  // A null registry becomes an empty one, so commands that need state are rejected rather than
  // dereferencing null. Empty spawners fall back to a thread per task.
  shared_->states = states ? std::move(states) : std::make_shared<app::StateRegistry>();
  shared_->spawner = spawner ? std::move(spawner) : thread_spawner();
  shared_->blocking = blocking ? std::move(blocking) : thread_spawner();
}

// A refused registration changes nothing: the body is stored only after the name, the body and the
// free slot have been checked.
std::expected<void, std::string> Dispatcher::register_body(std::string_view command, Body body) {
  auto index = match_command(command);
  if (!index) return std::unexpected(fmt::format("no command {} in the command table", command));
  if (!body) return std::unexpected(fmt::format("empty body for command {}", command));
  if (shared_->bodies[*index]) return std::unexpected(fmt::format("command {} already has a body", command));
  shared_->bodies[*index] = std::move(body);
  return {};
}

std::expected<void, std::string> Dispatcher::register_blocking_body(std::string_view command, Body body) {
  auto index = match_command(command);
  // An unknown name passes this test on purpose of order: register_body below refuses it with its
  // own message.
  if (index && command_table()[*index].mode() != Mode::Sync) {
    return std::unexpected(fmt::format("command {} is not synchronous", command));
  }
  auto registered = register_body(command, std::move(body));
  // The flag is set only after success, when the index is known to be valid; a refused body
  // therefore leaves the command's threading as it was.
  if (registered) shared_->off_thread[*index] = true;
  return registered;
}

bool Dispatcher::has_body(std::string_view command) const {
  auto index = match_command(command);
  return index && static_cast<bool>(shared_->bodies[*index]);
}

bool Dispatcher::invoke_handler(Invocation&& invocation) {
  const auto index = match_command(invocation.command);
  // Nothing has been moved out of the invocation at this point, which is what lets dispatch still
  // use it after a false result.
  if (!index) return false;
  invocation.resolver.set_command(invocation.command);
  if (command_table()[*index].mode() == Mode::Sync && !shared_->off_thread[*index]) {
    run(*shared_, *index, std::move(invocation));
    return true;
  }
  if (shared_->off_thread[*index]) {
    // The call is checked here, in the order of the dispatch thread; only the work moves.
    const CommandRow& row = command_table()[*index];
    // A bad call is answered at once without using the blocking spawner.
    if (auto rejection = extract(row, *shared_->states, invocation.payload)) {
      invocation.resolver.resolve(reject_message(std::move(*rejection)));
      return true;
    }
    // std::function needs a copyable callable and an Invocation can only be moved, so it is held
    // by shared_ptr. If the task is discarded, releasing the last pointer destroys the resolver,
    // which rejects the call.
    auto task = std::make_shared<Invocation>(std::move(invocation));
    shared_->blocking([shared = shared_, index = *index, task] { run(*shared, index, std::move(*task)); });
    return true;
  }
  // The task owns the whole invocation; nothing waits for it.
  auto task = std::make_shared<Invocation>(std::move(invocation));
  // The task moves the invocation out when it runs, so a spawner must run it at most once.
  shared_->spawner([shared = shared_, index = *index, task] { run(*shared, index, std::move(*task)); });
  return true;
}

void Dispatcher::dispatch(Invocation invocation) {
  if (invoke_handler(std::move(invocation))) return;
  // Reached only for an unknown name, where invoke_handler has left the command and the resolver
  // untouched.
  invocation.resolver.resolve(reject_message(unknown_command_message(invocation.command)));
}

void Dispatcher::dispatch_text(std::string command, std::string_view args_json, Resolver::Callback on_answer) {
  std::variant<Json, Bytes> payload = Json::object();
  if (!args_json.empty()) {
    // With exceptions off, a failed parse yields a discarded value. Valid JSON that is not an
    // object, such as `5`, stays JSON and is later treated as having no members.
    Json parsed = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      payload = Bytes(args_json.begin(), args_json.end());
    } else {
      payload = std::move(parsed);
    }
  }
  // The command is copied into the resolver first, because the next line moves it away.
  Resolver resolver(std::move(on_answer), command);
  dispatch({std::move(command), std::move(payload), std::move(resolver)});
}

}  // namespace kz::commands
