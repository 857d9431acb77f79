/*
 * Pins down the exact messages, path rules, mirror addresses and JSON text that the spec functions
 * produce. The validation cases each start from a valid spec and alter it, so a failure can be
 * traced to the one change. No files or network are involved.
 */
#include "model-store/spec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kz::model_store {
namespace {

// Well-formed but the digest of nothing in particular, which is enough because these functions
// check only its form.
const std::string kHash(64, 'a');

// A valid file unit without required files, so required_file_list yields just its name. Tests
// break one field at a time, which works only while this spec passes validation unchanged.
ModelSpec file_spec() {
  ModelSpec s;
  s.kind = ModelSpecKind::File;
  s.name = "model.onnx";
  s.url = "https://hub.example/org/repo/resolve/abc/model.onnx";
  s.sha256 = kHash;
  s.size = 100;
  s.id = "unit";
  s.version = "v1";
  s.unpacked_size = 100;
  return s;
}

// Lists the unpacked files in the opposite order to required_files on purpose, so that its passing
// validation shows the comparison ignores order.
ModelSpec archive_spec() {
  ModelSpec s = file_spec();
  s.kind = ModelSpecKind::TarGz;
  s.name = "pack";
  s.required_files = {"a.bin", "sub/b.bin"};
  s.unpacked = {{"sub/b.bin", kHash, 1}, {"a.bin", kHash, 2}};
  return s;
}

TEST(ModelSpecValidation, FirstFailingCheckGivesTheMessage) {
  struct Case {
    const char* what;
    std::function<void(ModelSpec&)> change;
    std::optional<std::string> message;
  };
  // Right in length and wrong only in its last character, so the case tests the letter range and
  // not the size.
  const std::string upper = std::string(63, 'a') + "A";
  // Some rows break two rules or sit close to a limit. The id "a/b" comes with a bad version, and
  // the id's message must win. Digests of 63 and 65 digits surround the valid length. The bad hash
  // of an unpacked entry is reported although the list of names is correct. In the row that misses
  // a file, pop_back drops a.bin and leaves one name against two required ones.
  const Case cases[] = {
      {"valid file unit", [](ModelSpec&) {}, std::nullopt},
      {"valid archive unit in another order", [](ModelSpec& s) { s = archive_spec(); }, std::nullopt},
      {"version ..", [](ModelSpec& s) { s.version = ".."; }, "version `..` is not a plain [A-Za-z0-9._-] name"},
      {"id .", [](ModelSpec& s) { s.id = "."; }, "id `.` is not a plain [A-Za-z0-9._-] name"},
      {"empty id", [](ModelSpec& s) { s.id = ""; }, "id `` is not a plain [A-Za-z0-9._-] name"},
      {"id with slash before a bad version", [](ModelSpec& s) { s.id = "a/b"; s.version = ".."; },
       "id `a/b` is not a plain [A-Za-z0-9._-] name"},
      {"upper-case hash", [&](ModelSpec& s) { s.sha256 = upper; }, "sha256 `" + upper + "` is not 64 lowercase hex digits"},
      {"63 digits", [](ModelSpec& s) { s.sha256 = std::string(63, 'a'); },
       "sha256 `" + std::string(63, 'a') + "` is not 64 lowercase hex digits"},
      {"65 digits", [](ModelSpec& s) { s.sha256 = std::string(65, 'a'); },
       "sha256 `" + std::string(65, 'a') + "` is not 64 lowercase hex digits"},
      {"empty hash (no verified digest)", [](ModelSpec& s) { s.sha256 = ""; }, "sha256 `` is not 64 lowercase hex digits"},
      {"unpacked entry's bad hash", [](ModelSpec& s) { s = archive_spec(); s.unpacked[1].sha256 = "xyz"; },
       "sha256 `xyz` is not 64 lowercase hex digits"},
      {"unpacked names a file twice",
       [](ModelSpec& s) { s = archive_spec(); s.unpacked = {{"a.bin", kHash, 1}, {"a.bin", kHash, 1}}; },
       "`unpacked` must list exactly the required files"},
      {"unpacked misses one", [](ModelSpec& s) { s = archive_spec(); s.unpacked.pop_back(); },
       "`unpacked` must list exactly the required files"},
      {"required ./x/../y", [](ModelSpec& s) { s.required_files = {"./x/../y"}; },
       "`./x/../y` is not a relative path inside the model directory"},
      {"required ./x passes", [](ModelSpec& s) { s.required_files = {"./x"}; }, std::nullopt},
      {"required .", [](ModelSpec& s) { s.required_files = {"."}; }, "`.` is not a relative path inside the model directory"},
      {"required empty", [](ModelSpec& s) { s.required_files = {""}; }, "`` is not a relative path inside the model directory"},
      {"absolute name", [](ModelSpec& s) { s.name = "/etc/passwd"; },
       "`/etc/passwd` is not a relative path inside the model directory"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so a change made by one row cannot reach the next.
    ModelSpec s = file_spec();
    c.change(s);
    EXPECT_EQ(validate_spec(s), c.message) << c.what;
  }
}

TEST(ModelSpecValidation, RequiredListAndPathNormalisation) {
  ModelSpec s = file_spec();
  EXPECT_EQ(required_file_list(s), std::vector<std::string>{"model.onnx"});
  // The name is already listed here, so it must not be added a second time.
  s.required_files = {"model.onnx", "extra"};
  EXPECT_EQ(required_file_list(s), (std::vector<std::string>{"model.onnx", "extra"}));
  // The archive's own name, "pack", must not appear, because only file units add their name.
  EXPECT_EQ(required_file_list(archive_spec()), (std::vector<std::string>{"a.bin", "sub/b.bin"}));

  EXPECT_EQ(normalize_relative_path("./a/./b"), "a/b");
  // An empty result differs from a refusal: the path is well-formed but names the folder itself,
  // and it is validate_spec that turns it down.
  EXPECT_EQ(normalize_relative_path("."), "");
  EXPECT_EQ(normalize_relative_path("a/../b"), std::nullopt);
  EXPECT_EQ(normalize_relative_path("/abs"), std::nullopt);
}

TEST(ModelSpecMirror, OnlyHttpsHubAddressesHaveAMirrorForm) {
  const MirrorHosts hosts{"hub.example", "mirror.example"};
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://hub.example/org/repo/resolve/r/onnx/m.onnx", "https://mirror.example/org/repo/resolve/r/onnx/m.onnx"},
      {"http://hub.example/org/repo/x", std::nullopt},
      {"https://other.example/org/repo/x", std::nullopt},
      {"https://hub.example.evil/x", std::nullopt},
      {"https://hub.example", std::nullopt},
  };
  for (const auto& [url, mirrored] : cases) EXPECT_EQ(mirror_url(url, hosts), mirrored) << url;
  // Without configured hosts even a matching address has no mirror form.
  EXPECT_EQ(mirror_url("https://hub.example/x", MirrorHosts{}), std::nullopt);
}

TEST(ModelSpecMirror, DownloadSourceNamesAreExact) {
  EXPECT_EQ(parse_download_source("official"), DownloadSource::Official);
  EXPECT_EQ(parse_download_source("hf_mirror"), DownloadSource::HfMirror);
  // The comparison is case-sensitive and has no default, so a caller has to handle unknown text
  // itself.
  EXPECT_EQ(parse_download_source("Official"), std::nullopt);
  EXPECT_EQ(parse_download_source(""), std::nullopt);
}

TEST(ModelSpecJson, CreditAndFileKeysInOrder) {
  nlohmann::ordered_json c = ModelCredit{"SigLIP", "Google", "Apache-2.0", "https://x"};
  // Comparing the dumped text, not the parsed values, is what makes the order of the keys part of
  // the test.
  EXPECT_EQ(c.dump(), R"({"name":"SigLIP","author":"Google","license":"Apache-2.0","homepage":"https://x"})");
  nlohmann::ordered_json f = ModelFile{"m.onnx", "https://a/m.onnx", std::nullopt, 7, true};
  EXPECT_EQ(f.dump(), R"({"name":"m.onnx","url":"https://a/m.onnx","mirrorUrl":null,"size":7,"installed":true})");
  EXPECT_EQ(url_file_name("https://a/b/c.onnx"), "c.onnx");
  // Without a slash the whole text is the name.
  EXPECT_EQ(url_file_name("plain"), "plain");
}

}  // namespace
}  // namespace kz::model_store
