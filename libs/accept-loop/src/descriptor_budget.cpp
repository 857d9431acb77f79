#include "accept-loop/descriptor_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "util-common/start_limits.hpp"

namespace kz::accept_loop {

std::optional<size_t> raise_descriptor_limit() {
  // The programs the process starts get the limit it started with back.
  util::record_start_limits();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<size_t>(limit.rlim_cur);
}

struct DescriptorBudget::State {
  struct Held {
    size_t units = 0;
    bool wanted = false;  // refused a take since it was last woken
    std::function<void()> wake;
  };

  State(size_t u, size_t l) : units(u), listeners(std::max<size_t>(l, 1)) {}

  const size_t units;
  const size_t listeners;  // the budget is made for
  mutable std::mutex mutex;
  std::map<size_t, Held> members;  // guarded by mutex
  size_t held = 0;                 // guarded by mutex
  size_t next_id = 0;              // guarded by mutex

  // The rest with mutex held.

  // What every listener may hold whatever the others hold: half the budget shared out evenly.
  size_t floor() const { return units / (2 * std::max(listeners, members.size())); }
  // The floors of the listeners the budget is made for that have not joined yet.
  size_t floors_to_come() const { return members.size() < listeners ? (listeners - members.size()) * floor() : 0; }

  // Units `id` may still take: what nobody holds, less the floors the others have not used.
  size_t free_for(size_t id) const {
    size_t reserved = floors_to_come();
    for (const auto& [other, h] : members) {
      if (other != id) reserved += floor() > h.units ? floor() - h.units : 0;
    }
    const size_t used = held + reserved;
    return used >= units ? 0 : units - used;
  }

  size_t excess_of(size_t id) const {
    const auto it = members.find(id);
    if (it == members.end()) return 0;
    size_t others = floors_to_come();
    for (const auto& [other, h] : members) {
      if (other != id) others += std::max(floor(), h.units);
    }
    const size_t allowed = others >= units ? 0 : units - others;
    return it->second.units > allowed ? it->second.units - allowed : 0;
  }

  // The wakes of the members to call (once the mutex is released): those refused a take, when
  // units came back; those holding more than they may, when a member joined.
  std::vector<std::function<void()>> to_wake(bool refused, bool over) {
    std::vector<std::function<void()>> out;
    for (auto& [id, h] : members) {
      if ((refused && h.wanted) || (over && excess_of(id) > 0)) {
        h.wanted = false;
        if (h.wake) out.push_back(h.wake);
      }
    }
    return out;
  }
};

namespace {
void call_all(const std::vector<std::function<void()>>& wakes) {
  for (const auto& wake : wakes) wake();
}
}  // namespace

DescriptorBudget::DescriptorBudget(size_t units, size_t listeners)
    : state_(std::make_unique<State>(units, listeners)) {}

std::shared_ptr<DescriptorBudget> DescriptorBudget::of(size_t units, size_t listeners) {
  return std::shared_ptr<DescriptorBudget>(new DescriptorBudget(units, listeners));
}

std::shared_ptr<DescriptorBudget> DescriptorBudget::share_of_limit(size_t listeners) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return of(kUnlimited, listeners);
  return of(std::min(static_cast<size_t>(limit.rlim_cur), kUnlimited * kShareOfLimit) / kShareOfLimit, listeners);
}

size_t DescriptorBudget::units() const { return state_->units; }

size_t DescriptorBudget::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

std::unique_ptr<DescriptorBudget::Member> DescriptorBudget::join(std::function<void()> wake) {
  std::vector<std::function<void()>> wakes;
  size_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->members[id] = State::Held{.wake = std::move(wake)};
    wakes = state_->to_wake(/*refused=*/false, /*over=*/true);
  }
  call_all(wakes);
  return std::unique_ptr<Member>(new Member(shared_from_this(), id));
}

DescriptorBudget::Member::~Member() {
  State& s = *budget_->state_;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(s.mutex);
    if (const auto it = s.members.find(id_); it != s.members.end()) {
      s.held -= it->second.units;
      s.members.erase(it);
    }
    wakes = s.to_wake(/*refused=*/true, /*over=*/false);
  }
  call_all(wakes);
}

bool DescriptorBudget::Member::take(size_t n) {
  State& s = *budget_->state_;
  std::lock_guard lock(s.mutex);
  auto& me = s.members.at(id_);
  if (s.free_for(id_) < n) {
    me.wanted = true;
    return false;
  }
  me.units += n;
  s.held += n;
  return true;
}

void DescriptorBudget::Member::take_anyway(size_t n) {
  State& s = *budget_->state_;
  std::lock_guard lock(s.mutex);
  s.members.at(id_).units += n;
  s.held += n;
}

void DescriptorBudget::Member::give_back(size_t n) {
  State& s = *budget_->state_;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(s.mutex);
    auto& me = s.members.at(id_);
    n = std::min(n, me.units);
    me.units -= n;
    s.held -= n;
    wakes = s.to_wake(/*refused=*/true, /*over=*/false);
  }
  call_all(wakes);
}

size_t DescriptorBudget::Member::held() const {
  State& s = *budget_->state_;
  std::lock_guard lock(s.mutex);
  return s.members.at(id_).units;
}

size_t DescriptorBudget::Member::excess() const {
  State& s = *budget_->state_;
  std::lock_guard lock(s.mutex);
  return s.excess_of(id_);
}

}  // namespace kz::accept_loop
