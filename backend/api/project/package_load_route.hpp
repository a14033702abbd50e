#pragma once
// POST /api/project/load-package: opening a saved project package. The
// member list is judged before a byte is written, the members are unpacked
// all or nothing into the private folder of the package's content, and the
// project comes back with every sample pointed at a file that exists here.
#include <string>

#include "common/value.hpp"

namespace qm::api {

// The route's answer for `payload` ({"package_path": text}); HttpError for
// the answers other than 200.
Json load_project_package(const Json& payload);

void install_package_load_route();

}  // namespace qm::api
