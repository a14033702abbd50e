#pragma once
// POST /api/project/save-package.
namespace qm::api {

void install_package_save_route();

}  // namespace qm::api
