#pragma once
// Whether a VST3 class is an instrument or an effect, read from its
// sub-categories. One rule for the catalogue's listing and for every host
// that takes a class, so that a class is accepted where it is listed. The
// first token is the main kind ("Fx|Instrument" is an effect that also takes
// notes); otherwise an "Instrument" token anywhere outranks an "Fx" token
// anywhere. Tokens are compared whole and case-sensitively, blanks around
// them aside. Header-only: the catalogue uses it without linking the VST3
// helpers.
#include <string>
#include <string_view>
#include <vector>

namespace qm::vst3 {

enum class ClassRole { Unknown, Instrument, Effect };

namespace class_role_detail {

inline std::string_view stripped(std::string_view t) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = t.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return t.substr(first, t.find_last_not_of(blanks) - first + 1);
}

template <class Tokens>
ClassRole role_of(const Tokens& tokens) {
  if (tokens.empty()) return ClassRole::Unknown;
  const std::string_view main = stripped(tokens.front());
  if (main == "Instrument") return ClassRole::Instrument;
  if (main == "Fx") return ClassRole::Effect;
  bool fx = false;
  for (const auto& t : tokens) {
    const std::string_view s = stripped(t);
    if (s == "Instrument") return ClassRole::Instrument;
    fx = fx || s == "Fx";
  }
  return fx ? ClassRole::Effect : ClassRole::Unknown;
}

}  // namespace class_role_detail

inline ClassRole sub_category_role(const std::vector<std::string>& tokens) {
  return class_role_detail::role_of(tokens);
}

// The same for the tokens joined with "|".
inline ClassRole sub_category_role(std::string_view joined) {
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    const std::size_t bar = joined.find('|', start);
    tokens.push_back(joined.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return class_role_detail::role_of(tokens);
}

}  // namespace qm::vst3
