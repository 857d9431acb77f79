// The span context layer: trace contexts of spans, the per-thread stack of entered spans, and
// the bridge from events to records of the line-oriented facade.
#include <atomic>
#include <mutex>
#include <random>
#include <vector>

#include "observability/span.hpp"
#include "span_context_ref.hpp"
#include "util-common/id.hpp"

namespace kz::obs {
namespace detail {

// State shared by span handles, guards, stack entries and child spans; it closes when the last of
// them lets go. Everything but the fields is set in the Span constructor and then left alone, so
// only the fields need the mutex.
struct SpanData {
  uint64_t id = 0;
  // A view, so the caller's text must outlive the span.
  std::string_view name;
  SpanContext context;
  // An owning link: a child keeps its ancestors and their fields alive even after their own
  // handles are gone.
  std::shared_ptr<SpanData> parent;
  mutable std::mutex mutex;
  SpanFields fields;  // guarded by mutex

  ~SpanData();
};

}  // namespace detail

namespace {

using detail::SpanData;

struct StackEntry {
  uint64_t id;
  SpanContext context;
  std::shared_ptr<SpanData> span;
};

struct ThreadStack {
  std::vector<StackEntry> entries;
  bool alive = true;
  ~ThreadStack() {
    // The flag must drop before the entries are destroyed, because ~SpanData reads it to decide
    // whether to search this stack and call the hook.
    alive = false;
    auto dying = std::move(entries);  // spans closing now must not touch this stack
  }
};

ThreadStack& thread_stack() {
  thread_local ThreadStack stack;
  return stack;
}

std::atomic<uint64_t> g_next_span_id{1};
std::atomic<ContextHook*> g_hook{nullptr};

void call_hook() {
  // The acquire pairs with the release in set_context_hook, so a thread that sees the pointer also
  // sees the finished hook.
  ContextHook* hook = g_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  (*hook)(current_span_context());
}

bool is_valid_trace_id(std::string_view text) {
  if (text.size() != 32) return false;
  bool all_zero = true;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (c != '0') all_zero = false;
  }
  return !all_zero;
}

// Strings lose their surrounding quotes; other values become JSON text. The number 12345 yields
// five characters, which is_valid_trace_id then rejects by length.
std::string trace_id_field_text(const LogValue& value) {
  if (const auto* s = value.as_string()) {
    std::string_view t = *s;
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    return std::string(t);
  }
  return json_text(value);
}

std::string new_span_id() {
  // One generator per thread avoids locking; it is seeded once, on the thread's first span. Each
  // 64-bit result is padded to 16 hex digits.
  thread_local std::mt19937_64 rng = [] {
    uint8_t seed_bytes[32];
    util::random_bytes(seed_bytes);
    std::seed_seq seq(std::begin(seed_bytes), std::end(seed_bytes));
    return std::mt19937_64(seq);
  }();
  return fmt::format("{:016x}", rng());
}

std::shared_ptr<SpanData> current_span_data() {
  auto& stack = thread_stack();
  if (stack.entries.empty()) return nullptr;
  return stack.entries.back().span;
}

}  // namespace

detail::SpanData::~SpanData() {
  auto& stack = thread_stack();
  if (!stack.alive) return;
  for (auto it = stack.entries.rbegin(); it != stack.entries.rend(); ++it) {
    if (it->id == id) {
      // A reverse iterator's base() lies one element past the one it denotes, so stepping on first
      // makes base() point at the matched entry itself.
      stack.entries.erase(std::next(it).base());
      break;
    }
  }
  // Closing is reported even when no entry was removed, so the hook hears of it separately from
  // the exit.
  call_hook();
}

Span::Span(Level level, std::string_view name, std::initializer_list<LogField> fields, const Span* parent) {
  // Leaves data_ empty: the id is then 0, there is no context, and enter() returns a guard that
  // does nothing.
  if (level == Level::Off) return;
  auto data = std::make_shared<SpanData>();
  data->id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  data->name = name;
  for (const auto& f : fields) data->fields.insert_or_assign(std::string(f.key), f.value);
  // An explicit parent takes precedence over the current span, even when it is an empty one; the
  // new span then has no parent.
  data->parent = parent ? parent->data_ : current_span_data();

  std::string trace_id;
  // The trace id comes from a valid "trace_id" field, else from the parent, else it is new. A
  // rejected value still stays among the fields.
  if (auto it = data->fields.find("trace_id"); it != data->fields.end()) {
    std::string text = trace_id_field_text(it->second);
    if (is_valid_trace_id(text)) trace_id = std::move(text);
  }
  if (trace_id.empty() && data->parent) trace_id = data->parent->context.trace_id;
  if (trace_id.empty()) trace_id = util::new_uuid_simple();
  data->context = SpanContext{std::move(trace_id), new_span_id(), name};
  data_ = std::move(data);
}

uint64_t Span::id() const { return data_ ? data_->id : 0; }

std::optional<SpanContext> Span::context() const {
  if (!data_) return std::nullopt;
  return data_->context;
}

SpanFields Span::fields() const {
  if (!data_) return {};
  std::lock_guard lock(data_->mutex);
  return data_->fields;
}

void Span::record(std::string_view key, LogValue value) const {
  if (!data_) return;
  std::lock_guard lock(data_->mutex);
  data_->fields.insert_or_assign(std::string(key), std::move(value));
}

SpanGuard Span::enter() const {
  if (!data_) return SpanGuard();
  // The entry goes in before the hook runs, so the hook is told about this span.
  thread_stack().entries.push_back(StackEntry{data_->id, data_->context, data_});
  call_hook();
  return SpanGuard(data_);
}

Span Span::current() { return Span(current_span_data()); }

SpanGuard& SpanGuard::operator=(SpanGuard&& other) noexcept {
  if (this != &other) {
    // The span already held must leave the stack before its reference is overwritten.
    exit();
    data_ = std::move(other.data_);
  }
  return *this;
}

// Removes the innermost entry with this span's id, so guards may exit out of order. The search
// covers the calling thread's stack, so a guard must exit on the thread that entered. A second
// call finds data_ empty and returns.
void SpanGuard::exit() {
  if (!data_) return;
  auto& entries = thread_stack().entries;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->id == data_->id) {
      entries.erase(std::next(it).base());
      break;
    }
  }
  call_hook();
  data_.reset();  // may close the span
}

std::optional<SpanContext> current_span_context() {
  const auto& entries = thread_stack().entries;
  if (entries.empty()) return std::nullopt;
  return entries.back().context;
}

// The pointer refers into the stack's vector, so it holds only until this thread next enters or
// exits a span.
const SpanContext* current_span_context_ref() {
  const auto& entries = thread_stack().entries;
  return entries.empty() ? nullptr : &entries.back().context;
}

std::optional<std::string> current_trace_id() {
  const auto& entries = thread_stack().entries;
  if (entries.empty()) return std::nullopt;
  return entries.back().context.trace_id;
}

void set_context_hook(ContextHook hook) {
  auto* fresh = new ContextHook(std::move(hook));
  ContextHook* expected = nullptr;
  // The first hook wins and is never freed, so call_hook can use the pointer without a lock; a
  // later one is deleted here.
  if (!g_hook.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

LogFields collect_event_fields(std::initializer_list<LogField> own) {
  LogFields fields;
  const auto& entries = thread_stack().entries;
  if (!entries.empty()) {
    // Raw pointers are enough, as the top entry owns its span and each span owns its parent.
    std::vector<const SpanData*> scope;  // innermost first
    for (const SpanData* s = entries.back().span.get(); s != nullptr; s = s->parent.get()) scope.push_back(s);
    // Outermost first, so that inner spans overwrite outer ones and the event's own fields, added
    // last, overwrite both.
    for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
      std::lock_guard lock((*it)->mutex);
      for (const auto& [k, v] : (*it)->fields) fields.insert_or_assign(k, v);
    }
  }
  for (const auto& f : own) fields.insert_or_assign(std::string(f.key), f.value);
  // The innermost span's name is only a fallback; an "event" field from a span or from the event
  // itself stays.
  if (!entries.empty()) insert_if_absent(fields, "event", std::string(entries.back().context.function));
  return fields;
}

void detail::emit_event(Level level, std::string_view target, std::string_view module, const char* file,
                        uint32_t line, std::initializer_list<LogField> own) {
  const LogFields fields = collect_event_fields(own);
  const std::string message = fields_to_json(fields);
  Record record{level, target, message, module, file ? std::string_view(file) : std::string_view{}, line};
  // Points at a local, so a logger that wants the fields after log() returns must copy them.
  record.fields = &fields;
  log_record(record);
}

}  // namespace kz::obs
