// Gives PCRE2 the pattern syntax, replacement templates and match stepping of Python's re module.
// The constructor rewrites the pattern, compiles it and reads its group names. Searching,
// splitting and substituting then all go through Impl::run, which makes one attempt and copies the
// result into a RegexMatch that owns its text. Loops over many matches carry the end of the last
// match and whether it was empty into the next attempt. Offsets count bytes of the searched text.
// The define must come before pcre2.h, which derives its function names from it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <limits>
#include <string>
#include <variant>

#include "common/errors.hpp"

namespace qm {

namespace {

constexpr std::size_t npos = std::string::npos;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Python's pattern spellings that PCRE2 reads differently: \Z is the very
// end (PCRE2's \z), \uXXXX and \UXXXXXXXX are code points (PCRE2's \x{...}),
// and {,n} is a repeat from zero (a literal text in this PCRE2).
std::string translate_pattern(std::string_view p, bool verbose) {
  std::string out;
  out.reserve(p.size() + 8);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // A backslash takes the next character along, so "\[" opens no class, and in "\\Z" the Z is an
    // ordinary letter after an escaped backslash.
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      std::size_t width = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (e == 'Z' && !in_class) {
        out += "\\z";
        ++i;
      } else if (width != 0 && i + 2 + width <= p.size() &&
                 std::all_of(p.begin() + static_cast<std::ptrdiff_t>(i + 2),
                             p.begin() + static_cast<std::ptrdiff_t>(i + 2 + width), is_hex)) {
        out += "\\x{";
        out.append(p.substr(i + 2, width));
        out += "}";
        // Together with the loop's own step this passes the backslash, the letter and the digits.
        i += 1 + width;
      } else {
        out.push_back(c);
        out.push_back(e);
        ++i;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out.push_back(c);
      continue;
    }
    if (c == '[') {
      // A ']' right after '[' or '[^' belongs to the class.
      in_class = true;
      out.push_back(c);
      if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
      if (i + 1 < p.size() && p[i + 1] == ']') out.push_back(p[++i]);
      continue;
    }
    // A verbose comment is copied untouched, so a "[" inside it cannot open a class and hide the
    // pattern after it from the rewriting. The index stops just before the newline, which the next
    // round copies.
    if (c == '#' && verbose) {
      std::size_t nl = p.find('\n', i);
      std::size_t stop = nl == std::string_view::npos ? p.size() : nl;
      out.append(p.substr(i, stop - i));
      i = stop - 1;
      continue;
    }
    // "a{,3}" becomes "a{0,3}" and "a{,}" becomes "a{0,}". Anything but digits before the closing
    // brace leaves the text as it was.
    if (c == '{' && i + 1 < p.size() && p[i + 1] == ',') {
      std::size_t j = i + 2;
      while (j < p.size() && is_digit(p[j])) ++j;
      if (j < p.size() && p[j] == '}') {
        out += "{0,";
        out.append(p.substr(i + 2, j - i - 2));
        out += "}";
        i = j;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// UTF-8 for a code point up to 0xFFFF; there is no four-byte form. Octal escapes in templates, the
// callers here, reach at most 0377: "\351" is 0xE9 and gives the bytes C3 A9.
std::string utf8_of(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return s;
}

// A parsed replacement template: literal pieces and group references.
using TemplatePiece = std::variant<std::string, std::size_t>;

}  // namespace

// Filled by the constructor and only read afterwards. Each run makes match data of its own, so
// calls on one Regex share no match state.
struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::size_t capture_count = 0;
  std::vector<std::pair<std::string, std::size_t>> names;

  // The code is still null when compilation failed and the constructor threw; freeing null does
  // nothing.
  ~Impl() { pcre2_code_free(code); }

  // One attempt; fills `out` and returns true on a match.
  bool run(std::string_view text, std::size_t pos, std::uint32_t options, RegexMatch& out) const;
  std::vector<TemplatePiece> parse_template(std::string_view repl) const;
  template <typename Fn>
  std::string substitute(std::string_view text, std::size_t count, Fn&& piece) const;
};

// A `pos` equal to the text's length is valid, because an empty match can sit at the very end;
// beyond it there is no match. Failures other than "no match" throw, so false never hides an
// error.
bool Regex::Impl::run(std::string_view text, std::size_t pos, std::uint32_t options, RegexMatch& out) const {
  if (pos > text.size()) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (md == nullptr) throw RuntimeError("out of memory for a regular-expression match");
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  int rc = pcre2_match(code, subject, text.size(), pos, options, md, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // Deep backtracking outgrows the JIT stack; the interpreter uses the heap.
    rc = pcre2_match(code, subject, text.size(), pos, options | PCRE2_NO_JIT, md, nullptr);
  }
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) {
    pcre2_match_data_free(md);
    return false;
  }
  if (rc < 0) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, sizeof buf);
    pcre2_match_data_free(md);
    throw RuntimeError(std::string("regular-expression match failed: ") + reinterpret_cast<char*>(buf));
  }
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  std::size_t pairs = capture_count + 1;
  // The return code is one more than the highest group that was set, so later groups keep npos.
  // For "(a)|(b)" on "a" there are three pairs but the code is 2, and group 2 stays unmatched.
  out.spans_.assign(pairs, {npos, npos});
  // The range covers all groups, not just group 0, since a lookahead can capture past the match's
  // end: "a(?=(b))" on "xab" has group 0 at 1..2 and group 1 at 2..3, so the bytes 1..3 are kept.
  std::size_t lo = npos, hi = 0;
  for (std::size_t g = 0; g < pairs && g < static_cast<std::size_t>(rc); ++g) {
    if (ov[2 * g] == PCRE2_UNSET) continue;
    std::size_t s = ov[2 * g], e = ov[2 * g + 1];
    // \K can put the start after the end; keep spans well-formed.
    if (s > e) std::swap(s, e);
    out.spans_[g] = {s, e};
    lo = std::min(lo, s);
    hi = std::max(hi, e);
  }
  // The offsets live inside the match data, so it is freed only after they were copied.
  pcre2_match_data_free(md);
  // Keep only the bytes the groups cover, so many matches over a long text
  // do not each copy the whole text.
  out.base_ = lo == npos ? 0 : lo;
  out.subject_.assign(text.substr(out.base_, hi - out.base_));
  out.names_ = names;
  return true;
}

// Splits a replacement into literal runs and group numbers, resolving names to numbers. Every
// reference is checked here, so the pieces can later be joined without another check.
std::vector<TemplatePiece> Regex::Impl::parse_template(std::string_view r) const {
  std::vector<TemplatePiece> pieces;
  std::string lit;
  auto flush = [&] {
    if (!lit.empty()) pieces.emplace_back(std::move(lit));
    // A moved-from string has unspecified content; clearing it makes it usable for the next run.
    lit.clear();
  };
  auto add_group = [&](std::size_t index) {
    if (index > capture_count) throw ValueError("invalid group reference " + std::to_string(index));
    flush();
    pieces.emplace_back(index);
  };
  for (std::size_t i = 0; i < r.size(); ++i) {
    char c = r[i];
    if (c != '\\') {
      lit.push_back(c);
      continue;
    }
    if (i + 1 >= r.size()) throw ValueError("bad escape (end of pattern)");
    char e = r[++i];
    if (e == 'g') {
      if (i + 1 >= r.size() || r[i + 1] != '<') throw ValueError("missing <");
      std::size_t close = r.find('>', i + 2);
      if (close == npos) throw ValueError("missing >, unterminated name");
      std::string name(r.substr(i + 2, close - i - 2));
      // Resumes at the ">", which the loop's step then passes.
      i = close;
      if (name.empty()) throw ValueError("missing group name");
      if (std::all_of(name.begin(), name.end(), is_digit)) {
        std::size_t index = 0;
        for (char d : name) {
          index = index * 10 + static_cast<std::size_t>(d - '0');
          // Stopping at the first value out of range keeps a long row of digits from overflowing;
          // add_group then rejects the number.
          if (index > capture_count) break;
        }
        add_group(index);
        continue;
      }
      bool ident = !is_digit(name[0]) && std::all_of(name.begin(), name.end(), [](char ch) {
        return is_ascii_letter(ch) || is_digit(ch) || ch == '_' || static_cast<unsigned char>(ch) >= 0x80;
      });
      if (!ident) throw ValueError("bad character in group name '" + name + "'");
      auto it = std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == name; });
      if (it == names.end()) throw ValueError("unknown group name '" + name + "'");
      add_group(it->second);
    } else if (e == '0') {
      // \0, \0o, \0oo: an octal character.
      unsigned value = 0;
      // Takes at most two more octal digits: "\0123" is the newline character (octal 12) followed
      // by a plain "3".
      for (int k = 0; k < 2 && i + 1 < r.size() && r[i + 1] >= '0' && r[i + 1] <= '7'; ++k)
        value = value * 8 + static_cast<unsigned>(r[++i] - '0');
      lit += utf8_of(value);
    } else if (is_digit(e)) {
      // Three octal digits make a character; otherwise one or two digits are
      // a group number.
      if (i + 2 < r.size() && e <= '7' && r[i + 1] >= '0' && r[i + 1] <= '7' && r[i + 2] >= '0' && r[i + 2] <= '7') {
        // "\101" is 64 + 0 + 1 = 65, the letter A, while "\400" would be 256 and is refused.
        unsigned value = static_cast<unsigned>((e - '0') * 64 + (r[i + 1] - '0') * 8 + (r[i + 2] - '0'));
        if (value > 0377)
          throw ValueError("octal escape value \\" + std::string(r.substr(i, 3)) + " outside of range 0-0o377");
        lit += utf8_of(value);
        i += 2;
        continue;
      }
      std::size_t index = static_cast<std::size_t>(e - '0');
      // A second digit is always taken: "\10" means group 10 and throws if there is none. Group 1
      // followed by a zero is written "\g<1>0".
      if (i + 1 < r.size() && is_digit(r[i + 1])) index = index * 10 + static_cast<std::size_t>(r[++i] - '0');
      add_group(index);
    } else {
      switch (e) {
        case 'a': lit.push_back('\a'); break;
        case 'b': lit.push_back('\b'); break;
        case 'f': lit.push_back('\f'); break;
        case 'n': lit.push_back('\n'); break;
        case 'r': lit.push_back('\r'); break;
        case 't': lit.push_back('\t'); break;
        case 'v': lit.push_back('\v'); break;
        case '\\': lit.push_back('\\'); break;
        default:
          if (is_ascii_letter(e)) throw ValueError(std::string("bad escape \\") + e);
          // Any other escaped character stays as written, backslash included.
          lit.push_back('\\');
          lit.push_back(e);
      }
    }
  }
  flush();
  return pieces;
}

// The loop behind both forms of sub: copies the text between matches and puts the result of
// `piece` in place of each match. A `count` of 0 means no limit. With "x*" and "-", "abc" becomes
// "-a-b-c-": after each empty match the next attempt must find a non-empty one there or move on.
template <typename Fn>
std::string Regex::Impl::substitute(std::string_view text, std::size_t count, Fn&& piece) const {
  std::string out;
  std::size_t last = 0, pos = 0, n = 0;
  bool must_advance = false;
  RegexMatch m;
  while ((count == 0 || n < count) && run(text, pos, must_advance ? PCRE2_NOTEMPTY_ATSTART : 0, m)) {
    out.append(text.substr(last, m.start() - last));
    out += piece(m);
    last = m.end();
    must_advance = m.start() == m.end();
    pos = m.end();
    ++n;
  }
  out.append(text.substr(last));
  return out;
}

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  // Text mode reads UTF-8 with Unicode character classes; invalid bytes in the searched text never
  // match, instead of making the whole call fail. Bytes mode treats each byte as one character.
  std::uint32_t options = (flags & Bytes) ? 0 : PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & IgnoreCase) options |= PCRE2_CASELESS;
  if (flags & Multiline) options |= PCRE2_MULTILINE;
  if (flags & DotAll) options |= PCRE2_DOTALL;
  if (flags & Verbose) options |= PCRE2_EXTENDED;
  std::string translated = translate_pattern(pattern, (flags & Verbose) != 0);
  int err = 0;
  PCRE2_SIZE offset = 0;
  // Newline is LF alone whatever this PCRE2 was built with: "." and "$"
  // treat "\r" as an ordinary character, as Python does.
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  if (cctx == nullptr) throw RuntimeError("out of memory for a regular expression");
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  // This setting governs "\R" only: CR, LF or CRLF in bytes mode, any Unicode line ending
  // otherwise.
  pcre2_set_bsr(cctx, (flags & Bytes) ? PCRE2_BSR_ANYCRLF : PCRE2_BSR_UNICODE);
  impl_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &err, &offset, cctx);
  pcre2_compile_context_free(cctx);
  if (impl_->code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw ValueError(std::string(reinterpret_cast<char*>(buf)) + " at position " + std::to_string(offset));
  }
  // JIT is only a speed-up; the interpreter serves when it is unavailable.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);

  std::uint32_t captures = 0, name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
  impl_->capture_count = captures;
  for (std::uint32_t k = 0; k < name_count; ++k) {
    PCRE2_SPTR entry = table + static_cast<std::size_t>(k) * entry_size;
    // Each entry holds the group number in two bytes, high byte first, then the name with a
    // closing zero; the bytes 1 and 4 make group 260.
    std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    impl_->names.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
  }
  // The name table is sorted by name; Python reports groups in pattern order.
  std::stable_sort(impl_->names.begin(), impl_->names.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
}

// These are defined here, where Impl is a complete type, as its unique_ptr needs. A moved-from
// Regex has no Impl left and may only be destroyed or assigned to.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// The whole text is handed over with a start offset, not cut at `pos`: a lookbehind sees the bytes
// before it, and "^" does not match there merely because the search begins there.
std::optional<RegexMatch> Regex::search(std::string_view text, std::size_t pos) const {
  RegexMatch m;
  if (!impl_->run(text, pos, 0, m)) return std::nullopt;
  return m;
}

// The match must begin exactly at `pos` but may end anywhere.
std::optional<RegexMatch> Regex::match(std::string_view text, std::size_t pos) const {
  RegexMatch m;
  if (!impl_->run(text, pos, PCRE2_ANCHORED, m)) return std::nullopt;
  return m;
}

// Anchoring the end inside the matcher lets it backtrack to a longer choice: "a|ab" on "ab"
// succeeds with the second branch, where checking the end of an ordinary match would see only "a".
std::optional<RegexMatch> Regex::fullmatch(std::string_view text) const {
  RegexMatch m;
  if (!impl_->run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, m)) return std::nullopt;
  return m;
}

void Regex::each_match(std::string_view text, const std::function<void(RegexMatch&)>& visit) const {
  std::size_t pos = 0;
  bool must_advance = false;
  RegexMatch m;
  // After an empty match the next one may start at the same place only if it
  // is not empty; PCRE2 then steps over one whole character by itself.
  while (impl_->run(text, pos, must_advance ? PCRE2_NOTEMPTY_ATSTART : 0, m)) {
    // Both values are taken before the visitor runs, because it may move the match away, as
    // find_all does.
    must_advance = m.start() == m.end();
    pos = m.end();
    visit(m);
    m = RegexMatch{};
  }
}

// Every match owns a copy of its bytes, so the results may outlive `text`.
std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  each_match(text, [&out](RegexMatch& m) { out.push_back(std::move(m)); });
  return out;
}

// The template is parsed once and before the first attempt, so a bad one throws even when nothing
// matches.
std::string Regex::sub(std::string_view replacement, std::string_view text, std::size_t count) const {
  const std::vector<TemplatePiece> pieces = impl_->parse_template(replacement);
  return impl_->substitute(text, count, [&](const RegexMatch& m) {
    std::string s;
    for (const auto& p : pieces) {
      if (const auto* lit = std::get_if<std::string>(&p)) s += *lit;
      else if (auto g = m.group(std::get<std::size_t>(p))) s += *g;  // an unmatched group contributes nothing
    }
    return s;
  });
}

// What the function returns is inserted as it is; backslashes in it have no special meaning.
std::string Regex::sub(const std::function<std::string(const RegexMatch&)>& fn, std::string_view text,
                       std::size_t count) const {
  return impl_->substitute(text, count, fn);
}

// Visits one piece more than there are matches, empty ones included: "," on "a,,b" gives "a", ""
// and "b". Captured groups are not passed on. The pieces are views into `text` and valid only as
// long as it is.
void Regex::each_split(std::string_view text, const std::function<void(std::string_view piece)>& visit) const {
  std::size_t last = 0;
  each_match(text, [&](const RegexMatch& m) {
    visit(text.substr(last, m.start() - last));
    last = m.end();
  });
  visit(text.substr(last));
}

std::vector<std::string> Regex::split(std::string_view text) const {
  std::vector<std::string> out;
  each_split(text, [&out](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

// Spaces, line ends and "#" are escaped too, so the result also matches literally inside a verbose
// pattern. "a.b" becomes "a\.b".
std::string regex_escape(std::string_view text) {
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// --- RegexMatch ---

namespace {
[[noreturn]] void no_such_group() { throw ValueError("no such group"); }
}  // namespace

// Spans count from the start of the searched text while the kept bytes begin at base_, hence the
// subtraction: a span of 2..3 with base 1 reads one byte at index 1. A group that took no part
// gives nullopt; an index the pattern lacks throws, as does any index on a default-made match.
std::optional<std::string> RegexMatch::group(std::size_t index) const {
  if (index >= spans_.size()) no_such_group();
  auto [s, e] = spans_[index];
  if (s == npos) return std::nullopt;
  return subject_.substr(s - base_, e - s);
}

// Several groups may share one name; the first in pattern order that took part wins. A known name
// whose groups all stayed unmatched gives nullopt, an unknown one throws.
std::optional<std::string> RegexMatch::group(std::string_view name) const {
  bool known = false;
  for (const auto& [n, index] : names_) {
    if (n != name) continue;
    known = true;
    if (auto g = group(index)) return g;
  }
  if (!known) no_such_group();
  return std::nullopt;
}

// The fallback stands in only for an unmatched group, not for an index that does not exist, which
// still throws.
std::string RegexMatch::group_or(std::size_t index, std::string fallback) const {
  auto g = group(index);
  return g ? *g : std::move(fallback);
}

// An offset into the text that was searched, not into the kept bytes; npos when the group took no
// part.
std::size_t RegexMatch::start(std::size_t index) const {
  if (index >= spans_.size()) no_such_group();
  return spans_[index].first;
}

std::size_t RegexMatch::end(std::size_t index) const {
  if (index >= spans_.size()) no_such_group();
  return spans_[index].second;
}

}  // namespace qm
