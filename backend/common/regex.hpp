#pragma once
// The one regular-expression wrapper (PCRE2 with UTF and UCP: \w \d \s are
// Unicode-aware, look-behind and inline flags such as (?i) work). Patterns use
// Python's syntax where PCRE2 shares it; never use std::regex.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class RegexMatch {
 public:
  // Group 0 is the whole match. An unmatched group is nullopt.
  std::optional<std::string> group(std::size_t index) const;
  std::optional<std::string> group(std::string_view name) const;
  std::string group_or(std::size_t index, std::string fallback = {}) const;
  std::size_t start(std::size_t index = 0) const;  // byte offsets; npos when unmatched
  std::size_t end(std::size_t index = 0) const;
  std::size_t group_count() const { return spans_.size() > 0 ? spans_.size() - 1 : 0; }

 private:
  friend class Regex;
  std::string subject_;  // the bytes the groups cover, from offset base_
  std::size_t base_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::vector<std::pair<std::string, std::size_t>> names_;
};

class Regex {
 public:
  // Bytes: the pattern and the subject are bytes, not UTF-8 (no UTF check,
  // \w \d \s and case folding are ASCII only), so no input can make a
  // search fail.
  enum Flags : unsigned { None = 0, IgnoreCase = 1, Multiline = 2, DotAll = 4, Verbose = 8, Bytes = 16 };
  // Throws ValueError with PCRE2's message for a bad pattern.
  explicit Regex(std::string_view pattern, unsigned flags = None);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // re.search: anywhere in the text, starting at byte `pos`.
  std::optional<RegexMatch> search(std::string_view text, std::size_t pos = 0) const;
  // re.match: anchored at `pos`.
  std::optional<RegexMatch> match(std::string_view text, std::size_t pos = 0) const;
  // re.fullmatch: the whole text.
  std::optional<RegexMatch> fullmatch(std::string_view text) const;
  // re.finditer (non-overlapping, empty matches advance by one character).
  std::vector<RegexMatch> find_all(std::string_view text) const;
  // re.sub with a replacement template (\1, \g<name>) or a callback; count 0 = all.
  std::string sub(std::string_view replacement, std::string_view text, std::size_t count = 0) const;
  std::string sub(const std::function<std::string(const RegexMatch&)>& fn, std::string_view text,
                  std::size_t count = 0) const;
  // re.split without captured separators.
  std::vector<std::string> split(std::string_view text) const;
  // find_all and split one match or piece at a time, for texts from outside:
  // a line of millions of matches then costs one match, not a list of them.
  void each_match(std::string_view text, const std::function<void(RegexMatch&)>& visit) const;
  void each_split(std::string_view text, const std::function<void(std::string_view piece)>& visit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// re.escape: a pattern that matches `text` literally (the characters
// ()[]{}?*+-|^$\.&~# and white space get a backslash).
std::string regex_escape(std::string_view text);

}  // namespace qm
