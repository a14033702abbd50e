#pragma once
// One compiled pattern per literal, built on first use (thread-safe static
// initialisation) and shared read-only afterwards: re<R"(\s+)">().
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "common/regex.hpp"

namespace qm::model::detail {

template <std::size_t N>
struct PatternText {
  char text[N]{};
  constexpr PatternText(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <PatternText P>
const Regex& re() {
  static const Regex compiled(P.view());
  return compiled;
}

}  // namespace qm::model::detail
