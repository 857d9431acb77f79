// The media library fixture with the background pass's dependencies over it: steps and cycles
// run directly, back to back, on the fixture's database.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "app-support/cancellation.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/media_sync/media_sync.hpp"

namespace kz::media_lib::test {

// One deps_, state_ and token_ serve both ctx(), for a single step, and cycle(), for a whole pass.
// What a step remembers in state_ therefore lasts through a test, so a second cycle() can act on
// what the first one sighted. The gate, bus, tasks, identity and queue stay null here, so cycle()
// leaves out the moved-file recovery until a test sets an identity.
class MediaSyncFixture : public MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    // Reads db_ at each call, so copies of deps_ handed to a worker follow the fixture's current
    // database.
    deps_.database = [this] { return db_; };
    deps_.runtime = &runtime_;
    deps_.cleanup = std::make_shared<e2e_core::CleanupStore>();
    deps_.thumbnails_dir = dir_ / "thumbs";
    deps_.trash_dir = dir_ / ".trash";
    // Unlike the two folders created below, this one comes into being only when a test writes a
    // blob into it.
    deps_.content_store_dir = dir_ / "store";
    std::filesystem::create_directories(deps_.thumbnails_dir);
    std::filesystem::create_directories(deps_.trash_dir);
  }

  CycleContext ctx() { return CycleContext{deps_, state_, *db_, runtime_, token_}; }
  void cycle() { run_media_sync_cycle(deps_, state_, *db_, token_); }

  static void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes can be read back as
    // soon as this returns.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  int64_t resource_of(int64_t item) { return scalar("SELECT master_resource_id FROM assets WHERE id = " + std::to_string(item)); }
  int64_t location_of(int64_t item) {
    return scalar("SELECT id FROM locations WHERE resource_id = " + std::to_string(resource_of(item)) +
                  " ORDER BY id LIMIT 1");
  }
  // Answers 0 for a resource without content, since the query turns NULL into 0.
  int64_t content_of(int64_t item) {
    return scalar("SELECT COALESCE(content_id, 0) FROM asset_resources WHERE id = " + std::to_string(resource_of(item)));
  }

  MediaSyncDeps deps_;
  MediaSyncState state_;
  app_support::CancellationToken token_;
};

}  // namespace kz::media_lib::test
