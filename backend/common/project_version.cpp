/*
 * Hands out the version text fixed at compile time, and scans the arguments with two flags, so
 * order and repeats do not matter and an empty list gives None.
 */
#include "common/project_version.hpp"

namespace qm {

std::string_view project_version() { return QM_PROJECT_VERSION; }

InfoFlag info_flag(const std::vector<std::string>& args) {
  bool help = false;
  bool version = false;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else {
      return InfoFlag::None;
    }
  }
  if (help) return InfoFlag::Help;
  return version ? InfoFlag::Version : InfoFlag::None;
}

}  // namespace qm
