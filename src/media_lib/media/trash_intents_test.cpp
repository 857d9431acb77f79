// Intent records and their recovery on a real library: a record reads back as written, and
// recovery makes an item whole by what its transaction did, in each state a crash can leave.
#include "media_lib/media/trash_intents.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/resource_test_support.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kIntentBatch = 1'718'000'000'000;

std::string read_intent_text(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

TEST(TrashIntentFormat, ReadsBackAsWrittenAndRefusesAnythingElse) {
  const TrashIntent intent{"delete", 42, kIntentBatch, {{7, "/lib/a b.mov", "/d/.trash/42__a b.mov"}},
                           {{"/lib/a b.mov", 2049, 123456}}, {"/d/e2e/media/x.kzib"}};
  const auto back = parse_trash_intent(serialize_trash_intent(intent));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, intent);
  for (std::string_view bad : {"", "{", "[]", R"({"kind":"trash"})", R"({"kind":"","item_id":1,"trashed_at_ms":null,"moves":[],"desktop":[],"ciphertext":[]})"}) {
    EXPECT_FALSE(parse_trash_intent(bad)) << bad;
  }
  EXPECT_EQ(intent_dir_for("/d/.trash"), fs::path("/d/.trash-intents"));
}

TEST(TrashIntentFormat, ACallsRecordHoldsEveryItemAndAnItemsRecordReadsAsOne) {
  const std::vector<TrashIntent> call{{"trash", 1, kIntentBatch, {{7, "/lib/a.mov", "/d/.trash/1__a.mov"}}, {}, {}},
                                      {"trash", 2, kIntentBatch, {{8, "/lib/b.mov", "/d/.trash/2__b.mov"}}, {}, {}}};
  const auto back = parse_trash_intents(serialize_trash_intents(call));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, call);
  const auto one = parse_trash_intents(serialize_trash_intent(call[1]));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<TrashIntent>{call[1]});
  for (std::string_view bad : {R"({"intents":{}})", R"({"intents":[{"kind":"trash"}]})", R"({"intents":[],"x":1})",
                               R"({"intents":[1]})"}) {
    EXPECT_FALSE(parse_trash_intents(bad)) << bad;
  }
}

// The record's text is the JSON library's own compact form of it (the form it always had), for
// names of every kind: quotes, backslashes, control characters, non-ASCII and bytes that are not
// UTF-8 (written as the replacement character, as the library writes them).
TEST(TrashIntentFormat, TheTextIsTheLibrarysOwnFormForNamesOfEveryKind) {
  const std::vector<std::string> names{"/lib/a b.mov", "/lib/say \"hi\".mov", "/lib/back\\slash.mov", "/lib/tab\t.mov",
                                       "/lib/nl\n\x01\x1f\x7f.mov", "/lib/caf\xc3\xa9 \xf0\x9f\x8e\xac.mov",
                                       "/lib/latin1 \xe9\xff.mov", ""};
  std::vector<TrashIntent> call;
  for (size_t i = 0; i < names.size(); ++i) {
    call.push_back({"delete", static_cast<int64_t>(i) - 3, i % 2 ? std::optional<int64_t>(-kIntentBatch) : std::nullopt,
                    {{static_cast<int64_t>(i), names[i], names[(i + 1) % names.size()]}},
                    {{names[i], UINT64_MAX - i, i}}, {names[i], names[0]}});
  }
  call.push_back({"trash", 9, std::nullopt, {}, {}, {}});
  for (const std::string& text : {serialize_trash_intents(call), serialize_trash_intent(call[1])}) {
    const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    EXPECT_EQ(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), text);
  }
  // What is UTF-8 reads back as it was.
  std::vector<TrashIntent> valid = call;
  std::erase_if(valid, [](const TrashIntent& t) { return serialize_trash_intent(t).find("latin1") != std::string::npos; });
  ASSERT_EQ(valid.size(), call.size() - 2);
  const auto back = parse_trash_intents(serialize_trash_intents(valid));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, valid);
}

class TrashRecoveryTest : public ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    trash_ = dir_ / "data/.trash";
  }
  MediaItem item(int64_t id) { return get_media_item(*db_, id).value_or(MediaItem{}); }
  // A record as a process that died would have left it.
  void leave_record(const TrashIntent& intent) {
    auto r = IntentRecord::begin(intent_dir_for(trash_), intent);
    ASSERT_TRUE(r);
  }  // released (not finished): the file stays for recovery
  size_t recover() { return recover_trash_intents(*db_, trash_, nullptr); }
  bool records_left() {
    const fs::path d = intent_dir_for(trash_);
    return fs::exists(d) && !fs::is_empty(d);
  }

  fs::path trash_;
};

TEST_F(TrashRecoveryTest, AnUncommittedTrashComesBackAndACommittedOneIsCompleted) {
  const int64_t moved = add_item({.name = "moved.mov", .imported_at = 1});
  const int64_t done = add_item({.name = "done.mov", .imported_at = 2});
  const int64_t copied = add_item({.name = "copied.mov", .imported_at = 3});
  const fs::path moved_out = item(moved).path, done_out = item(done).path, copied_out = item(copied).path;

  // Moved into the trash with its sidecar, but the rows never changed.
  const fs::path moved_in = trash_ / fmt::format("{}__moved.mov", moved);
  fs::create_directories(trash_);
  std::ofstream(trash_sidecar_path(moved_in)) << serialize_trash_sidecar(new_trash_sidecar_metadata(moved_out.string()));
  fs::rename(moved_out, moved_in);
  std::ofstream(fs::path(moved_in.string() + ".tmp.0123456789abcdef")) << "half a copy";
  leave_record({"trash", moved, kIntentBatch, {{0, moved_out.string(), moved_in.string()}}, {}, {}});

  // Committed, but its sidecar was lost; and one whose source stayed beside its copy.
  ASSERT_TRUE(trash_media(trash_, *db_, std::vector<MediaItem>{item(done), item(copied)}, kIntentBatch));
  const fs::path done_in = item(done).path, copied_in = item(copied).path;
  fs::remove(trash_sidecar_path(done_in));
  fs::copy_file(copied_in, copied_out);
  leave_record({"trash", done, kIntentBatch, {{0, done_out.string(), done_in.string()}}, {}, {}});
  leave_record({"trash", copied, kIntentBatch, {{0, copied_out.string(), copied_in.string()}}, {}, {}});

  EXPECT_EQ(recover(), 3u);
  EXPECT_TRUE(fs::is_regular_file(moved_out));
  EXPECT_FALSE(fs::exists(moved_in));
  EXPECT_FALSE(fs::exists(trash_sidecar_path(moved_in)));
  EXPECT_FALSE(fs::exists(moved_in.string() + ".tmp.0123456789abcdef"));
  EXPECT_EQ(read_intent_text(trash_sidecar_path(done_in)), serialize_trash_sidecar(new_trash_sidecar_metadata(done_out.string())));
  EXPECT_FALSE(fs::exists(copied_out));
  EXPECT_TRUE(fs::is_regular_file(copied_in));
  EXPECT_FALSE(records_left());
}

TEST_F(TrashRecoveryTest, ARestoreFollowsItsTransactionAndARunningCallsRecordIsLeftAlone) {
  const int64_t back = add_item({.name = "back.mov", .imported_at = 1});
  const int64_t stays = add_item({.name = "stays.mov", .imported_at = 2});
  const fs::path back_out = item(back).path, stays_out = item(stays).path;
  ASSERT_TRUE(trash_media(trash_, *db_, std::vector<MediaItem>{item(back), item(stays)}, kIntentBatch));
  const fs::path back_in = item(back).path, stays_in = item(stays).path;

  // "back" committed its restore before the crash (its sidecar was not removed yet); "stays"
  // was moved out but its transaction never ran.
  ASSERT_TRUE(restore_media(trash_, *db_, std::vector<RestoreRequest>{RestoreRequest::from_item(item(back))}));
  std::ofstream(trash_sidecar_path(back_in)) << "{}";
  leave_record({"restore", back, kIntentBatch, {{0, back_out.string(), back_in.string()}}, {}, {}});
  fs::rename(stays_in, stays_out);
  leave_record({"restore", stays, kIntentBatch, {{0, stays_out.string(), stays_in.string()}}, {}, {}});

  // A record of a call still running here is not touched.
  auto running = IntentRecord::begin(intent_dir_for(trash_), {"trash", stays, kIntentBatch, {}, {}, {}});
  ASSERT_TRUE(running);
  EXPECT_EQ(recover(), 2u);
  EXPECT_TRUE(fs::exists(running->path()));
  running->finish();
  EXPECT_FALSE(records_left());

  EXPECT_TRUE(fs::is_regular_file(back_out));
  EXPECT_FALSE(fs::exists(trash_sidecar_path(back_in)));
  EXPECT_TRUE(fs::is_regular_file(stays_in));
  EXPECT_TRUE(fs::exists(trash_sidecar_path(stays_in)));
  EXPECT_FALSE(fs::exists(stays_out));
}

// One record for a whole call, left by a process that died in the middle of it: each item is
// made whole by its own transaction. The first committed (its unflushed sidecar came back
// empty), the second was moved but never committed, the third got no further than its sidecar.
TEST_F(TrashRecoveryTest, ACallsRecordMakesEachItemWholeByItsOwnTransaction) {
  const int64_t committed = add_item({.name = "committed.mov", .imported_at = 1});
  const int64_t moved = add_item({.name = "moved.mov", .imported_at = 2});
  const int64_t planned = add_item({.name = "planned.mov", .imported_at = 3});
  const fs::path committed_out = item(committed).path, moved_out = item(moved).path, planned_out = item(planned).path;
  ASSERT_TRUE(trash_media(trash_, *db_, std::vector<MediaItem>{item(committed)}, kIntentBatch));
  const fs::path committed_in = item(committed).path;
  std::ofstream(trash_sidecar_path(committed_in), std::ios::trunc).flush();
  const fs::path moved_in = trash_ / fmt::format("{}__moved.mov", moved);
  const fs::path planned_in = trash_ / fmt::format("{}__planned.mov", planned);
  for (const auto& [out, in] : {std::pair{moved_out, moved_in}, {planned_out, planned_in}})
    std::ofstream(trash_sidecar_path(in)) << serialize_trash_sidecar(new_trash_sidecar_metadata(out.string()));
  fs::rename(moved_out, moved_in);
  {
    auto record = CallIntentRecord::begin(
        intent_dir_for(trash_), {{"trash", committed, kIntentBatch, {{0, committed_out.string(), committed_in.string()}}, {}, {}},
                                 {"trash", moved, kIntentBatch, {{0, moved_out.string(), moved_in.string()}}, {}, {}},
                                 {"trash", planned, kIntentBatch, {{0, planned_out.string(), planned_in.string()}}, {}, {}}});
    ASSERT_TRUE(record);
    EXPECT_EQ(files_named_by_open_intents(trash_), (std::set<fs::path>{committed_in, moved_in, planned_in}));
  }  // forgotten as live: the file stays for recovery

  EXPECT_EQ(recover(), 1u);
  EXPECT_FALSE(records_left());
  EXPECT_TRUE(files_named_by_open_intents(trash_).empty());
  EXPECT_TRUE(fs::is_regular_file(committed_in));
  EXPECT_EQ(read_intent_text(trash_sidecar_path(committed_in)),
            serialize_trash_sidecar(new_trash_sidecar_metadata(committed_out.string())));
  for (const auto& [out, in] : {std::pair{moved_out, moved_in}, {planned_out, planned_in}}) {
    EXPECT_TRUE(fs::is_regular_file(out)) << out;
    EXPECT_FALSE(fs::exists(in)) << in;
    EXPECT_FALSE(fs::exists(trash_sidecar_path(in))) << in;
  }
}

}  // namespace
}  // namespace kz::media_lib::test
