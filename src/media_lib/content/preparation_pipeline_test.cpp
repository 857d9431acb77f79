#include "media_lib/content/preparation_pipeline.hpp"

#include <fstream>

#include "e2e-core-testing/app_config.hpp"
#include "media_lib/media/media_test_fixture.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using app_support::WaitStatus;

class PreparationPipelineTest : public MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    e2e_core::testing::install_app_config();
  }
  // Files whose bytes name them; a name starting with "missing" is never written.
  std::vector<std::string> files(size_t n) {
    std::vector<std::string> out;
    fs::create_directories(dir_ / "in");
    for (size_t i = 0; i < n; ++i) {
      const bool missing = i % 5 == 3;
      const fs::path p = dir_ / "in" / ((missing ? "missing-" : "f-") + std::to_string(i) + ".bin");
      if (!missing) std::ofstream(p, std::ios::binary) << "bytes of file " << i;
      out.push_back(p.string());
    }
    return out;
  }
  static WaitStatus wait_long(PreparationPipeline& p, size_t k) {
    return p.wait(k, std::chrono::steady_clock::now() + std::chrono::minutes(2));
  }
};

// Whatever the number of workers and the window, every file comes back in order, each with its
// own result: a missing file as a failed preparation, the others probed and hashed.
TEST_F(PreparationPipelineTest, ResultsComeInOrderForEveryShape) {
  const auto paths = files(23);
  struct Shape {
    size_t workers;
    size_t window;
  };
  for (const Shape shape : {Shape{1, 1}, Shape{3, 2}, Shape{4, 5}, Shape{8, 1000}}) {
    SCOPED_TRACE(::testing::Message() << shape.workers << " workers, window " << shape.window);
    app_support::CancellationToken cancel;
    PreparationPipeline pipeline(runtime_, paths, cancel, PreparationOptions{false, {}, shape.workers, shape.window});
    for (size_t k = 0; k < paths.size(); ++k) {
      ASSERT_EQ(wait_long(pipeline, k), WaitStatus::Ready);
      const uint64_t bytes = pipeline.bytes_read(k);  // its slot serves a later file once taken
      auto outcome = pipeline.take(k);
      ASSERT_TRUE(outcome) << outcome.error();
      if (fs::path(paths[k]).filename().string().starts_with("missing")) {
        EXPECT_FALSE(*outcome);
        continue;
      }
      ASSERT_TRUE(*outcome) << outcome->error().message;
      EXPECT_EQ((*outcome)->path, fs::path(paths[k]));
      EXPECT_EQ((*outcome)->byte_size, static_cast<int64_t>(("bytes of file " + std::to_string(k)).size()));
      EXPECT_TRUE((*outcome)->content_hash);
      EXPECT_EQ(bytes, static_cast<uint64_t>((*outcome)->byte_size));
    }
    EXPECT_FALSE(cancel.is_cancelled());  // the pipeline never cancels the caller's token
  }
}

// A stop answers the wait at once, and the pipeline can be dropped with files never taken.
TEST_F(PreparationPipelineTest, AStopAnswersTheWaitAndLeavesTheRestUnprepared) {
  const auto paths = files(40);
  app_support::CancellationToken cancel;
  PreparationPipeline pipeline(runtime_, paths, cancel, PreparationOptions{false, {}, 2, 4});
  ASSERT_EQ(wait_long(pipeline, 0), WaitStatus::Ready);
  ASSERT_TRUE(pipeline.take(0));
  cancel.cancel();
  const auto next = wait_long(pipeline, 1);
  EXPECT_TRUE(next == WaitStatus::Ready || next == WaitStatus::Cancelled);
  // Never prepared: no more than the window runs ahead of the files taken.
  EXPECT_EQ(wait_long(pipeline, 30), WaitStatus::Cancelled);
}

TEST_F(PreparationPipelineTest, AnEmptyListStartsNoWorker) {
  app_support::CancellationToken cancel;
  PreparationPipeline pipeline(runtime_, {}, cancel, PreparationOptions{});
  EXPECT_EQ(pipeline.wait(0, std::chrono::steady_clock::now()), WaitStatus::TimedOut);
}

}  // namespace
}  // namespace kz::media_lib::test
