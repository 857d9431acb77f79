/*
 * Checks the ranking of candidates, the table and index that hold the vectors, and the statements
 * that fill them from a library database. The ranking tests build an index from plain maps, hold
 * its lock, and mostly compare rank_candidates with rank_candidates_exactly, which serves as the
 * reference. The table and index tests replay their changes against expected contents kept beside
 * them. The database tests run on the fixture's library and follow rows from insertion through
 * purge and load to a ranked list. Random data comes from fixed seeds, so a failing case can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "ai/semantic_catalog.hpp"
#include "ai/semantic_dao.hpp"
#include "ai/semantic_index.hpp"
#include "ai/semantic_ranker.hpp"
#include "ai/semantic_search.hpp"
#include "clip-embed-testing/random_vectors.hpp"
#include "clip-embed/vector.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "model-store-testing/test_units.hpp"

namespace kz::ai {
namespace {

namespace vec = clip_embed::vector;

// A stored vector whose score with the query [1, 0] is exactly `score`: scale `score`, values 1, 0.
SemanticIndex::Blob blob_scoring(float score) {
  // The scale goes in as four bytes, lowest first, followed by one signed byte per component. For
  // 0.5f the bits are 0x3F000000, so the blob is 0, 0, 0, 0x3F, 1, 0 and the score is 0.5 * (1 * 1
  // + 0 * 0).
  const auto bits = std::bit_cast<uint32_t>(score);
  return {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
          static_cast<uint8_t>(bits >> 24), 1, 0};
}

// A content hash as the catalogue writes them: 64 hexadecimal characters.
std::string fmt_hash(int i) {
  // 64 digits and the terminating zero. The product wraps at 64 bits, but the multiplier is odd,
  // so different numbers still give different hashes; 0 gives 64 zeros.
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ull);
  return buf;
}

// The rows of one index as plain maps, so that a test can copy and alter them before an index is
// built.
struct Stored {
  std::unordered_map<std::string, SemanticIndex::Blob> contents;
  std::unordered_map<std::string, SemanticIndex::Frames> frames;
};

std::vector<std::string> ranked(const Stored& stored, const RankConstants& constants,
                                const std::vector<std::string>& candidates) {
  // A new index for each call, since a loaded one would refuse the second set of maps.
  SemanticIndex index;
  index.store_if_unloaded(stored.contents, stored.frames);
  const std::vector<float> query = {1.0f, 0.0f};
  auto locked = index.lock();
  return rank_candidates(locked, query, constants, candidates);
}

TEST(SemanticRanking, CutsAndLimits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The expected list is in ranked order, best first, while the candidates are mostly listed in
  // another order so that returning the input unchanged would fail.
  struct Case {
    const char* name;
    Stored stored;
    RankConstants constants;
    std::vector<std::string> candidates;
    std::vector<std::string> expected;
  };
  // In the frames case v counts with its frame at 0.2 rather than its own 0.1, which puts it
  // before w at 0.18 and f at 0.17. In the NaN case n has nothing else to score and drops out,
  // while m falls back on its frame at 0.29. The blob of another dimension has scale 1 (bytes 0,
  // 0, 128, 63) but three components against the query's two.
  std::vector<Case> cases = {
      {"no candidate has a vector", {}, kTextRanking, {"a", "b"}, {}},
      {"best 0.10 cuts at the floor 0.07",
       {{{"a", blob_scoring(0.10f)}, {"b", blob_scoring(0.07f)}, {"c", blob_scoring(0.069f)}, {"d", blob_scoring(0.08f)}}, {}},
       kTextRanking, {"c", "b", "a", "d"}, {"a", "d", "b"}},
      {"best 0.30 cuts at 0.255",
       {{{"a", blob_scoring(0.30f)}, {"b", blob_scoring(0.26f)}, {"c", blob_scoring(0.25f)}}, {}},
       kTextRanking, {"c", "b", "a"}, {"a", "b"}},
      {"equal scores keep the candidates' order",
       {{{"x", blob_scoring(0.5f)}, {"y", blob_scoring(0.5f)}, {"z", blob_scoring(0.5f)}}, {}},
       kTextRanking, {"z", "x", "y"}, {"z", "x", "y"}},
      {"the best frame beats the cover, frames alone rank",
       {{{"v", blob_scoring(0.1f)}, {"w", blob_scoring(0.18f)}},
        {{"v", {{0, blob_scoring(0.05f)}, {3, blob_scoring(0.2f)}}}, {"f", {{1, blob_scoring(0.17f)}}}}},
       kTextRanking, {"w", "f", "v"}, {"v", "w", "f"}},
      {"a NaN side is ignored and a NaN score left out",
       {{{"n", blob_scoring(nan)}, {"m", blob_scoring(nan)}, {"k", blob_scoring(0.3f)}},
        {{"m", {{0, blob_scoring(0.29f)}}}}},
       kTextRanking, {"n", "m", "k"}, {"k", "m"}},
      {"a similar-to query cuts near its best",
       {{{"ref", blob_scoring(1.0f)}, {"near", blob_scoring(0.75f)}, {"far", blob_scoring(0.65f)}}, {}},
       kSimilarRanking, {"far", "near", "ref"}, {"ref", "near"}},
      {"a vector of another dimension never scores",
       {{{"odd", SemanticIndex::Blob{0, 0, 128, 63, 1, 0, 0}}, {"ok", blob_scoring(0.2f)}}, {}},
       kTextRanking, {"odd", "ok"}, {"ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranked(c.stored, c.constants, c.candidates), c.expected) << c.name;
}

TEST(SemanticRanking, KeepsAtMostTheLimit) {
  Stored stored;
  std::vector<std::string> candidates;
  for (int i = 0; i < 500; ++i) {
    candidates.push_back("h" + std::to_string(i));
    // Scores fall by 0.00001 per step, from 0.9 to about 0.895 at h499. They lie so close together
    // that the limit does the cutting, not the distance from the best.
    stored.contents[candidates.back()] = blob_scoring(0.9f - static_cast<float>(i) * 1e-5f);
  }
  auto text = ranked(stored, kTextRanking, candidates);
  ASSERT_EQ(text.size(), 300u);
  EXPECT_EQ(text.front(), "h0");
  EXPECT_EQ(text.back(), "h299");
  // The same candidates under the other constants stop at 120, so the limit has to come from the
  // constants passed in.
  EXPECT_EQ(ranked(stored, kSimilarRanking, candidates).size(), 120u);
}

TEST(SemanticRanking, QuickRankingEqualsScoringEveryCandidate) {
  // Random unit vectors, some close to the query so that many pass the floor; copies under other
  // hashes (equal scores), neighbours one step apart (scores closer than the quick intervals),
  // frames, and broken rows. The quick ranking must give exactly the list of the exact one.
  std::mt19937 rng(17);
  auto unit = [&](size_t d) { return clip_embed::testing::random_unit_vector(rng, d); };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 37 is not a multiple of 8 or 16, so code that takes components in such groups has a remainder
  // to deal with; 768 has none.
  for (const size_t d : {768u, 37u}) {
    const auto query = unit(d);
    Stored stored;
    std::vector<std::string> candidates;
    for (int i = 0; i < 3000; ++i) {
      const std::string hash = "h" + std::to_string(i);
      candidates.push_back(hash);
      auto v = unit(d);
      // Every third vector leans towards the query, by a share from 0.1 (i = 30) to 0.37 (i = 9);
      // the others stay unrelated.
      const float mix = i % 3 == 0 ? 0.1f + 0.3f * static_cast<float>(i % 10) / 10.0f : 0.0f;
      for (size_t k = 0; k < d; ++k) v[k] = (1.0f - mix) * v[k] + mix * query[k];
      auto blob = vec::quantize_vector(v);
      if (i % 11 == 0 && i > 0) blob = stored.contents["h" + std::to_string(i - 1)];  // a copy
      if (i % 13 == 0 && i > 0) {  // one step away from its predecessor
        blob = stored.contents.count("h" + std::to_string(i - 1)) ? stored.contents["h" + std::to_string(i - 1)] : blob;
        blob[4 + (i % d)] = static_cast<uint8_t>(static_cast<int8_t>(blob[4 + (i % d)]) + (i % 2 ? 1 : -1));
      }
      if (i % 7 == 0) {  // frames, some better than the cover
        SemanticIndex::Frames frames;
        for (int f = 0; f < 3; ++f) {
          auto fv = unit(d);
          // Frame 0 gets no share of the query, frame 1 gets 0.4 and frame 2 gets 0.8, so the last
          // frame tends to be the best.
          for (size_t k = 0; k < d; ++k) fv[k] = 0.6f * fv[k] + 0.4f * query[k] * static_cast<float>(f);
          frames.emplace_back(f, vec::quantize_vector(fv));
        }
        stored.frames[hash] = std::move(frames);
      }
      // h56 ends up with frames only, since 56 leaves 5 when divided by 17 and is a multiple of 7;
      // h5 has neither a vector nor frames.
      if (i % 17 != 5) stored.contents[hash] = std::move(blob);  // some have frames only or nothing
    }
    const std::vector<RankConstants> all = {kTextRanking, kSimilarRanking, {50, -1.0f, 2.0f}, {2900, -1.0f, 2.0f},
                                            {1, 0.0f, 0.0f}, {10, 2.0f, 0.0f}};
    // Both rankings run under one lock on one index, so a difference can only come from how they
    // score and cut.
    auto compare = [&](const Stored& rows, const std::string& what) {
      SemanticIndex index;
      index.store_if_unloaded(rows.contents, rows.frames);
      auto locked = index.lock();
      for (const auto& constants : all) {
        // Names the rows, the dimension and the limit in a failure message, as the same comparison
        // runs for many combinations.
        SCOPED_TRACE(::testing::Message() << what << ", d " << d << ", limit " << constants.limit);
        const auto quick = rank_candidates(locked, query, constants, candidates);
        EXPECT_EQ(quick, rank_candidates_exactly(locked, query, constants, candidates));
        // Two short or empty lists would compare equal as well; these counts make sure that the
        // clean rows really fill a ranking.
        if (what == "clean" && constants.limit == 50) {
          EXPECT_EQ(quick.size(), 50u);
        }
        if (what == "clean" && d == 768 && constants.limit == kTextRanking.limit) {
          EXPECT_GT(quick.size(), 10u);
        }
      }
    };
    compare(stored, "clean");
    // Broken rows: a NaN scale, an infinite scale (it heads every ranking), another dimension.
    Stored broken_rows = stored;
    auto broken = vec::quantize_vector(unit(d));
    // The bytes 0, 0, 0xC0, 0x7F read as 0x7FC00000, a quiet NaN. The codes after them stay valid,
    // so the scale alone spoils the score.
    for (int i = 0; i < 4; ++i) broken[i] = i < 2 ? 0 : (i == 2 ? 0xC0 : 0x7F);  // NaN
    broken_rows.contents["h1"] = broken;
    // h8 also has a vector of its own, so the NaN frame is only one of its two sides.
    broken_rows.frames["h8"] = {{0, broken}};
    // One byte more than the d + 4 of the others, so it cannot lie in the matrix with them.
    broken_rows.contents["h4"] = SemanticIndex::Blob(d + 5, 1);
    compare(broken_rows, "NaN and another dimension");
    // Changes 0x7FC00000 to 0x7F800000. The rows set above hold copies and keep their NaN.
    broken[2] = 0x80;  // +infinity
    broken_rows.contents["h2"] = broken;
    compare(broken_rows, "infinite scale");

    // A crowd: 400 unrelated stored vectors whose codes are stepped until each scores within a
    // hair of 0.5, far closer together than the quick intervals are wide, so that the limit
    // falls inside the crowd and only exact scores can order it.
    {
      Stored crowd;
      std::vector<std::string> names;
      std::vector<size_t> by_weight(d);
      std::iota(by_weight.begin(), by_weight.end(), size_t{0});
      // Components with the largest query weight come first: they make the big corrections, and
      // the small ones after them close what rounding left over.
      std::sort(by_weight.begin(), by_weight.end(),
                [&](size_t a, size_t b) { return std::fabs(query[a]) > std::fabs(query[b]); });
      for (int i = 0; i < 400; ++i) {
        auto blob = vec::quantize_vector(unit(d));
        // Reads the scale back from its four bytes, lowest first, the reverse of what blob_scoring
        // writes.
        const double scale = std::bit_cast<float>(uint32_t{blob[0]} | uint32_t{blob[1]} << 8 |
                                                  uint32_t{blob[2]} << 16 | uint32_t{blob[3]} << 24);
        double score = 0.0;
        // The score as the blob stands now, in double precision, so that the small corrections
        // below are not lost in rounding.
        for (size_t k = 0; k < d; ++k) score += scale * query[k] * static_cast<int8_t>(blob[4 + k]);
        for (size_t k : by_weight) {
          const double per_step = scale * query[k];
          const int code = static_cast<int8_t>(blob[4 + k]);
          // With a score of 0.42 and 0.004 per step, 0.08 / 0.004 = 20 steps are missing, so code
          // 15 becomes 35. A code that would pass 127 is held there, and the components that
          // follow take up the rest.
          const int want = std::clamp(code + static_cast<int>(std::lround((0.5 - score) / per_step)), -127, 127);
          blob[4 + k] = static_cast<uint8_t>(static_cast<int8_t>(want));
          // Counts the steps really taken, after clamping, so that the next component corrects the
          // true remainder.
          score += per_step * (want - code);
        }
        names.push_back("c" + std::to_string(i));
        crowd.contents[names.back()] = std::move(blob);
      }
      SemanticIndex index;
      index.store_if_unloaded(crowd.contents, crowd.frames);
      auto locked = index.lock();
      // The limits are 300, 120, 1 and 399 for 400 names, so each of them cuts between scores that
      // are almost equal.
      for (const auto& constants : {kTextRanking, RankConstants{120, 0.3f, 0.3f}, RankConstants{1, 0.0f, 0.0f}, RankConstants{399, 0.0f, 1.0f}}) {
        SCOPED_TRACE(::testing::Message() << "crowd, d " << d << ", limit " << constants.limit);
        const auto quick = rank_candidates(locked, query, constants, names);
        EXPECT_EQ(quick, rank_candidates_exactly(locked, query, constants, names));
        EXPECT_EQ(quick.size(), std::min<size_t>(constants.limit, 400));
      }
    }

    SemanticIndex index;
    index.store_if_unloaded(stored.contents, stored.frames);
    auto locked = index.lock();
    // The query as it stands among the candidates scores near 1: a similar-to ranking.
    const auto self = vec::dequantize_vector(stored.contents["h3"]);
    EXPECT_EQ(rank_candidates(locked, self, kSimilarRanking, candidates),
              rank_candidates_exactly(locked, self, kSimilarRanking, candidates));
    // A NaN in the query: every score is NaN, nothing is ranked by either.
    auto broken_query = query;
    broken_query[0] = nan;
    EXPECT_EQ(rank_candidates(locked, broken_query, kTextRanking, candidates),
              rank_candidates_exactly(locked, broken_query, kTextRanking, candidates));
  }
}

TEST(SemanticRanking, QuickRankingEqualsScoringEveryCandidateForEveryCandidateList) {
  // The catalogue's filters hand over any subset of the indexed hashes in any order, with
  // hashes the index does not know; the index itself changes after it was loaded. Every list
  // must rank as scoring each of its candidates exactly does.
  std::mt19937 rng(23);
  auto unit = [&](size_t d) { return clip_embed::testing::random_unit_vector(rng, d); };
  for (const size_t d : {768u, 37u}) {
    const auto query = unit(d);
    // A vector with the given share of the query mixed in: a greater share gives a higher score on
    // the whole.
    auto near_query = [&](float mix) {
      auto v = unit(d);
      for (size_t k = 0; k < d; ++k) v[k] = (1.0f - mix) * v[k] + mix * query[k];
      return vec::quantize_vector(v);
    };
    Stored stored;
    std::vector<std::string> hashes;
    for (int i = 0; i < 6000; ++i) {
      hashes.push_back(fmt_hash(i));
      // Shares run from 0 to 16 / 40 = 0.4 in a cycle of 17, so good and poor candidates are
      // spread over the whole index.
      stored.contents[hashes.back()] = near_query(static_cast<float>(i % 17) / 40.0f);
    }
    SemanticIndex index;
    // Loaded without frames, so that the frames set below all arrive as updates of a loaded index.
    index.store_if_unloaded(stored.contents, {});
    // After loading: new hashes, replaced vectors (one of another size), frames old and new.
    for (int i = 6000; i < 6400; ++i) {
      hashes.push_back(fmt_hash(i));
      index.insert_content(hashes.back(), near_query(0.3f));
    }
    // These hashes exist already, so the new vectors overwrite matrix rows in place and the row
    // numbers stay the same.
    for (int i = 0; i < 6000; i += 97) index.insert_content(hashes[i], near_query(0.35f));
    // Moves an existing row out of the matrix: the blob has d + 5 bytes where the stride is d + 4.
    index.insert_content(hashes[5], SemanticIndex::Blob(d + 5, 1));
    // Reaches hashes 1, 51 and so on up to 6351, both those loaded at first and those added later.
    for (int i = 1; i < 6400; i += 50) {
      index.replace_frames(hashes[i], {{0, near_query(0.1f)}, {1, near_query(0.38f)}});
    }
    // Makes a row without a vector, which can be ranked through its frame alone.
    index.replace_frames("frames only", {{4, near_query(0.4f)}});
    hashes.push_back("frames only");

    // Candidates in the order of the rows, against it and at random: the result must not depend on
    // how the index is walked.
    std::vector<std::string> reversed(hashes.rbegin(), hashes.rend());
    std::vector<std::string> shuffled = hashes;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<std::string> every_third, sparse, twice, with_unknown;
    for (size_t i = 0; i < shuffled.size(); ++i) {
      if (i % 3 == 0) every_third.push_back(shuffled[i]);
      if (i % 50 == 0) sparse.push_back(shuffled[i]);
      twice.push_back(shuffled[i]);
      // Every fifth step adds a second mention, most of them far from the first, so a repeated
      // hash is not simply next to itself.
      if (i % 5 == 0) twice.push_back(shuffled[(i * 7) % shuffled.size()]);
      // Every fourth name is unknown to the index and has no row, so it has to be passed over
      // without shifting the others.
      with_unknown.push_back(i % 4 == 0 ? "unknown " + std::to_string(i) : shuffled[i]);
    }
    const std::vector<std::pair<const char*, std::vector<std::string>>> lists = {
        {"every hash", hashes},      {"reversed", reversed},     {"shuffled", shuffled},
        {"every third", every_third}, {"a sparse few", sparse},  {"some listed twice", twice},
        {"unknown hashes among them", with_unknown}, {"one", {hashes[7]}}, {"none", {}},
        {"frames alone", {"frames only", "unknown"}},
    };
    auto locked = index.lock();
    for (const auto& [name, candidates] : lists) {
      for (const auto& constants : {kTextRanking, kSimilarRanking, RankConstants{50, -1.0f, 2.0f}, RankConstants{1, 0.0f, 0.0f}}) {
        SCOPED_TRACE(::testing::Message() << name << ", d " << d << ", limit " << constants.limit);
        const auto quick = rank_candidates(locked, query, constants, candidates);
        EXPECT_EQ(quick, rank_candidates_exactly(locked, query, constants, candidates));
        // Even the sparse list has 129 names, enough to fill 50 places; the one-element, empty and
        // frames-only lists are left out of this check.
        if (candidates.size() > 100 && constants.limit == 50) {
          EXPECT_EQ(quick.size(), 50u);
        }
      }
    }
  }
}

TEST(SemanticIndexState, ContentTableKeepsEveryEntryThroughGrowthAndReplacement) {
  ContentTable table;
  auto blob = [](int value, size_t size) { return SemanticIndex::Blob(size, static_cast<uint8_t>(value)); };
  // Key 0 is empty; key 73 is kkk73. The number at the end keeps keys apart although the run of
  // letters repeats every 70.
  auto key_of = [](int i) { return i == 0 ? std::string() : std::string(static_cast<size_t>(i % 70), 'k') + std::to_string(i); };
  std::map<std::string, SemanticIndex::Blob> want;
  std::map<std::string, uint32_t> rows;
  // Growth from empty over several matrix chunks: keys of every length, the empty one included;
  // most blobs of the first size (the matrix's), every ninth of another (kept apart).
  for (int i = 0; i < 10000; ++i) {
    const std::string key = key_of(i);
    // Key 0 comes first with 12 bytes and so sets the stride. Keys 4, 13, 22 and so on get 6 bytes
    // and stay out of the matrix.
    want[key] = blob(i % 251, i % 9 == 4 ? 6 : 12);
    table.set(key, want[key]);
    rows[key] = table.row_of(key);
    EXPECT_EQ(rows[key], static_cast<uint32_t>(i)) << "rows are numbered in arrival order";
  }
  // Replacements: the same length in place, another length apart, and back into the matrix.
  for (int round = 0; round < 4; ++round) {
    // Only even keys change, so the odd ones show whether a replacement spills into a neighbouring
    // row.
    for (int i = 0; i < 10000; i += 2) {
      const std::string key = key_of(i);
      // A 12-byte blob becomes 15 bytes in round 0, keeps 15 in round 1, returns to 12 in round 2
      // and ends at 15. That takes its row out of the matrix, replaces it there, brings it back
      // and takes it out again.
      want[key] = blob(round + 7, round == 1 ? want[key].size() : round == 2 ? 12 : want[key].size() + 3);
      table.set(key, want[key]);
    }
  }
  // Frames: of a key with a blob, of a new key (a row without a blob), appended one by one.
  table.set_frames(key_of(3), {{0, blob(1, 12)}, {2, blob(2, 12)}});
  table.set_frames("frames only", {{5, blob(3, 12)}});
  // A frame of 5 bytes beside one of 12: frames are held one by one and need no common size.
  table.append_frame("frames only", 7, blob(4, 5));
  table.set_frames(key_of(3), {{9, blob(5, 12)}});  // replaces the list
  // size counts rows with a vector, rows counts the frames-only row too, hence the difference of
  // one.
  EXPECT_EQ(table.size(), want.size());
  EXPECT_EQ(table.rows(), want.size() + 1);
  EXPECT_TRUE(table.has_frames());
  for (const auto& [key, value] : want) {
    const uint64_t hash = ContentTable::key_hash(key);
    // The hints are given for matrix rows and for rows kept apart alike, and the lookups after
    // them must find the same as without.
    table.prefetch_slot(hash);
    table.prefetch_key(hash);
    table.prefetch_row(rows[key]);
    EXPECT_EQ(table.row_of(key, hash), rows[key]) << "rows never move";
    auto found = table.find(key);
    ASSERT_TRUE(found) << key;
    EXPECT_EQ(SemanticIndex::Blob(found->begin(), found->end()), value) << key;
  }
  const uint32_t frames_row = table.row_of("frames only");
  EXPECT_FALSE(table.blob_at(frames_row));
  ASSERT_TRUE(table.frames_at(frames_row));
  EXPECT_EQ(*table.frames_at(frames_row), (Frames{{5, blob(3, 12)}, {7, blob(4, 5)}}));
  ASSERT_TRUE(table.frames_at(rows[key_of(3)]));
  EXPECT_EQ(*table.frames_at(rows[key_of(3)]), (Frames{{9, blob(5, 12)}}));
  EXPECT_FALSE(table.frames_at(rows[key_of(4)]));
  // Every stored key but the empty one and the frames-only one ends in a digit, so none of these
  // names can match, though some share long beginnings with stored keys.
  for (const char* missing : {"k1x", "zz", "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"}) {
    EXPECT_FALSE(table.find(missing)) << missing;
    EXPECT_EQ(table.row_of(missing), ContentTable::kNoRow) << missing;
  }
  // kNoRow is what a failed lookup returns, so it must be accepted here and lead to nothing.
  EXPECT_FALSE(table.blob_at(ContentTable::kNoRow));
  EXPECT_FALSE(table.frames_at(ContentTable::kNoRow));
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.rows(), 0u);
  EXPECT_FALSE(table.has_frames());
  // The empty key was stored above, and the cleared table has no slots at all, so this also covers
  // a lookup without a table.
  EXPECT_FALSE(table.find(""));
}

TEST(SemanticIndexState, FirstStoreWinsAndUpdatesNeedALoadedIndex) {
  SemanticIndex index;
  index.insert_content("a", blob_scoring(0.5f));  // not loaded: nothing kept
  EXPECT_TRUE(index.store_if_unloaded({{"b", blob_scoring(0.2f)}}, {}));
  EXPECT_FALSE(index.store_if_unloaded({{"c", blob_scoring(0.2f)}}, {}));
  index.insert_content("d", blob_scoring(0.4f));
  // Both frames score 0.6, so only the rule for ties decides between index 2 and index 5.
  index.replace_frames("d", {{2, blob_scoring(0.6f)}, {5, blob_scoring(0.6f)}});
  const std::vector<float> q = {1.0f, 0.0f};
  {
    // Held only within these braces: clear below takes the same mutex and would wait forever on a
    // lock still held by this thread.
    auto locked = index.lock();
    EXPECT_FALSE(locked.content_vector("a"));
    EXPECT_TRUE(locked.content_vector("b"));
    EXPECT_FALSE(locked.content_vector("c"));
    auto best = locked.best_frame(q, "d");
    ASSERT_TRUE(best);
    EXPECT_EQ(best->first, 5);  // the later of equal maxima
    // The frames at 0.6 do not raise this score, which covers the content's own vector alone.
    EXPECT_EQ(locked.content_score(q, "d"), 0.4f);
  }
  index.clear();
  EXPECT_FALSE(index.loaded());
}

// Statements and index loading on a real library database.
class SemanticStoreTest : public media_lib::test::MediaLibraryFixture {
 protected:
  // Goes from the asset through its master resource to the content, since the vectors are stored
  // by content hash and not by asset.
  std::string hash_of(int64_t id) {
    return text("SELECT c.hash FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id JOIN contents c ON "
                "c.id = r.content_id WHERE a.id = " + std::to_string(id));
  }
  void put(const std::string& model, const std::string& hash, std::optional<std::vector<uint8_t>> blob) {
    // A failed ASSERT leaves only this helper; the test that called it carries on with the failure
    // recorded.
    auto r = upsert_content_embedding(*db_, model, hash, blob, 5);
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(SemanticStoreTest, CandidatesCountsAndPurge) {
  build_standard_library();
  const std::string photo = hash_of(ids["photo.jpg"]), clip2 = hash_of(ids["clip 2.mp4"]),
                    clip10 = hash_of(ids["clip 10.mp4"]);
  auto candidates = image_candidates(*db_, kModelKey, 100);
  ASSERT_TRUE(candidates) << candidates.error().text();
  std::set<std::string> hashes;
  for (const auto& c : *candidates) hashes.insert(c.hash);
  for (const char* excluded : {"vault.mov", "missing.mp3", "trashed.jpg", "sealed.mp4"}) {
    EXPECT_FALSE(hashes.contains(hash_of(ids[excluded]))) << excluded;
  }
  // Also needed for the order checks below: an absent hash gets the list's size as its place and
  // could pass as coming later.
  for (const auto& h : {photo, clip2, clip10}) EXPECT_TRUE(hashes.contains(h));
  // Newest import first; the path is the copy's absolute path.
  auto place = [&](const std::string& h) {
    for (size_t i = 0; i < candidates->size(); ++i) {
      if ((*candidates)[i].hash == h) return i;
    }
    return candidates->size();
  };
  EXPECT_LT(place(photo), place(clip10));
  EXPECT_LT(place(clip10), place(clip2));
  for (const auto& c : *candidates) {
    if (c.hash == photo) {
      EXPECT_EQ(c.file_type, 1);
      EXPECT_EQ(c.path, (folder_path("B") / "photo.jpg").string());
    }
  }
  auto before = index_counts(*db_, kModelKey);
  ASSERT_TRUE(before);
  // Nothing has been indexed yet, so every content that counts is still missing.
  EXPECT_EQ(before->missing, before->total);

  // A NULL row counts as done and is never a candidate again; another model's row does not count.
  put(std::string(kModelKey), photo, std::nullopt);
  put("other-model/1", clip2, vec::quantize_vector(std::vector<float>{0.6f, 0.8f}));
  // A vault content is not a candidate, so its row must change neither the total nor the missing
  // count.
  put(std::string(kModelKey), hash_of(ids["vault.mov"]), vec::quantize_vector(std::vector<float>{1.0f, 0.0f}));
  auto after = index_counts(*db_, kModelKey);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->total, before->total);
  // Of the three rows just written only the photo's counts: it has this model and belongs to a
  // content that is counted.
  EXPECT_EQ(after->missing, before->missing - 1);
  auto again = image_candidates(*db_, kModelKey, 100);
  ASSERT_TRUE(again);
  for (const auto& c : *again) EXPECT_NE(c.hash, photo);

  // Frames: one of another model, one of a vault video, two of a public one.
  ASSERT_TRUE(upsert_frame_embeddings(*db_, "other-model/1", clip10, {{0, std::vector<uint8_t>{0, 0, 128, 63, 1}}}, 7));
  ASSERT_TRUE(upsert_frame_embeddings(*db_, kModelKey, hash_of(ids["vault.mov"]), {{0, std::nullopt}}, 7));
  // The second frame has no vector. It survives the purge but is not loaded, which leaves one
  // frame row at the end.
  ASSERT_TRUE(upsert_frame_embeddings(*db_, kModelKey, clip10,
                                      {{0, vec::quantize_vector(std::vector<float>{1.0f, 0.0f})}, {1, std::nullopt}}, 7));
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT created_at_ms) FROM content_frame_embeddings WHERE hash = '" + clip10 + "'"), 1);
  auto dropped = purge_embeddings(*db_, kModelKey);
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_EQ(*dropped, 4u);  // other model x2, vault content and vault frame
  auto rows = load_index_rows(*db_, kModelKey);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->contents.empty());  // the photo's row is NULL
  ASSERT_EQ(rows->frames.size(), 1u);
  EXPECT_EQ(rows->frames[0].hash, clip10);
  EXPECT_EQ(rows->frames[0].frame_index, 0);
}

TEST_F(SemanticStoreTest, FrameCandidatesNeedASetWithoutFrameRows) {
  build_standard_library();
  const std::string clip2 = hash_of(ids["clip 2.mp4"]), clip10 = hash_of(ids["clip 10.mp4"]);
  // Three sets, of which one qualifies: clip 2 is a video with times, clip 10 has no times, and
  // the photo has times but is not a video.
  exec("INSERT INTO video_frame_sets (hash, times_ms, created_at_ms) VALUES ('" + clip2 + "', '[0,1000]', 1), ('" +
       clip10 + "', NULL, 1), ('" + hash_of(ids["photo.jpg"]) + "', '[0]', 1)");
  auto c = frame_candidates(*db_, kModelKey, 2);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->size(), 1u);  // no NULL set, no photo
  EXPECT_EQ((*c)[0].hash, clip2);
  EXPECT_EQ((*c)[0].times_ms, "[0,1000]");
  // A frame row without a vector is enough to mark the video as done, so it is not offered again.
  ASSERT_TRUE(upsert_frame_embeddings(*db_, kModelKey, clip2, {{0, std::nullopt}}, 1));
  auto none = frame_candidates(*db_, kModelKey, 2);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SemanticStoreTest, ConcurrentLoadsLeaveOneIndex) {
  build_standard_library();
  const std::string clip2 = hash_of(ids["clip 2.mp4"]);
  put(std::string(kModelKey), clip2, vec::quantize_vector(std::vector<float>{0.6f, 0.8f}));
  auto pack = model_store::new_model_pack(dir_ / "models", {}, {}, "t", nullptr, {});
  SemanticSearch search(pack);
  // Loading before a database is attached must fail and leave the index unloaded, so that the
  // threads below really have to load it.
  auto not_attached = ensure_index_loaded(search);
  ASSERT_FALSE(not_attached);
  EXPECT_EQ(not_attached.error().text(), "smart search is not set up on this computer");
  search.attach_database(db_);
  std::vector<std::thread> loaders;
  // Each call must succeed, including those whose table is turned away because another thread
  // stored its own first.
  for (int i = 0; i < 4; ++i) loaders.emplace_back([&] { EXPECT_TRUE(ensure_index_loaded(search)); });
  for (auto& t : loaders) t.join();
  auto locked = search.index().lock();
  EXPECT_TRUE(locked.loaded());
  // A table stored twice or merged would still need to show one row here, as there is one vector
  // in the library.
  EXPECT_EQ(locked.content_count(), 1u);
  EXPECT_TRUE(locked.content_vector(clip2));
}

TEST_F(SemanticStoreTest, LoadedIndexHoldsEveryStoredVector) {
  // More rows than the loader reads before it fixes the matrix's stride, the first of them (in
  // key order) of another size, frames of several videos and of another model.
  std::mt19937 rng(29);
  std::normal_distribution<float> normal;
  std::map<std::string, std::vector<uint8_t>> contents;
  // Numbers start at 1, because fmt_hash(0) is the 64 zeros used for the odd-sized row below.
  for (int i = 0; i < 5000; ++i) {
    std::vector<float> v(16);
    for (auto& x : v) x = normal(rng);
    contents[fmt_hash(i + 1)] = vec::quantize_vector(v);
  }
  // 23 bytes where the others have 4 + 16 = 20. Were the stride taken from the first row read,
  // this one would decide it and push all the others out of the matrix.
  contents[std::string(64, '0')] = std::vector<uint8_t>(23, 1);
  // One transaction around all the inserts, so that 5000 rows do not each wait for a commit of
  // their own.
  ASSERT_TRUE(db_->transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    for (const auto& [hash, blob] : contents) {
      auto stmt = conn.prepare(
          "INSERT INTO content_embeddings (model, hash, vector, created_at_ms) VALUES (?, ?, ?, 1)");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind_all(std::string(kModelKey), hash); !b) return b;
      // The vector is bound by its position, the third, after the two text values have filled the
      // first two.
      if (auto b = stmt->bind_blob(3, blob); !b) return b;
      if (auto r = stmt->run(); !r) return r;
    }
    return {};
  }));
  put(std::string(kModelKey), fmt_hash(9000), std::nullopt);  // a NULL vector is not loaded
  const auto frame = [&](float x) { return vec::quantize_vector(std::vector<float>(16, x)); };
  // This hash has a vector as well as frames. Its frame 4 has no vector and must not show up in
  // the loaded list.
  ASSERT_TRUE(upsert_frame_embeddings(*db_, kModelKey, fmt_hash(2), {{0, frame(0.1f)}, {3, frame(0.4f)}, {4, std::nullopt}}, 3));
  // Hash 8000 has frames but no vector, so it gets a row without adding to the content count.
  ASSERT_TRUE(upsert_frame_embeddings(*db_, kModelKey, fmt_hash(8000), {{1, frame(0.2f)}}, 3));
  ASSERT_TRUE(upsert_frame_embeddings(*db_, "other-model/1", fmt_hash(3), {{0, frame(0.9f)}}, 3));

  auto pack = model_store::new_model_pack(dir_ / "models", {}, {}, "t", nullptr, {});
  SemanticSearch search(pack);
  search.attach_database(db_);
  ASSERT_TRUE(ensure_index_loaded(search));
  auto locked = search.index().lock();
  EXPECT_EQ(locked.content_count(), contents.size());
  for (const auto& [hash, blob] : contents) {
    auto found = locked.content_vector(hash);
    ASSERT_TRUE(found) << hash;
    // Compared byte by byte, so a row placed with a wrong stride or over its neighbour would show.
    EXPECT_EQ(std::vector<uint8_t>(found->begin(), found->end()), blob) << hash;
  }
  EXPECT_FALSE(locked.content_vector(fmt_hash(9000)));
  ASSERT_TRUE(locked.frames_of(fmt_hash(2)));
  EXPECT_EQ(*locked.frames_of(fmt_hash(2)), (Frames{{0, frame(0.1f)}, {3, frame(0.4f)}}));
  ASSERT_TRUE(locked.frames_of(fmt_hash(8000)));
  EXPECT_EQ(locked.frames_of(fmt_hash(8000))->size(), 1u);
  EXPECT_FALSE(locked.frames_of(fmt_hash(3)));
  // The loaded index ranks every list as scoring each candidate exactly does.
  std::vector<float> query(16);
  // Neither the query nor the vectors are brought to unit length, so scores can lie far outside -1
  // to 1; the second set of constants has room for that.
  for (auto& x : query) x = normal(rng);
  std::vector<std::string> candidates;
  for (const auto& [hash, blob] : contents) candidates.push_back(hash);
  candidates.push_back(fmt_hash(8000));
  // The map hands out its keys sorted, so without this step the candidates would follow the order
  // of the hashes.
  std::shuffle(candidates.begin(), candidates.end(), rng);
  for (const auto& constants : {kTextRanking, RankConstants{40, -100.0f, 200.0f}}) {
    const auto quick = rank_candidates(locked, query, constants, candidates);
    EXPECT_EQ(quick, rank_candidates_exactly(locked, query, constants, candidates));
    if (constants.limit == 40) {
      EXPECT_EQ(quick.size(), 40u);
    }
  }
}

TEST_F(SemanticStoreTest, RankWithoutModelIsNotReady) {
  auto pack = model_store::new_model_pack(dir_ / "models", {}, {}, "t", nullptr, {});
  auto search = std::make_shared<SemanticSearch>(pack);
  // The database is attached, so the missing model is what has to stop the ranking.
  search->attach_database(db_);
  std::vector<std::string> candidates = {"a"};
  auto r = rank(*search, {SemanticQuery::Kind::Text, "a dog"}, candidates);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RankError::Kind::NotReady);
  auto state = semantic_ranker(search);
  ASSERT_TRUE(state->rank);
  // The same query through the ranker that semantic_ranker builds: the error has to arrive there
  // too and turn into the message and reason given to callers.
  auto seam = state->rank({true, "a dog"}, candidates);
  ASSERT_FALSE(seam);
  auto api = seam.error().to_api();
  EXPECT_EQ(api.message, "smart search is not set up on this computer");
  EXPECT_EQ(api.reason, "semantic_not_ready");
}

}  // namespace
}  // namespace kz::ai
