/*
 * Reads a tokenizer description from JSON and turns text into token ids with it. Loading builds a
 * chain of a normaliser, a pre-tokeniser and a model; the first two are closures that may be
 * empty, the third is one of four Model types. Encoding cuts the raw text at the added tokens,
 * sends each stretch between them through that chain, and applies truncation and then padding to
 * the joined ids. Problems found in the description come back as error strings. Text is held as
 * UTF-8, with offsets in bytes and model steps in whole characters.
 */
#include "clip-embed/tokenizer.hpp"

// Without this, oniguruma.h defines UChar as a macro, which clashes with ICU's type of the same
// name.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>
#undef ONIG_ESCAPE_UCHAR_COLLISION
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <queue>
#include <set>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace kz::clip_embed {
namespace {

using Json = nlohmann::json;
using Fail = std::unexpected<std::string>;
using Splits = std::vector<std::string>;

// ---- Unicode helpers --------------------------------------------------------------------

std::vector<std::string> code_points(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xE2 shifted right by four is 0xE, so three bytes belong
    // together. A byte that cannot start a character is taken alone, so joining the pieces gives
    // back the input whatever it holds.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A character cut off at the end of the text is kept short instead of reading past it.
    n = std::min(n, s.size() - i);
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Returns 0 for empty input, which is_space_cp then does not count as white space.
UChar32 first_code_point(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  return u.length() ? u.char32At(0) : 0;
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_space_cp(std::string_view cp) { return u_isUWhiteSpace(first_code_point(cp)); }

// ---- Regular expressions (Oniguruma) ----------------------------------------------------

class Regex {
 public:
  // Returns a shared pointer so that the closures built from a pattern can be copied while they
  // use one compiled expression, freed with the last of them.
  static std::expected<std::shared_ptr<Regex>, std::string> compile(const std::string& pattern) {
    // Oniguruma's global set-up runs once, even if several threads compile their first pattern
    // together.
    static std::once_flag once;
    std::call_once(once, [] {
      OnigEncoding encodings[1] = {ONIG_ENCODING_UTF8};
      onig_initialize(encodings, 1);
    });
    auto r = std::shared_ptr<Regex>(new Regex());
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = onig_new(&r->reg_, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                            ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
      OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(text, rc, &info);
      return Fail("invalid pattern " + pattern + ": " + reinterpret_cast<char*>(text));
    }
    return r;
  }
  ~Regex() {
    if (reg_) onig_free(reg_);
  }
  // Every non-overlapping match as (begin, end) byte offsets.
  std::vector<std::pair<size_t, size_t>> find_all(std::string_view s) const {
    std::vector<std::pair<size_t, size_t>> out;
    OnigRegion* region = onig_region_new();
    const auto* str = reinterpret_cast<const OnigUChar*>(s.data());
    const auto* end = str + s.size();
    size_t pos = 0;
    while (pos <= s.size()) {
      // The search gets the whole text and only its starting point moves, so look-behind and
      // anchors still see what comes before pos.
      const int r = onig_search(reg_, str, end, str + pos, end, region, ONIG_OPTION_NONE);
      // A negative result means no further match or a search error; either way the matches found
      // so far are returned.
      if (r < 0) break;
      const auto b = static_cast<size_t>(region->beg[0]);
      const auto e = static_cast<size_t>(region->end[0]);
      if (e > b) {
        out.emplace_back(b, e);
        pos = e;
      } else {
        // An empty match is not recorded. The search moves on by one whole character, so it does
        // not resume inside a multi-byte one; at the end of the text it moves by 1, which ends the
        // loop.
        pos = b + std::max<size_t>(1, code_points(s.substr(b, std::min<size_t>(4, s.size() - b))).empty()
                                          ? 1
                                          : code_points(s.substr(b, std::min<size_t>(4, s.size() - b)))[0].size());
      }
    }
    onig_region_free(region, 1);
    return out;
  }

 private:
  Regex() = default;
  OnigRegex reg_ = nullptr;
};

// A pattern of the format: {"String": text} or {"Regex": text}.
struct Pattern {
  // Used only when regex is null.
  std::string literal;
  std::shared_ptr<Regex> regex;

  std::vector<std::pair<size_t, size_t>> find_all(std::string_view s) const {
    if (regex) return regex->find_all(s);
    std::vector<std::pair<size_t, size_t>> out;
    // Searching for an empty text would succeed at the same place again and again, as each step
    // adds its length, zero.
    if (literal.empty()) return out;
    // Continues after the match, so matches do not overlap: "aa" is found once in "aaa".
    for (size_t pos = s.find(literal); pos != std::string_view::npos; pos = s.find(literal, pos + literal.size())) {
      out.emplace_back(pos, pos + literal.size());
    }
    return out;
  }
};

// If both keys hold text, String wins and the regular expression is not compiled.
std::expected<Pattern, std::string> read_pattern(const Json& j) {
  if (!j.is_object()) return Fail("a pattern must be an object");
  if (j.contains("String") && j["String"].is_string()) return Pattern{j["String"].get<std::string>(), nullptr};
  if (j.contains("Regex") && j["Regex"].is_string()) {
    auto r = Regex::compile(j["Regex"].get<std::string>());
    if (!r) return Fail(r.error());
    return Pattern{{}, *r};
  }
  return Fail("a pattern must hold String or Regex");
}

// ---- Normalisers ------------------------------------------------------------------------

using Normalizer = std::function<std::string(std::string)>;

// Builds a function from the JSON description, calling itself for the parts of a Sequence. JSON
// null gives an empty function, meaning no change, so callers must test the result before calling
// it. An unknown type is an error, because skipping a step would silently alter the ids.
std::expected<Normalizer, std::string> read_normalizer(const Json& j) {
  if (j.is_null()) return Normalizer{};
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return Fail("normalizer without a type");
  const auto type = j["type"].get<std::string>();
  if (type == "Sequence") {
    std::vector<Normalizer> parts;
    for (const auto& n : j.value("normalizers", Json::array())) {
      auto p = read_normalizer(n);
      if (!p) return Fail(p.error());
      // Parts that came from null are left out, since calling an empty std::function throws.
      if (*p) parts.push_back(*p);
    }
    return Normalizer([parts](std::string s) {
      for (const auto& p : parts) s = p(std::move(s));
      return s;
    });
  }
  if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") {
    UErrorCode status = U_ZERO_ERROR;
    // These instances belong to ICU and last as long as the library is in use, so the closure may
    // hold the bare pointer and nobody deletes it.
    const icu::Normalizer2* n = type == "NFC"    ? icu::Normalizer2::getNFCInstance(status)
                                : type == "NFD"  ? icu::Normalizer2::getNFDInstance(status)
                                : type == "NFKC" ? icu::Normalizer2::getNFKCInstance(status)
                                                 : icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) return Fail("Unicode normalisation is not available");
    return Normalizer([n](std::string s) {
      UErrorCode st = U_ZERO_ERROR;
      auto out = n->normalize(icu::UnicodeString::fromUTF8(s), st);
      // If ICU fails on a text, the text goes on unchanged, as this function has no way to report
      // an error.
      return U_FAILURE(st) ? s : to_utf8(out);
    });
  }
  if (type == "Lowercase") {
    return Normalizer([](std::string s) {
      auto u = icu::UnicodeString::fromUTF8(s);
      u.toLower(icu::Locale::getRoot());
      return to_utf8(u);
    });
  }
  if (type == "Strip") {
    const bool left = j.value("strip_left", true), right = j.value("strip_right", true);
    return Normalizer([left, right](std::string s) {
      // Works on characters because some white space takes several bytes in UTF-8. The bound b < e
      // also stops both loops on a text that is all white space.
      auto cps = code_points(s);
      size_t b = 0, e = cps.size();
      if (left) while (b < e && is_space_cp(cps[b])) ++b;
      if (right) while (e > b && is_space_cp(cps[e - 1])) --e;
      std::string out;
      for (size_t i = b; i < e; ++i) out += cps[i];
      return out;
    });
  }
  if (type == "Replace") {
    auto pattern = read_pattern(j.value("pattern", Json()));
    if (!pattern) return Fail(pattern.error());
    const std::string content = j.value("content", "");
    return Normalizer([p = *pattern, content](std::string s) {
      std::string out;
      size_t at = 0;
      // Copies the text between matches and puts content in place of each match. Content is
      // inserted literally, with no group references. With the literal "--" and content "+",
      // "a--b" becomes "a+b".
      for (auto [b, e] : p.find_all(s)) {
        out.append(s, at, b - at);
        out += content;
        at = e;
      }
      out.append(s, at);
      return out;
    });
  }
  if (type == "Prepend") {
    const std::string prefix = j.value("prepend", "");
    // Empty text stays empty, so the prefix alone does not turn into tokens.
    return Normalizer([prefix](std::string s) { return s.empty() ? s : prefix + s; });
  }
  return Fail("unknown normalizer type " + type);
}

// ---- Pre-tokenisers ---------------------------------------------------------------------

// `at_start`: the first of the pieces begins the whole text (no added token before it).
using PreTokenizer = std::function<Splits(const Splits&, bool at_start)>;

// What happens to a match when a text is cut. "a-b" cut at "-" gives a, b for Removed; a, -, b for
// Isolated; a-, b for MergedWithPrevious; and a, -b for MergedWithNext. Contiguous joins
// neighbouring matches, so "a--b" cut at each dash gives a, --, b.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

std::optional<Behavior> read_behavior(const std::string& b) {
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  return std::nullopt;
}

// Cuts `s` at the matches as the behaviour says (`invert`: the matches are the kept pieces).
Splits split_by(const std::string& s, const std::vector<std::pair<size_t, size_t>>& matches, Behavior behavior,
                bool invert) {
  // Pieces as (begin, end, is_match).
  std::vector<std::tuple<size_t, size_t, bool>> pieces;
  // The matches must be in ascending order and must not overlap, as find_all delivers them. The
  // pieces then cover the text without gaps, with the stretches between matches filled in.
  size_t at = 0;
  for (auto [b, e] : matches) {
    if (b > at) pieces.emplace_back(at, b, invert);
    pieces.emplace_back(b, e, !invert);
    at = e;
  }
  if (at < s.size()) pieces.emplace_back(at, s.size(), invert);
  Splits out;
  std::string carry;
  switch (behavior) {
    case Behavior::Removed:
      for (auto [b, e, m] : pieces) if (!m) out.push_back(s.substr(b, e - b));
      break;
    case Behavior::Isolated:
      for (auto [b, e, m] : pieces) out.push_back(s.substr(b, e - b));
      break;
    case Behavior::MergedWithPrevious:
      for (auto [b, e, m] : pieces) {
        if (m && !out.empty()) out.back() += s.substr(b, e - b);
        else out.push_back(s.substr(b, e - b));
      }
      break;
    case Behavior::MergedWithNext:
      for (auto [b, e, m] : pieces) {
        if (m) {
          carry += s.substr(b, e - b);
        } else {
          out.push_back(carry + s.substr(b, e - b));
          carry.clear();
        }
      }
      // Matches at the very end have no next piece to join, so they form a piece of their own.
      if (!carry.empty()) out.push_back(carry);
      break;
    case Behavior::Contiguous: {
      bool last_match = false;
      for (auto [b, e, m] : pieces) {
        if (m && last_match && !out.empty()) out.back() += s.substr(b, e - b);
        else out.push_back(s.substr(b, e - b));
        last_match = m;
      }
      break;
    }
  }
  return out;
}

// Lifts a function on one piece to a function on a list of pieces, keeping their order. Empty
// results are dropped here, so the individual pre-tokenisers need not filter them.
PreTokenizer each(std::function<Splits(const std::string&, bool at_start)> f) {
  return [f](const Splits& in, bool at_start) {
    Splits out;
    for (size_t i = 0; i < in.size(); ++i) {
      // Only the first piece can begin the whole text, even when the list itself does.
      for (auto& piece : f(in[i], at_start && i == 0)) {
        if (!piece.empty()) out.push_back(std::move(piece));
      }
    }
    return out;
  };
}

// The byte-level alphabet: printable bytes stand for themselves, the others for U+0100 onwards.
const std::array<std::string, 256>& byte_alphabet() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Gives each byte a visible character of its own, so no two bytes share one. The bytes 0 to
      // 32 are all outside the printable ranges, so the space, byte 32, becomes 256 + 32, that is
      // U+0120.
      const UChar32 cp = printable ? b : 256 + n++;
      t[b] = to_utf8(icu::UnicodeString(cp));
    }
    return t;
  }();
  return table;
}

// The alternatives are tried in order, and a word takes one leading space with it. The look-ahead
// leaves the last space of a run to the word that follows: "a  b" with two spaces gives "a", " "
// and " b".
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Follows the same scheme as read_normalizer: null gives an empty function, a Sequence is read
// recursively, and an unknown type is refused. Patterns are compiled here, so a bad one fails on
// loading and not on the first text.
std::expected<PreTokenizer, std::string> read_pre_tokenizer(const Json& j) {
  if (j.is_null()) return PreTokenizer{};
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return Fail("pre-tokenizer without a type");
  const auto type = j["type"].get<std::string>();
  if (type == "Sequence") {
    std::vector<PreTokenizer> parts;
    for (const auto& p : j.value("pretokenizers", Json::array())) {
      auto r = read_pre_tokenizer(p);
      if (!r) return Fail(r.error());
      if (*r) parts.push_back(*r);
    }
    // Each part receives the pieces of the one before, along with the same at_start flag.
    return PreTokenizer([parts](const Splits& in, bool at_start) {
      Splits s = in;
      for (const auto& p : parts) s = p(s, at_start);
      return s;
    });
  }
  if (type == "Whitespace") {
    // Takes runs of word characters or runs of other visible characters and drops the white space
    // between them: "it's ok" gives it, ', s, ok.
    auto r = Regex::compile(R"(\w+|[^\w\s]+)");
    if (!r) return Fail(r.error());
    return each([re = *r](const std::string& s, bool) {
      Splits out;
      for (auto [b, e] : re->find_all(s)) out.push_back(s.substr(b, e - b));
      return out;
    });
  }
  if (type == "WhitespaceSplit") {
    return each([](const std::string& s, bool) {
      Splits out;
      std::string cur;
      for (auto& cp : code_points(s)) {
        if (is_space_cp(cp)) {
          if (!cur.empty()) out.push_back(std::move(cur));
          // A moved-from string has an unspecified value, so it is cleared before being filled
          // again.
          cur.clear();
        } else {
          cur += cp;
        }
      }
      if (!cur.empty()) out.push_back(std::move(cur));
      return out;
    });
  }
  if (type == "Metaspace") {
    const std::string replacement = j.value("replacement", "\xE2\x96\x81");
    std::string scheme = j.value("prepend_scheme", "");
    // When prepend_scheme gives nothing, add_prefix_space decides, and it counts as true if
    // absent.
    if (scheme.empty()) scheme = j.value("add_prefix_space", true) ? "always" : "never";
    if (scheme != "always" && scheme != "first" && scheme != "never") return Fail("unknown prepend_scheme " + scheme);
    const bool split = j.value("split", true);
    return each([replacement, scheme, split](const std::string& s, bool at_start) {
      std::string r;
      for (char c : s) {
        if (c == ' ') r += replacement;
        else r += c;
      }
      // The marker is not doubled when the text already starts with it. "first" adds it only at
      // the beginning of the whole text, so a stretch after an added token goes without. With
      // "always", "hello world" ends up as two pieces, each led by the marker.
      if ((scheme == "always" || (scheme == "first" && at_start)) && r.rfind(replacement, 0) != 0) r = replacement + r;
      if (!split) return Splits{r};
      std::vector<std::pair<size_t, size_t>> matches;
      for (size_t pos = r.find(replacement); pos != std::string::npos; pos = r.find(replacement, pos + replacement.size())) {
        matches.emplace_back(pos, pos + replacement.size());
      }
      return split_by(r, matches, Behavior::MergedWithNext, false);
    });
  }
  if (type == "Split") {
    auto pattern = read_pattern(j.value("pattern", Json()));
    if (!pattern) return Fail(pattern.error());
    auto behavior = read_behavior(j.value("behavior", ""));
    if (!behavior) return Fail("unknown split behavior " + j.value("behavior", ""));
    const bool invert = j.value("invert", false);
    // The captured Pattern is a copy, but its compiled expression is shared.
    return each([p = *pattern, b = *behavior, invert](const std::string& s, bool) {
      return split_by(s, p.find_all(s), b, invert);
    });
  }
  if (type == "ByteLevel") {
    const bool prefix = j.value("add_prefix_space", true);
    const bool use_regex = j.value("use_regex", true);
    auto r = Regex::compile(kByteLevelPattern);
    if (!r) return Fail(r.error());
    return each([prefix, use_regex, re = *r](const std::string& s, bool) {
      // The space is added to each incoming piece and not just at the start of the text, unless
      // the piece is empty or already begins with one.
      std::string text = (prefix && !s.empty() && s[0] != ' ') ? " " + s : s;
      Splits words;
      if (use_regex) {
        for (auto [b, e] : re->find_all(text)) words.push_back(text.substr(b, e - b));
      } else {
        words.push_back(text);
      }
      for (auto& w : words) {
        std::string mapped;
        // Replaces bytes and not characters, so a letter of two bytes becomes two alphabet
        // characters. The vocabulary has to be written in the same alphabet.
        for (unsigned char c : w) mapped += byte_alphabet()[c];
        w = std::move(mapped);
      }
      return words;
    });
  }
  return Fail("unknown pre_tokenizer type " + type);
}

// ---- Models -----------------------------------------------------------------------------

struct Model {
  // Token text to id. Unigram also uses the ids as indexes into its scores.
  std::unordered_map<std::string, int64_t> vocab;
  virtual ~Model() = default;
  // Appends the ids of one word to out without clearing it, so that a whole text collects in one
  // list.
  virtual void tokenize(const std::string& word, std::vector<int64_t>& out) const = 0;
  std::optional<int64_t> id(const std::string& token) const {
    auto it = vocab.find(token);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }
};

// Spells a byte as a vocabulary entry with two upper-case digits: 10 becomes <0x0A>. The lookup is
// exact, so any other spelling would not be found.
std::string byte_token(unsigned char b) {
  static const char* hex = "0123456789ABCDEF";
  return std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">";
}

// Byte-pair model: a word starts as single characters, and neighbours are joined as the ranked
// merges allow. What remains is looked up in the vocabulary.
struct Bpe final : Model {
  struct PairHash {
    size_t operator()(const std::pair<std::string, std::string>& p) const {
      return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
    }
  };
  // The place of each pair in the merges list; a lower number is merged earlier.
  std::unordered_map<std::pair<std::string, std::string>, size_t, PairHash> ranks;
  // If absent, symbols without an id produce no output at all.
  std::optional<std::string> unk;
  // The prefix goes before each character but the first of a word, the suffix after the last one.
  std::string prefix, suffix;
  bool byte_fallback = false, fuse_unk = false, ignore_merges = false;

  // Applies the merges, lowest rank first and leftmost among equal ranks, in O(n log n): the
  // symbols form a linked list and candidate pairs wait in a heap; a pair taken from the heap is
  // still valid when both symbols are alive, adjacent and of the lengths they had when it was
  // queued (a symbol only ever grows by merging).
  void merge_symbols(std::vector<std::optional<std::string>>& symbols) const {
    const size_t n = symbols.size();
    if (n < 2 || ranks.empty()) return;
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    std::vector<size_t> next(n), prev(n);
    std::vector<bool> alive(n, true);
    for (size_t i = 0; i < n; ++i) {
      next[i] = i + 1 < n ? i + 1 : kNone;
      prev[i] = i > 0 ? i - 1 : kNone;
    }
    struct Candidate {
      size_t rank, left, right, left_size, right_size;
      bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    // Queues the pair that starts at left, if there is a merge for it. Unknown markers have no
    // text and so take no part in merging. Both lengths are stored to let the main loop spot an
    // entry that has gone stale.
    auto push = [&](size_t left) {
      if (left == kNone) return;
      const size_t right = next[left];
      if (right == kNone || !symbols[left] || !symbols[right]) return;
      auto it = ranks.find({*symbols[left], *symbols[right]});
      if (it != ranks.end()) heap.push({it->second, left, right, symbols[left]->size(), symbols[right]->size()});
    };
    for (size_t i = 0; i + 1 < n; ++i) push(i);
    while (!heap.empty()) {
      const Candidate c = heap.top();
      heap.pop();
      // Stale entries are skipped here instead of being searched for and removed. With merges (l,
      // o) and then (o, w) on "low", joining l and o kills o, so the queued pair (o, w) is dropped
      // when its turn comes.
      if (!alive[c.left] || !alive[c.right] || next[c.left] != c.right || !symbols[c.left] || !symbols[c.right] ||
          symbols[c.left]->size() != c.left_size || symbols[c.right]->size() != c.right_size) {
        continue;
      }
      std::string& left = *symbols[c.left];
      const std::string& right = *symbols[c.right];
      // The merged prefix of a continuation is counted once.
      if (!prefix.empty() && right.rfind(prefix, 0) == 0) left += right.substr(prefix.size());
      else left += right;
      alive[c.right] = false;
      next[c.left] = next[c.right];
      if (next[c.left] != kNone) prev[next[c.left]] = c.left;
      // Only the pairs on either side of the grown symbol are new; the rest of the heap still
      // holds.
      push(prev[c.left]);
      push(c.left);
    }
    std::vector<std::optional<std::string>> kept;
    kept.reserve(n);
    // Symbol 0 can only be on the left of a merge, so it survives and the walk along next can
    // start there.
    for (size_t i = 0; i != kNone; i = next[i]) kept.push_back(std::move(symbols[i]));
    symbols = std::move(kept);
  }

  void tokenize(const std::string& word, std::vector<int64_t>& out) const override {
    if (ignore_merges) {
      // A word that is itself in the vocabulary is taken whole; any other goes on through the
      // steps below.
      if (auto i = id(word)) {
        out.push_back(*i);
        return;
      }
    }
    // Symbols: known characters, byte tokens, or unknown markers (nullopt).
    std::vector<std::optional<std::string>> symbols;
    const auto cps = code_points(word);
    for (size_t i = 0; i < cps.size(); ++i) {
      // With suffix "</w>" and no prefix, "cat" starts as c, a, t</w>. A word of one character
      // gets the suffix but no prefix.
      std::string s = (i > 0 ? prefix : "") + cps[i] + (i + 1 == cps.size() ? suffix : "");
      if (vocab.contains(s)) {
        symbols.emplace_back(std::move(s));
        continue;
      }
      if (byte_fallback) {
        // Bytes replace the character only if all of them are in the vocabulary, since part of a
        // character would be useless. They are looked up without prefix or suffix.
        bool all = true;
        std::vector<std::string> bytes;
        for (unsigned char c : cps[i]) {
          bytes.push_back(byte_token(c));
          all = all && vocab.contains(bytes.back());
        }
        if (all) {
          for (auto& b : bytes) symbols.emplace_back(std::move(b));
          continue;
        }
      }
      symbols.emplace_back(std::nullopt);
    }
    merge_symbols(symbols);
    bool last_unk = false;
    for (const auto& s : symbols) {
      // A merged symbol may itself be missing from the vocabulary; it is then treated like an
      // unknown character.
      std::optional<int64_t> i = s ? id(*s) : std::nullopt;
      if (i) {
        out.push_back(*i);
        last_unk = false;
        continue;
      }
      if (!unk) continue;
      auto u = id(*unk);
      if (!u) continue;
      // With fuse_unk, a run of unknown symbols gives one unknown id; without it, one id for each
      // symbol.
      if (fuse_unk && last_unk) continue;
      out.push_back(*u);
      last_unk = true;
    }
  }
};

// Greedy model: takes the longest known piece from the left, then goes on behind it, with the
// prefix marking the later pieces. Given play and ##ing, "playing" becomes those two.
struct WordPiece final : Model {
  std::string unk = "[UNK]";
  std::string prefix = "##";
  size_t max_chars = 100;

  void tokenize(const std::string& word, std::vector<int64_t>& out) const override {
    const auto cps = code_points(word);
    auto unk_id = id(unk);
    // The limit counts characters and not bytes. It also bounds the search below, whose cost grows
    // steeply with the length of the word.
    if (cps.size() > max_chars) {
      if (unk_id) out.push_back(*unk_id);
      return;
    }
    std::vector<int64_t> pieces;
    size_t start = 0;
    while (start < cps.size()) {
      size_t end = cps.size();
      std::optional<int64_t> found;
      for (; end > start; --end) {
        std::string sub = start > 0 ? prefix : "";
        for (size_t i = start; i < end; ++i) sub += cps[i];
        if ((found = id(sub))) break;
      }
      if (!found) {
        // One place without a match makes the whole word unknown. The ids wait in pieces until the
        // end, so none of the earlier ones leak out.
        if (unk_id) out.push_back(*unk_id);
        return;
      }
      pieces.push_back(*found);
      start = end;
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
};

struct WordLevel final : Model {
  std::string unk;
  // Looks up the word as a whole. If neither it nor the unknown token is in the vocabulary,
  // nothing is added.
  void tokenize(const std::string& word, std::vector<int64_t>& out) const override {
    if (auto i = id(word)) out.push_back(*i);
    else if (auto u = id(unk)) out.push_back(*u);
  }
};

// Picks the split of a word whose piece scores have the highest sum, by dynamic programming over
// character positions.
struct Unigram final : Model {
  std::vector<double> scores;  // by id
  std::optional<int64_t> unk_id;
  bool byte_fallback = false;
  size_t max_piece_chars = 1;
  double unk_score = 0.0;

  void tokenize(const std::string& word, std::vector<int64_t>& out) const override {
    const auto cps = code_points(word);
    const size_t n = cps.size();
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    // best[i] is the highest score for the first i characters; from and token record the last step
    // taken to get there. With a and b at -1 each and ab at -1.5, "ab" stays whole, as -1.5 beats
    // -2.
    std::vector<double> best(n + 1, kNone);
    std::vector<size_t> from(n + 1, 0);
    std::vector<int64_t> token(n + 1, -1);  // -1: unknown character
    best[0] = 0.0;
    for (size_t i = 0; i < n; ++i) {
      if (best[i] == kNone) continue;
      std::string sub;
      bool single_known = false;
      // No vocabulary piece is longer than max_piece_chars, so longer candidates need no lookup.
      for (size_t len = 1; len <= max_piece_chars && i + len <= n; ++len) {
        sub += cps[i + len - 1];
        auto it = vocab.find(sub);
        if (it == vocab.end()) continue;
        if (len == 1) single_known = true;
        const double s = best[i] + scores[static_cast<size_t>(it->second)];
        // The strict comparison means that on a tie the split found first stays.
        if (s > best[i + len]) {
          best[i + len] = s;
          from[i + len] = i;
          token[i + len] = it->second;
        }
      }
      // A character with no piece of its own gets the unknown step, so the next position can be
      // reached and the walk back from the end finds a complete path.
      if (!single_known) {
        const double s = best[i] + unk_score;
        if (s > best[i + 1]) {
          best[i + 1] = s;
          from[i + 1] = i;
          token[i + 1] = -1;
        }
      }
    }
    std::vector<std::pair<size_t, int64_t>> path;  // (start char, token)
    // Each from entry lies before its position, so the walk back reaches 0; the path comes out
    // last step first and is then reversed.
    for (size_t at = n; at > 0; at = from[at]) path.emplace_back(from[at], token[at]);
    std::reverse(path.begin(), path.end());
    bool last_unk = false;
    for (auto [start, t] : path) {
      if (t >= 0) {
        out.push_back(t);
        last_unk = false;
        continue;
      }
      if (byte_fallback) {
        bool all = true;
        std::vector<int64_t> bytes;
        for (unsigned char c : cps[start]) {
          auto b = id(byte_token(c));
          all = all && b;
          if (b) bytes.push_back(*b);
        }
        if (all) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          last_unk = false;
          continue;
        }
      }
      // Neighbouring unknown characters share one id. A known piece or a byte fallback in between
      // starts a new run.
      if (unk_id && !last_unk) out.push_back(*unk_id);
      last_unk = true;
    }
  }
};

// Chooses the model type, reads its vocabulary and settings, and checks their form, so that
// tokenize can work without error returns.
std::expected<std::unique_ptr<Model>, std::string> read_model(const Json& j) {
  if (!j.is_object()) return Fail("no model");
  std::string type = j.value("type", "");
  if (type.empty()) {  // older files leave the type out
    if (j.contains("merges")) type = "BPE";
    else if (j.contains("vocab") && j["vocab"].is_array()) type = "Unigram";
    else if (j.contains("continuing_subword_prefix")) type = "WordPiece";
    else return Fail("model without a type");
  }
  auto read_vocab_object = [&](Model& m) -> std::expected<void, std::string> {
    const Json& v = j.value("vocab", Json::object());
    if (!v.is_object()) return Fail("vocab must be an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.value().is_number_integer()) return Fail("vocab ids must be integers");
      m.vocab[it.key()] = it.value().get<int64_t>();
    }
    return {};
  };
  // A key that is absent, null or not a text counts as not given. Json::value with a text default
  // would throw on null.
  auto opt_text = [&](const char* key) -> std::optional<std::string> {
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
    return j[key].get<std::string>();
  };
  if (type == "BPE") {
    auto m = std::make_unique<Bpe>();
    if (auto r = read_vocab_object(*m); !r) return Fail(r.error());
    m->unk = opt_text("unk_token");
    m->prefix = opt_text("continuing_subword_prefix").value_or("");
    m->suffix = opt_text("end_of_word_suffix").value_or("");
    m->byte_fallback = j.value("byte_fallback", false);
    m->fuse_unk = j.value("fuse_unk", false);
    m->ignore_merges = j.value("ignore_merges", false);
    size_t rank = 0;
    for (const auto& merge : j.value("merges", Json::array())) {
      std::pair<std::string, std::string> pair;
      if (merge.is_string()) {
        const auto text = merge.get<std::string>();
        const auto space = text.find(' ');
        if (space == std::string::npos) return Fail("a merge must hold two tokens: " + text);
        // Cuts at the first space, so "t h" is the pair t and h. The array form below can also
        // hold tokens that contain spaces.
        pair = {text.substr(0, space), text.substr(space + 1)};
      } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
        pair = {merge[0].get<std::string>(), merge[1].get<std::string>()};
      } else {
        return Fail("a merge must be a text or a pair of texts");
      }
      // A repeated pair keeps its first, lower rank, yet the counter still advances, so ranks
      // match positions in the list.
      m->ranks.emplace(std::move(pair), rank++);
    }
    return m;
  }
  if (type == "WordPiece") {
    auto m = std::make_unique<WordPiece>();
    if (auto r = read_vocab_object(*m); !r) return Fail(r.error());
    m->unk = opt_text("unk_token").value_or("[UNK]");
    m->prefix = opt_text("continuing_subword_prefix").value_or("##");
    m->max_chars = j.value("max_input_chars_per_word", size_t{100});
    return m;
  }
  if (type == "WordLevel") {
    auto m = std::make_unique<WordLevel>();
    if (auto r = read_vocab_object(*m); !r) return Fail(r.error());
    m->unk = opt_text("unk_token").value_or("");
    return m;
  }
  if (type == "Unigram") {
    auto m = std::make_unique<Unigram>();
    const Json& v = j.value("vocab", Json::array());
    if (!v.is_array()) return Fail("a Unigram vocab must be a list");
    // Starts at infinity so that the first score replaces it. If the lowest score is -12.5,
    // unk_score becomes -22.5, which keeps unknown steps a last resort.
    double min_score = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < v.size(); ++i) {
      const Json& e = v[i];
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number()) {
        return Fail("a Unigram vocab entry must be [piece, score]");
      }
      const auto piece = e[0].get<std::string>();
      // The id is the position in the list. A repeated piece keeps its first id, while its score
      // is still stored so that scores and ids stay aligned.
      m->vocab.emplace(piece, static_cast<int64_t>(i));
      m->scores.push_back(e[1].get<double>());
      min_score = std::min(min_score, m->scores.back());
      m->max_piece_chars = std::max(m->max_piece_chars, code_points(piece).size());
    }
    if (j.contains("unk_id") && j["unk_id"].is_number_integer()) {
      const auto u = j["unk_id"].get<int64_t>();
      if (u < 0 || static_cast<size_t>(u) >= v.size()) return Fail("unk_id is outside the vocab");
      m->unk_id = u;
    }
    m->byte_fallback = j.value("byte_fallback", false);
    // An unknown character costs 10 below the least likely piece.
    m->unk_score = (v.empty() ? 0.0 : min_score) - 10.0;
    return m;
  }
  return Fail("unknown model type " + type);
}

// ---- JSON with duplicate keys refused ----------------------------------------------------

std::expected<Json, std::string> parse_strict(std::string_view text) {
  // One key set for each object that is open at the moment, innermost last. The same key may
  // therefore appear in nested or neighbouring objects: {"a": {"a": 1}} passes, {"a": 1, "a": 2}
  // does not.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    // Keeps each parsed value; the callback only watches the keys.
    return true;
  };
  // The last argument turns exceptions off, so bad input gives a discarded value, which is tested
  // next.
  Json j = Json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded()) return Fail("not valid JSON");
  if (duplicate) return Fail("duplicate key \"" + *duplicate + "\"");
  return j;
}

}  // namespace

struct Tokenizer::Impl {
  Normalizer normalizer;
  PreTokenizer pre_tokenizer;
  std::unique_ptr<Model> model;
  std::vector<std::pair<std::string, int64_t>> added;  // longest content first
  std::optional<size_t> truncate_to;
  bool truncate_left = false;
  std::optional<size_t> pad_to;
  int64_t pad_id = 0;
  bool pad_left = false;

  // Runs one stretch without added tokens through the chain and appends its ids. An empty
  // normaliser or pre-tokeniser means that the step is skipped, in which case the text goes on as
  // a single piece.
  void encode_segment(const std::string& segment, bool at_start, std::vector<int64_t>& out) const {
    std::string text = normalizer ? normalizer(segment) : segment;
    Splits words = pre_tokenizer ? pre_tokenizer(Splits{text}, at_start) : Splits{text};
    for (const auto& w : words) {
      // A normaliser may strip a stretch down to nothing, and an empty word has no tokens.
      if (!w.empty()) model->tokenize(w, out);
    }
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as the owning pointer needs that to delete it.
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

// Builds all parts before the Tokenizer itself, so a description with an error yields a message
// and no half-filled object.
std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("a tokenizer must be a JSON object");
  auto impl = std::make_unique<Impl>();
  auto normalizer = read_normalizer(j->value("normalizer", Json()));
  if (!normalizer) return Fail(normalizer.error());
  impl->normalizer = *normalizer;
  auto pre = read_pre_tokenizer(j->value("pre_tokenizer", Json()));
  if (!pre) return Fail(pre.error());
  impl->pre_tokenizer = *pre;
  auto model = read_model(j->value("model", Json()));
  if (!model) return Fail(model.error());
  impl->model = std::move(*model);
  for (const auto& a : j->value("added_tokens", Json::array())) {
    if (!a.is_object() || !a.contains("id") || !a["id"].is_number_integer() || !a.contains("content") ||
        !a["content"].is_string()) {
      return Fail("an added token needs an id and a content");
    }
    // An empty content would match at each position in encode without moving it forward, and the
    // loop would not end.
    if (a["content"].get<std::string>().empty()) continue;
    impl->added.emplace_back(a["content"].get<std::string>(), a["id"].get<int64_t>());
  }
  // encode takes the first match it meets, so a longer token must come before one that is its
  // beginning. Tokens of equal length keep the order they have in the JSON.
  std::stable_sort(impl->added.begin(), impl->added.end(),
                   [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
  const Json& trunc = j->value("truncation", Json());
  if (trunc.is_object()) {
    if (!trunc.contains("max_length") || !trunc["max_length"].is_number_unsigned()) {
      return Fail("truncation needs a max_length");
    }
    impl->truncate_to = trunc["max_length"].get<size_t>();
    impl->truncate_left = trunc.value("direction", "Right") == "Left";
  }
  const Json& pad = j->value("padding", Json());
  if (pad.is_object()) {
    const Json& strategy = pad.value("strategy", Json());
    if (strategy.is_object() && strategy.contains("Fixed") && strategy["Fixed"].is_number_unsigned()) {
      impl->pad_to = strategy["Fixed"].get<size_t>();
    } else if (!(strategy.is_string() && strategy.get<std::string>() == "BatchLongest")) {
      return Fail("unknown padding strategy");
    }
    impl->pad_id = pad.value("pad_id", int64_t{0});
    impl->pad_left = pad.value("direction", "Right") == "Left";
  }
  return Tokenizer(std::move(impl));
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are on platforms that translate line ends. An empty file
  // gives empty text, which parse_strict refuses.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot open the file");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail("cannot read the file");
  return from_json(text.str());
}

std::optional<int64_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens are asked first, so their id wins over one in the model's vocabulary, as it does
  // in encode.
  for (const auto& [content, id] : impl_->added) {
    if (content == token) return id;
  }
  return impl_->model->id(std::string(token));
}

// Scans for added tokens in the raw text, before any normalising. With <end> added, "hi<end>yo"
// encodes "hi", adds the id of <end> and then encodes "yo", which no longer counts as the start of
// the text.
std::expected<std::vector<int64_t>, std::string> Tokenizer::encode(std::string_view text) const {
  std::vector<int64_t> ids;
  const std::string s(text);
  // at is the scanning position; segment marks where the text not yet encoded begins.
  size_t at = 0, segment = 0;
  while (at < s.size()) {
    std::optional<std::pair<size_t, int64_t>> hit;  // length, id
    for (const auto& [content, id] : impl_->added) {
      // compare shortens the range at the end of the text, so a token that is cut off there does
      // not match.
      if (s.compare(at, content.size(), content) == 0) {
        hit = std::make_pair(content.size(), id);
        break;
      }
    }
    if (!hit) {
      ++at;
      continue;
    }
    if (at > segment) impl_->encode_segment(s.substr(segment, at - segment), segment == 0, ids);
    ids.push_back(hit->second);
    at += hit->first;
    segment = at;
  }
  if (segment < s.size()) impl_->encode_segment(s.substr(segment), segment == 0, ids);
  if (impl_->truncate_to && ids.size() > *impl_->truncate_to) {
    // Left drops ids from the front. With ids 1, 2, 3, 4 and a limit of 3, Left keeps 2, 3, 4 and
    // Right keeps 1, 2, 3.
    if (impl_->truncate_left) ids.erase(ids.begin(), ids.end() - static_cast<ptrdiff_t>(*impl_->truncate_to));
    else ids.resize(*impl_->truncate_to);
  }
  // Padding follows truncation and counts the ids that are left, so the subtraction below cannot
  // wrap.
  if (impl_->pad_to && ids.size() < *impl_->pad_to) {
    const size_t n = *impl_->pad_to - ids.size();
    if (impl_->pad_left) ids.insert(ids.begin(), n, impl_->pad_id);
    else ids.insert(ids.end(), n, impl_->pad_id);
  }
  return ids;
}

}  // namespace kz::clip_embed
