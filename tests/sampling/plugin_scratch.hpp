#pragma once
// Where tests may put plug-ins that the backend will agree to load: the
// plug-in path policy never loads code from the system's temporary folder,
// and a checkout (with its build tree) may itself lie under /tmp.
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qm::testing {

inline bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::error_code ec;
  const auto rel =
      std::filesystem::weakly_canonical(path, ec).lexically_relative(std::filesystem::weakly_canonical(root, ec));
  return !ec && !rel.empty() && *rel.begin() != "..";
}

inline std::filesystem::path plugin_scratch_base() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  const auto usable = [&](const fs::path& p) { return !lies_within(p, "/tmp") && (ec || !lies_within(p, tmp)); };
  // /var/tmp first: outputs made beside the plug-ins must lie where the
  // backend writes (the user's folders or a temporary one), which a build
  // tree elsewhere is not.
  const fs::path build(QM_TEST_BUILD_DIR);
  if (usable("/var/tmp")) return "/var/tmp";
  if (usable(build)) return build;
  const char* home = std::getenv("HOME");
  return home != nullptr ? fs::path(home) : build;
}

}  // namespace qm::testing
