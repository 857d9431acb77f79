/*
 * Drives the semantic index from end to end on a real library database, with tiny ONNX towers
 * whose vectors are known in advance. A test fills the library with generated media, builds a
 * search over a model pack, installs the pack's files and then runs index passes or queries.
 * Search, event bus and strip waker are shared between the fixture and the worker, so a test can
 * read counters, events and wake-ups after a pass. Installing is a separate step from building the
 * search, which lets tests ask questions before a model exists. Colours carry the proof: a vector
 * close to magenta's shows which file was embedded.
 */
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ai/semantic_catalog.hpp"
#include "ai/semantic_commands.hpp"
#include "ai/semantic_dao.hpp"
#include "ai/semantic_encoders.hpp"
#include "ai/semantic_ranker.hpp"
#include "ai/semantic_search.hpp"
#include "ai/semantic_worker.hpp"
#include "app-support/event_bus.hpp"
#include "clip-embed/vector.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "model-store-testing/test_units.hpp"
#include "video_frame/frame_strip_store.hpp"
#include "video_frame/video_frame_test_support.hpp"

namespace kz::ai {
namespace {

namespace fs = std::filesystem;
namespace ms = model_store;
using video_frame::test::make_media;

// Holds both the model files and expected.json; the path comes from a macro that the build has to
// define.
const fs::path kTowers = KZ_TINY_TOWERS;

// A file that cannot be opened yields an empty string, not an error, so a wrong path shows up
// later, for instance as a JSON parse exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A missing key throws from at(), which fails the test instead of comparing against an empty
// vector.
std::vector<float> expected_vector(const std::string& key) {
  auto j = nlohmann::json::parse(read_file(kTowers / "expected.json"));
  return j.at(key).get<std::vector<float>>();
}

// Stops at the shorter input, so an empty vector scores 0 and misses a lower bound such as 0.98.
// The result is a cosine only when both vectors have unit length.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += a[i] * b[i];
  return s;
}

// A library database, a semantic pack installed from the tiny towers, and the index worker's
// folders.
class SemanticWorkerTest : public media_lib::test::MediaLibraryFixture {
 protected:
  // The base set-up runs first because the library has to exist even for a skipped test's
  // tear-down. Skipping here keeps the test body from running, including bodies that make no
  // media.
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    if (!video_frame::test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }

  // Builds the pack and a search attached to the library, but puts no model in place; that takes
  // install(). Units go in as tokenizer, text, vision, and code that installs by index depends on
  // this order.
  std::shared_ptr<SemanticSearch> make_search(const std::string& tokenizer_file = "tokenizer.json",
                                              const std::string& text_file = "text.onnx",
                                              const std::string& vision_file = "vision.onnx") {
    const std::vector<std::pair<std::string, std::string>> units = {
        {"tok", read_file(kTowers / tokenizer_file)}, {"text", read_file(kTowers / text_file)},
        {"vision", read_file(kTowers / vision_file)}};
    // The names under which the units are installed. They differ from the tower files' own names,
    // so installing copies from one name to the other.
    const char* names[] = {"tokenizer.json", "text_model_int8.onnx", "vision_model.onnx"};
    std::vector<ms::ModelSpec> specs;
    for (size_t i = 0; i < units.size(); ++i) {
      specs.push_back(ms::testing::file_unit("siglip2-" + units[i].first, names[i], units[i].second, "http://127.0.0.1/x"));
    }
    // Replaces the fixture's pack on each call, while an earlier search still uses the pack it was
    // given. Packs built here share the models_ folder, so files left there by one test step can
    // be seen by the next.
    pack_ = ms::new_model_pack(models_, specs, {}, "t", nullptr, {});
    auto search = std::make_shared<SemanticSearch>(pack_);
    search->attach_database(db_);
    return search;
  }
  // Stages each unit in its own numbered folder and then finalises it into the pack. The ASSERT
  // returns from this helper alone: the calling test goes on after a failure here.
  void install(const std::shared_ptr<SemanticSearch>& search) {
    const auto& specs = search->pack().specs();
    const std::string files[] = {"tokenizer.json", "text.onnx", "vision.onnx"};
    for (size_t i = 0; i < specs.size(); ++i) {
      const fs::path root = dir_ / "staging" / std::to_string(i);
      fs::create_directories(root);
      // Index 0 is the tokenizer and follows installed_tokenizer_; the two towers are fixed. A
      // test with other towers has to stage them itself.
      fs::copy_file(kTowers / (i == 0 ? installed_tokenizer_ : files[i]), root / specs[i].name,
                    fs::copy_options::overwrite_existing);
      ASSERT_TRUE(ms::finalize_unit(search->pack(), specs[i], root, dir_ / "staging"));
    }
  }
  // Leaves the gate empty and both time limits at their defaults; a test that needs another wait
  // changes its own copy.
  IndexWorkerEnv env_for(std::shared_ptr<SemanticSearch> search) {
    IndexWorkerEnv env;
    env.search = std::move(search);
    env.bus = bus_;
    env.waker = waker_;
    env.thumbnails_dir = thumbs_;
    env.work_dir = dir_ / "cache" / "semantic-work";
    return env;
  }
  // Follows the item's master resource to its content, so the answer changes when the resource is
  // pointed at another content, as the twin video's is.
  std::string hash_of(int64_t id) {
    return text("SELECT c.hash FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id JOIN contents c ON "
                "c.id = r.content_id WHERE a.id = " + std::to_string(id));
  }
  // An image item whose file is a copy of `source`.
  int64_t add_picture(const std::string& name, const fs::path& source, int64_t imported_at) {
    // The item is registered without a file, then the real picture is put where the library
    // expects it. Copies of one picture still count as separate contents: forty copies give forty
    // index rows.
    const int64_t id = add_item({.name = name, .file_type = 1, .imported_at = imported_at, .create_file = false});
    fs::copy_file(source, folder_path("A") / name, fs::copy_options::overwrite_existing);
    return id;
  }
  // Answers an empty vector both for a missing row and for a NULL vector; use rows() where the
  // difference matters.
  std::vector<uint8_t> stored(const std::string& hash) {
    auto blob = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<std::vector<uint8_t>> {
      auto st = c.prepare("SELECT vector FROM content_embeddings WHERE hash = ?");
      if (!st) return std::unexpected(st.error());
      (void)st->bind(1, hash);
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row || st->is_null(0)) return std::vector<uint8_t>{};
      auto b = st->column_blob(0);
      // The bytes are copied while the statement is alive, because SQLite's column memory does not
      // outlast it.
      return std::vector<uint8_t>(b.begin(), b.end());
    });
    EXPECT_TRUE(blob);
    return blob ? *blob : std::vector<uint8_t>{};
  }
  // The condition is pasted into the SQL as it is; the default "1" is true for every row.
  int64_t rows(const std::string& where = "1") {
    return scalar("SELECT COUNT(*) FROM content_embeddings WHERE " + where);
  }
  std::vector<app_support::IndexProgress> progress_events() {
    std::vector<app_support::IndexProgress> out;
    // Drains what is waiting without blocking. Events of other kinds are taken out and dropped,
    // and any result that is not a value ends the loop.
    for (;;) {
      auto r = events_.try_recv();
      if (r.kind != decltype(r)::Kind::Value) break;
      if (auto* p = std::get_if<app_support::WebviewEvent::SemanticIndexProgress>(&r.value->value)) out.push_back(p->payload);
    }
    return out;
  }

  // The dir_ of these folders belongs to the base class, which is built before the members here.
  fs::path models_ = dir_ / "cache" / "models";
  fs::path thumbs_ = dir_ / "cache" / "video_thumbs";
  std::string installed_tokenizer_ = "tokenizer.json";
  std::shared_ptr<ms::ModelPack> pack_;
  std::shared_ptr<app_support::BusState> bus_ = app_support::make_bus_state();
  // Must stay below bus_, since members are built in order of declaration. Subscribing before the
  // test body starts means that events from its first pass can be received.
  app_support::BroadcastReceiver<app_support::WebviewEvent> events_ = app_support::subscribe(*bus_);
  std::shared_ptr<video_frame::FrameStripWaker> waker_ = std::make_shared<video_frame::FrameStripWaker>();
};

// Compares both towers with stored reference vectors and checks that queries differing in outer
// blanks meet in the cache.
TEST_F(SemanticWorkerTest, TowersAnswerWhatNumpyComputes) {
  auto search = make_search();
  install(search);
  ASSERT_TRUE(semantic_ready(*search));
  auto files = model_files(*search);
  ASSERT_TRUE(files);
  auto vision = load_vision_encoder(*files);
  ASSERT_TRUE(vision) << vision.error();
  clip_embed::Image solid{224, 224, {}};
  // Fills 224 × 224 pixels with three bytes each, 150528 in total, in the same colour that the
  // reference key names.
  for (int i = 0; i < 224 * 224; ++i) solid.rgb.insert(solid.rgb.end(), {255, 0, 128});
  std::vector<clip_embed::Image> two = {solid, solid};
  auto vectors = vision->embed_images(two);
  ASSERT_TRUE(vectors) << vectors.error().text();
  ASSERT_EQ(vectors->size(), 2u);
  const auto want = expected_vector("solid_255_0_128");
  // Checks the second image of the batch, so a mistake in splitting the output into rows would
  // show, which the first row could hide.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*vectors)[1][i], want[i], 1e-5f) << i;
  // An empty batch is a success with no vectors, not an error.
  EXPECT_TRUE(vision->embed_images({}).value().empty());

  auto text = embed_text(*search, "  A dog on the beach \n");
  ASSERT_TRUE(text) << text.error().text();
  const auto want_text = expected_vector("text_a_dog_on_the_beach");
  for (size_t i = 0; i < want_text.size(); ++i) EXPECT_NEAR((**text)[i], want_text[i], 1e-5f) << i;
  // The same text with or without blanks shares one cache entry.
  auto again = embed_text(*search, "A dog on the beach");
  ASSERT_TRUE(again);
  // Compares addresses, not values: a second run of the tower would give equal numbers in another
  // object.
  EXPECT_EQ(text->get(), again->get());
}

// Pins the cache size, its order of eviction and its independence from the loaded text tower.
TEST_F(SemanticWorkerTest, QueryCacheKeepsSixteenTexts) {
  auto search = make_search();
  install(search);
  auto first = embed_text(*search, "red car");
  ASSERT_TRUE(first);
  // With "red car" this makes 1 + 15 = 16 texts, the most that the cache holds.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(embed_text(*search, "dog " + std::to_string(i)));
  EXPECT_EQ(search->query_cache().find("red car"), *first);  // 16 texts: still there
  ASSERT_TRUE(embed_text(*search, "the seventeenth"));
  // The lookup two lines up did not save the entry, so find() does not count as a use that keeps a
  // text in the cache.
  EXPECT_FALSE(search->query_cache().find("red car"));
  // Idle unloading keeps the cache; the next query loads the tower again.
  EXPECT_TRUE(unload_idle_text_encoder(*search, std::chrono::seconds(0)));
  EXPECT_FALSE(search->text_slot().encoder);
  EXPECT_TRUE(search->query_cache().find("the seventeenth"));
  // "red car" was evicted above, so it has to be computed again. A text still in the cache would
  // not prove that the tower is reloaded.
  ASSERT_TRUE(embed_text(*search, "red car"));
  EXPECT_TRUE(search->text_slot().encoder);
  // The tower was used a moment ago, far less than an hour, so it stays loaded.
  EXPECT_FALSE(unload_idle_text_encoder(*search, std::chrono::hours(1)));
}

// Runs each set of model files through a fresh install and checks text and image tower apart,
// since one may load while the other fails.
TEST_F(SemanticWorkerTest, BrokenModelsAnswerTheirTexts) {
  struct Case {
    const char* tokenizer;
    const char* text;
    const char* vision;
    const char* text_error;    // prefix, or empty for success
    const char* vision_error;  // prefix, or empty for success
  };
  // The first case breaks the text side alone, the second loads despite its tokenizer, and in the
  // third both towers load files whose outputs do not fit. The flat text output has three
  // dimensions, [1, 64, 8], where two are expected.
  const std::vector<Case> cases = {
      {"tokenizer_nopad.json", "text.onnx", "vision.onnx", "cannot load the tokenizer ", ""},
      {"tokenizer_noeos.json", "text.onnx", "vision.onnx", "", ""},
      {"tokenizer.json", "text_flat.onnx", "vision_renamed.onnx",
       "the model does not match its spec: expected an [n, dim] output, got [1, 64, 8]",
       "the model does not match its spec: the image tower wants input `pixel_values` and output `pooler_output`, the "
       "model has inputs [\"pixel_values\"] and outputs [\"image_embeds\"]"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's models; the new pack uses the same folder and would otherwise
    // find them.
    fs::remove_all(models_);
    auto search = make_search(c.tokenizer, c.text, c.vision);
    installed_tokenizer_ = c.tokenizer;
    // Install the named files (the units were made from them).
    const auto& specs = search->pack().specs();
    const std::string files[] = {c.tokenizer, c.text, c.vision};
    for (size_t i = 0; i < specs.size(); ++i) {
      const fs::path root = dir_ / "staging" / std::to_string(i);
      fs::create_directories(root);
      fs::copy_file(kTowers / files[i], root / specs[i].name, fs::copy_options::overwrite_existing);
      ASSERT_TRUE(ms::finalize_unit(search->pack(), specs[i], root, dir_ / "staging"));
    }
    auto text = embed_text(*search, "red car");
    if (std::string(c.text_error).empty()) {
      // The message after << is evaluated only on failure, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(text) << c.tokenizer << ": " << text.error().text();
    } else {
      ASSERT_FALSE(text) << c.tokenizer;
      // rfind with position 0 tests for a prefix. The tokenizer error has variable text in the
      // middle, so its start and its end are checked separately.
      EXPECT_EQ(text.error().text().rfind(c.text_error, 0), 0u) << text.error().text();
      if (std::string(c.tokenizer) == "tokenizer_nopad.json") {
        EXPECT_TRUE(text.error().text().ends_with(": no token `<pad>` in the vocabulary")) << text.error().text();
      }
    }
    auto vision = load_vision_encoder(*model_files(*search));
    if (std::string(c.vision_error).empty()) {
      EXPECT_TRUE(vision);
    } else {
      ASSERT_FALSE(vision);
      EXPECT_EQ(vision.error(), c.vision_error);
    }
  }
  installed_tokenizer_ = "tokenizer.json";
}

// Shows that a pass takes at most kContentBatch contents and that the indexing flag outlives the
// last batch.
TEST_F(SemanticWorkerTest, FortyImagesInPassesOfSixteen) {
  const fs::path pic = dir_ / "src" / "red.jpg";
  make_media(pic, "-f lavfi -i color=c=0xFF0080:s=96x64 -frames:v 1");
  for (int i = 0; i < 40; ++i) add_picture("p" + std::to_string(i) + ".jpg", pic, 100 + i);
  auto search = make_search();
  install(search);
  IndexWorker worker(env_for(search));
  app_support::CancellationToken token;
  // 40 contents go as 16 + 16 + 8. The short third pass still reports work and leaves the flag
  // set; it takes a fourth, empty pass to clear it.
  for (int64_t expected : {16, 32, 40}) {
    auto pass = worker.run_index_pass(token);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_TRUE(*pass);
    EXPECT_TRUE(search->indexing());
    EXPECT_EQ(rows("vector IS NOT NULL"), expected);
  }
  auto last = worker.run_index_pass(token);
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
  EXPECT_FALSE(search->indexing());
  // Posts once more after the empty pass, so that the newest event certainly carries the final
  // counts and a cleared flag.
  emit_index_progress(env_for(search));
  auto events = progress_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().indexed, 40);
  EXPECT_EQ(events.back().total, 40);
  EXPECT_FALSE(events.back().indexing);
  // The vectors are those of the picture's colour.
  EXPECT_GT(dot(clip_embed::vector::dequantize_vector(stored(hash_of(1))), expected_vector("solid_255_0_128")), 0.98f);
}

// In the three readable cases the right source is magenta and the wrong one blue, so a single
// comparison tells which was embedded.
TEST_F(SemanticWorkerTest, SealedCoversAreNeverReadAndBrokenFilesGetANullRow) {
  // A magenta video whose cover path says "sealed": a blue picture lies there and must not be read.
  const int64_t video = add_item({.name = "clip.mp4", .imported_at = 10, .create_file = false});
  make_media(folder_path("A") / "clip.mp4",
             "-f lavfi -i color=c=0xFF0080:s=160x120:d=1:r=10 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  make_media(thumbs_ / "sealed" / "ab" / "cover.jpg", "-f lavfi -i color=c=blue:s=64x64 -frames:v 1");
  // Has no WHERE and so changes every content; this works because the video is the only one yet.
  // The later updates name their hash to keep this path intact.
  exec("UPDATE contents SET thumb_rel = 'sealed/ab/cover.jpg'");
  // A plain cover that escapes the cache folder is not read either.
  const int64_t escaping = add_item({.name = "escape.mp4", .imported_at = 11, .create_file = false});
  fs::copy_file(folder_path("A") / "clip.mp4", folder_path("A") / "escape.mp4");
  make_media(dir_ / "cache" / "outside.jpg", "-f lavfi -i color=c=blue:s=64x64 -frames:v 1");
  // Relative to the thumbnails folder this leads to outside.jpg one level up, a file that exists
  // and could be decoded. Only the path rule keeps it out.
  exec("UPDATE contents SET thumb_rel = '../outside.jpg' WHERE hash = '" + hash_of(escaping) + "'");
  // A plain readable cover is used as it is.
  const fs::path blue = dir_ / "src" / "blue.jpg";
  make_media(blue, "-f lavfi -i color=c=blue:s=64x64 -frames:v 1");
  // Here the roles are turned round: the item's own file is blue and its cover magenta, so a
  // magenta vector proves that the cover was used.
  const int64_t covered = add_picture("covered.jpg", blue, 12);
  make_media(thumbs_ / "12" / "34" / "cover.jpg", "-f lavfi -i color=c=0xFF0080:s=64x64 -frames:v 1");
  exec("UPDATE contents SET thumb_rel = '12/34/cover.jpg' WHERE hash = '" + hash_of(covered) + "'");
  // An image that cannot be decoded.
  const int64_t broken = add_item({.name = "broken.jpg", .file_type = 1, .imported_at = 13});

  auto search = make_search();
  install(search);
  auto env = env_for(search);
  IndexWorker worker(env);
  app_support::CancellationToken token;
  // Four contents fit in one batch of 16, so one pass handles them all.
  ASSERT_TRUE(worker.run_index_pass(token).value());
  const auto magenta = expected_vector("solid_255_0_128");
  for (int64_t id : {video, escaping, covered}) {
    EXPECT_GT(dot(clip_embed::vector::dequantize_vector(stored(hash_of(id))), magenta), 0.98f) << id;
  }
  // The NULL row is what marks the content as tried; without it the next pass would pick the file
  // up again.
  EXPECT_EQ(rows("vector IS NULL AND hash = '" + hash_of(broken) + "'"), 1);
  // Previews are removed at once.
  EXPECT_TRUE(fs::is_empty(env.work_dir));
  // Nothing left: the broken file is not tried again and counts as indexed.
  EXPECT_FALSE(worker.run_index_pass(token).value());
  auto status = index_status(*search, *db_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->indexed, 4u);
  EXPECT_EQ(status->total, 4u);
}

// Follows two videos through contents, frame sets, repair and removal, one step per pass.
TEST_F(SemanticWorkerTest, FramesAfterContentsMissingFramesRepairedVaultVectorsDropped) {
  const int64_t video = add_item({.name = "clip.mp4", .imported_at = 10, .create_file = false});
  make_media(folder_path("A") / "clip.mp4",
             "-f lavfi -i color=c=0xFF0080:s=160x120:d=1:r=10 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  const int64_t other = add_item({.name = "other.mp4", .imported_at = 11, .create_file = false});
  fs::copy_file(folder_path("A") / "clip.mp4", folder_path("A") / "other.mp4");
  const std::string h = hash_of(video), lost = hash_of(other);
  // Frames 0 and 2 of the first video exist (1 has no time); the second's folder is gone.
  for (int i : {0, 2}) {
    make_media(thumbs_ / *video_frame::frame_rel_path(h, i), "-f lavfi -i color=c=0xFF0080:s=64x48 -frames:v 1");
  }
  // The position in times_ms is the frame index, so the null is frame 1. Two sets equal
  // kFrameSetBatch, which lets one pass handle both.
  exec("INSERT INTO video_frame_sets (hash, times_ms, created_at_ms) VALUES ('" + h + "', '[0,null,2000]', 1), ('" +
       lost + "', '[0,1000]', 1)");
  exec("INSERT INTO video_frame_requests (hash, requested_at_ms) VALUES ('" + lost + "', 1)");

  auto search = make_search();
  install(search);
  IndexWorker worker(env_for(search));
  app_support::CancellationToken token;
  // Two contents leave room in the batch, yet no frame is embedded: a pass that found contents
  // leaves the frame sets for the next one.
  ASSERT_TRUE(worker.run_index_pass(token).value());  // contents first
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM content_frame_embeddings"), 0);
  const uint64_t woken = search->wake_count();
  ASSERT_TRUE(worker.run_index_pass(token).value());  // then the frame sets
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM content_frame_embeddings WHERE hash = '" + h + "' AND vector IS NOT NULL"), 2);
  EXPECT_EQ(text("SELECT group_concat(frame_index) FROM (SELECT frame_index FROM content_frame_embeddings WHERE hash = '" +
                 h + "' ORDER BY frame_index)"),
            "0,2");
  // The set without files went, its request stays, and the frame worker was woken.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_frame_sets WHERE hash = '" + lost + "'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_frame_requests WHERE hash = '" + lost + "'"), 1);
  // The deadline is already reached, so this succeeds only if a wake-up was pending and does not
  // wait for one.
  EXPECT_TRUE(waker_->wait_wake(token, std::chrono::steady_clock::now()));
  // The repair wakes the frame worker alone. The index worker's own counter stays as it was, so it
  // does not rouse itself.
  EXPECT_EQ(search->wake_count(), woken);

  // Moving the first video into a vault drops its vectors on the next pass.
  exec("UPDATE contents SET scope_tag = randomblob(16) WHERE hash = '" + h + "'");
  // Dropping vectors does not count as work: the pass returns false although it removed the rows
  // checked below.
  EXPECT_FALSE(worker.run_index_pass(token).value());
  EXPECT_EQ(rows("hash = '" + h + "'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM content_frame_embeddings"), 0);
}

// Runs the real loop in a thread to show that a wake-up, not the idle timeout, starts the first
// pass.
TEST_F(SemanticWorkerTest, AnInstallStartsAPassAtOnce) {
  const fs::path pic = dir_ / "src" / "red.jpg";
  make_media(pic, "-f lavfi -i color=c=0xFF0080:s=96x64 -frames:v 1");
  add_picture("p.jpg", pic, 1);
  auto search = make_search();
  auto env = env_for(search);
  // Far longer than the 120 second deadline below, so a pass within that time cannot come from the
  // timeout.
  env.idle_wait = std::chrono::hours(1);
  app_support::CancellationToken token;
  // The thread holds env and token by reference, so nothing may leave the test before join().
  std::thread loop([&] { IndexWorker(env).run(token); });
  // Not installed: the worker waits; an install and its wake-up start the pass.
  install(search);
  search->wake();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (rows() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rows(), 1);
  // No wake() follows, so cancelling alone has to end the hour-long wait, or join() would hang.
  token.cancel();
  loop.join();
  EXPECT_FALSE(search->indexing());
}

// Checks ranking by text and by a reference item, then the errors, in an order where each step
// alters what the next one finds.
TEST_F(SemanticWorkerTest, MediaListRanksByText) {
  const fs::path magenta = dir_ / "src" / "m.jpg";
  make_media(magenta, "-f lavfi -i color=c=0xFF0080:s=96x64 -frames:v 1");
  const int64_t a = add_picture("a.jpg", magenta, 1);
  const int64_t b = add_picture("b.jpg", magenta, 2);
  const int64_t unindexed = add_picture("c.jpg", magenta, 3);
  auto search = make_search();
  install(search);
  // Stored vectors written directly: a matches "red car" best, b less, c has none.
  auto query = embed_text(*search, "red car");
  ASSERT_TRUE(query);
  const auto& q = **query;
  std::vector<float> near = q, half(q.size());
  // Its score against q is 0.96 · |q|² + 0.2 · q[0]. For a q of unit length that is below the 1 of
  // the exact copy as long as q[0] is under 0.2.
  for (size_t i = 0; i < q.size(); ++i) half[i] = q[i] * 0.96f + (i == 0 ? 0.2f : 0.0f);
  ASSERT_TRUE(upsert_content_embedding(*db_, kModelKey, hash_of(a), clip_embed::vector::quantize_vector(near), 1));
  ASSERT_TRUE(upsert_content_embedding(*db_, kModelKey, hash_of(b), clip_embed::vector::quantize_vector(half), 1));
  auto ranker = semantic_ranker(search);
  auto in = inputs();
  in.criteria.semantic = media_lib::SemanticQuery{std::string("  red car ")};
  auto page = media_lib::list_medias(*db_, runtime_, ranker.get(), in, media_lib::SortField::Imported,
                                     media_lib::SortDirection::Desc, std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error().message;
  // Import date descending would give b before a, so this order shows that the score outranks the
  // sort field. The third picture has no vector and is left out.
  EXPECT_EQ(ids_of(*page), (std::vector<int64_t>{a, b}));
  (void)unindexed;

  // The three errors: a similar-to reference without a vector, a broken tokenizer, no model.
  in.criteria.semantic = media_lib::SemanticQuery{unindexed};
  auto not_indexed = media_lib::list_medias(*db_, runtime_, ranker.get(), in, media_lib::SortField::Imported,
                                            media_lib::SortDirection::Desc, std::nullopt, std::nullopt);
  ASSERT_FALSE(not_indexed);
  EXPECT_EQ(not_indexed.error().reason, "semantic_not_indexed");
  in.criteria.semantic = media_lib::SemanticQuery{a};
  auto similar = media_lib::list_medias(*db_, runtime_, ranker.get(), in, media_lib::SortField::Imported,
                                        media_lib::SortDirection::Desc, std::nullopt, std::nullopt);
  ASSERT_TRUE(similar);
  ASSERT_FALSE(similar->empty());
  // The reference item is part of its own result and comes first, being its own best match.
  EXPECT_EQ(similar->front().id, a);

  fs::remove_all(models_);
  // Deleting the files is not enough: a cached "red car" vector or a loaded tower could still
  // answer the query.
  search->clear_query_state();
  in.criteria.semantic = media_lib::SemanticQuery{std::string("red car")};
  auto not_ready = media_lib::list_medias(*db_, runtime_, ranker.get(), in, media_lib::SortField::Imported,
                                          media_lib::SortDirection::Desc, std::nullopt, std::nullopt);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().reason, "semantic_not_ready");
  EXPECT_EQ(not_ready.error().message, "smart search is not set up on this computer");

  auto broken = make_search();
  {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the file is copied.
    std::ofstream(dir_ / "bad.json") << "{\"model\": {\"type\": \"Mystery\"}}";
  }
  const auto& specs = broken->pack().specs();
  for (size_t i = 0; i < specs.size(); ++i) {
    const fs::path root = dir_ / "staging" / std::to_string(i);
    fs::create_directories(root);
    // The spec was made from the good tokenizer, yet finalising is expected to accept this other
    // file. The fault therefore appears when the tokenizer is loaded, not at install time.
    const fs::path source = i == 0 ? dir_ / "bad.json" : kTowers / (i == 1 ? "text.onnx" : "vision.onnx");
    fs::copy_file(source, root / specs[i].name, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(ms::finalize_unit(broken->pack(), specs[i], root, dir_ / "staging"));
  }
  auto failed = media_lib::list_medias(*db_, runtime_, semantic_ranker(broken).get(), in,
                                       media_lib::SortField::Imported, media_lib::SortDirection::Desc, std::nullopt,
                                       std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().reason, "semantic_failed");
  EXPECT_EQ(failed.error().message.rfind("smart search failed: cannot load the tokenizer ", 0), 0u) << failed.error().message;
  EXPECT_TRUE(failed.error().message.ends_with(": unknown model type Mystery")) << failed.error().message;
  installed_tokenizer_ = "tokenizer.json";
}

// A stored vector whose score with `q` is `target`: q's own quantised values under a chosen scale.
std::vector<uint8_t> blob_with_score(const std::vector<float>& q, float target) {
  // The blob starts with a four-byte float scale, followed by one signed byte per component, hence
  // the offset of 4 below.
  auto blob = clip_embed::vector::quantize_vector(q);
  float sum = -0.0f;
  for (size_t i = 0; i < q.size(); ++i) sum += q[i] * static_cast<float>(static_cast<int8_t>(blob[i + 4]));
  // The score is scale · sum, so dividing sets it: with a sum of 60 and a target of 0.12 the scale
  // is 0.002. Equal targets give identical bytes, which the test of equal scores needs. The sum
  // must not be zero.
  const float scale = target / sum;
  const auto bits = std::bit_cast<uint32_t>(scale);
  // Writes the scale with its lowest byte first, by shifts of 0, 8, 16 and 24 bits, whatever the
  // byte order of the machine.
  for (int i = 0; i < 4; ++i) blob[i] = static_cast<uint8_t>(bits >> (8 * i));
  return blob;
}

// 1200 ids split into 500 + 500 + 200. The counts equal the ids exactly, so a statement binds
// nothing else, and no ids give no statement at all.
TEST_F(SemanticWorkerTest, FrameHitIdsAreQueriedInChunksOf500) {
  std::vector<int64_t> ids(1200);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i + 1);
  auto statements = frame_hit_statements(ids);
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0].values().size(), 500u);
  EXPECT_EQ(statements[1].values().size(), 500u);
  EXPECT_EQ(statements[2].values().size(), 200u);
  EXPECT_TRUE(frame_hit_statements({}).empty());
}

// A frame is reported when it scores above the video's own vector; a tie goes to the cover.
TEST_F(SemanticWorkerTest, FrameHitsBeatTheCoverStrictly) {
  auto search = make_search();
  // Runs the handed-over work at once on the calling thread, so the test needs no task pool.
  auto direct = [](auto work) { return work(); };
  // A blank query answers [] even without a model.
  const int64_t solo = add_item({.name = "solo.mp4", .imported_at = 1});
  exec("INSERT INTO video_frame_sets (hash, times_ms, created_at_ms) VALUES ('" + hash_of(solo) + "', '[0,500]', 1)");
  auto blank = semantic_frame_hits(*search, *db_, "   ", std::vector<int64_t>{solo}, direct);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  // Has to come before install(): the same query would succeed afterwards.
  auto not_ready = semantic_frame_hits(*search, *db_, "red car", std::vector<int64_t>{solo}, direct);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().message, "smart search is not set up on this computer");

  install(search);
  const auto q = *embed_text(*search, "red car").value();
  struct Case {
    const char* name;
    std::optional<float> cover;  // none: a NULL row
    float frame;
    bool hit;
  };
  // 0.12 against 0.12 is no hit, while 0.121 is. A NULL cover sets no bar, so even a frame at 0.05
  // counts.
  const std::vector<Case> cases = {
      {"equal scores", 0.12f, 0.12f, false},
      {"a frame just above", 0.12f, 0.121f, true},
      {"a frame below", 0.3f, 0.2f, false},
      {"no own vector", std::nullopt, 0.05f, true},
  };
  std::vector<int64_t> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    const int64_t id = add_item({.name = "v" + std::to_string(i) + ".mp4", .imported_at = 10 + static_cast<int64_t>(i)});
    ids.push_back(id);
    const std::string h = hash_of(id);
    exec("INSERT INTO video_frame_sets (hash, times_ms, created_at_ms) VALUES ('" + h +
         "', '[0,1000,2000,3000]', 1)");
    std::optional<std::vector<uint8_t>> cover;
    if (cases[i].cover) cover = blob_with_score(q, *cases[i].cover);
    ASSERT_TRUE(upsert_content_embedding(*db_, kModelKey, h, cover, 1));
    // Frame 1 scores 0.01, below frame 2 in each case, so a hit has to name frame 2. That makes
    // the expected time 2000, the entry at index 2 of times_ms.
    ASSERT_TRUE(upsert_frame_embeddings(*db_, kModelKey, h,
                                        {{1, blob_with_score(q, 0.01f)}, {2, blob_with_score(q, cases[i].frame)}}, 1));
  }
  // Another medium of the same content as the "just above" video, and a photo.
  const int64_t twin = add_item({.name = "twin.mp4", .imported_at = 30});
  const auto master = [](int64_t id) { return "(SELECT master_resource_id FROM assets WHERE id = " + std::to_string(id) + ")"; };
  // Points the twin's master resource at the other video's content, so two items share one hash,
  // one cover vector and one frame set.
  exec("UPDATE asset_resources SET content_id = (SELECT content_id FROM asset_resources WHERE id = " + master(ids[1]) +
       ") WHERE id = " + master(twin));
  ASSERT_EQ(hash_of(twin), hash_of(ids[1]));
  const int64_t photo = add_item({.name = "photo.jpg", .file_type = 1, .imported_at = 31});
  std::vector<int64_t> asked = ids;
  asked.push_back(twin);
  asked.push_back(photo);
  auto hits = semantic_frame_hits(*search, *db_, "  red car ", asked, direct);
  ASSERT_TRUE(hits) << hits.error().message;
  std::map<int64_t, FrameHit> by_id;
  // Keyed by item id, so the twin and its sibling stay apart although their content is the same.
  for (const auto& h : *hits) by_id[h.id] = h;
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(by_id.contains(ids[i]), cases[i].hit) << cases[i].name;
  ASSERT_TRUE(by_id.contains(twin));
  // Hits are given per item, not per content: both ids come back with the same frame path.
  EXPECT_EQ(by_id[twin].rel, by_id[ids[1]].rel);
  EXPECT_EQ(by_id[ids[1]].rel, *video_frame::frame_rel_path(hash_of(ids[1]), 2));
  EXPECT_EQ(by_id[ids[1]].time_ms, 2000);
  EXPECT_FALSE(by_id.contains(photo));
}

}  // namespace
}  // namespace kz::ai
