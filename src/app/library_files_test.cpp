// The window's question to the library, over a real library database: whether an item of the
// library that is open names a file.
#include "app/library_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/media_test_fixture.hpp"

namespace kz::app {
namespace {

class LibraryFilesTest : public media_lib::test::MediaLibraryFixture {};

TEST_F(LibraryFilesTest, TheWindowAsksTheLibraryThatIsOpen) {
  build_standard_library();
  auto paths = media_lib::list_live_file_paths(*db_);
  ASSERT_TRUE(paths);
  const auto named = std::find_if(paths->begin(), paths->end(), [&](const std::string& p) {
    auto rows = media_lib::find_files_by_path(*db_, p);
    return rows && !rows->empty() && rows->front().endpoint_id == media_lib::LOCAL_ENDPOINT_ID;
  });
  ASSERT_NE(named, paths->end());
  const std::filesystem::path file = *named;

  auto states = std::make_shared<StateRegistry>();
  const auto check = open_library_names_file(states);
  EXPECT_FALSE(check({file}));  // no library open yet
  states->manage(db_);
  EXPECT_TRUE(check({"/no/such/file.mp4", file}));
  EXPECT_FALSE(check({file.parent_path()}));
  states->manage(std::make_shared<media_lib::ActiveLibrary>("another"));
  EXPECT_FALSE(check({file}));  // an item of another library
  states->get<media_lib::ActiveLibrary>()->set("default");
  EXPECT_TRUE(check({file}));
  states.reset();
  EXPECT_FALSE(check({file}));  // the window is gone
}

}  // namespace
}  // namespace kz::app
