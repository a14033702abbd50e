#include "api/project/package_save_route.hpp"

#include <exception>
#include <string>

#include "api/project/package_save.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "common/log.hpp"

namespace qm::api {

void install_package_save_route() {
  app::bind_json_route_handler("save_project_package", [](const Json& payload, http::Request&) -> Json {
    try {
      return save_project_package(PackageSaveRequest::from_json(payload));
    } catch (const http::HttpError&) {
      throw;
    } catch (const std::exception& e) {
      // The failure's own text is the answer; the error log keeps the kind.
      log_line(PACKAGE_LOG_TAG, std::string("save failed: ") + e.what(), LogStream::Err);
      throw package_save_failure(e);
    }
  });
}

}  // namespace qm::api
