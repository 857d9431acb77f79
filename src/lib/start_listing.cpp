#include "lib/start_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "observability/log.hpp"

namespace kz::app {
namespace {

constexpr const char* kTarget = "kelmo_zib_lib::app::start_listing";

// The same arguments, whatever the order of their keys.
bool same_arguments(const commands::Json& a, const commands::Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

}  // namespace

std::shared_ptr<StartListing> StartListing::make(Dispatch dispatch, Stamp stamp) {
  return std::shared_ptr<StartListing>(new StartListing(std::move(dispatch), std::move(stamp)));
}

void StartListing::start(std::vector<Call> calls) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  // Stamped before anything is read: a write between the stamp and the reads changes the stamp
  // the page's calls are checked against, and they run as usual.
  auto stamp = stamp_(kSettled);
  if (!stamp) return;
  {
    std::lock_guard lock(mu_);
    read_at_ = std::move(stamp);
    open_ = true;
    for (auto& call : calls) kept_.push_back(Kept{std::move(call), std::nullopt, nullptr, false});
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    Call call;
    {
      std::lock_guard lock(mu_);
      call = kept_[i].call;
    }
    dispatch_(call.first, call.second, [self = shared_from_this(), i](commands::Answer a) { self->answered(i, std::move(a)); });
  }
}

void StartListing::answered(size_t index, commands::Answer answer) {
  Reply waiting;
  Call call;
  {
    std::lock_guard lock(mu_);
    Kept& k = kept_[index];
    if (!k.waiting) {
      // Not asked for yet: kept, unless the page has moved on.
      if (!k.taken) k.answer = std::move(answer);
      return;
    }
    waiting = std::move(k.waiting);
    k.waiting = nullptr;
    call = k.call;
  }
  hand_over(call, std::move(answer), std::move(waiting));
}

bool StartListing::take(const std::string& command, const commands::Json& args, Reply reply) {
  std::optional<commands::Answer> ready;
  Call call;
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      // The page asks before anything was read: reading now would only compete with it.
      started_ = true;
      return false;
    }
    if (!open_) return false;
    Kept* found = nullptr;
    for (auto& k : kept_) {
      if (!k.taken && k.call.first == command && same_arguments(k.call.second, args)) {
        found = &k;
        break;
      }
    }
    if (!found) {
      // The page asks for something else first: what it did not take is of no use any more.
      open_ = false;
      for (auto& k : kept_) {
        if (!k.taken) k.answer.reset();
        k.taken = true;
      }
      return false;
    }
    found->taken = true;
    bool all_taken = true;
    for (const auto& k : kept_) all_taken = all_taken && k.taken;
    if (all_taken) open_ = false;
    if (!found->answer) {
      found->waiting = std::move(reply);
      return true;
    }
    ready = std::move(found->answer);
    found->answer.reset();
    call = found->call;
  }
  hand_over(call, std::move(*ready), std::move(reply));
  return true;
}

void StartListing::hand_over(const Call& call, commands::Answer answer, Reply reply) const {
  if (answer.ok && stamp_(std::chrono::milliseconds(0)) == read_at_) {
    KZ_DEBUG(kTarget, "{} answered with the listing read at start", call.first);
    reply(std::move(answer));
    return;
  }
  KZ_DEBUG(kTarget, "{}: the library changed since start (or the read failed); asked again", call.first);
  dispatch_(call.first, call.second, std::move(reply));
}

std::vector<StartListing::Call> window_first_listing_calls() {
  // As the page's store asks them (web/src/store/query.ts: the empty query, no vault open).
  const commands::Json scope = {{"criteria", commands::Json::object()}, {"showProtectedItems", false}};
  commands::Json page = scope;
  page["offset"] = 0;
  page["limit"] = 120;
  page["sortBy"] = "imported";
  page["sortDir"] = "desc";
  return {{"list_medias", std::move(page)}, {"count_medias", scope}};
}

namespace {

struct FileFacts {
  bool exists = false;
  std::string text;
  std::chrono::system_clock::time_point changed;
};

std::optional<FileFacts> file_facts(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileFacts{};
    return std::nullopt;
  }
  FileFacts f;
  f.exists = true;
  const auto ns = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  f.changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
  f.text = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  return f;
}

}  // namespace

std::optional<std::string> database_files_stamp(const std::filesystem::path& database,
                                                std::chrono::milliseconds settled) {
  std::filesystem::path wal = database;
  wal += "-wal";
  // A few tries: files written over and over are not stamped at all.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto db = file_facts(database);
    auto log = file_facts(wal);
    if (!db || !log || !db->exists) return std::nullopt;
    const auto newest = log->exists ? std::max(db->changed, log->changed) : db->changed;
    const auto age = std::chrono::system_clock::now() - newest;
    if (age >= settled) return db->text + "|" + (log->exists ? log->text : std::string("-"));
    std::this_thread::sleep_for(std::min<std::chrono::system_clock::duration>(settled, settled - age));
  }
  return std::nullopt;
}

}  // namespace kz::app
