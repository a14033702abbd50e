#pragma once
// The project's version, as the build names it (the project() line of the
// top CMakeLists.txt). Every program answers --version with it.
#include <string>
#include <string_view>
#include <vector>

namespace qm {

std::string_view project_version();

// What a program's command line asks besides its work: --help (or -h) and
// --version win wherever they stand among the arguments, help before the
// version, so that neither is read as a mistyped argument of a run.
enum class InfoFlag { None, Help, Version };
InfoFlag info_flag(const std::vector<std::string>& args);

}  // namespace qm
