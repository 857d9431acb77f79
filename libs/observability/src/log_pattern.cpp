/*
 * Turns a log pattern such as `%-5level %msg` into a tree of tokens and renders log lines from it.
 * make_console_pattern parses the text and stores the tokens with the set of fields they name;
 * render_log_pattern then walks those tokens for a line without parsing again. Groups such as
 * `%opt(` hold child lists, so parser and renderer both recurse into them. The set of named fields
 * keeps `%fields` from repeating what the pattern already places. Parse errors carry a byte offset
 * into the pattern.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "observability/encoder.hpp"
#include "observability/pattern.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::obs {
namespace {

using Kind = PatternToken::Kind;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text as a double-quoted literal with its quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Without the cast, bytes above 0x7F would be negative where char is signed and be escaped as
    // control characters; with it, UTF-8 text passes unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Recursive descent over one cursor, `i_`, which parse_list, make_token and brace_argument all
// move forward. Nested lists read the same text, so error offsets count from the start of the
// whole pattern.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // A nested list consumes its closing `)`, and running out of text before it is an error. At the
  // top level `)` is plain text. The first error ends the whole parse.
  std::expected<std::vector<PatternToken>, PatternError> parse_list(bool nested) {
    std::vector<PatternToken> out;
    std::string literal;
    // Plain text, `%%` and `%n` collect in `literal` and become one token, added only when not
    // empty. clear() gives the moved-from string a known state.
    auto flush_literal = [&] {
      if (!literal.empty()) {
        PatternToken t;
        t.kind = Kind::Literal;
        t.text = std::move(literal);
        out.push_back(std::move(t));
        literal.clear();
      }
    };
    while (true) {
      if (i_ >= s_.size()) {
        if (nested) {
          return std::unexpected(PatternError{
              s_.size(), "unclosed `(` \u2014 every `%dim(` / `%highlight(` / `%opt(` needs a matching `)`"});
        }
        flush_literal();
        return out;
      }
      const char c = s_[i_];
      if (c == ')' && nested) {
        ++i_;
        flush_literal();
        return out;
      }
      if (c != '%') {
        literal.push_back(c);
        ++i_;
        continue;
      }
      const size_t percent_at = i_;
      ++i_;
      if (i_ >= s_.size()) {
        return std::unexpected(PatternError{percent_at, "trailing `%` \u2014 write `%%` for a literal percent sign"});
      }
      if (s_[i_] == '%') {
        literal.push_back('%');
        ++i_;
        continue;
      }
      // A newline only when no letter follows: `%n1` is a newline and `1`, while `%nx` is read as
      // the name `nx` and rejected. This comes before the width is read, so `%5n` is an unknown
      // token.
      if (s_[i_] == 'n' && (i_ + 1 >= s_.size() || !is_ascii_letter(s_[i_ + 1]))) {
        literal.push_back('\n');
        ++i_;
        continue;
      }
      bool left = false;
      if (s_[i_] == '-') {
        left = true;
        ++i_;
      }
      std::optional<uint32_t> width;
      const size_t digits_at = i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      if (i_ > digits_at) {
        uint64_t w = 0;
        // Capping at each digit prevents overflow: 4294967295 * 10 + 9 still fits in 64 bits, so
        // any run of digits ends at 4294967295 or below.
        for (size_t k = digits_at; k < i_; ++k) w = std::min<uint64_t>(w * 10 + static_cast<uint64_t>(s_[k] - '0'), UINT32_MAX);
        width = static_cast<uint32_t>(w);
      }
      const size_t name_at = i_;
      while (i_ < s_.size() && is_ascii_letter(s_[i_])) ++i_;
      const std::string_view name = s_.substr(name_at, i_ - name_at);
      if (name.empty()) return std::unexpected(PatternError{name_at, "expected a token name after `%`"});
      std::optional<Padding> padding;
      // `%5level` fills with spaces before the value, `%-5level` after it. A minus without digits
      // gives no padding.
      if (width) padding = Padding{*width, left};

      // The text before the token has to be added first, or it would end up behind it.
      flush_literal();
      auto token = make_token(name, name_at, padding);
      if (!token) return std::unexpected(token.error());
      out.push_back(std::move(*token));
    }
  }

 private:
  // Reads "{...}" at the current offset when present.
  std::expected<std::optional<std::string>, PatternError> brace_argument() {
    // An absent brace is no error and yields an empty optional, while `{}` yields an empty string;
    // `%X` reports the two differently. The first `}` closes the argument, so it cannot contain
    // one.
    if (i_ >= s_.size() || s_[i_] != '{') return std::optional<std::string>{};
    const size_t open_at = i_;
    const size_t close = s_.find('}', open_at + 1);
    if (close == std::string_view::npos) return std::unexpected(PatternError{open_at, "unclosed `{`"});
    i_ = close + 1;
    return std::optional<std::string>(std::string(s_.substr(open_at + 1, close - open_at - 1)));
  }

  std::expected<PatternToken, PatternError> make_token(std::string_view name, size_t name_at,
                                                       std::optional<Padding> padding) {
    PatternToken t;
    // Changes the shared `t` and returns a copy. Branches that still have to set `text` rely on
    // the change alone.
    auto simple = [&](Kind k) {
      t.kind = k;
      t.padding = padding;
      return t;
    };
    if (name == "d" || name == "date") {
      t.kind = Kind::Date;
      const size_t brace_at = i_;
      auto arg = brace_argument();
      if (!arg) return std::unexpected(arg.error());
      // Without braces the token keeps PatternToken's default format; with them, only the three
      // exact spellings below are accepted.
      if (*arg) {
        const std::string& f = **arg;
        if (f == "HH:mm:ss.SSS") {
          t.date = DateFormat::TimeOfDay;
        } else if (f == "yyyy-MM-dd HH:mm:ss.SSS") {
          t.date = DateFormat::DateTime;
        } else if (f == "epoch") {
          t.date = DateFormat::Epoch;
        } else {
          return std::unexpected(PatternError{
              brace_at, "unsupported date format " + debug_quoted(f) +
                            "; use `HH:mm:ss.SSS`, `yyyy-MM-dd HH:mm:ss.SSS` or `epoch`"});
        }
      }
      return t;
    }
    if (name == "level" || name == "p") return simple(Kind::Level);
    if (name == "logger" || name == "module" || name == "c") return simple(Kind::Logger);
    if (name == "file" || name == "F") return simple(Kind::File);
    if (name == "line" || name == "L") return simple(Kind::Line);
    if (name == "function" || name == "fn" || name == "M") return simple(Kind::Function);
    if (name == "msg" || name == "message" || name == "m") return simple(Kind::Message);
    if (name == "trace" || name == "span") {
      simple(Kind::Field);
      // `%trace` gives the same token as `%X{trace_id}`, and `%span` the same as `%X{span_id}`.
      t.text = name == "trace" ? "trace_id" : "span_id";
      return t;
    }
    if (name == "X") {
      const size_t brace_at = i_;
      auto arg = brace_argument();
      if (!arg) return std::unexpected(arg.error());
      if (!*arg) return std::unexpected(PatternError{brace_at, "`%X` needs a field name, e.g. `%X{task_id}`"});
      if ((*arg)->empty()) return std::unexpected(PatternError{brace_at, "`%X{}` needs a field name"});
      simple(Kind::Field);
      t.text = std::move(**arg);
      return t;
    }
    if (name == "fields") {
      t.kind = Kind::Fields;
      return t;
    }
    if (name == "dim" || name == "highlight" || name == "opt") {
      if (i_ >= s_.size() || s_[i_] != '(') {
        return std::unexpected(PatternError{i_, "`%" + std::string(name) + "` must be followed by `( \u2026 )`"});
      }
      // The cursor steps over `(` and parse_list consumes the matching `)`, so inner groups pair
      // up by recursion, as in `%opt([%dim(%X{task_id})])`.
      ++i_;
      auto children = parse_list(true);
      if (!children) return std::unexpected(children.error());
      if (name == "opt") {
        t.kind = Kind::Opt;
      } else {
        t.kind = Kind::Styled;
        t.style = name == "dim" ? PatternStyle::Dim : PatternStyle::Highlight;
      }
      t.children = std::move(*children);
      return t;
    }
    return std::unexpected(
        PatternError{name_at, "unknown token `%" + std::string(name) + "` \u2014 see `log_pattern` for the list"});
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Gathers field names at any depth for render_fields to leave out. Level, module, file and line
// need no entry, as kHidden there leaves them out in any case.
void collect_referenced(const std::vector<PatternToken>& tokens, std::set<std::string, std::less<>>& out) {
  for (const auto& t : tokens) {
    switch (t.kind) {
      case Kind::Function: out.insert("function"); break;
      case Kind::Message: out.insert("message"); break;
      case Kind::Field: out.insert(t.text); break;
      case Kind::Styled:
      case Kind::Opt: collect_referenced(t.children, out); break;
      default: break;
    }
  }
}

// ---- rendering ----

class Renderer {
 public:
  Renderer(const ConsolePattern& p, const LogLineContext& ctx, const LogFields& fields)
      : p_(p), ctx_(ctx), fields_(fields) {}

  // Appends the rendered tokens to `out`; answers whether any of them produced a value.
  bool render(const std::vector<PatternToken>& tokens, std::string& out) {
    bool produced = false;
    for (const auto& t : tokens) {
      switch (t.kind) {
        // Literal text does not count as a value. That makes `%opt([%X{task_id}])` vanish,
        // brackets included, when the line has no task_id.
        case Kind::Literal: out += t.text; break;
        case Kind::Styled: {
          // Rendered apart so that the colour codes enclose the whole group and can be left out
          // when it is empty.
          std::string inner;
          if (render(t.children, inner)) produced = true;
          apply_style(t.style, inner, out);
          break;
        }
        case Kind::Opt: {
          // Whether to keep the text is known only after all children have run, so it is buffered
          // first.
          std::string inner;
          if (render(t.children, inner)) {
            out += inner;
            produced = true;
          }
          break;
        }
        case Kind::Fields: {
          // Every field may turn out hidden or referenced, so only growth of `out` shows that
          // something was printed.
          const size_t before = out.size();
          render_fields(out);
          if (out.size() > before) produced = true;
          break;
        }
        default: {
          std::string text = value_of(t);
          pad(text, t.padding);
          if (!text.empty()) produced = true;
          out += text;
        }
      }
    }
    return produced;
  }

 private:
  int32_t offset() const {
    switch (p_.time_zone.mode) {
      case PatternTimeZone::Mode::Local: return util::local_utc_offset_secs();
      case PatternTimeZone::Mode::Utc: return 0;
      case PatternTimeZone::Mode::Fixed: return p_.time_zone.offset_secs;
    }
    return 0;
  }

  std::string field_text(std::string_view name) const {
    auto it = fields_.find(name);
    return it == fields_.end() ? std::string() : value_text(it->second);
  }

  std::string value_of(const PatternToken& t) const {
    switch (t.kind) {
      case Kind::Date: {
        if (t.date == DateFormat::Epoch) return std::to_string(ctx_.ts_ms);
        const std::string full = util::format_datetime_ms(static_cast<int64_t>(ctx_.ts_ms), offset());
        if (t.date == DateFormat::DateTime) return full;
        // `2024-03-05 07:08:09.000` is cut after its blank to `07:08:09.000`.
        const size_t blank = full.find(' ');
        return blank == std::string::npos ? full : full.substr(blank + 1);
      }
      case Kind::Level: return std::string(level_name(ctx_.level));
      case Kind::Logger: return ctx_.module ? std::string(*ctx_.module) : std::string();
      case Kind::File: return ctx_.file ? std::string(*ctx_.file) : std::string();
      case Kind::Line: return ctx_.line ? std::to_string(*ctx_.line) : std::string();
      case Kind::Function: return field_text("function");
      case Kind::Message: return field_text("message");
      case Kind::Field: return field_text(t.text);
      default: return {};
    }
  }

  // The width counts characters, not bytes, so a two-byte letter counts once. Text longer than the
  // width is never cut.
  static void pad(std::string& text, const std::optional<Padding>& padding) {
    if (!padding) return;
    const size_t chars = util::utf8_char_count(text);
    if (chars >= padding->width) return;
    const size_t fill = padding->width - chars;
    if (padding->left) {
      text.append(fill, ' ');
    } else {
      text.insert(0, fill, ' ');
    }
  }

  void apply_style(PatternStyle style, const std::string& text, std::string& out) const {
    // Empty text gets no codes, so an absent value leaves no stray escape sequence.
    if (!p_.colour || text.empty()) {
      out += text;
      return;
    }
    const char* code = "2";
    if (style == PatternStyle::Highlight) {
      switch (ctx_.level) {
        case Level::Error: code = "31"; break;
        case Level::Warn: code = "33"; break;
        case Level::Info: code = "32"; break;
        case Level::Debug: code = "34"; break;
        default: code = "2"; break;
      }
    }
    out += "\x1b[";
    out += code;
    out += 'm';
    out += text;
    out += "\x1b[0m";
  }

  // `first`, not the position, decides on the separating blank, because a skipped field must not
  // leave one behind.
  void render_fields(std::string& out) const {
    static constexpr std::string_view kHidden[] = {"ts", "level", "module", "file", "line", "tlmfl", "source"};
    bool first = true;
    for (const auto& [key, value] : fields_) {
      if (std::find(std::begin(kHidden), std::end(kHidden), key) != std::end(kHidden)) continue;
      if (p_.referenced.contains(key)) continue;
      if (!first) out.push_back(' ');
      first = false;
      apply_style(PatternStyle::Dim, key, out);
      out.push_back('=');
      out += quote_log_value(value_text(value));
    }
  }

  // The renderer holds references only, so all three objects must live until rendering ends;
  // render_log_pattern creates and uses it within one statement.
  const ConsolePattern& p_;
  const LogLineContext& ctx_;
  const LogFields& fields_;
};

}  // namespace

std::expected<std::vector<PatternToken>, PatternError> parse_log_pattern(std::string_view text) {
  return Parser(text).parse_list(false);
}

std::expected<ConsolePattern, PatternError> make_console_pattern(std::string_view text, PatternTimeZone tz,
                                                                 bool colour) {
  auto tokens = parse_log_pattern(text);
  if (!tokens) return std::unexpected(tokens.error());
  ConsolePattern p;
  p.tokens = std::move(*tokens);
  // Reads `p.tokens`, so it must follow the move above. Code that changes the tokens later has to
  // rebuild this set as well.
  collect_referenced(p.tokens, p.referenced);
  p.time_zone = tz;
  p.colour = colour;
  return p;
}

ConsolePattern builtin_console_pattern(bool colour) {
  auto p = make_console_pattern(kBuiltinConsolePattern, PatternTimeZone{}, colour);
  // The pattern is a constant, so a parse error here does not depend on user input; it ends the
  // process, as the return type has no room for an error.
  if (!p) {
    std::fputs("built-in console pattern parses\n", stderr);
    std::abort();
  }
  return std::move(*p);
}

std::string render_log_pattern(const ConsolePattern& pattern, const LogLineContext& ctx, const LogFields& fields) {
  std::string out;
  // Whether a value was produced matters only to enclosing groups, so the answer is dropped. No
  // newline is added; a pattern that wants one writes `%n`.
  Renderer(pattern, ctx, fields).render(pattern.tokens, out);
  return out;
}

}  // namespace kz::obs
