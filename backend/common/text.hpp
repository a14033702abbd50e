#pragma once
// Text rules that messages, file names and protocol lines rely on. All texts
// are UTF-8; invalid sequences are handled as each function says.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace qm {

// The quoted form of a text, as error messages show it: single quotes, or
// double quotes when the text holds a single quote and no double quote;
// backslash doubled; \t \n \r; other non-printable characters as \xNN,
// \uNNNN or \UNNNNNNNN; printable non-ASCII kept as it is.
std::string quoted(std::string_view text);
// std::quoted is found by argument-dependent lookup for std::string
// arguments and would win over the string_view form; these keep an
// unqualified quoted(name) call on ours.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// Decimal integer text: surrounding white space, optional sign, single
// underscores between digits; decimal digits of any script count. The white
// space trimmed here is the ASCII blanks (space, \t \n \v \f \r) and the
// non-ASCII characters of is_space (not the ASCII separators 0x1C-0x1F).
// nullopt when not such a text or when it does not fit in int64.
std::optional<std::int64_t> parse_int(std::string_view text);
// Decimal real text (also "nan", "inf", "infinity" in any case, exponents,
// underscores between digits, surrounding white space as parse_int trims it,
// decimal digits of any script). Past the double range: inf, or 0.0 below it.
// nullopt otherwise.
std::optional<double> parse_real(std::string_view text);

// The text form of a float: shortest round-trip digits, ".0" on whole
// numbers, exponent form below 1e-4 and from 1e16 ("1e-05", "1e+16"), and
// "nan", "inf", "-inf".
std::string float_text(double x);
// Writes float_text(x) at `out`, which has room for FLOAT_TEXT_MAX chars,
// and answers the end: writers of large documents lay floats out in place.
inline constexpr std::size_t FLOAT_TEXT_MAX = 32;
char* write_float_text(char* out, double x);
// The text form of a value printed into a message: True / False / None,
// integers, float_text for floats, texts as they are (no quotes), arrays and
// objects in their quoted-element form ([1, 'a'] / {'k': 1.0}).
std::string value_text(const Json& value);
// Like value_text but a text value is shown in quoted form.
std::string value_repr(const Json& value);

// Unicode white space removed from both ends / the start / the end.
std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
bool is_space(char32_t cp);
// The value of a decimal digit of any script (category Nd), or -1.
int decimal_digit_value(char32_t cp);

// Unicode lower-casing, upper-casing and full case folding ("ß" folds to "ss").
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
std::string casefold(std::string_view text);
// Canonical composition (NFC).
std::string nfc(std::string_view text);
// Printability as the quoted form uses it.
bool is_printable(char32_t cp);

// UTF-8 decoding and encoding. Decoding replaces invalid sequences by U+FFFD.
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view text);
std::string utf8_encode(char32_t cp);
bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by "?" (the backend's stdout/stderr policy).
std::string utf8_sanitize(std::string_view text, std::string_view replacement = "?");
// The first / last `count` characters (code points) of a UTF-8 text.
std::string utf8_head(std::string_view text, std::size_t count);
std::string utf8_tail(std::string_view text, std::size_t count);
// A text cut into lines at every line boundary Python's str.splitlines
// knows (\n, \r, \r\n, \v, \f, \x1c-\x1e, U+0085, U+2028, U+2029), the
// boundaries dropped; no empty last line after a final line end.
std::vector<std::string> splitlines(std::string_view text);

}  // namespace qm
