/*
 * Turns field values into JSON or plain text for log messages. append_json_value picks the form by
 * the type stored in a LogValue and hands strings and doubles to their own writers; fields_to_json
 * joins the results into one compact object. The writers append to a caller's string, so nested
 * output needs no temporaries, and json_text and value_text wrap them for callers wanting a new
 * string. Non-finite doubles become strings on construction, so the number writer is not given
 * them through a LogValue.
 */
#include "observability/fields.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace kz::obs {

LogValue::LogValue(double d) {
  if (std::isfinite(d)) {
    v_ = d;
  } else if (std::isnan(d)) {
    v_ = std::string("NaN");
  } else {
    v_ = std::string(d > 0 ? "inf" : "-inf");
  }
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so bytes from 0x80 up are not taken for negative control characters; UTF-8
    // sequences pass through unchanged.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// The value must be finite, since the layout relies on finding an exponent in the digits.
void append_json_double(std::string& out, double value) {
  // Shortest round-trip digits from to_chars in scientific form ("d.ddde±x"), then laid out:
  // plain decimals for exponents in [-5, 16), otherwise "d.ddde<x>" without a plus sign.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  char digits[32];
  int n = 0;
  for (size_t i = 0; i < e_pos; ++i)
    if (sci[i] != '.') digits[n++] = sci[i];
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is skipped first.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int kk = exp + 1;  // position of the decimal point after the first digit
  const int k = kk - n;    // value = digits x 10^k
  // Whole numbers: 150 arrives as 1.5e+02, so the digits are 15, n=2, kk=3 and k=1, giving
  // "150.0". The ".0" keeps it recognisable as a double.
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits 125 and kk=2, so it splits into "12" and
    // "5".
    out.append(digits, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<size_t>(n - kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00125 has digits 125 and kk=-2, so two zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, static_cast<size_t>(n));
  } else {
    // Outside the plain range: 1e-6 has kk=-5 and is written "1e-6", and 1e16 has kk=17 and is
    // written "1e16".
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

namespace {

template <class Int>
void append_int(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void append_json_value(std::string& out, const LogValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          append_int(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          append_json_double(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, v);
        } else {
          // The remaining alternative is written as it stands, without escaping, so its text must
          // already be valid JSON.
          out += v.text;
        }
      },
      value.storage());
}

std::string json_text(const LogValue& value) {
  std::string out;
  append_json_value(out, value);
  return out;
}

std::string fields_to_json(const LogFields& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    append_json_value(out, value);
  }
  out.push_back('}');
  return out;
}

// Unlike the JSON form, a string goes out without quotes or escapes; other types look the same in
// both.
void append_value_text(std::string& out, const LogValue& value) {
  if (const auto* s = value.as_string()) {
    out += *s;
  } else {
    append_json_value(out, value);
  }
}

std::string value_text(const LogValue& value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

const LogValue& LogFields::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) std::abort();  // a missing key is a programming error
  return it->second;
}

// Prints the JSON form, so the string "1" and the number 1 remain distinguishable.
std::ostream& operator<<(std::ostream& os, const LogValue& value) { return os << json_text(value); }

}  // namespace kz::obs
