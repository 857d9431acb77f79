/*
 * Checks the log reports against real files in a temporary folder: pruning and order, bounded
 * contents, previews, export, upload to a local server, and boot error records. The fixture
 * creates the log folder before each test; a test then writes files with chosen modification
 * times, calls the public functions and parses the returned JSON with its key order kept. Times
 * are set relative to the current clock because pruning goes by the age of the files.
 */
#include "monitoring/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"
#include "test_http_server.hpp"
#include "util-common/time.hpp"

namespace kz::monitoring {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;
using kz::testing::LogCapture;
using kz::testing::TempDir;
using ::testing::HasSubstr;

void write(const fs::path& p, const std::string& content, uint64_t modified_ms) {
  std::ofstream(p, std::ios::binary) << content;
  // Sets access and modification time alike. For 1500 ms this gives 1 second and 500000000
  // nanoseconds.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(modified_ms / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(modified_ms % 1000) * 1000000;
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Lines end in "\r\n", so the previews also have to show that the "\r" is dropped.
std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\r\n";
  return s;
}

struct DiagnosticsTest : ::testing::Test {
  TempDir tmp;
  // Initialized from tmp, which must therefore stay declared before it.
  fs::path dir = tmp / "logs";
  const uint64_t now = util::now_ms();
  // The final 0 selects the wall clock for the stamps in the reports.
  DiagnosticsContext ctx{"1.3.0", "/home/ann", 0};
  void SetUp() override { fs::create_directories(dir); }

  OrderedJson overview() {
    auto text = log_overview_json(dir, ctx);
    EXPECT_TRUE(text) << (text ? "" : text.error());
    // After a failure the helper returns a null document, so the calling test goes on to its own
    // checks instead of reading a missing value.
    return text ? OrderedJson::parse(*text) : OrderedJson();
  }
  OrderedJson report() {
    auto text = log_report_json(dir, ctx);
    EXPECT_TRUE(text) << (text ? "" : text.error());
    return text ? OrderedJson::parse(*text) : OrderedJson();
  }
  static std::vector<std::string> names(const OrderedJson& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f["name"]);
    return out;
  }
};

TEST_F(DiagnosticsTest, AnEmptyFolderHasNoFilesAndEmptyPreviews) {
  // The folder is empty at this point, so a plain remove is enough; the overview has to create it
  // again.
  fs::remove(dir);  // created when missing
  const OrderedJson o = overview();
  EXPECT_EQ(o["files"], OrderedJson::array());
  EXPECT_EQ(o["corePreview"], "");
  EXPECT_EQ(o["webviewPreview"], "");
  EXPECT_EQ(o["environment"], "production");
  EXPECT_EQ(o["appVersion"], "1.3.0");
  EXPECT_EQ(o["logDir"], dir.string());
  // Compared as text, so the order of the keys is checked along with their values.
  EXPECT_EQ(o["retentionPolicy"].dump(),
            R"({"maxAgeDays":14,"maxFiles":20,"maxBytesPerFile":262144,"previewLineLimit":80,"exportFileLimit":6,)"
            R"("includedPrefixes":["core","webview"]})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAtMs", "appVersion", "environment", "system", "logDir",
                                            "retentionPolicy", "files", "corePreview", "webviewPreview"}));
  EXPECT_EQ(o["system"]["engineName"], "WebKitGTK");
}

TEST_F(DiagnosticsTest, RetentionListingOrderAndReportSize) {
  // Thirty files one minute apart, with core_100.log the newest and core_129.log the oldest.
  for (int i = 0; i < 30; ++i) {
    write(dir / ("core_" + std::to_string(100 + i) + ".log"), "x", now - static_cast<uint64_t>(i) * 60'000);
  }
  // Times five seconds ahead put these two before every core file, and b is written first so that
  // creation order cannot pass for name order.
  write(dir / "webview_b.log", "b", now + 5000);
  write(dir / "webview_a.log", "a", now + 5000);  // same time: name order
  // Twenty days old, beyond the limit of 14.
  write(dir / "core_ancient.log", "old", now - 20ull * 86'400'000);
  // Has none of the included prefixes, so it must be neither listed nor deleted.
  write(dir / "other.log", "not a log of ours", now);
  const OrderedJson o = overview();
  ASSERT_EQ(o["files"].size(), 20u);
  EXPECT_EQ(names(o["files"])[0], "webview_a.log");
  EXPECT_EQ(names(o["files"])[1], "webview_b.log");
  EXPECT_EQ(names(o["files"])[2], "core_100.log");
  EXPECT_FALSE(fs::exists(dir / "core_ancient.log"));
  EXPECT_TRUE(fs::exists(dir / "other.log"));
  int left = 0;
  // Adds 1 for each name that matches, as the bool converts to a number.
  for (const auto& e : fs::directory_iterator(dir)) left += e.path().filename().string().starts_with("core_");
  // The limit of 20 files holds across both prefixes: two webview files leave room for 18 core
  // files.
  EXPECT_EQ(left, 18);
  const OrderedJson r = report();
  // The six newest of the 20 files that are left.
  EXPECT_EQ(names(r["files"]), (std::vector<std::string>{"webview_a.log", "webview_b.log", "core_100.log",
                                                         "core_101.log", "core_102.log", "core_103.log"}));
  EXPECT_FALSE(r.contains("logDir")) << "a report carries no folder path";
}

TEST_F(DiagnosticsTest, ReportContentIsTheBoundedTailAsText) {
  std::string big(1 << 20, 'a');
  // Puts the two bytes of the character on either side of the cut: C3 is the last byte left out
  // and A9 the first byte of the tail.
  big.replace(big.size() - 262144 - 1, 2, "\xC3\xA9");  // "é" cut in half by the tail
  write(dir / "core.log", big, now);
  write(dir / "webview.log", std::string(100, 'w'), now - 1000);
  fs::create_directory(dir / "core_dir.log");  // listed only if it is a file
  const OrderedJson r = report();
  // Two entries and not three, since the directory is skipped although its name looks like a log
  // file.
  ASSERT_EQ(r["files"].size(), 2u);
  const std::string content = r["files"][0]["content"];
  EXPECT_THAT(content, ::testing::StartsWith("\xEF\xBF\xBD")) << "U+FFFD where the cut fell";
  EXPECT_EQ(r["files"][0]["sizeBytes"], 1u << 20);
  // The tail has 262144 bytes; the stray one is replaced by the three bytes of U+FFFD, which makes
  // 262146.
  EXPECT_EQ(content.size(), 262144u - 1 + 3);
  EXPECT_EQ(r["files"][1]["content"], std::string(100, 'w'));
}

TEST_F(DiagnosticsTest, PreviewsAreTheLast80LinesAndMustBeText) {
  write(dir / "core.log", lines(500), now);
  write(dir / "webview.log", "one\ntwo\n", now);
  OrderedJson o = overview();
  std::string want;
  for (int i = 421; i <= 500; ++i) want += (i == 421 ? "" : "\n") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(o["corePreview"], want);
  EXPECT_EQ(o["webviewPreview"], "one\ntwo");

  // FF cannot occur in UTF-8, so this one byte makes the whole overview fail.
  write(dir / "core.log", "bad \xFF byte\n", now);
  auto failed = log_overview_json(dir, ctx);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("failed to read log preview: "));
}

TEST_F(DiagnosticsTest, ExportAddsJsonToABareNameAndWritesWhole) {
  write(dir / "core.log", "hello\n", now);
  struct Case {
    fs::path requested, written;
  };
  // In turn: a bare name in folders that do not exist yet, a name whose extension is kept, and a
  // dot in the folder name, which must not count as an extension.
  const Case cases[] = {{tmp / "out" / "new" / "report", tmp / "out" / "new" / "report.json"},
                        {tmp / "report.txt", tmp / "report.txt"},
                        {tmp / "a.b" / "report", tmp / "a.b" / "report.json"}};
  for (const auto& c : cases) {
    auto result = export_log_report(dir, c.requested, ctx);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->saved_path, c.written.string());
    EXPECT_EQ(result->file_count, 1u);
    std::ifstream in(c.written);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(text, ::testing::StartsWith("{\n  \"generatedAtMs\": ")) << "pretty, two spaces";
    EXPECT_EQ(OrderedJson::parse(text)["files"][0]["content"], "hello\n");
    EXPECT_EQ(OrderedJson::parse(text)["generatedAtMs"], result->generated_at_ms);
  }
  for (const auto& e : fs::directory_iterator(tmp / "out" / "new")) {
    EXPECT_EQ(e.path().filename(), "report.json") << "no temporary file is left";
  }
  // A regular file stands where the parent folder would have to be, so creating that folder fails.
  std::ofstream(tmp / "blocker") << "file";
  auto blocked = export_log_report(dir, tmp / "blocker" / "report", ctx);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(), ::testing::StartsWith("failed to write log report: "));
}

TEST_F(DiagnosticsTest, UploadNeedsAnEndpointBeforeReadingAnything) {
  // Reading this folder would give a different error, so the exact message below proves that the
  // URL is checked first.
  auto missing = upload_log_report(std::nullopt, "/proc/nonexistent/unreadable", ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Support log upload URL is not configured.");

  write(dir / "core.log", "up\n", now);
  // The server's handler reads this for each request, so one server can first accept and later
  // reject.
  std::atomic<int> status{200};
  net::testing::TestHttpServer server([&](const net::testing::SeenRequest&) {
    return net::testing::CannedResponse{status.load(), "{}"};
  });
  kz::testing::ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
  auto sent = upload_log_report(server.base() + "/support/logs", dir, ctx);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(server.seen().size(), 1u);
  // The answer is the posted text byte for byte, not a report built a second time.
  EXPECT_EQ(server.seen()[0].body, *sent);
  EXPECT_EQ(OrderedJson::parse(*sent)["files"][0]["content"], "up\n");
  status = 503;
  auto rejected = upload_log_report(server.base() + "/support/logs", dir, ctx);
  ASSERT_FALSE(rejected);
  EXPECT_THAT(rejected.error(), HasSubstr("failed with status 503"));
}

TEST_F(DiagnosticsTest, BootErrorsAreBoundedRedactedLoggedAndAppended) {
  FrontendBootError p;
  p.diagnostic_id = std::string(200, 'd');
  // The length is given because the text contains a NUL, at which a plain literal would end. The
  // record must hold "mount", without it.
  p.phase = std::string("mo\0unt", 6);
  p.message = "at /home/ann/app.js and /home/ann/x.js";
  p.stack = std::string(10000, 's');
  p.line_no = 12;
  LogCapture log;
  auto result = record_frontend_boot_error(dir, p, ctx);
  ASSERT_TRUE(result) << result.error();
  const OrderedJson r = OrderedJson::parse(*result);
  // The cut keeps 96 characters and marks the loss with three dots.
  const std::string id = std::string(96, 'd') + "...";
  EXPECT_EQ(r["diagnosticId"], id);
  EXPECT_EQ(r["logDir"], dir.string());

  const auto webview = log.messages("webview");
  ASSERT_EQ(webview.size(), 1u);
  const OrderedJson record = OrderedJson::parse(webview[0]);
  EXPECT_EQ(record["trace_id"], id);
  EXPECT_EQ(record["diagnostic_id"], id);
  EXPECT_EQ(record["phase"], "mount");
  EXPECT_EQ(record["message"], "at $HOME/app.js and $HOME/x.js");
  // The dots are added on top of the limit, so the stored stack is 6147 characters long.
  EXPECT_EQ(record["stack"], std::string(6144, 's') + "...");
  // Fields the page did not supply are present as null.
  EXPECT_TRUE(record["filename"].is_null());
  EXPECT_EQ(record["line_no"], 12);
  EXPECT_TRUE(record["column_no"].is_null());
  // The record and the answer share one clock reading.
  EXPECT_EQ(record["recorded_at_ms"], r["recordedAtMs"]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  // Keys in ascending order, in the log line and in the fallback file alike.
  EXPECT_EQ(keys, (std::vector<std::string>{"column_no", "diagnostic_id", "error_name", "event", "filename", "level",
                                            "line_no", "location", "message", "phase", "recorded_at_ms", "source",
                                            "stack", "trace_id", "user_agent"}));
  std::ifstream in(dir / "webview-boot.log");
  std::string line;
  std::getline(in, line);
  // The file holds exactly the text that was logged.
  EXPECT_EQ(line, webview[0]);
  EXPECT_TRUE(line.starts_with("{\"column_no\":null,\"diagnostic_id\":")) << line;

  // The fallback file cannot be opened: the command still answers, with one WARN line.
  fs::remove(dir / "webview-boot.log");
  // A directory under the log file's name makes opening it for writing fail.
  fs::create_directory(dir / "webview-boot.log");
  // A fresh capture, so that the warning is counted for the second call alone.
  LogCapture again;
  ASSERT_TRUE(record_frontend_boot_error(dir, p, ctx));
  const auto warns = again.find(obs::Level::Warn, "failed to append frontend boot error fallback log: ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], HasSubstr("failed to open frontend boot log: "));
}

}  // namespace
}  // namespace kz::monitoring
