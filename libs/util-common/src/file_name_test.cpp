/*
 * Checks the path and segment helpers against tables of inputs and expected results. The segment
 * table runs each input through both the plain and the sanitizing function, so a row shows where
 * the two part ways. Results are compared as whole expected values, which keeps an error, an
 * absent segment and a present one distinct.
 */
#include "util-common/file_name.hpp"

#include <gtest/gtest.h>

namespace kz::util {
namespace {

using Seg = std::expected<std::optional<std::string>, FileNameSegmentError>;

// A success holding a segment. none() is a success as well, with nothing inside, and must not
// compare equal to err().
Seg some(const char* s) { return std::optional<std::string>(s); }
Seg none() { return std::optional<std::string>{}; }
Seg err(FileNameSegmentError e) { return std::unexpected(e); }

TEST(FileNameTest, NonEmptyParent) {
  // "a/b/" still names b, so its parent is a; the root and the empty path have no parent and give
  // ".".
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "a"}, {"b", "."}, {"/a", "/"}, {"/a/b/c.json", "/a/b"}, {"a/b/", "a"}, {"/", "."}, {"", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(non_empty_parent(in), std::filesystem::path(out)) << in;
}

TEST(FileNameTest, FinalFileName) {
  // A path ending in ".." has no final name, while the leading dot of ".profile" belongs to the
  // name.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/tmp/x", "x"}, {"a/b/", "b"}, {"a/b/.", "b"}, {"x", "x"},      {"/", std::nullopt},
      {"", std::nullopt}, {"a/..", std::nullopt}, {".", std::nullopt}, {".profile", ".profile"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(final_file_name(in), out) << in;
}

TEST(FileNameTest, ClassifySegment) {
  EXPECT_EQ(classify_file_name_segment("."), kSegmentDots);
  EXPECT_EQ(classify_file_name_segment(".."), kSegmentDots);
  // Three dots are an ordinary name; the special meaning belongs to "." and "..".
  EXPECT_EQ(classify_file_name_segment("..."), kSegmentUsable);
  EXPECT_EQ(classify_file_name_segment("a/b"), kSegmentSeparator);
  EXPECT_EQ(classify_file_name_segment("a\\b"), kSegmentSeparator);
  // The explicit length carries the NUL into the view; without it the text would end after "a" and
  // be usable.
  EXPECT_EQ(classify_file_name_segment(std::string_view("a\0b", 3)), kSegmentSeparator);
  EXPECT_EQ(classify_file_name_segment("photo.jpg"), kSegmentUsable);
}

TEST(FileNameTest, SegmentsTable) {
  struct Case {
    std::optional<std::string_view> in;
    Seg plain;
    Seg sanitized;
  };
  // Rows starting with dots are where the columns differ: ".." is an error for the plain function,
  // but sanitizing strips it to nothing, which is a success without a segment.
  const Case cases[] = {
      {std::nullopt, none(), none()},
      {"   ", none(), none()},
      {"  x  ", some("x"), some("x")},
      {" a/b ", err(FileNameSegmentError::HasSeparator), err(FileNameSegmentError::HasSeparator)},
      {"..", err(FileNameSegmentError::NotASegment), none()},
      {" . ", err(FileNameSegmentError::NotASegment), none()},
      {"...", some("..."), none()},
      {".hidden", some(".hidden"), some("hidden")},
      {" . x", some(". x"), some("x")},
      {"a\\b", err(FileNameSegmentError::HasSeparator), err(FileNameSegmentError::HasSeparator)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name_segment(c.in), c.plain) << (c.in ? *c.in : "<none>");
    EXPECT_EQ(sanitize_file_name_segment(c.in), c.sanitized) << (c.in ? *c.in : "<none>");
  }
  EXPECT_EQ(to_string(FileNameSegmentError::NotASegment), "must be a filename segment");
  EXPECT_EQ(to_string(FileNameSegmentError::HasSeparator), "must not contain path separators");
  EXPECT_EQ(NoParentError{}.text(), "path has no parent directory");
}

TEST(FileNameTest, ComposeFileName) {
  EXPECT_EQ(compose_file_name({"p", std::nullopt}, "s"), "p_s");
  EXPECT_EQ(compose_file_name({std::nullopt, "mp4"}, "s"), "s.mp4");
  EXPECT_EQ(compose_file_name({"p", "mp4"}, "s"), "p_s.mp4");
  // With neither prefix nor extension no '_' or '.' may appear.
  EXPECT_EQ(compose_file_name({}, "s"), "s");
}

}  // namespace
}  // namespace kz::util
