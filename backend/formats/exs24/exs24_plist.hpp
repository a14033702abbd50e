#pragma once
// A decoder of binary property lists ("bplist00") for untrusted bytes: every
// offset, reference and count is checked, cycles and nesting past 512
// containers are refused, and the decoded tree is bounded by the input size.
#include <string_view>

#include "formats/exs24/exs24_model.hpp"

namespace qm::formats::exs24 {

inline constexpr int MAX_PLIST_DEPTH = 512;

// The top-level value of one complete document. Throws qm::ValueError with
// the reason it cannot be decoded.
PlistValue decode_bplist(std::string_view document);

}  // namespace qm::formats::exs24
