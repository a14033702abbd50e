#pragma once
// Standard base64 (RFC 4648 alphabet, padded) for plug-in states and other
// binary values carried in JSON.
#include <string>
#include <string_view>

namespace qm {

// Padded base64 without line breaks.
std::string base64_encode(std::string_view bytes);

// Strict decoding: characters outside the alphabet (line breaks, blanks) are
// skipped; padding may only close the text, at most two '=', and the data must
// form whole groups. ValueError "Incorrect padding" for a text whose length is
// not a whole number of groups, "Invalid base64-encoded string" otherwise.
std::string base64_decode(std::string_view text);

}  // namespace qm
