#pragma once
// The JSON payloads of a Server-Sent Events body's "data: " events, in order.
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace qm::testing {

inline std::vector<Json> sse_events(const std::string& body) {
  std::vector<Json> out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const std::size_t end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    out.push_back(parse_json(body.substr(at + 6, end - at - 6)));
    at = end + 2;
  }
  return out;
}

}  // namespace qm::testing
