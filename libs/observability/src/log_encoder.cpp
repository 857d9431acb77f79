#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "observability/encoder.hpp"
#include "observability/span.hpp"
#include "span_context_ref.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::obs {
namespace {

// ---- JSON object messages ----

void append_nlohmann(std::string& out, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, it.key());
        out.push_back(':');
        append_nlohmann(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : j) {
        if (!first) out.push_back(',');
        first = false;
        append_nlohmann(out, v);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string: append_json_string(out, j.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(j.get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(j.get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: append_json_double(out, j.get<double>()); break;
    default: out += "null"; break;
  }
}

LogValue from_nlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return LogValue(j.get<std::string>());
    case nlohmann::json::value_t::boolean: return LogValue(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return LogValue(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      // Signed when it fits, as in key=value messages.
      const auto u = j.get<uint64_t>();
      return u <= static_cast<uint64_t>(INT64_MAX) ? LogValue(static_cast<int64_t>(u)) : LogValue(u);
    }
    case nlohmann::json::value_t::number_float: return LogValue(j.get<double>());
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array: {
      std::string text;
      append_nlohmann(text, j);
      return LogValue(JsonText{std::move(text)});
    }
    default: return LogValue(nullptr);
  }
}

// Messages may quote outside text (a server's answer, say). Values are copied out recursively,
// so a document nested deeper than this stays one plain message rather than exhausting the stack.
constexpr size_t kMaxLiftedNesting = 256;

bool nesting_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool lift_json_object(std::string_view message, LogFields& out) {
  const size_t first = message.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || message[first] != '{') return false;
  if (!nesting_within(message, kMaxLiftedNesting)) return false;
  auto j = nlohmann::json::parse(message.begin(), message.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert_or_assign(it.key(), from_nlohmann(it.value()));
  return true;
}

// ---- key=value messages ----

// Reads a JSON string literal (quotes included) into `out`; false when it is not one.
bool parse_json_string_literal(std::string_view lit, std::string& out) {
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return false;
  out.clear();
  auto hex4 = [&](size_t at, uint32_t& v) {
    if (at + 4 > lit.size() - 1) return false;
    v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = lit[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  auto append_utf8 = [&](uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  const size_t end = lit.size() - 1;  // the closing quote
  for (size_t i = 1; i < end;) {
    const auto c = static_cast<unsigned char>(lit[i]);
    if (c == '"' || c < 0x20) return false;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= end) return false;
    const char e = lit[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp;
        if (!hex4(i, cp)) return false;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone trailing surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (i + 1 >= end || lit[i] != '\\' || lit[i + 1] != 'u' || !hex4(i + 2, low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return false;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(cp);
        break;
      }
      default: return false;
    }
  }
  return true;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal floating-point literal: sign, digits with at most one point (at least one digit),
// optional exponent with optional sign and at least one digit.
bool is_decimal_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The kind an unquoted value takes: a boolean or a number, or none when it stays text.
std::optional<LogValue> infer_scalar(std::string_view v) {
  if (iequals_ascii(v, "true")) return LogValue(true);
  if (iequals_ascii(v, "false")) return LogValue(false);
  {
    std::string_view body = v;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
      negative = body.front() == '-';
      body.remove_prefix(1);
    }
    if (all_digits(body)) {
      if (negative) {
        int64_t i;
        const auto r = std::from_chars(v.data(), v.data() + v.size(), i);
        if (r.ec == std::errc() && r.ptr == v.data() + v.size()) return LogValue(i);
      } else {
        uint64_t u;
        const auto r = std::from_chars(body.data(), body.data() + body.size(), u);
        if (r.ec == std::errc() && r.ptr == body.data() + body.size()) {
          if (u <= static_cast<uint64_t>(INT64_MAX)) return LogValue(static_cast<int64_t>(u));
          return LogValue(u);
        }
      }
    }
  }
  if (is_decimal_float(v)) {
    const std::string_view body = v.front() == '+' ? v.substr(1) : v;
    double d = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), d);
    if (r.ec == std::errc() && r.ptr == body.data() + body.size()) {
      if (std::isfinite(d)) return LogValue(d);
    } else if (r.ec == std::errc::result_out_of_range) {
      // Overflow gives infinity (not a number here); underflow the nearest value towards zero.
      // Read in the C locale: the user's locale may write the decimal point as a comma.
      static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
      const std::string copy(v);
      d = c_locale != static_cast<locale_t>(0) ? ::strtod_l(copy.c_str(), nullptr, c_locale)
                                               : std::strtod(copy.c_str(), nullptr);
      if (std::isfinite(d)) return LogValue(d);
    }
  }
  return std::nullopt;
}

LogValue infer_value(std::string_view v) {
  if (auto scalar = infer_scalar(v)) return std::move(*scalar);
  return LogValue(std::string(v));
}

inline bool is_white_space_at(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b == ' ' || (b >= 0x09 && b <= 0x0D);
  }
  char32_t c;
  const size_t n = util::decode_utf8(s, i, c);
  len = n == 0 ? 1 : n;
  return n != 0 && util::is_white_space(c);
}

size_t skip_white_space(std::string_view s, size_t i) {
  size_t len;
  while (i < s.size() && is_white_space_at(s, i, len)) i += len;
  return i;
}

// What a byte may be to the scanners below, so that the common bytes cost one table look-up.
enum ByteClass : uint8_t {
  kAsciiSpace = 1,  // ' ' and \t \n \v \f \r
  kEquals = 2,
  kQuote = 4,
  kNonAscii = 8,  // may start white space beyond ASCII: decoded
};
constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> t{};
  t[' '] = kAsciiSpace;
  for (int c = 0x09; c <= 0x0D; ++c) t[static_cast<size_t>(c)] = kAsciiSpace;
  t['='] = kEquals;
  t['"'] = kQuote;
  for (size_t c = 0x80; c < 256; ++c) t[c] = kNonAscii;
  return t;
}();
inline uint8_t byte_class(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

// The end of the run from `i` of bytes that are neither white space nor in `stop` (ByteClass bits).
inline size_t scan_until(std::string_view s, size_t i, uint8_t stop) {
  const uint8_t mask = static_cast<uint8_t>(stop | kAsciiSpace | kNonAscii);
  while (true) {
    while (i < s.size() && (byte_class(s[i]) & mask) == 0) ++i;
    if (i >= s.size() || (byte_class(s[i]) & kNonAscii) == 0) return i;
    size_t len;
    if (is_white_space_at(s, i, len)) return i;
    i += len;
  }
}

// The end of a quoted value starting at `open` (its '"'): just past the closing quote, or the end
// of the message when the quote is never closed.
size_t quoted_value_end(std::string_view s, size_t open) {
  for (size_t j = open + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == '"') return j + 1;
  }
  return s.size();
}

// The text of a quoted value (`taken` from its opening quote to quoted_value_end): the JSON
// string it spells, or when it is not one, the raw text without its outer quotes.
void read_quoted_value(std::string_view taken, std::string& value) {
  if (parse_json_string_literal(taken, value)) return;
  while (!taken.empty() && taken.front() == '"') taken.remove_prefix(1);
  while (!taken.empty() && taken.back() == '"') taken.remove_suffix(1);
  value.assign(taken);
}

// A pair read from a message, before the pairs are put in key order.
struct LiftedPair {
  std::string_view key;
  LogValue value;
};

bool lift_pairs(std::string_view s, LogFields& out) {
  size_t i = skip_white_space(s, 0);
  if (i >= s.size()) return false;  // no pair at all
  // The pairs are gathered in message order and put in key order once, so the fields are filled
  // at their end rather than by insertions in the middle.
  std::vector<LiftedPair> pairs;
  pairs.reserve(8);
  while (i < s.size()) {
    // key
    const size_t key_at = i;
    while (true) {
      if (i >= s.size()) return false;
      if (s[i] == '=') break;
      size_t len;
      if (is_white_space_at(s, i, len)) return false;
      i += len;
    }
    if (i == key_at) return false;
    const std::string_view key = s.substr(key_at, i - key_at);
    ++i;  // '='
    // value
    if (i < s.size() && s[i] == '"') {
      const size_t end = quoted_value_end(s, i);
      std::string value;
      read_quoted_value(s.substr(i, end - i), value);
      pairs.push_back(LiftedPair{key, LogValue(std::move(value))});
      i = end;
    } else {
      const size_t value_at = i;
      size_t len;
      while (i < s.size() && !is_white_space_at(s, i, len)) i += len;
      pairs.push_back(LiftedPair{key, infer_value(s.substr(value_at, i - value_at))});
    }
    i = skip_white_space(s, i);
  }
  // A key given twice keeps its last value.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const LiftedPair& a, const LiftedPair& b) { return a.key < b.key; });
  for (size_t p = 0; p < pairs.size(); ++p) {
    if (p + 1 < pairs.size() && pairs[p + 1].key == pairs[p].key) continue;
    out.insert_or_assign(pairs[p].key, std::move(pairs[p].value));
  }
  return true;
}

std::string_view or_empty(const std::optional<std::string_view>& v) { return v ? *v : std::string_view{}; }

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The keys a structured line writes first, in this order.
constexpr std::string_view kReservedKeys[] = {"ts",      "level",   "module",    "function", "file",
                                              "line",    "tlmfl",   "event",     "trace_id", "span_id",
                                              "task_id", "root_name", "status",  "source",   "message"};
constexpr size_t kReservedCount = std::size(kReservedKeys);
enum Reserved : size_t { kTs = 0, kLevel, kModule, kFunction, kFile, kLine, kTlmfl };

// The position of `key` among the reserved keys, or kReservedCount.
size_t reserved_index(std::string_view key) {
  if (key.size() < 2 || key.size() > 9) return kReservedCount;
  for (size_t i = 0; i < kReservedCount; ++i) {
    const std::string_view k = kReservedKeys[i];
    if (k.size() == key.size() && k[0] == key[0] && k == key) return i;
  }
  return kReservedCount;
}

// `"key":` for a key that needs no escaping.
void append_plain_key(std::string& out, std::string_view key) {
  out.push_back('"');
  out += key;
  out += "\":";
}

}  // namespace

LogFields lift_message_fields(std::string_view message) {
  LogFields fields;
  fields.reserve(12);  // the message's fields and the few the encoder adds, in one allocation
  if (lift_json_object(message, fields)) return fields;
  fields.clear();
  if (lift_pairs(message, fields)) return fields;
  fields.clear();
  fields.emplace("message", LogValue(message));
  return fields;
}

void append_quoted_log_value(std::string& out, std::string_view text) {
  const bool plain = !text.empty() && scan_until(text, 0, kEquals | kQuote) == text.size();
  if (plain) {
    out += text;
  } else {
    append_json_string(out, text);
  }
}

std::string quote_log_value(std::string_view text) {
  std::string out;
  append_quoted_log_value(out, text);
  return out;
}

LogFormat log_format_from_setting(std::optional<std::string_view> setting) {
  if (setting && util::trim(*setting) == "structured") return StructuredFormat{};
  return PlainFormat{};
}

PreparedRecord prepare_log_record(const Record& record) { return prepare_log_record(record, util::now_ms_or_warn()); }

PreparedRecord prepare_log_record(const Record& record, uint64_t ts_ms) {
  PreparedRecord p;
  p.context.ts_ms = ts_ms;
  p.context.level = record.level;
  if (!record.module.empty()) p.context.module = record.module;
  if (!record.file.empty()) p.context.file = record.file;
  if (record.line != 0) p.context.line = record.line;
  p.message = record.message;
  if (record.fields) {
    p.fields = *record.fields;
  } else {
    p.fields = lift_message_fields(record.message);
  }
  if (auto ctx = current_span_context()) {
    insert_if_absent(p.fields, "trace_id", std::move(ctx->trace_id));
    insert_if_absent(p.fields, "span_id", std::move(ctx->span_id));
    insert_if_absent(p.fields, "function", std::string(ctx->function));
  }
  insert_if_absent(p.fields, "source", std::string(kCoreSource));
  return p;
}

std::string structured_log_line(const LogLineContext& ctx, const LogFields& fields) {
  const std::string_view level = level_name(ctx.level);
  // Which reserved keys the fields set, in one pass over them.
  const LogValue* reserved[kReservedCount] = {};
  for (const auto& [k, v] : fields) {
    const size_t i = reserved_index(k);
    if (i < kReservedCount) reserved[i] = &v;
  }
  std::string out;
  out.reserve(320);
  out.push_back('{');
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    append_plain_key(out, k);
  };
  for (size_t i = 0; i < kReservedCount; ++i) {
    const std::string_view k = kReservedKeys[i];
    if (reserved[i] != nullptr) {
      key(k);
      append_json_value(out, *reserved[i]);
      continue;
    }
    switch (i) {
      case kTs:
        key(k);
        append_u64(out, ctx.ts_ms);
        break;
      case kLevel:
        key(k);
        out.push_back('"');
        out += level;  // never needs escaping
        out.push_back('"');
        break;
      case kModule:
        if (ctx.module) {
          key(k);
          append_json_string(out, *ctx.module);
        }
        break;
      case kFile:
        if (ctx.file) {
          key(k);
          append_json_string(out, *ctx.file);
        }
        break;
      case kLine:
        if (ctx.line) {
          key(k);
          append_u64(out, *ctx.line);
        }
        break;
      case kTlmfl: {
        key(k);
        std::string t;
        t.reserve(96);
        append_u64(t, ctx.ts_ms);
        t.push_back('|');
        t += level;
        t.push_back('|');
        t += or_empty(ctx.module);
        t.push_back('|');
        t += or_empty(ctx.file);
        t.push_back('|');
        if (ctx.line) append_u64(t, *ctx.line);
        append_json_string(out, t);
        break;
      }
      default: break;
    }
  }
  for (const auto& [k, v] : fields) {
    if (reserved_index(k) < kReservedCount) continue;
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, k);
    out.push_back(':');
    append_json_value(out, v);
  }
  out.push_back('}');
  return out;
}

namespace {

// The start of a plain line: time, level, module and source position.
void append_plain_context(std::string& out, const LogLineContext& ctx) {
  out += "ts=";
  append_u64(out, ctx.ts_ms);
  out += " level=";
  out += level_name(ctx.level);
  if (ctx.module) {
    out += " module=";
    append_quoted_log_value(out, *ctx.module);
  }
  if (ctx.file) {
    out += " file=";
    append_quoted_log_value(out, *ctx.file);
    if (ctx.line) {
      out.push_back(':');
      append_u64(out, *ctx.line);
    }
  }
}

}  // namespace

std::string plain_log_line(const LogLineContext& ctx, const LogFields& fields) {
  std::string out;
  out.reserve(192);
  append_plain_context(out, ctx);
  std::string text;
  for (const auto& [k, v] : fields) {
    out.push_back(' ');
    out += k;
    out.push_back('=');
    if (const auto* str = v.as_string()) {
      append_quoted_log_value(out, *str);
    } else {
      text.clear();
      append_value_text(text, v);
      append_quoted_log_value(out, text);
    }
  }
  return out;
}

// ---- plain lines written straight from the record ----
//
// The common line (a key=value message, or an event's fields) is written without building its
// fields: the pairs are read as views into the message, put in key order in a small array, and
// each value is written as the generic path would write the value it lifts from that text. The
// bytes are those of plain_log_line over prepare_log_record; messages this path does not take
// (JSON objects, more pairs than the array holds) go the generic way.

namespace {

constexpr size_t kMaxDirectFields = 32;

std::string plain_log_line_of(const Record& record, uint64_t ts_ms) {
  const PreparedRecord p = prepare_log_record(record, ts_ms);
  return plain_log_line(p.context, p.fields);
}

struct DirectField {
  enum class Kind : uint8_t {
    Text,     // `text` is the value's text
    Token,    // `text` is an unquoted value as written: it may read as a boolean or a number
    Decoded,  // the text is at [offset, offset + size) of the decoded values' buffer
    Value,    // `value` is a field of the record
  };
  // No default values: the array is not cleared for every line; a field is set whole when filled.
  std::string_view key;
  Kind kind;
  std::string_view text;  // Text, Token
  size_t offset;          // Decoded
  size_t size;            // Decoded
  const LogValue* value;  // Value
};

// Puts the fields in key order, keeping the message order of equal keys (a stable insertion sort:
// a line has a handful of fields).
void sort_direct_fields(DirectField* fields, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    DirectField f = fields[i];
    size_t j = i;
    while (j > 0 && f.key < fields[j - 1].key) {
      fields[j] = fields[j - 1];
      --j;
    }
    fields[j] = f;
  }
}

enum class DirectRead { Pairs, NotPairs, TooMany };

// Reads the message's key=value pairs as lift_pairs does, into views (quoted values with escapes
// are decoded into `decoded`).
DirectRead read_direct_pairs(std::string_view s, DirectField* fields, size_t& n, std::string& decoded) {
  size_t i = skip_white_space(s, 0);
  if (i >= s.size()) return DirectRead::NotPairs;
  while (i < s.size()) {
    const size_t key_at = i;
    i = scan_until(s, i, kEquals);
    if (i >= s.size() || s[i] != '=') return DirectRead::NotPairs;  // white space or the end first
    if (i == key_at) return DirectRead::NotPairs;
    if (n == kMaxDirectFields) return DirectRead::TooMany;
    DirectField& f = fields[n++];
    const std::string_view key = s.substr(key_at, i - key_at);
    ++i;  // '='
    if (i < s.size() && s[i] == '"') {
      const size_t end = quoted_value_end(s, i);
      const std::string_view taken = s.substr(i, end - i);
      const std::string_view inner =
          taken.size() >= 2 && taken.back() == '"' ? taken.substr(1, taken.size() - 2) : std::string_view{};
      const bool verbatim = taken.size() >= 2 && taken.back() == '"' &&
                            std::none_of(inner.begin(), inner.end(), [](char c) {
                              return c == '\\' || static_cast<unsigned char>(c) < 0x20;
                            });
      if (verbatim) {  // a JSON string without escapes spells its own inner text
        f = DirectField{key, DirectField::Kind::Text, inner, 0, 0, nullptr};
      } else {
        std::string value;
        read_quoted_value(taken, value);
        f = DirectField{key, DirectField::Kind::Decoded, {}, decoded.size(), value.size(), nullptr};
        decoded += value;
      }
      i = end;
    } else {
      const size_t value_at = i;
      i = scan_until(s, i, 0);
      f = DirectField{key, DirectField::Kind::Token, s.substr(value_at, i - value_at), 0, 0, nullptr};
    }
    i = skip_white_space(s, i);
  }
  return DirectRead::Pairs;
}

// Adds `key` = `text` unless the key is present (the fields are in key order, without repeats).
void add_direct_if_absent(DirectField* fields, size_t& n, std::string_view key, std::string_view text) {
  for (size_t i = 0; i < n; ++i)
    if (fields[i].key == key) return;
  fields[n++] = DirectField{key, DirectField::Kind::Text, text, 0, 0, nullptr};
}

// Whether an unquoted value is written back as it is without reading it: a lower-case boolean,
// or a whole number without plus sign or leading zero and with few enough digits to fit any
// integer kind (its value's text is the same digits).
bool token_writes_itself(std::string_view t) {
  if (t == "true" || t == "false") return true;
  size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  const size_t digits = t.size() - i;
  if (digits == 0 || digits > 18) return false;
  if (t[i] == '0') return t.size() == 1;  // "0" alone ("-0" is written "0", "07" is 7)
  for (; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// Whether an unquoted value is a decimal written back as it is: digits with a point, no plus sign,
// exponent or needless zero, and at most 15 significant digits. Such a text reads as the double
// whose shortest text is these same digits, and the double writer places the point where it
// stands (at most four zeros after "0.").
bool decimal_writes_itself(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  const size_t int_at = i;
  while (i < t.size() && digit(t[i])) ++i;
  const size_t int_digits = i - int_at;
  if (int_digits == 0 || i == t.size() || t[i] != '.') return false;
  if (int_digits > 1 && t[int_at] == '0') return false;
  const size_t frac_at = ++i;
  while (i < t.size() && digit(t[i])) ++i;
  const size_t frac_digits = i - frac_at;
  if (i != t.size() || frac_digits == 0 || t.back() == '0') return false;
  if (t[int_at] != '0') return int_digits + frac_digits <= 15;
  size_t zeros = 0;
  while (t[frac_at + zeros] == '0') ++zeros;
  return zeros <= 4 && frac_digits - zeros <= 15;
}

void append_direct_value(std::string& out, const DirectField& f, std::string& scratch) {
  switch (f.kind) {
    case DirectField::Kind::Text: append_quoted_log_value(out, f.text); return;
    case DirectField::Kind::Token:
      if (token_writes_itself(f.text) || decimal_writes_itself(f.text)) {
        out += f.text;
      } else if (auto scalar = infer_scalar(f.text)) {
        scratch.clear();
        append_value_text(scratch, *scalar);
        append_quoted_log_value(out, scratch);
      } else {
        append_quoted_log_value(out, f.text);
      }
      return;
    case DirectField::Kind::Decoded: return;  // resolved to Text before writing
    case DirectField::Kind::Value:
      if (const auto* str = f.value->as_string()) {
        append_quoted_log_value(out, *str);
      } else {
        scratch.clear();
        append_value_text(scratch, *f.value);
        append_quoted_log_value(out, scratch);
      }
      return;
  }
}

bool starts_as_json_object(std::string_view message) {
  const size_t first = message.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && message[first] == '{';
}

// Working memory of the direct path, kept by each thread from line to line.
struct DirectBuffers {
  std::string decoded;  // quoted values with escapes, decoded
  std::string scratch;  // the text of a number or boolean
};
thread_local bool t_direct_buffers_gone = false;
struct ThreadDirectBuffers : DirectBuffers {
  ~ThreadDirectBuffers() { t_direct_buffers_gone = true; }
};

}  // namespace

void append_plain_log_line(std::string& out, const Record& record, uint64_t ts_ms) {
  DirectField fields[kMaxDirectFields + 4];  // the record's own, then the context's and "source"
  size_t n = 0;
  // A line logged from a thread-local object's destructor, after the thread's buffers are gone,
  // uses buffers of its own.
  DirectBuffers own;
  thread_local ThreadDirectBuffers thread_buffers;
  DirectBuffers& buffers = t_direct_buffers_gone ? own : thread_buffers;
  std::string& decoded = buffers.decoded;
  decoded.clear();
  if (record.fields != nullptr) {
    if (record.fields->size() > kMaxDirectFields) {
      out += plain_log_line_of(record, ts_ms);
      return;
    }
    for (const auto& [k, v] : *record.fields) {
      fields[n++] = DirectField{k, DirectField::Kind::Value, {}, 0, 0, &v};
    }
  } else {
    if (starts_as_json_object(record.message)) {
      out += plain_log_line_of(record, ts_ms);
      return;
    }
    switch (read_direct_pairs(record.message, fields, n, decoded)) {
      case DirectRead::Pairs: {
        // A key given twice keeps its last value.
        sort_direct_fields(fields, n);
        size_t kept = 0;
        for (size_t p = 0; p < n; ++p) {
          if (p + 1 < n && fields[p + 1].key == fields[p].key) continue;
          fields[kept++] = fields[p];
        }
        n = kept;
        for (size_t p = 0; p < n; ++p) {
          if (fields[p].kind != DirectField::Kind::Decoded) continue;
          fields[p].kind = DirectField::Kind::Text;
          fields[p].text = std::string_view(decoded).substr(fields[p].offset, fields[p].size);
        }
        break;
      }
      case DirectRead::NotPairs:
        n = 0;
        fields[n++] = DirectField{"message", DirectField::Kind::Text, record.message, 0, 0, nullptr};
        break;
      case DirectRead::TooMany: out += plain_log_line_of(record, ts_ms); return;
    }
  }
  if (const SpanContext* span = current_span_context_ref()) {
    add_direct_if_absent(fields, n, "trace_id", span->trace_id);
    add_direct_if_absent(fields, n, "span_id", span->span_id);
    add_direct_if_absent(fields, n, "function", span->function);
  }
  add_direct_if_absent(fields, n, "source", kCoreSource);
  sort_direct_fields(fields, n);

  LogLineContext ctx;
  ctx.ts_ms = ts_ms;
  ctx.level = record.level;
  if (!record.module.empty()) ctx.module = record.module;
  if (!record.file.empty()) ctx.file = record.file;
  if (record.line != 0) ctx.line = record.line;
  append_plain_context(out, ctx);
  for (size_t p = 0; p < n; ++p) {
    out.push_back(' ');
    out += fields[p].key;
    out.push_back('=');
    append_direct_value(out, fields[p], buffers.scratch);
  }
  if (decoded.capacity() > 65536) std::string().swap(decoded);  // one long value does not keep its memory
}

std::string encode_prepared(const LogFormat& format, const PreparedRecord& record) {
  return std::visit(
      [&](const auto& f) -> std::string {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, StructuredFormat>) {
          return structured_log_line(record.context, record.fields);
        } else if constexpr (std::is_same_v<F, PlainFormat>) {
          return plain_log_line(record.context, record.fields);
        } else if constexpr (std::is_same_v<F, PatternFormat>) {
          if (!f.pattern) return plain_log_line(record.context, record.fields);
          return render_log_pattern(*f.pattern, record.context, record.fields);
        } else {
          if (!f.fn) return plain_log_line(record.context, record.fields);
          return f.fn(record.context, record.fields, record.message);
        }
      },
      format);
}

std::string encode_log_line(const LogFormat& format, const Record& record) {
  return encode_prepared(format, prepare_log_record(record));
}

}  // namespace kz::obs
