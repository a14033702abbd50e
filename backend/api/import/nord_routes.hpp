#pragma once
// A Nord Sample Editor project by path (POST /api/nsmpproj/load, and the
// project loader's ".nsmpproj" branch): read where its samples lie, the
// project's folder and the folder of every found sample allowed, the
// reader's record answered unchanged.
#include <string>

#include "common/value.hpp"

namespace qm::api {

// The validated NsmpprojLoadPayload, read once.
struct NsmpprojLoadRequest {
  std::string nsmpproj_path;  // as sent
  static NsmpprojLoadRequest from_json(const Json& payload);
};

// 404 "NSMPPROJ file not found: <path>"; 422 with the reader's own text,
// 500 "Failed to parse NSMPPROJ file: <error>"; 422 when no zone gave a
// region; else the reader's record.
Json load_nsmpproj_endpoint(const NsmpprojLoadRequest& request);

// Binds the route and the project loader's "Nord project" branch.
void install_nord_routes();

}  // namespace qm::api
