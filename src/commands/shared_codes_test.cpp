/*
 * Checks the code tables at their edges, the decoding of path columns, and the lookups that
 * commands make against a state registry: is a kind managed, is the library open, is a vault
 * unlocked. Each registry test builds its own registry and adds states step by step, so the same
 * call is seen to fail before a state is managed and to succeed after. The session test drives the
 * store with a clock it moves by hand.
 */
#include "app_state/shared_codes.hpp"

#include <gtest/gtest.h>

#include "app_state/managed_state.hpp"
#include "ipc/state_types.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/config.hpp"
#include "media_lib/database.hpp"
#include "test-support/env.hpp"

namespace kz::commands {
namespace {

TEST(FileType, FromStoredCode) {
  EXPECT_EQ(file_type_from_code(1), FileType::Image);
  EXPECT_EQ(file_type_from_code(2), FileType::Video);
  EXPECT_EQ(file_type_from_code(3), FileType::Document);
  EXPECT_EQ(file_type_from_code(4), FileType::Audio);
  // Takes in both neighbours of the valid range 1 to 4, so a shifted bound shows up.
  for (std::int64_t code : {0, -1, 5, 99}) EXPECT_EQ(file_type_from_code(code), FileType::Unknown) << code;
  EXPECT_EQ(file_type_name(FileType::Audio), "audio");
  EXPECT_EQ(file_type_from_name("document"), FileType::Document);
  EXPECT_EQ(file_type_from_name("Video"), std::nullopt);
}

// Covers an absent code, both sides of the range 1 to 16, and codes 8 and 9, which are in range
// yet share the generic type with the fallback.
TEST(MimeType, ForCode) {
  const std::pair<std::optional<std::int64_t>, std::string_view> cases[] = {
      {std::nullopt, "application/octet-stream"},
      {0, "application/octet-stream"},
      {17, "application/octet-stream"},
      {-3, "application/octet-stream"},
      {1, "image/png"},
      {6, "application/vnd.rar"},
      {8, "application/octet-stream"},
      {9, "application/octet-stream"},
      {12, "video/mp4"},
      {13, "audio/mp4"},
      {16, "image/heic"},
  };
  // -100 labels the absent code in a failure message; no other case uses it.
  for (const auto& [code, mime] : cases) EXPECT_EQ(mime_type_for_code(code), mime) << code.value_or(-100);
}

TEST(SealedPrefix, OnlyAFirstSegmentNamedSealed) {
  EXPECT_TRUE(strip_sealed_prefix("sealed/ab/cd/x.jpg"));
  EXPECT_TRUE(strip_sealed_prefix("sealed/"));
  EXPECT_FALSE(strip_sealed_prefix("sealed"));
  EXPECT_FALSE(strip_sealed_prefix("sealedx/a.jpg"));
  EXPECT_FALSE(strip_sealed_prefix("ab/sealed/a.jpg"));
  EXPECT_FALSE(strip_sealed_prefix("Sealed/a.jpg"));
}

TEST(LibPath, IsTextOnly) {
  auto db = sqlite::Connection::open_memory();
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE folders (id INTEGER PRIMARY KEY, path TEXT)"));
  // The first path has a space and a non-ASCII letter and must come back unchanged; the NULL in
  // the second must be an error, not an empty path.
  ASSERT_TRUE(db->exec("INSERT INTO folders VALUES (1, '/media/ä b'), (2, NULL)"));
  auto st = db->prepare("SELECT path FROM folders ORDER BY id");
  ASSERT_TRUE(st);
  // value_or(false) makes both a failed step and a missing row stop the test here, before the
  // column is read.
  ASSERT_TRUE(st->step().value_or(false));
  auto path = decode_lib_path(*st, 0);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->text, "/media/ä b");
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_FALSE(decode_lib_path(*st, 0));
}

TEST(StateTypes, KindsAreManagedOnlyWhenTheirTypeIsRegistered) {
  app::StateRegistry registry;
  // Casting the numbers from 0 up to the count reaches each kind only while the enumerators run
  // from zero without gaps.
  for (int k = 0; k < app::kStateKindCount; ++k) EXPECT_FALSE(is_managed(registry, static_cast<app::StateKind>(k)));
  registry.manage(app::StartupFailureState{});
  registry.manage(app::AppPaths::build("/d", "/c"));
  EXPECT_TRUE(is_managed(registry, app::StateKind::StartupFailure));
  EXPECT_TRUE(is_managed(registry, app::StateKind::AppPaths));
  // Handed over as a shared_ptr, unlike the two values above: the registry must file it under
  // CleanupStore and not under the pointer type, or the kind would not be found.
  registry.manage(std::make_shared<e2e_core::CleanupStore>());
  EXPECT_TRUE(is_managed(registry, app::StateKind::CleanupStore));
  EXPECT_FALSE(is_managed(registry, app::StateKind::ActiveSessionSlot));
}

// Uses a real database file, and checks that the pool handed out is the very object that was
// managed, not a second one opened on the same path.
TEST(RequireOpenLibraryPool, AnswersTheManagedDatabase) {
  kz::testing::TempDir dir;
  media_lib::PoolOptions options;
  options.path = dir.path() / "data.db";
  auto database = media_lib::Database::open(options);
  ASSERT_TRUE(database) << database.error().message;
  app::StateRegistry states;
  EXPECT_FALSE(require_open_library_pool(states));
  EXPECT_FALSE(is_managed(states, app::StateKind::Database));
  states.manage(*database);
  states.manage(std::make_shared<media_lib::ActiveLibrary>());
  auto pool = require_open_library_pool(states);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->get(), database->get());
  EXPECT_TRUE(is_managed(states, app::StateKind::Database));
  EXPECT_TRUE(is_managed(states, app::StateKind::ActiveLibrary));
  // These release the test's own two references. The registry keeps its own until states is
  // destroyed, which still comes before dir, as dir was declared first and so goes last.
  pool->reset();
  database->reset();
}

TEST(HasUnlockedVault, OnlyALiveActiveSession) {
  // The session store only needs the core configured; these values play no part in the lookup.
  e2e_core::CoreConfig config;
  config.protocol_version = 1;
  config.session_ttl_secs = 60;
  e2e_core::install_config(config);
  std::uint64_t now = 1'000'000;
  // The store reads the time through this reference to now, so moving the variable ages a session
  // without any waiting.
  e2e_core::SessionStore sessions([&] { return now; });
  EXPECT_FALSE(has_unlocked_vault(sessions, std::nullopt));
  EXPECT_FALSE(has_unlocked_vault(sessions, std::string("no-such-session")));
  auto session = sessions.open_session("vault-1", 1, 60, e2e_core::SecretBytes(std::size_t{32}));
  ASSERT_TRUE(session);
  EXPECT_TRUE(has_unlocked_vault(sessions, session->id));
  // The slot holds the id of the active session, and this overload reads it from there; an empty
  // slot must answer false even though the store has a live session.
  app::ActiveSessionSlot slot;
  EXPECT_FALSE(has_unlocked_vault(sessions, slot));  // a live session that is not the active one
  slot.set(session->id);
  EXPECT_TRUE(has_unlocked_vault(sessions, slot));
  // The clock counts milliseconds and the lifetime is 60 seconds: opened at 1,000,000 the session
  // ends at 1,060,000, and now becomes 1,061,000.
  now += 61'000;  // past its expiry: dropped when looked up
  EXPECT_FALSE(has_unlocked_vault(sessions, slot));
  EXPECT_FALSE(has_unlocked_vault(sessions, session->id));
  // Zero shows that the failed lookups removed the expired session from the store instead of
  // merely hiding it.
  EXPECT_EQ(sessions.size(), 0u);
}

// The pool lookup is a template over the database type, so a plain struct can be managed and asked
// for without opening a file. The 5 lets the test see that it reached the managed object.
struct FakeDatabase {
  int pool = 5;
};

TEST(RequireOpenLibraryPool, AnswersInvalidParamWhenNotOpen) {
  app::StateRegistry states;
  auto missing = require_open_library_pool<FakeDatabase>(states);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, app_file::ErrorCode::InvalidParam);
  EXPECT_EQ(missing.error().message, "the library is not open");
  EXPECT_FALSE(missing.error().reason);
  // The text helper must give the same sentence as the error, since both report the same
  // condition.
  EXPECT_EQ(library_not_open_text(states), "the library is not open");
  // The same registry now answers with the database: the lookup asks afresh on each call and does
  // not remember the earlier miss.
  states.manage(FakeDatabase{});
  auto open = require_open_library_pool<FakeDatabase>(states);
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)->pool, 5);
}

// When the start could not open the library, the calls that need it give the start's sentence
// as a database error, not a parameter error; a start without a failure keeps the old answer.
TEST(RequireOpenLibraryPool, AfterAFailedStartAnswersTheStartsSentence) {
  struct Case {
    const char* name;
    std::optional<app::StartupFailure> failure;
    app_file::ErrorCode code;
    const char* message;
  };
  // The flag at the end of a StartupFailure picks the sentence: true gives the fixed one about a
  // wrong key or damaged file and leaves the recorded text out, false appends that text to "The
  // library could not be opened: ".
  const Case cases[] = {
      {"no failure recorded", std::nullopt, app_file::ErrorCode::InvalidParam, "the library is not open"},
      {"the key opens no database in the file",
       app::StartupFailure{"Failed to initialize database: file is not a database", "/d/db-backups", true},
       app_file::ErrorCode::DatabaseError,
       "The library could not be opened: the database key is wrong or the file is damaged."},
      {"another reason", app::StartupFailure{"Failed to run migrations: disk I/O error", "/d/db-backups", false},
       app_file::ErrorCode::DatabaseError, "The library could not be opened: Failed to run migrations: disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, so that the failure recorded for one cannot answer for the
    // next.
    app::StateRegistry states;
    states.manage(app::StartupFailureState{c.failure});
    // No FakeDatabase is managed in any case, so the outcome depends on the recorded failure
    // alone.
    auto missing = require_open_library_pool<FakeDatabase>(states);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, c.code);
    EXPECT_EQ(missing.error().message, c.message);
    EXPECT_FALSE(missing.error().reason);
    EXPECT_EQ(library_not_open_text(states), c.message);
  }
}

}  // namespace
}  // namespace kz::commands
