// Text rules: the quoted form, integer and real parsing, float text, value
// text, Unicode white space, case mapping and normalisation, UTF-8 handling.
//
// The meanings follow the behaviour the rest of the backend was written
// against: Python's str.isprintable / str.isspace / repr / int() / float().
// ICU supplies the character properties and the case and normalisation data.
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <stdexcept>
#include <system_error>

#include "common/errors.hpp"
#include "common/json_text.hpp"

namespace qm {

namespace {

constexpr char32_t REPLACEMENT_CHAR = 0xFFFD;

// One step of UTF-8 decoding. On success `cp` holds the code point and the
// return value is the sequence length. On failure the return value is the
// length of the maximal ill-formed subpart (at least 1) and `cp` is invalid;
// this is the unit that gets one replacement character, as the Unicode
// standard recommends.
struct Step {
  std::size_t length;
  bool valid;
  char32_t cp;
};

Step utf8_step(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {1, true, b0};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false, 0};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= text.size()) return {i, false, 0};
    const unsigned char b = byte(pos + i);
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) return {i, false, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need + 1, true, cp};
}

void append_hex(std::string& out, char32_t value, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

// The mark around a quoted form: single quotes, unless the content holds a
// single quote and no double one.
char quote_mark(bool has_single, bool has_double) { return (has_single && !has_double) ? '"' : '\''; }

// The short escapes that text and byte forms share: the quote mark itself, the
// backslash, tab, newline and carriage return. False for any other character,
// which the caller shows in its own way.
bool append_short_escape(std::string& out, char32_t c, char quote) {
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else {
    return false;
  }
  return true;
}

icu::UnicodeString to_icu(std::string_view text) {
  // fromUTF8 replaces ill-formed sequences by U+FFFD.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Decimal digit value of a code point (any script's decimal digits), or -1.
int decimal_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp < 0x80) return -1;
  if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

// The number parsers see the text the way Python's int() and float() do: every
// Unicode space becomes an ASCII blank, every decimal digit of any script its
// ASCII digit, other non-ASCII characters a marker that no grammar accepts.
// Surrounding blanks are removed. nullopt for ill-formed UTF-8.
std::optional<std::string> ascii_number_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Step step = utf8_step(text, pos);
    if (!step.valid) return std::nullopt;
    pos += step.length;
    const char32_t cp = step.cp;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (is_space(cp)) {
      out += ' ';
    } else if (const int d = decimal_value(cp); d >= 0) {
      out += static_cast<char>('0' + d);
    } else {
      out += '\x01';
    }
  }
  // Only these ASCII spaces are trimmed: the ASCII separators 0x1C-0x1F
  // count as white space for strip() but not around a number.
  constexpr const char* TRIMMED = " \t\n\v\f\r";
  const auto first = out.find_first_not_of(TRIMMED);
  if (first == std::string::npos) return std::string();
  const auto last = out.find_last_not_of(TRIMMED);
  return out.substr(first, last - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes underscores that stand between two digits; nullopt when any other
// underscore is present.
std::optional<std::string> drop_digit_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 >= s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return std::nullopt;
      continue;
    }
    out += s[i];
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

void append_quoted_list(std::string& out, const Json& value, int level);

}  // namespace

// ---------------------------------------------------------------------------
// Character classes

int decimal_digit_value(char32_t cp) { return decimal_value(cp); }

bool is_space(char32_t cp) {
  // Python's str.isspace set: bidirectional class WS, B or S, or category Zs.
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_printable(char32_t cp) {
  if (cp == 0x20) return true;
  if (cp > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_SURROGATE:            // Cs
    case U_PRIVATE_USE_CHAR:     // Co
    case U_UNASSIGNED:           // Cn
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
    case U_SPACE_SEPARATOR:      // Zs
      return false;
    default: return true;
  }
}

// ---------------------------------------------------------------------------
// UTF-8

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Step step = utf8_step(text, pos);
    out += step.valid ? step.cp : REPLACEMENT_CHAR;
    pos += step.length;
  }
  return out;
}

std::string utf8_encode(char32_t cp) {
  std::string out;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT_CHAR;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) out += utf8_encode(cp);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Step step = utf8_step(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string utf8_sanitize(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Step step = utf8_step(text, pos);
    if (step.valid) {
      out.append(text.substr(pos, step.length));
    } else {
      out.append(replacement);
    }
    pos += step.length;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Quoted form

std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = quote_mark(has_single, has_double);
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (std::size_t pos = 0; pos < text.size();) {
    const Step step = utf8_step(text, pos);
    if (!step.valid) {
      // Bytes that are no UTF-8 show the way a file name decoded with
      // surrogate escapes shows them: one \udcNN per undecodable byte.
      for (std::size_t i = 0; i < step.length; ++i) {
        out += "\\udc";
        append_hex(out, static_cast<unsigned char>(text[pos + i]), 2);
      }
      pos += step.length;
      continue;
    }
    const char32_t cp = step.cp;
    if (append_short_escape(out, cp, quote)) {
      // done
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (is_printable(cp)) {
      out.append(text.substr(pos, step.length));
    } else if (cp <= 0xFF) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
    pos += step.length;
  }
  out += quote;
  return out;
}

// ---------------------------------------------------------------------------
// Number parsing

namespace {

// Takes one leading "+" or "-" off a non-empty number text; true for "-".
bool take_sign(std::string_view& s) {
  if (s.front() != '+' && s.front() != '-') return false;
  const bool negative = s.front() == '-';
  s.remove_prefix(1);
  return negative;
}

}  // namespace

std::optional<std::int64_t> parse_int(std::string_view text) {
  const auto ascii = ascii_number_text(text);
  if (!ascii || ascii->empty()) return std::nullopt;
  std::string_view s = *ascii;
  const bool negative = take_sign(s);
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t value = 0;
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (!is_digit(s[i - 1]) || !is_digit(s[i + 1])) return std::nullopt;
      continue;
    }
    if (!is_digit(c)) return std::nullopt;
    const int d = c - '0';
    if (value < (MIN + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<double> parse_real(std::string_view text) {
  const auto ascii = ascii_number_text(text);
  if (!ascii || ascii->empty()) return std::nullopt;
  std::string_view s = *ascii;
  const bool negative = take_sign(s);
  const double sign = negative ? -1.0 : 1.0;
  if (iequals(s, "inf") || iequals(s, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (iequals(s, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  const auto plain = drop_digit_underscores(s);
  if (!plain || plain->empty()) return std::nullopt;
  // Grammar: digits [. [digits]] | . digits, then an optional exponent.
  const std::string& p = *plain;
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < p.size() && is_digit(p[i])) ++i, ++int_digits;
  if (i < p.size() && p[i] == '.') {
    ++i;
    while (i < p.size() && is_digit(p[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < p.size() && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < p.size() && (p[i] == '+' || p[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < p.size() && is_digit(p[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != p.size()) return std::nullopt;
  // The grammar is checked; strtod in the C locale rounds correctly and
  // gives inf / 0.0 past the range, as the reference behaviour does.
  const double magnitude = strtod_l(p.c_str(), nullptr, c_locale());
  return sign * magnitude;
}

// ---------------------------------------------------------------------------
// Float text

char* write_float_text(char* out, double x) {
  const auto put = [&out](std::string_view word) {
    std::memcpy(out, word.data(), word.size());
    return out + word.size();
  };
  if (std::isnan(x)) return put("nan");
  if (std::isinf(x)) return put(x > 0 ? "inf" : "-inf");
  std::array<char, 64> sci{};
  const auto res = std::to_chars(sci.data(), sci.data() + sci.size(), x, std::chars_format::scientific);
  const char* p = sci.data();
  char* o = out;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  std::array<char, 24> digits{};
  int ndigits = 0;
  digits[ndigits++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[ndigits++] = *p++;
  }
  ++p;  // the 'e'
  const bool negative_exponent = *p++ == '-';
  int e = 0;
  while (p != res.ptr) e = e * 10 + (*p++ - '0');
  const int exponent = negative_exponent ? -e : e;
  const auto put_digits = [&](int from, int to) {
    for (int i = from; i < to; ++i) *o++ = digits[i];
  };
  if (exponent < -4 || exponent >= 16) {
    *o++ = digits[0];
    if (ndigits > 1) {
      *o++ = '.';
      put_digits(1, ndigits);
    }
    *o++ = 'e';
    *o++ = negative_exponent ? '-' : '+';
    if (e < 10) *o++ = '0';
    return std::to_chars(o, out + FLOAT_TEXT_MAX, e).ptr;
  }
  const int decpt = exponent + 1;  // digits before the decimal point
  if (decpt <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -decpt; ++i) *o++ = '0';
    put_digits(0, ndigits);
  } else if (decpt >= ndigits) {
    put_digits(0, ndigits);
    for (int i = ndigits; i < decpt; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else {
    put_digits(0, decpt);
    *o++ = '.';
    put_digits(decpt, ndigits);
  }
  return o;
}

std::string float_text(double x) {
  std::array<char, FLOAT_TEXT_MAX> buf{};
  return std::string(buf.data(), write_float_text(buf.data(), x));
}

// ---------------------------------------------------------------------------
// Value text

namespace {

void append_bytes_repr(std::string& out, const Json::binary_t& bytes) {
  bool has_single = false, has_double = false;
  for (auto b : bytes) {
    has_single |= b == '\'';
    has_double |= b == '"';
  }
  const char quote = quote_mark(has_single, has_double);
  out += 'b';
  out += quote;
  for (auto b : bytes) {
    if (append_short_escape(out, b, quote)) {
      // done
    } else if (b < 0x20 || b >= 0x7F) {
      out += "\\x";
      append_hex(out, b, 2);
    } else {
      out += static_cast<char>(b);
    }
  }
  out += quote;
}

void append_value(std::string& out, const Json& value, bool quote_text, int level) {
  if (level >= JSON_MAX_NESTING) throw ValueError("value nested too deeply to show");
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "None"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "True" : "False"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += float_text(value.get<double>()); return;
    case Json::value_t::string:
      if (quote_text) {
        out += quoted(value.get_ref<const std::string&>());
      } else {
        out += value.get_ref<const std::string&>();
      }
      return;
    case Json::value_t::binary: append_bytes_repr(out, value.get_binary()); return;
    case Json::value_t::array:
    case Json::value_t::object: append_quoted_list(out, value, level); return;
  }
}

void append_quoted_list(std::string& out, const Json& value, int level) {
  bool first = true;
  if (value.is_array()) {
    out += '[';
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      append_value(out, item, true, level + 1);
    }
    out += ']';
    return;
  }
  out += '{';
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += quoted(it.key());
    out += ": ";
    append_value(out, it.value(), true, level + 1);
  }
  out += '}';
}

}  // namespace

std::string value_text(const Json& value) {
  std::string out;
  append_value(out, value, false, 0);
  return out;
}

std::string value_repr(const Json& value) {
  std::string out;
  append_value(out, value, true, 0);
  return out;
}

// ---------------------------------------------------------------------------
// White space

namespace {

// Byte offsets of the first non-space and one past the last non-space code
// point; ill-formed bytes count as non-space. Only the ends are read when the
// text ends in ASCII: an ASCII byte is always a code point of its own (it is
// never taken as part of a broken sequence), so the tail can be walked back
// byte by byte. A non-ASCII tail is walked forward from the content's start.
std::pair<std::size_t, std::size_t> content_bounds(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    if (const auto first = static_cast<unsigned char>(text[begin]); first < 0x80) {
      if (!is_space(first)) break;
      ++begin;
      continue;
    }
    const Step step = utf8_step(text, begin);
    if (!(step.valid && is_space(step.cp))) break;
    begin += step.length;
  }
  if (begin == text.size()) return {text.size(), text.size()};
  std::size_t end = text.size();
  while (end > begin) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last >= 0x80) {
      const std::string_view head = text.substr(0, end);
      std::size_t content_end = begin;
      for (std::size_t pos = begin; pos < head.size();) {
        const Step step = utf8_step(head, pos);
        pos += step.length;
        if (!(step.valid && is_space(step.cp))) content_end = pos;
      }
      return {begin, content_end};
    }
    if (!is_space(last)) break;
    --end;
  }
  return {begin, end};
}

}  // namespace

std::string strip(std::string_view text) {
  const auto [b, e] = content_bounds(text);
  return std::string(text.substr(b, e - b));
}

std::string lstrip(std::string_view text) {
  const auto [b, e] = content_bounds(text);
  (void)e;
  return std::string(text.substr(b));
}

std::string rstrip(std::string_view text) {
  const auto [b, e] = content_bounds(text);
  if (b == text.size()) return std::string();
  return std::string(text.substr(0, e));
}

// ---------------------------------------------------------------------------
// Case mapping and normalisation (ill-formed UTF-8 becomes U+FFFD)

std::string to_lower(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  s.toUpper(icu::Locale::getRoot());
  return from_icu(s);
}

std::string casefold(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(s);
}

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) {
    throw RuntimeError(std::string("Unicode normalisation data unavailable: ") + u_errorName(status));
  }
  const icu::UnicodeString s = to_icu(text);
  const icu::UnicodeString result = normalizer->normalize(s, status);
  if (U_FAILURE(status)) throw RuntimeError(std::string("Unicode normalisation failed: ") + u_errorName(status));
  return from_icu(result);
}

std::string utf8_head(std::string_view text, std::size_t count) {
  std::u32string cps = utf8_decode(text);
  if (cps.size() <= count) return std::string(text);
  return utf8_encode(std::u32string_view(cps).substr(0, count));
}

std::string utf8_tail(std::string_view text, std::size_t count) {
  std::u32string cps = utf8_decode(text);
  if (cps.size() <= count) return std::string(text);
  return utf8_encode(std::u32string_view(cps).substr(cps.size() - count));
}

std::vector<std::string> splitlines(std::string_view text) {
  std::vector<std::string> lines;
  std::u32string current;
  const std::u32string cps = utf8_decode(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    const bool boundary = c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || (c >= 0x1c && c <= 0x1e) ||
                          c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!boundary) {
      current.push_back(c);
      continue;
    }
    if (c == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;
    lines.push_back(utf8_encode(current));
    current.clear();
  }
  if (!current.empty()) lines.push_back(utf8_encode(current));
  return lines;
}

}  // namespace qm
