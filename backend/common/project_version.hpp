#pragma once
// The project's version, as the build names it (the project() line of the
// top CMakeLists.txt). Every program answers --version with it.
#include <string_view>

namespace qm {

std::string_view project_version();

}  // namespace qm
