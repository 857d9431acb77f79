/*
 * Checks how a configuration text becomes an AppConfig and what the accessors then derive from it:
 * default file types, API address, monitoring settings and database key. Tests of the parsing
 * rules hand parse_app_config small JSON literals and pass the result on explicitly, so the
 * embedded configuration does not affect them. Tests of the embedded text go through
 * load_app_config, whose value the whole process shares, and so pin properties of the build. The
 * key test also sets an environment variable, because that variable takes precedence over the
 * configured key.
 */
#include "app_state/app_config.hpp"

#include <gtest/gtest.h>

#include "test-support/env.hpp"

namespace kz::app {
namespace {

using kz::testing::ScopedEnv;

TEST(AppConfig, ParseRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // The numeric cases sit at the edges of uint32_t: 4294967295 is the largest value and is
  // accepted, 4294967296 is one too many, and -2 is refused instead of wrapping to 4294967294.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"null blocks", R"({"hosts":null,"mediaLibrary":null,"monitoring":null,"database":null})", true},
      {"null keys", R"({"hosts":{"api":null},"monitoring":{"sentryDsn":null,"aptabaseEventLogEnabled":null}})", true},
      {"unknown keys", R"({"extra":{"x":[1,{}]},"hosts":{"api":"https://a","other":1}})", true},
      {"duplicate block", R"({"hosts":{},"hosts":{}})", false},
      {"duplicate key", R"({"monitoring":{"logFormat":"plain","logFormat":"structured"}})", false},
      {"duplicate inside unknown block", R"({"extra":{"x":1,"x":2}})", false},
      {"not an object", "[]", false},
      {"api not text", R"({"hosts":{"api":5}})", false},
      {"block not an object", R"({"monitoring":"on"})", false},
      {"file types not a list", R"({"mediaLibrary":{"defaultAllowedFileTypes":1}})", false},
      {"negative file type", R"({"mediaLibrary":{"defaultAllowedFileTypes":[1,-2]}})", false},
      {"file type above 32 bits", R"({"mediaLibrary":{"defaultAllowedFileTypes":[4294967296]}})", false},
      {"largest file type", R"({"mediaLibrary":{"defaultAllowedFileTypes":[4294967295]}})", true},
      {"flag not boolean", R"({"monitoring":{"aptabaseEventLogEnabled":"yes"}})", false},
      {"syntax error", R"({"hosts":)", false},
      {"model hosts", R"({"models":{"hubHost":"hub.example","mirrorHost":null,"semanticTextSha256":""}})", true},
      {"model digest not text", R"({"models":{"semanticVisionSha256":5}})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_app_config(c.text).has_value(), c.ok) << c.name;
  }
}

TEST(AppConfig, AbsentAndNullGiveDefaults) {
  // The texts reach the defaults by different routes: the first has no blocks, the second has a
  // null block and a null key inside a block that is present.
  for (const char* text : {"{}", R"({"hosts":null,"mediaLibrary":{"defaultAllowedFileTypes":null}})"}) {
    auto config = parse_app_config(text);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->hosts.api, "");
    EXPECT_FALSE(api_base_url(*config));
    // The parser leaves the field absent. It is default_allowed_file_types that supplies 1, 2, 4,
    // so code reading the field directly must handle the absent case itself.
    EXPECT_FALSE(config->media_library.default_allowed_file_types);
    EXPECT_EQ(default_allowed_file_types(*config), (std::vector<uint32_t>{1, 2, 4}));
  }
  // A list that is present but empty gives the defaults too, so it cannot be used to allow no file
  // types.
  auto empty_list = parse_app_config(R"({"mediaLibrary":{"defaultAllowedFileTypes":[]}})");
  EXPECT_EQ(default_allowed_file_types(*empty_list), (std::vector<uint32_t>{1, 2, 4}));
  // A configured list replaces the defaults and is not merged with them: [2] gives 2 alone.
  auto custom = parse_app_config(R"({"hosts":{"api":"https://api.test"},"mediaLibrary":{"defaultAllowedFileTypes":[2]}})");
  EXPECT_EQ(default_allowed_file_types(*custom), std::vector<uint32_t>{2});
  EXPECT_EQ(api_base_url(*custom), "https://api.test");
}

TEST(AppConfig, ModelsBlockAndTheEmbeddedDefaults) {
  auto config = parse_app_config(R"({"models":{"hubHost":"hub.example","semanticRepository":"org/repo"}})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->models.hub_host, "hub.example");
  EXPECT_EQ(config->models.semantic_repository, "org/repo");
  // A key the text does not mention stays absent and does not become an empty string.
  EXPECT_FALSE(config->models.mirror_host);
  // A plain build names the hosts but carries no digest: nothing can be fetched unchecked.
  const ModelsBlock& embedded = load_app_config().models;
  // value_or("") lets one check refuse both an absent key and an empty one.
  EXPECT_FALSE(embedded.hub_host.value_or("").empty());
  EXPECT_FALSE(embedded.mirror_host.value_or("").empty());
  // The speech packs' files are pinned by digest in the program itself, so their locations ship.
  EXPECT_FALSE(embedded.speech_parakeet_repository.value_or("").empty());
  EXPECT_FALSE(embedded.speech_release_base.value_or("").empty());
  // The hub files come from fixed commits, never from a branch that moves under the digests.
  const auto is_commit_id = [](const std::optional<std::string>& revision) {
    // A full Git SHA-1 commit id has 40 hexadecimal digits, so a branch name such as "main" or a
    // shortened id fails on length. The presence test comes first because the later ones
    // dereference the optional.
    return revision && revision->size() == 40 &&
           revision->find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  EXPECT_TRUE(is_commit_id(embedded.speech_parakeet_revision)) << embedded.speech_parakeet_revision.value_or("");
  EXPECT_FALSE(embedded.speech_vad_repository.value_or("").empty());
  EXPECT_TRUE(is_commit_id(embedded.speech_vad_revision)) << embedded.speech_vad_revision.value_or("");
  auto speech = parse_app_config(R"({"models":{"speechParakeetRevision":"r1","speechParakeetRevision":"r2"}})");
  EXPECT_FALSE(speech);  // a key given twice
}

TEST(MonitoringConfig, DerivationRules) {
  struct Case {
    const char* name;
    const char* monitoring;  // the block's JSON, or nullptr for no block
    // The initialisers below follow the field order: sentry_dsn, aptabase_key, aptabase_host,
    // log_structured, event_log_enabled.
    MonitoringConfig expected;
  };
  // Values are trimmed before they are judged, and one that ends up blank becomes absent.
  // "structured" must match in lower case. The host also loses its trailing slashes, so "//"
  // leaves nothing and counts as absent. The \n and \t in the raw literals are JSON escapes, which
  // the parser turns into real blanks.
  const Case cases[] = {
      {"no block", nullptr, {std::nullopt, std::nullopt, std::nullopt, false, true}},
      {"empty block", "{}", {std::nullopt, std::nullopt, std::nullopt, false, true}},
      {"structured with blanks", R"({"logFormat":"  structured\n"})", {std::nullopt, std::nullopt, std::nullopt, true, true}},
      {"capitalised", R"({"logFormat":"Structured"})", {std::nullopt, std::nullopt, std::nullopt, false, true}},
      {"plain", R"({"logFormat":"plain"})", {std::nullopt, std::nullopt, std::nullopt, false, true}},
      {"blank dsn", R"({"sentryDsn":"   "})", {std::nullopt, std::nullopt, std::nullopt, false, true}},
      {"trimmed values", R"({"sentryDsn":" https://k@h/1 ","aptabaseKey":"\tA-US-1\n"})",
       {"https://k@h/1", "A-US-1", std::nullopt, false, true}},
      {"host slashes", R"({"aptabaseHost":" https://us.example.com/// "})",
       {std::nullopt, std::nullopt, "https://us.example.com", false, true}},
      {"host only slashes", R"({"aptabaseHost":"//"})", {std::nullopt, std::nullopt, std::nullopt, false, true}},
      {"event log off", R"({"aptabaseEventLogEnabled":false})", {std::nullopt, std::nullopt, std::nullopt, false, false}},
  };
  for (const Case& c : cases) {
    // A block of {"logFormat":"plain"} becomes {"monitoring":{"logFormat":"plain"}}. With nullptr
    // the text is {}, which covers a configuration without the block.
    std::string text = c.monitoring ? std::string(R"({"monitoring":)") + c.monitoring + "}" : "{}";
    auto config = parse_app_config(text);
    ASSERT_TRUE(config) << c.name;
    // Whole records are compared, so a rule that disturbs a field it should leave alone fails here
    // as well.
    EXPECT_EQ(derive_monitoring_config(config->monitoring), c.expected) << c.name;
  }
}

TEST(AppConfig, EmbeddedTextIsValidAndLoadedOnce) {
  // Parsed explicitly first, because load_app_config stops the process on invalid text. This way
  // the test can end with the parser's message before it gets that far.
  auto parsed = parse_app_config(embedded_app_config_text());
  ASSERT_TRUE(parsed) << parsed.error();
  const AppConfig& a = load_app_config();
  const AppConfig& b = load_app_config();
  // Comparing addresses shows that the second call returned the same object; equal values could
  // also come from parsing twice.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(&load_monitoring_config(), &load_monitoring_config());
  EXPECT_EQ(default_allowed_file_types(a), (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(load_monitoring_config().log_structured, false);
  EXPECT_EQ(load_monitoring_config().event_log_enabled, true);
  EXPECT_EQ(app_version(), "1.3.0");
}

TEST(DatabaseKey, ConfiguredEnvironmentAndInvalid) {
  // Keeps a key set in the surrounding environment from overriding the configured one in the
  // checks that follow.
  ScopedEnv clear(kDatabaseKeyEnv, std::nullopt);
  const std::string configured(64, 'a');
  // The first literal ends with the opening quote of the key's value and the second begins with
  // its closing quote, so the 64 digits land between them.
  auto config = parse_app_config(R"({"database":{"key":")" + configured + R"("}})");
  ASSERT_TRUE(config);
  EXPECT_EQ(database_key(*config), configured);

  // The embedded default is a valid key, the same for every installation.
  auto embedded = database_key(load_app_config());
  ASSERT_TRUE(embedded) << embedded.error();
  EXPECT_EQ(embedded->size(), 64u);

  {
    // The digit differs from the configured 'a' and is upper case, so one comparison shows both
    // that the variable wins and that the key is returned in lower case.
    ScopedEnv env(kDatabaseKeyEnv, std::string(64, 'B'));
    EXPECT_EQ(database_key(*config), std::string(64, 'b'));
  }
  {
    ScopedEnv env(kDatabaseKeyEnv, std::string(""));
    EXPECT_EQ(database_key(*config), configured);  // empty: not set
  }
  {
    // The length is a correct 64, so the two letters z are the sole reason for refusal.
    const std::string bad = "zz" + std::string(62, '0');
    ScopedEnv env(kDatabaseKeyEnv, bad);
    // An invalid override is an error even though the configured key is valid; there is no silent
    // fallback to another key.
    auto r = database_key(*config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find(bad), std::string::npos);  // never echoes the value
    EXPECT_NE(r.error().find(kDatabaseKeyEnv), std::string::npos);
  }
  EXPECT_FALSE(database_key(*parse_app_config("{}")));
  // "abc" consists of hexadecimal digits but is only 3 long. The parser accepts it as text, and
  // database_key refuses it.
  EXPECT_FALSE(database_key(*parse_app_config(R"({"database":{"key":"abc"}})")));
}

}  // namespace
}  // namespace kz::app
