#include "common/project_version.hpp"

#include <algorithm>

namespace qm {

std::string_view project_version() { return QM_PROJECT_VERSION; }

InfoFlag info_flag(const std::vector<std::string>& args) {
  const auto given = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  if (given("--help") || given("-h")) return InfoFlag::Help;
  if (given("--version")) return InfoFlag::Version;
  return InfoFlag::None;
}

}  // namespace qm
