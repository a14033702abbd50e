#pragma once
// Yamaha X7L libraries by path: the performances listed for the user to pick
// (POST /api/x7l/performances), and one performance, or every performance as
// an instrument of its own, imported (POST /api/x7l/load). The waveforms go
// to the private folder of the library's content. The project loader opens
// ".x7l" files through the same guard.
#include <string>

#include "common/value.hpp"

namespace qm::api {

// The validated X7LLoadPayload, read once.
struct X7LLoadRequest {
  std::string x7l_path;        // used exactly as sent
  Json performance = nullptr;  // an index, a name or title, or null (the route decides)
  static X7LLoadRequest from_json(const Json& payload);
};

// 404 "X7L file not found: <path>"; 422 "Failed to read X7L library:
// <error>" for any failure of the listing; else x7l_path, performances,
// performance_count and failed_count. Registers nothing.
Json list_x7l_performances_endpoint(const X7LLoadRequest& request);

// 404 for a path to nothing; the library's folder allowed; with no
// performance named, a library of more than one is read whole, else the
// named (or the reader's) performance. 422 for the reader's value errors,
// 500 "Failed to parse X7L file: <error>" for any other failure and "Failed
// to parse X7L file." when the reader gives nothing; a single performance
// without regions is refused by the X7L guard. The reader's record with
// map modes.
Json load_x7l_endpoint(const X7LLoadRequest& request);

// Binds both routes and the project loader's X7L branch.
void install_x7l_routes();

}  // namespace qm::api
