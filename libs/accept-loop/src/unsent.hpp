// What the system still holds of what a connection wrote, read from the kernel: for watching a
// finished answer until its last bytes are sent.
#pragma once

#include <cstdint>
#include <optional>

namespace kz::accept_loop {

struct Unsent {
  uint64_t bytes = 0;         // written and not yet acknowledged by the peer (its end included)
  uint64_t acknowledged = 0;  // taken by the peer in all (0 when the system cannot tell)
  bool over = false;          // the connection is over: nothing will be sent any more
};

// None when the socket cannot tell (not a TCP socket): then there is nothing to wait for.
std::optional<Unsent> unsent(int fd);

}  // namespace kz::accept_loop
