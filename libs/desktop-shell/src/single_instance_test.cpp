/*
 * Runs several acquisitions inside one test process, against a folder below a fresh temporary
 * folder, and checks which caller becomes primary and what reaches it. The first caller passes a
 * callback; a second acquire on the same folder while the first object lives must report
 * HandedOver, and its request must arrive in that callback. The remaining tests vary the folder
 * itself: too long for a socket address, holding a stale file, or reached through a symbolic link.
 */
#include "desktop-shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "test-support/env.hpp"
#include "test-support/eventually.hpp"

namespace kz::shell {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  kz::testing::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order and this one reads
  // tmp_.path().
  const fs::path dir_ = tmp_.path() / "instance";  // created by the code under test
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsToTheFirst) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LaunchRequest> seen;
  // The callback captures mu, cv and seen by reference, so they are declared before `first` and
  // are destroyed after it.
  auto first = SingleInstance::acquire(dir_, {{"kelmozib"}, "/"}, [&](LaunchRequest r) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(r));
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);

  LaunchRequest second{{"kelmozib", "kelmozib://open?x=1", "quote\"and\\slash"}, "/tmp/work"};
  auto other = SingleInstance::acquire(dir_, second, nullptr);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ((*other)->role(), SingleInstance::Role::HandedOver);

  std::unique_lock lock(mu);
  // The predicate also covers a request that arrived before this wait began, when the notification
  // has already passed.
  ASSERT_TRUE(cv.wait_for(lock, kz::testing::kEventuallyLimit, [&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0].args, second.args);
  EXPECT_EQ(seen[0].cwd, "/tmp/work");
}

TEST_F(SingleInstanceTest, FolderTooDeepForASocketPathStillHandsOver) {
  // A Linux socket address holds a path of at most 108 bytes, so this 120-character name alone
  // overflows it.
  const fs::path deep = dir_ / std::string(120, 'd');
  std::atomic<int> heard{0};
  auto first = SingleInstance::acquire(deep, {}, [&](LaunchRequest) { ++heard; });
  ASSERT_TRUE(first) << first.error();
  auto second = SingleInstance::acquire(deep, {{"x"}, "/"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->role(), SingleInstance::Role::HandedOver);
  ASSERT_TRUE(kz::testing::eventually_holds([&] { return heard.load() > 0; }));
  EXPECT_EQ(heard, 1);
}

TEST_F(SingleInstanceTest, LeftoverSocketOfADeadInstanceDoesNotBlockANewOne) {
  fs::create_directories(dir_);
  // A plain file under the socket's name is enough to make a direct bind there fail.
  std::ofstream(dir_ / "instance.sock") << "stale";
  auto first = SingleInstance::acquire(dir_, {}, [](LaunchRequest) {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);
  // Destroys the first instance; while it lived, the next acquire would hand over instead of
  // becoming primary.
  first->reset();
  auto again = SingleInstance::acquire(dir_, {}, [](LaunchRequest) {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->role(), SingleInstance::Role::Primary);
}

TEST_F(SingleInstanceTest, AFolderThatIsASymbolicLinkIsRefused) {
  // Someone else's link in a shared folder must not lead our lock and socket elsewhere.
  const fs::path elsewhere = dir_ / "elsewhere";
  const fs::path link = dir_ / "instance";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, link);
  auto first = SingleInstance::acquire(link, {}, [](LaunchRequest) {});
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("is not a folder of this user"), std::string::npos) << first.error();
  EXPECT_FALSE(fs::exists(elsewhere / "instance.lock"));
}

}  // namespace
}  // namespace kz::shell
