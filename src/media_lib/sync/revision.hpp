// Revision stamps of synced rows (a hybrid logical clock) and the local installation
// identity they carry.
//
// A stamp is "<ms, 13+ digits>-<counter, 5 digits>-<first 8 characters of the installation
// id>"; stamps compare as text, byte by byte, and the greater one is the later write.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kz::media_lib {

// The stamp of one logical write: bound into `revision_hlc` and `revision_actor_id`.
struct Revision {
  std::string hlc;
  std::string actor_id;  // the full local installation id
};

// The highest counter printed with five digits. When a millisecond would need a larger
// counter the clock moves on to the next millisecond, so stamps keep sorting as text.
inline constexpr uint32_t kMaxRevisionCounter = 99999;

// "<ms>-<counter>-<id prefix>" with the widths above; larger numbers keep all their digits.
std::string format_revision_hlc(int64_t ms, uint32_t counter, std::string_view installation_id);

// The (milliseconds, counter) of a stamp, or none when its first two pieces do not parse.
struct HlcParts {
  int64_t ms = 0;
  uint32_t counter = 0;
};
std::optional<HlcParts> parse_revision_hlc(std::string_view hlc);

namespace test_hooks {
void reset_process_identity_and_clock();
}

// A hybrid logical clock. The process has one (`revision_clock()`); tests make their own.
class RevisionClock {
 public:
  using TimeSource = std::function<int64_t()>;

  RevisionClock();  // reads the wall clock
  explicit RevisionClock(TimeSource now);

  // A stamp later than every stamp issued or observed so far.
  Revision next(std::string_view installation_id);
  // Raises the clock to the stamp when it is later, however far ahead of the wall clock it
  // is (a merged row must lose to the next local edit of it); malformed text changes nothing.
  void observe(std::string_view hlc);

  struct State {
    int64_t last_ms = 0;
    uint32_t counter = 0;
  };
  State state() const;

 private:
  friend void test_hooks::reset_process_identity_and_clock();
  TimeSource now_;
  mutable std::mutex mu_;
  State state_;
};

// The process-wide clock.
RevisionClock& revision_clock();

// A new stamp of the process-wide clock for the local installation. Stops the process
// when the local identity is not installed yet (start-up order).
Revision next_revision();
void observe_revision_hlc(std::string_view hlc);

// ---- Local identity ---------------------------------------------------------------

// Not empty and made only of 0-9, a-f, A-F and hyphens (uuid-shaped).
bool is_valid_installation_id(std::string_view id);

// Installs the process-wide identity once. A second install with the same id does
// nothing; an invalid id or a different id is refused with a message.
std::expected<void, std::string> install_local_identity(std::string_view id);

// The installed id, its SQL literal ('<id>') and the folder join built from it. Each
// stops the process when the identity is not installed yet (start-up order).
const std::string& local_installation_id();
const std::string& local_installation_id_sql();
// "FROM folders c LEFT JOIN endpoint_bindings b ON b.endpoint_id = c.endpoint_id AND
// b.installation_id = " + the SQL literal.
const std::string& folder_binding_join_sql();

// The installed id, or none; never stops the process.
std::optional<std::string> installed_local_identity();

namespace test_hooks {
// Forgets the installed identity and resets the process-wide clock, so one test process
// can open several fresh databases. Never called by the application.
void reset_process_identity_and_clock();
}  // namespace test_hooks

}  // namespace kz::media_lib
