/*
 * Starts a separate probe program that crashes in a chosen way, then checks what its reporter
 * process sends. The probe's first output line gives the reporter's pid and its exit status gives
 * the signal. A loopback HTTP server collects the envelope, from which the minidump is cut out,
 * saved and turned into JSON by a Python script for the checks. The reporter can outlive the
 * probe, so tests wait for it to end before they count requests or look into the crash folder.
 */
#include "crash-report/dump_reporter.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "test-support/env.hpp"
#include "test_http_server.hpp"

namespace kz::crash_report {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Signal 0 means no death by signal was seen, and reporter -1 that no "ready" line was read.
struct ProbeRun {
  int signal = 0;
  pid_t reporter = -1;
};

// Runs the probe and waits for it to end.
ProbeRun run_probe(const std::string& mode, bool consent, const std::string& dsn, const fs::path& crashes,
                   bool trace = true) {
  // The values stand in single quotes for the shell, so neither the DSN nor the path may contain
  // one.
  const std::string command = std::string(trace ? "" : "KZ_PROBE_NO_TRACE=1 ") + "KZ_PROBE_DSN='" + dsn + "' KZ_PROBE_CRASHES='" + crashes.string() + "' exec '" +
                              KZ_CRASH_PROBE + "' " + mode + " " + (consent ? "1" : "0");
  ProbeRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char line[128] = {0};
  if (std::fgets(line, sizeof line, pipe)) std::sscanf(line, "ready %d", &run.reporter);
  // Waits for the probe alone, not for the reporter. A status above 128 is read as 128 plus the
  // signal: 139 gives 11, SIGSEGV.
  const int status = ::pclose(pipe);
  // The shell execs the probe, so its status is the probe's.
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  else if (WIFEXITED(status) && WEXITSTATUS(status) > 128) run.signal = WEXITSTATUS(status) - 128;
  return run;
}

// A zombie counts as gone too: it has ended, and its entry stays in /proc until its parent reaps
// it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  if (s.empty()) return true;
  // The process name may itself hold spaces and parentheses, so the last ')' is the one that ends
  // it. In "123 (a) b) Z" that is index 9, and the state letter is at 11.
  const auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

template <class F>
bool wait_until(F done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The minidump attached to an envelope.
std::string minidump_of(const std::string& envelope) {
  size_t pos = envelope.find('\n') + 1;
  while (pos < envelope.size()) {
    const size_t end = envelope.find('\n', pos);
    const auto header = nlohmann::json::parse(envelope.substr(pos, end - pos));
    // The payload is binary and may contain newlines, so only this length tells where it ends.
    const size_t length = header.at("length").get<size_t>();
    if (header.value("filename", "") == kMinidumpName) return envelope.substr(end + 1, length);
    // Steps over the header's newline, the payload and the newline after it: a header ending at 40
    // with length 10 puts the next header at 52.
    pos = end + 1 + length + 1;
  }
  return {};
}

nlohmann::json read_dump(const std::string& bytes, const fs::path& dir) {
  const fs::path file = dir / "sent.dmp";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string command = std::string("python3 '") + KZ_READ_MINIDUMP + "' '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  // With exceptions off, bad output gives a discarded value, which the callers catch with
  // is_object().
  return nlohmann::json::parse(out, nullptr, false);
}

struct DumpCase {
  const char* mode;
  int signal;
};

// googletest builds a new fixture for each test, so every case starts with an empty folder and no
// seen requests.
class LoopbackDsn {
 protected:
  kz::testing::TempDir tmp;
  net::testing::TestHttpServer server{[](const net::testing::SeenRequest&) {
    return net::testing::CannedResponse{200, "{}"};
  }};
  std::string dsn() const { return "http://key@127.0.0.1:" + std::to_string(server.port()) + "/9"; }
};

class CrashDumpTest : public ::testing::TestWithParam<DumpCase>, protected LoopbackDsn {};
class CrashDumpNoTrace : public ::testing::Test, protected LoopbackDsn {};

TEST_P(CrashDumpTest, WithConsentOneEnvelopeCarriesTheDump) {
  const auto c = GetParam();
  const ProbeRun run = run_probe(c.mode, true, dsn(), tmp / "Crashes");
  EXPECT_EQ(run.signal, c.signal) << "the process still dies by its signal";
  // Needed before process_gone: for -1 there is no /proc entry, so the wait would succeed at once.
  ASSERT_GT(run.reporter, 0);
  ASSERT_TRUE(wait_until([&] { return !server.seen().empty(); })) << "no envelope arrived";
  // Only after the reporter has ended are the request count and the folder's content final.
  ASSERT_TRUE(wait_until([&] { return process_gone(run.reporter); }));
  ASSERT_EQ(server.seen().size(), 1u);
  const std::string body = server.seen()[0].body;
  EXPECT_THAT(body, ::testing::HasSubstr(R"("attachment_type":"event.minidump")"));
  const auto dump = read_dump(minidump_of(body), tmp.path());
  ASSERT_TRUE(dump.is_object()) << body.substr(0, 300);
  // 1197932553 is 0x47670009, the writer's kLinuxMapsStream. The writer's empty slot of type 0
  // does not appear in this list.
  EXPECT_EQ(dump["streams"], nlohmann::json::parse("[3,4,5,6,7,1197932553]"));
  EXPECT_EQ(dump["arch"], 9);
  EXPECT_EQ(dump["exception_code"], c.signal);
  EXPECT_EQ(dump["context_size"], 1232);
  EXPECT_FALSE(dump["rip_module"].is_null()) << dump.dump();
  EXPECT_TRUE(dump["all_have_build_ids"].get<bool>());
  EXPECT_TRUE(dump["maps_mentions_rip_module"].get<bool>());
  // The writer fills the exception's context location only from a listed thread with the crashing
  // tid.
  bool crashing_listed = false;
  for (const auto& t : dump["threads"]) crashing_listed |= t["tid"] == dump["crashing_tid"];
  EXPECT_TRUE(crashing_listed);
  if (std::string(c.mode).starts_with("thread")) {
    EXPECT_GE(dump["threads"].size(), 2u) << "the main thread and the one that crashed";
  }
  // The SIGABRT modes are left out because abort() normally raises its signal inside the C
  // library, not in the probe's own code.
  if (std::string(c.mode) == "null" || std::string(c.mode) == "thread") {
    EXPECT_THAT(dump["rip_module"].get<std::string>(), ::testing::EndsWith("/crash_probe")) << "the faulting code";
  }
  EXPECT_TRUE(fs::is_empty(tmp / "Crashes")) << "a sent dump is deleted";
}

TEST_P(CrashDumpTest, WithoutConsentNothingLeavesAndNoDumpIsLeft) {
  const auto c = GetParam();
  const ProbeRun run = run_probe(c.mode, false, dsn(), tmp / "Crashes");
  EXPECT_EQ(run.signal, c.signal);
  ASSERT_GT(run.reporter, 0);
  // An empty server proves nothing while the reporter still runs, as an envelope could yet arrive.
  ASSERT_TRUE(wait_until([&] { return process_gone(run.reporter); }));
  EXPECT_TRUE(server.seen().empty());
  EXPECT_TRUE(!fs::exists(tmp / "Crashes") || fs::is_empty(tmp / "Crashes"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashDumpTest,
                         ::testing::Values(DumpCase{"null", SIGSEGV}, DumpCase{"abort", SIGABRT},
                                           DumpCase{"exception", SIGABRT}, DumpCase{"thread", SIGSEGV},
                                           DumpCase{"thread-abort", SIGABRT}),
                         [](const auto& info) {
                           // googletest allows no '-' in a parameter name, so "thread-abort"
                           // becomes "thread_abort".
                           std::string name = info.param.mode;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Without tracing the dump still holds the crashing thread: its context and stack window as the
// handler copied them.
TEST_F(CrashDumpNoTrace, TheHandlersCopyMakesTheDump) {
  const ProbeRun run = run_probe("thread", true, dsn(), tmp / "Crashes", /*trace=*/false);
  EXPECT_EQ(run.signal, SIGSEGV);
  ASSERT_TRUE(wait_until([&] { return !server.seen().empty(); }));
  const auto dump = read_dump(minidump_of(server.seen()[0].body), tmp.path());
  ASSERT_TRUE(dump.is_object());
  // The same mode gives at least two threads when traced.
  ASSERT_EQ(dump["threads"].size(), 1u);
  EXPECT_EQ(dump["threads"][0]["tid"], dump["crashing_tid"]);
  EXPECT_GT(dump["threads"][0]["stack_size"].get<int>(), 0);
  EXPECT_TRUE(dump["threads"][0]["rsp_in_stack"].get<bool>());
  EXPECT_THAT(dump["rip_module"].get<std::string>(), ::testing::EndsWith("/crash_probe"));
}

TEST(CrashDumpNormalExit, TheReporterEndsWithItsParent) {
  kz::testing::TempDir tmp;
  const ProbeRun run = run_probe("exit", true, "http://key@127.0.0.1:1/9", tmp / "Crashes");
  EXPECT_EQ(run.signal, 0);
  ASSERT_GT(run.reporter, 0);
  EXPECT_TRUE(wait_until([&] { return process_gone(run.reporter); }));
}

}  // namespace
}  // namespace kz::crash_report
