/*
 * Runs whole installs of small generated units against a local test server and checks what they
 * leave behind: the reported result, the last progress, the files on disk and the requests the
 * server saw. The fixture's install() claims the pack, runs the install on the calling thread and
 * returns the hook's result together with the stored progress. The worker test goes through the
 * task manager instead and meets the finish hook on a condition variable. Each test gets a fresh
 * fixture, but installs within one test share its models folder and server, so what one install
 * leaves is the next one's starting point.
 */
#include "model-store/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "fs-support-testing/files.hpp"
#include "model-store-testing/pack_server.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

#include <nlohmann/json.hpp>
#include "model-store-testing/test_units.hpp"

namespace kz::model_store {
namespace {

using app_support::CancellationToken;
using fs_support::testing::read_file;
using fs_support::testing::write_plain_file;
using testing::Fault;
using testing::file_unit;
using testing::make_pack;
using testing::PackServer;
using testing::pattern;
using testing::Recorded;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one install() call produced. success is set by the finish hook and stays false if the hook
// is not called; last is the progress stored in the pack once the run has returned.
struct Outcome {
  bool success = false;
  InstallProgress last;
};

class ModelInstallTest : public ::testing::Test {
 protected:
  testing::NoProxy no_proxy;
  // Members are initialised in declaration order, so tmp has to stand before models, whose path is
  // built from it.
  kz::testing::TempDir tmp;
  fs::path models = tmp / "models";
  PackServer server;
  std::shared_ptr<app_support::BusState> bus = app_support::make_bus_state();
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();

  // Runs a whole install on this thread; the install token may be handed in to cancel it.
  Outcome install(const std::shared_ptr<ModelPack>& pack, bool mirror = false,
                  std::function<void(CancellationToken)> with_token = nullptr) {
    // The total counts download sizes, not unpacked ones. For the units of 2,097,162 and 1,000
    // bytes in ProgressRecordsInOrder it is 2,098,162, the figure every record there must carry.
    uint64_t total = 0;
    for (const auto& s : pack->specs()) total += s.size;
    // This has to come before the run: it marks the pack as installing and yields the token that
    // the run is given.
    auto token = begin_model_install(*pack, total);
    EXPECT_TRUE(token);
    if (with_token) with_token(*token);
    Outcome out;
    // The hook writes to the local out by reference, which works because the install runs to its
    // end inside this call. The last argument is a fresh token that nothing here cancels.
    run_model_install(InstallRun{pack, bus, mirror, [&](bool ok) { out.success = ok; }, *token, CancellationToken()});
    out.last = pack->install_state().progress;
    EXPECT_FALSE(pack->install_state().token);  // the pack is no longer installing
    return out;
  }

  // The name depends on the digest alone, so units with equal content share one download file even
  // when their ids differ. The order of the cases in DownloadEdgeCases relies on this.
  fs::path download_of(const ModelSpec& s) const { return models / kPartialDir / (s.sha256 + ".download"); }
  // Covers the requests of all installs so far, with an empty entry for a request that had no
  // Range header. A caller that wants only its own requests must cut off the earlier ones.
  std::vector<std::optional<std::string>> ranges() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : server.seen()) out.push_back(r.range);
    return out;
  }
};

// One file unit of 5,000 bytes against a server misbehaving in one way each time.
TEST_F(ModelInstallTest, DownloadEdgeCases) {
  const std::string content = pattern(5000, 7);
  using Ranges = std::vector<std::optional<std::string>>;
  struct Case {
    const char* what;
    std::optional<std::string> present;  // the download file before the install
    Fault fault;
    bool corrupt_digest = false;
    bool success;
    // Left empty for the wrong digest too, because that message contains two digests and is put
    // together in the loop.
    std::string error;                          // exact message of a failure
    std::optional<size_t> download_after;       // length of the download file after, none: absent
    Ranges ranges;                              // Range header of each request
  };
  // All rows but the last have the same content and so the same download file, which a row without
  // a planted file expects to be absent. The row whose body ends early leaves 3,000 bytes there,
  // so it has to come after the others; the wrong digest may follow it because its file has
  // another name. An empty Ranges{} means that no request is made at all, while
  // Ranges{std::nullopt} means one request without a Range header.
  const Case cases[] = {
      {"plain download", std::nullopt, {}, false, true, "", std::nullopt, Ranges{std::nullopt}},
      {"complete download skips the network", content, {}, false, true, "", std::nullopt, Ranges{}},
      {"longer file is fetched anew without a range", content + "xx", {}, false, true, "", std::nullopt,
       Ranges{std::nullopt}},
      {"partial file resumes", content.substr(0, 1200), {}, false, true, "", std::nullopt, Ranges{"bytes=1200-"}},
      {"200 to a range restarts from byte 0", std::string(1200, 'z'), {.ignore_range = true}, false, true, "",
       std::nullopt, Ranges{"bytes=1200-"}},
      {"206 to a plain request", std::nullopt, {.always_partial = true}, false, false, "download failed with HTTP 206",
       std::nullopt, Ranges{std::nullopt}},
      {"resumed at byte 0 with 100 bytes present", content.substr(0, 100), {.resume_at_zero = true}, false, false,
       "download interrupted: server resumed at a different offset; restart the download", std::nullopt,
       Ranges{"bytes=100-"}},
      {"one byte too many", std::nullopt, {.extra_byte = true}, false, false, "expected 5000 bytes, got 5001",
       std::nullopt, Ranges{std::nullopt}},
      {"not found", std::nullopt, {.status = 404}, false, false, "download failed with HTTP 404", std::nullopt,
       Ranges{std::nullopt}},
      {"body ends early", std::nullopt, {.cut_at = 3000, .cut_without_length = true}, false, false,
       "download interrupted: connection closed after 3000 of 5000 bytes; the next install resumes from there", 3000,
       Ranges{std::nullopt}},
      {"wrong digest", std::nullopt, {}, true, false, "", std::nullopt, Ranges{std::nullopt}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new path and unit id for each case keep an earlier success from counting as this case's
    // installed unit, although the models folder is shared.
    const std::string path = "/case" + std::to_string(++n) + "/unit.bin";
    server.serve(path, content, c.fault);
    ModelSpec spec = file_unit("unit" + std::to_string(n), "unit.bin", content, server.url(path));
    // Sixty-four f digits are a well-formed digest, so the spec passes validation and the install
    // gets as far as comparing checksums.
    if (c.corrupt_digest) spec.sha256 = std::string(64, 'f');
    auto pack = make_pack(models, {spec}, recorded);
    // The file is planted under the digest-based name before the install starts, since that is
    // where the install looks for bytes to resume from.
    if (c.present) {
      fs::create_directories(models / kPartialDir);
      write_plain_file(download_of(spec), *c.present);
    }
    // The server keeps its list across cases, so the count taken here marks where this case's
    // requests begin.
    const size_t before = server.request_count();
    Outcome out = install(pack);
    EXPECT_EQ(out.success, c.success);
    EXPECT_EQ(out.last.phase, c.success ? InstallPhase::Done : InstallPhase::Failed);
    if (c.corrupt_digest) {
      // The whole file arrived with the right length, so the message must show the digest of the
      // real content next to the one the spec asked for.
      EXPECT_EQ(out.last.error, "checksum mismatch: expected " + spec.sha256 + ", got " + testing::sha256_hex(content));
    } else if (!c.success) {
      EXPECT_EQ(out.last.error, c.error);
    } else {
      EXPECT_EQ(out.last.error, std::nullopt);
      EXPECT_EQ(read_file(unit_folder(*pack, spec) / "unit.bin"), content);
    }
    EXPECT_EQ(check_installed(*pack, spec).installed(), c.success);
    // Only the body that ended early keeps its file, because those 3,000 bytes can be continued.
    // After a success, and after the other failures in the table, nothing may be left that a later
    // install would resume from.
    if (c.download_after) {
      EXPECT_EQ(fs::file_size(download_of(spec)), *c.download_after);
    } else {
      EXPECT_FALSE(fs::exists(download_of(spec)));
    }
    auto all = ranges();
    // Compares the number of requests as well as their headers, so an unexpected retry fails the
    // case.
    EXPECT_EQ(Ranges(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.ranges);
    EXPECT_EQ(out.last.total, 5000u);
    // done falls back to the bytes of finished units when an install fails. With a single unit
    // that is 0, even in the case where 3,000 bytes stay on disk.
    EXPECT_EQ(out.last.done, c.success ? 5000u : 0u);
  }
}

// A body cut by the network and a server that stops sending both keep the bytes written; the
// next install asks for the rest.
TEST_F(ModelInstallTest, InterruptedDownloadsResumeWhereTheyStopped) {
  // Long enough that the cut at 120,000 falls well inside the body, leaving 180,000 bytes for the
  // second install.
  const std::string content = pattern(300'000, 3);
  struct Case {
    const char* what;
    Fault fault;
    const char* error_start;
  };
  const Case cases[] = {
      {"connection reset", {.cut_at = 120'000}, "download interrupted: "},
      {"server stalls past the read timeout", {.hold_at = 120'000}, "download interrupted: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "/resume" + std::to_string(++n);
    server.serve(path, content, c.fault);
    ModelSpec spec = file_unit("resume" + std::to_string(n), "m.bin", content, server.url(path));
    auto pack = make_pack(models, {spec}, recorded);
    Outcome first = install(pack);
    EXPECT_FALSE(first.success);
    EXPECT_EQ(first.last.phase, InstallPhase::Failed);
    EXPECT_THAT(first.last.error.value_or(""), StartsWith(c.error_start));
    // An assertion that ends the test, because the range expected below is derived from exactly
    // this length.
    ASSERT_EQ(fs::file_size(download_of(spec)), 120'000u);

    // Clearing the fault lets the same address deliver normally. The pack is reused as well, so
    // the second install can start only if the failed one gave up its token.
    server.set_fault(path, {});
    const size_t before = server.request_count();
    Outcome second = install(pack);
    EXPECT_TRUE(second.success) << second.last.error.value_or("");
    auto seen = server.seen();
    // One request more than before shows that the remainder came in a single piece, with no fresh
    // download from byte 0.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().range, "bytes=120000-");
    EXPECT_EQ(read_file(unit_folder(*pack, spec) / "m.bin"), content);
  }
}

TEST_F(ModelInstallTest, ProgressRecordsInOrder) {
  // Two MiB and 10 bytes make 2,097,162, so the unit's last report can follow the one before it by
  // far less than a MiB. The second unit is shorter than a MiB and gets just its start and end
  // reports.
  const std::string a = pattern(2 * 1024 * 1024 + 10, 1);
  const std::string b = pattern(1000, 2);
  server.serve("/a", a);
  server.serve("/b", b);
  auto pack = make_pack(models, {file_unit("a", "a.bin", a, server.url("/a")), file_unit("b", "b.bin", b, server.url("/b"))},
                        recorded);
  Outcome out = install(pack);
  ASSERT_TRUE(out.success) << out.last.error.value_or("");
  const uint64_t total = a.size() + b.size();
  auto records = recorded->take();
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) EXPECT_EQ(r.total, total);
  // Per unit: "downloading" at the unit's start, then at least a MiB apart until the unit's
  // last byte, "verifying"; at the end "done". Body pieces need not end on MiB boundaries.
  size_t i = 0;
  // Bytes of the units already walked through. done runs on across units: the second one starts at
  // 2,097,162 and ends at 2,098,162.
  uint64_t before = 0;
  for (uint64_t size : {static_cast<uint64_t>(a.size()), static_cast<uint64_t>(b.size())}) {
    ASSERT_LT(i, records.size());
    EXPECT_EQ(records[i].phase, InstallPhase::Downloading);
    EXPECT_EQ(records[i].done, before);
    uint64_t last = records[i].done;
    // Starts after the unit's opening record, so the spacing rule is applied only to the records
    // that follow it, and stops at the first record of another phase.
    for (++i; i < records.size() && records[i].phase == InstallPhase::Downloading; ++i) {
      // The second condition admits the closing record. If one report came at exactly 2,097,152,
      // the next at 2,097,162 would be only 10 bytes later.
      EXPECT_TRUE(records[i].done - last >= 1024 * 1024 || records[i].done == before + size) << records[i].done;
      EXPECT_LE(records[i].done, before + size);
      last = records[i].done;
    }
    // Fails if the unit's last byte was never reported, even when all the spacing was right.
    EXPECT_EQ(last, before + size);
    ASSERT_LT(i, records.size());
    EXPECT_EQ(records[i].phase, InstallPhase::Verifying);
    EXPECT_EQ(records[i].done, before + size);
    ++i;
    before += size;
  }
  // Exactly one record may be left after both units, so a second "done" or a stray late report is
  // caught.
  ASSERT_EQ(i + 1, records.size());
  EXPECT_EQ(records[i].phase, InstallPhase::Done);
  EXPECT_EQ(records[i].done, total);
  EXPECT_TRUE(installed_dirs(*pack));
}

// The user cancels once the second unit has reported its first MiB: the task stops at that
// report, keeps the first unit and the bytes of the second, and the next install resumes them.
TEST_F(ModelInstallTest, CancellingMidDownloadKeepsFinishedUnitsAndThePartialFile) {
  const std::string a = pattern(4000, 1);
  const std::string b = pattern(3 * 1024 * 1024, 2);
  server.serve("/a", a);
  server.serve("/b", b);
  ModelSpec sa = file_unit("a", "a.bin", a, server.url("/a"));
  ModelSpec sb = file_unit("b", "b.bin", b, server.url("/b"));
  // Declared ahead of its creation because the callback below needs it. The callback captures the
  // variable by reference, so the pack does not own itself through its own callback.
  std::shared_ptr<ModelPack> pack;
  std::optional<uint64_t> cancelled_at;
  pack = new_model_pack(
      models, {sa, sb}, {}, "test-model-install",
      [&](const InstallProgress& p) {
        // The first unit's 4,000 bytes count towards done, so the trigger is 4,000 + 1,048,576 =
        // 1,052,576. Checking cancelled_at first limits this to one cancellation, so the later
        // install through the same callback can finish.
        if (!cancelled_at && p.phase == InstallPhase::Downloading && p.done >= a.size() + 1024 * 1024) {
          cancelled_at = p.done - a.size();
          // cancel_install locks the pack's state mutex, so this works only if the event callback
          // is called without that lock held.
          pack->cancel_install();
        }
        return app_support::WebviewEvent{app_support::WebviewEvent::SemanticModelProgress{p}};
      },
      PackOptions{{}, std::chrono::seconds(120)});
  Outcome out = install(pack);
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.last.phase, InstallPhase::Cancelled);
  // The partial bytes of the second unit are not counted: done goes back to the 4,000 bytes of the
  // finished one.
  EXPECT_EQ(out.last.done, a.size());
  EXPECT_EQ(out.last.error, std::nullopt);
  EXPECT_TRUE(check_installed(*pack, sa).installed());
  EXPECT_FALSE(check_installed(*pack, sb).installed());
  ASSERT_TRUE(cancelled_at);
  // Equality shows both that the reported bytes were on disk and that nothing was written after
  // the cancelling report.
  EXPECT_EQ(fs::file_size(download_of(sb)), *cancelled_at);

  const uint64_t kept = *cancelled_at;  // set: no second cancellation
  Outcome again = install(pack);
  EXPECT_TRUE(again.success) << again.last.error.value_or("");
  EXPECT_EQ(server.seen().back().range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_file(unit_folder(*pack, sb) / "b.bin"), b);
}

TEST_F(ModelInstallTest, InstalledPackFinishesWithoutTrafficAndInvalidSpecsFail) {
  const std::string a = pattern(100, 1);
  server.serve("/a", a);
  ModelSpec spec = file_unit("a", "a.bin", a, server.url("/a"));
  auto pack = make_pack(models, {spec}, recorded);
  // The first install supplies the installed state that the rest of the test builds on.
  ASSERT_TRUE(install(pack).success);
  const size_t before = server.request_count();
  Outcome again = install(pack);
  EXPECT_TRUE(again.success);
  EXPECT_EQ(again.last.phase, InstallPhase::Done);
  // done still reaches the full size although nothing was transferred, so an installed unit counts
  // as finished bytes.
  EXPECT_EQ(again.last.done, 100u);
  EXPECT_EQ(server.request_count(), before);

  ModelSpec unchecked = spec;
  // A different id keeps the unit installed above from playing a part; the id itself is valid, so
  // the digest is the first check to fail.
  unchecked.id = "b";
  unchecked.sha256 = "";  // no verified digest: never downloaded
  auto bad = make_pack(models, {unchecked}, recorded);
  Outcome refused = install(bad);
  EXPECT_EQ(refused.last.error, "invalid model spec: sha256 `` is not 64 lowercase hex digits");
  // The unchanged count shows that the spec was refused before any request went out.
  EXPECT_EQ(server.request_count(), before);
}

// With the mirror flag the hub's units are fetched from the mirror, others from their own
// address; each unit's "model download" record names the address chosen.
TEST_F(ModelInstallTest, MirrorFlagUsesTheMirrorFormOfHubAddresses) {
  const std::string a = pattern(100, 1);
  const std::string b = pattern(200, 2);
  server.serve("/b", b);
  // The .invalid top-level domain is reserved and never resolves, so both forms of this address
  // fail without reaching a real host.
  ModelSpec hub = file_unit("a", "a.bin", a, "https://hub.invalid/org/a.bin");
  ModelSpec own = file_unit("b", "b.bin", b, server.url("/b"));
  const MirrorHosts hosts{"hub.invalid", "mirror.invalid"};
  for (bool mirror : {false, true}) {
    // Created anew in each pass, so the addresses collected below belong to one setting of the
    // flag.
    kz::testing::LogCapture capture;
    // The local unit first, so that the unreachable hub unit ends the install after it.
    auto pack = make_pack(models, {own, hub}, recorded, std::chrono::seconds(5), hosts);
    Outcome out = install(pack, mirror);
    EXPECT_FALSE(out.success);
    EXPECT_THAT(out.last.error.value_or(""), StartsWith("download interrupted: "));
    std::vector<std::string> urls;
    for (const auto& m : capture.messages("kelmo_zib_lib::ai::model_store")) {
      // With exceptions turned off, text that is not JSON gives a discarded value, which
      // is_object() then filters out.
      auto j = nlohmann::json::parse(m, nullptr, false);
      if (j.is_object() && j.value("event", "") == "model download") {
        EXPECT_EQ(j.value("task", ""), "test-model-install");
        urls.push_back(j.value("url", ""));
      }
    }
    // The order matters too: the local unit's address comes first and is the same in both passes,
    // and only the hub's address changes with the flag.
    EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1/b",
                                              mirror ? "https://mirror.invalid/org/a.bin" : "https://hub.invalid/org/a.bin"}))
        << mirror;
  }
}

TEST_F(ModelInstallTest, WorkerRunsOncePerPackAndReportsToTheHook) {
  const std::string a = pattern(1000, 1);
  // Holding the body at byte 500 keeps the first install running for as long as the test needs to
  // try a second one.
  server.serve("/a", a, {.hold_at = 500});
  auto pack = make_pack(models, {file_unit("a", "a.bin", a, server.url("/a"))}, recorded, std::chrono::seconds(120));
  app_support::Runtime runtime;
  app_support::TaskManager tasks(runtime);
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> finished;
  // The hook is called from a worker thread, so finished is written under the mutex that the
  // waiting test thread also uses.
  auto hook = [&](bool ok) {
    std::lock_guard lock(m);
    finished = ok;
    cv.notify_all();
  };
  ASSERT_TRUE(spawn_model_install_worker(tasks, pack, bus, false, hook));
  // Waiting for the held response makes certain that the first install is under way before the
  // second is attempted.
  ASSERT_TRUE(server.wait_held());
  EXPECT_FALSE(spawn_model_install_worker(tasks, pack, bus, false, hook));  // one install per pack
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"test-model-install"});
  server.release();
  std::unique_lock lock(m);
  // The predicate covers a hook that ran before the wait began, and the time limit turns a lost
  // callback into a failure rather than a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished.has_value(); }));
  EXPECT_TRUE(*finished);
  // The mutex is given up before shutdown because a task that still had to enter the hook would
  // need it.
  lock.unlock();
  tasks.shutdown();
  EXPECT_EQ(pack->install_state().progress.phase, InstallPhase::Done);
}

}  // namespace
}  // namespace kz::model_store
