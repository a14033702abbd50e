#pragma once
// The body of an in-process answer as the server sends it: a streamed
// answer is run into one text, any other is its body.
#include <string>
#include <string_view>

#include "http/http_core.hpp"

namespace qm::testing {

inline std::string sent_body(const http::Response& response) {
  struct Collect : http::StreamWriter {
    std::string bytes;
    void write(std::string_view data) override { bytes += data; }
  } out;
  if (!response.stream) return response.body;
  response.stream(out);
  return out.bytes;
}

}  // namespace qm::testing
