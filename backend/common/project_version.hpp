#pragma once
// The project's version, as the build names it (the project() line of the
// top CMakeLists.txt). Every program answers --version with it.
#include <string>
#include <string_view>
#include <vector>

namespace qm {

std::string_view project_version();

// What a program's command line asks besides its work: --help (or -h) and
// --version, help before the version, on a line that holds nothing else.
// Beside any other word (a mistyped option, a mode) they answer None, and
// the program refuses the line with its usage, as it refuses that word
// alone: "--version --bogus" is a typo to show, not a question answered.
enum class InfoFlag { None, Help, Version };
InfoFlag info_flag(const std::vector<std::string>& args);

}  // namespace qm
