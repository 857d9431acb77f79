/*
 * Issues the stamps that order writes and holds the installation identity they carry. An identity
 * is installed first; next_revision then joins its id with the process-wide clock, which moves
 * forward from the wall time, its own last stamp and stamps passed to observe. The clock state is
 * guarded by its own mutex, while the identity is published through an atomic pointer that readers
 * load without locking. Asking for a stamp or an identity text before the install aborts the
 * process.
 */
#include "media_lib/sync/revision.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <forward_list>

#include <fmt/core.h>

#include "observability/log.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {
namespace {

constexpr std::string_view kNotInstalled = "local_identity::install 尚未调用（bootstrap 顺序）";

struct Identity {
  std::string id;
  std::string sql_literal;
  std::string folder_binding_join;
};

// Written once before any reader exists; readers load it without a lock. Replaced
// identities (tests only) are kept alive so a stale reader never sees freed memory.
std::atomic<const Identity*> g_identity{nullptr};
std::mutex g_identity_mu;

[[noreturn]] void identity_missing() {
  KZ_ERROR("media_lib::sync::local_identity", "{}", kNotInstalled);
  fmt::print(stderr, "{}\n", kNotInstalled);
  std::abort();
}

// The acquire load pairs with the release store in install_local_identity, so a reader that sees
// the pointer also sees the filled strings.
const Identity& identity_or_abort() {
  const Identity* identity = g_identity.load(std::memory_order_acquire);
  if (!identity) identity_missing();
  return *identity;
}

int64_t wall_clock_ms() { return static_cast<int64_t>(util::now_ms()); }

template <class T>
bool parse_decimal(std::string_view text, T& out) {
  // from_chars stops at the first character that does not fit, so the end pointer is checked too:
  // "12x" is refused, as is a number too large for T.
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

// Zero padding makes text order follow number order: 1000 ms with counter 5 gives
// "0000000001000-00005-" and the id prefix. An id shorter than eight characters is used whole.
std::string format_revision_hlc(int64_t ms, uint32_t counter, std::string_view installation_id) {
  return fmt::format("{:013}-{:05}-{}", ms, counter, installation_id.substr(0, 8));
}

std::optional<HlcParts> parse_revision_hlc(std::string_view hlc) {
  size_t first = hlc.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  // The id piece is not checked and may be absent: "1000-5" parses as 1000 ms, counter 5.
  std::string_view rest = hlc.substr(first + 1);
  std::string_view counter_text = rest.substr(0, rest.find('-'));
  HlcParts parts;
  if (!parse_decimal(hlc.substr(0, first), parts.ms)) return std::nullopt;
  if (!parse_decimal(counter_text, parts.counter)) return std::nullopt;
  return parts;
}

RevisionClock::RevisionClock() : now_(&wall_clock_ms) {}
RevisionClock::RevisionClock(TimeSource now) : now_(std::move(now)) {}

Revision RevisionClock::next(std::string_view installation_id) {
  // Read before the lock is taken, so another thread may already have stamped a later time; the
  // branch below covers that as well as a wall clock set back.
  const int64_t now = now_();
  int64_t ms = 0;
  uint32_t counter = 0;
  {
    std::lock_guard lock(mu_);
    // With the state at 1000 ms and counter 4, a reading of 1000 or 990 gives 1000 and 5. At
    // counter 99999 the result is 1001 and 0.
    if (now <= state_.last_ms) {
      if (state_.counter >= kMaxRevisionCounter) {
        // Moving on keeps the counter at five digits, so text order stays time order.
        ms = state_.last_ms + 1;
        counter = 0;
      } else {
        ms = state_.last_ms;
        counter = state_.counter + 1;
      }
    } else {
      ms = now;
      counter = 0;
    }
    state_.last_ms = ms;
    state_.counter = counter;
  }
  return Revision{format_revision_hlc(ms, counter, installation_id), std::string(installation_id)};
}

void RevisionClock::observe(std::string_view hlc) {
  auto parts = parse_revision_hlc(hlc);
  if (!parts) return;
  std::lock_guard lock(mu_);
  // Compares milliseconds first and the counter only on a tie, so an older stamp never lowers the
  // state.
  if (parts->ms > state_.last_ms || (parts->ms == state_.last_ms && parts->counter > state_.counter)) {
    state_.last_ms = parts->ms;
    state_.counter = parts->counter;
  }
}

RevisionClock::State RevisionClock::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

RevisionClock& revision_clock() {
  static RevisionClock clock;
  return clock;
}

Revision next_revision() { return revision_clock().next(identity_or_abort().id); }

void observe_revision_hlc(std::string_view hlc) { revision_clock().observe(hlc); }

bool is_valid_installation_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, std::string> install_local_identity(std::string_view id) {
  if (!is_valid_installation_id(id)) {
    return std::unexpected(std::string("the installation id is not uuid-shaped"));
  }
  // Held across the check and the store, so two concurrent installs cannot both find the pointer
  // empty and publish different ids.
  std::lock_guard lock(g_identity_mu);
  if (const Identity* current = g_identity.load(std::memory_order_acquire)) {
    if (current->id == id) return {};
    return std::unexpected(fmt::format("this process already runs as installation {}, not {}", current->id, id));
  }
  // Identities live for the whole process (readers keep plain pointers); they are kept on a
  // list that is never freed, so one replaced by the test hooks stays reachable, not leaked.
  static auto* const kept = new std::forward_list<Identity>();
  // List nodes do not move when others are added, so earlier pointers and the references handed
  // out by the accessors stay valid.
  Identity* identity = &kept->emplace_front();
  identity->id = std::string(id);
  // The check above admits only hex digits and hyphens, so the id holds no quote that would need
  // escaping.
  identity->sql_literal = "'" + identity->id + "'";
  identity->folder_binding_join =
      "FROM folders c LEFT JOIN endpoint_bindings b ON b.endpoint_id = c.endpoint_id AND b.installation_id = " +
      identity->sql_literal;
  g_identity.store(identity, std::memory_order_release);
  return {};
}

const std::string& local_installation_id() { return identity_or_abort().id; }
const std::string& local_installation_id_sql() { return identity_or_abort().sql_literal; }
const std::string& folder_binding_join_sql() { return identity_or_abort().folder_binding_join; }

std::optional<std::string> installed_local_identity() {
  const Identity* identity = g_identity.load(std::memory_order_acquire);
  if (!identity) return std::nullopt;
  return identity->id;
}

namespace test_hooks {
void reset_process_identity_and_clock() {
  {
    std::lock_guard lock(g_identity_mu);
    g_identity.store(nullptr, std::memory_order_release);  // the old one stays allocated
  }
  RevisionClock& clock = revision_clock();
  std::lock_guard lock(clock.mu_);
  clock.state_ = RevisionClock::State{};
}
}  // namespace test_hooks

}  // namespace kz::media_lib
