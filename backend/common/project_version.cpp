#include "common/project_version.hpp"

namespace qm {

std::string_view project_version() { return QM_PROJECT_VERSION; }

}  // namespace qm
