// One descriptor budget per process. The program raises its descriptor limit at start
// (`raise_descriptor_limit`); its listeners together hold at most a set share of that limit
// (`DescriptorBudget::share_of_limit`), and the rest stays the program's own: its files, databases,
// streams and the runtime's own descriptors, whatever a flood of connections does.
//
// Each listener joins the budget as a member and takes a unit for every descriptor it holds (its
// own sockets, a connection waiting in its room, a connection in a slot and the file its job
// reads), giving it back when it closes it. A take that does not fit is refused, and the listener
// then closes a connection of its own room or refuses the newcomer: a full share refuses
// connections, never the program's own work. Every member may hold a floor of the budget whatever
// the others hold (half the budget shared out evenly between the listeners the budget is made for,
// kept for each of them until it joins), so that a flood at one server leaves the others room,
// also a server started later; should more members join than the budget was made for, a member
// holding more than it may then is woken to give back what it can.
//
//   auto budget = DescriptorBudget::share_of_limit(3);   // after raise_descriptor_limit()
//   auto member = budget->join([&] { wake the listener; });
//   if (member->take()) { ... } else { close something of one's own, or refuse }
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace kz::accept_loop {

// Raises the process's soft descriptor limit as far as its hard limit allows, first recording the
// limit it had (`util::record_start_limits`) for the programs it starts. Answers the soft limit now
// in force; none when the process has no limit (or it cannot be read).
std::optional<size_t> raise_descriptor_limit();

class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
 public:
  // The listeners' share of the process's descriptor limit: one part in this many.
  static constexpr size_t kShareOfLimit = 2;
  // The budget when the process has no limit.
  static constexpr size_t kUnlimited = size_t{1} << 20;

  // A budget of `units` descriptors for `listeners` listeners.
  static std::shared_ptr<DescriptorBudget> of(size_t units, size_t listeners = 1);
  // The listeners' share of the process's descriptor limit as it stands now, for `listeners`.
  static std::shared_ptr<DescriptorBudget> share_of_limit(size_t listeners);

  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  size_t units() const;
  // Units the members hold now, in all.
  size_t held() const;

  // One listener's part of the budget; leaving (the object's end) gives back what it still holds.
  class Member {
   public:
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // Takes `n` units when they fit beside what the others hold and the floors they have not
    // used; false otherwise (the member is then woken when units come back).
    bool take(size_t n = 1);
    // Takes `n` units whether they fit or not: descriptors the member already holds.
    void take_anyway(size_t n);
    void give_back(size_t n = 1);
    // Units held now.
    size_t held() const;
    // Units held beyond what the member may hold now that the others may want their floors.
    size_t excess() const;

   private:
    friend class DescriptorBudget;
    Member(std::shared_ptr<DescriptorBudget> budget, size_t id) : budget_(std::move(budget)), id_(id) {}
    std::shared_ptr<DescriptorBudget> budget_;
    size_t id_;
  };

  // Joins the budget; `wake` is called (from any thread, never under a lock of the budget's) when
  // units the member was refused come back, or when another member needs the member's excess.
  std::unique_ptr<Member> join(std::function<void()> wake);

  struct State;

 private:
  DescriptorBudget(size_t units, size_t listeners);
  std::unique_ptr<State> state_;
};

}  // namespace kz::accept_loop
