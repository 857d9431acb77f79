// The window's first listing, read by the core as soon as the library is open: while the window's
// page still loads, the core reads the first page of the library and its count, the calls the
// page asks first when it opens on the library. The page's identical calls then take these
// answers instead of waiting for the listing, provided the library has not changed since it was
// read; otherwise (or for any other call) the call runs as usual.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/invoke.hpp"

namespace kz::app {

class StartListing : public std::enable_shared_from_this<StartListing> {
 public:
  using Reply = std::function<void(commands::Answer)>;
  // Runs a call as the IPC handler runs it and answers `reply`.
  using Dispatch = std::function<void(const std::string& command, const commands::Json& args, Reply reply)>;
  // How the library looks now: two equal stamps mean no write came between them; none when
  // that cannot be told. `settled`: the stamp waits until the library has not been written for
  // that long (see database_files_stamp); the stamp taken before reading waits, the one taken
  // when the page asks does not.
  using Stamp = std::function<std::optional<std::string>(std::chrono::milliseconds settled)>;
  static constexpr std::chrono::milliseconds kSettled{50};
  using Call = std::pair<std::string, commands::Json>;

  static std::shared_ptr<StartListing> make(Dispatch dispatch, Stamp stamp);

  // Reads `calls` now (once; later calls of start do nothing, and so does a start after the page
  // has asked for anything). Nothing is read when the library cannot be stamped.
  void start(std::vector<Call> calls);

  // A call of the page. true: `reply` is answered with the kept answer of the same call, at once
  // or when it comes, or, when the library changed since it was read (or the read failed), with
  // the call run as usual. false: nothing is kept for this call; the caller runs it. Each kept
  // answer is taken once; the first call that matches none (another command, other arguments)
  // drops every answer not yet taken, since the page has moved on.
  bool take(const std::string& command, const commands::Json& args, Reply reply);

 private:
  StartListing(Dispatch dispatch, Stamp stamp) : dispatch_(std::move(dispatch)), stamp_(std::move(stamp)) {}

  struct Kept {
    Call call;
    std::optional<commands::Answer> answer;
    Reply waiting;
    bool taken = false;
  };

  void answered(size_t index, commands::Answer answer);
  void hand_over(const Call& call, commands::Answer answer, Reply reply) const;

  Dispatch dispatch_;
  Stamp stamp_;
  mutable std::mutex mu_;
  bool started_ = false;
  bool open_ = false;  // answers are kept and may be taken
  std::optional<std::string> read_at_;
  std::vector<Kept> kept_;
};

// The calls the window's page asks first when it opens on the library: the first page of the
// whole library (no filter, no vault open, newest import first) and its count.
std::vector<StartListing::Call> window_first_listing_calls();

// A stamp of the library database file and its write-ahead log (device, inode, size, time of
// the last change in nanoseconds): every write of any process appends to the log, starts it
// over, or (when the log is folded back) changes the database file. None when the database
// file cannot be examined. Stamps are taken only once the files have not changed for `settled`,
// so a write within the file system's time granularity of a stamp still changes the next one.
std::optional<std::string> database_files_stamp(const std::filesystem::path& database,
                                                std::chrono::milliseconds settled);

}  // namespace kz::app
