/*
 * Binds handler names to export functions: six share a table and return a JSON report, while the
 * two Medeli ones return an http::Response and are bound singly.
 */
#include "api/export/sampler_formats/sampler_export_routes.hpp"

#include "app/app_routes.hpp"

namespace qm::api {

void install_sampler_export_routes() {
  // Each handed its request: the export takes the regions over for its
  // writer once the checks have read them.
  const struct {
    const char* handler;
    // This pointer type selects the && overload of each export named in the table.
    Json (*run)(Json&&);
  } members[] = {
      {"export_project_exs24", export_project_exs24},       {"export_project_gig", export_project_gig},
      {"export_project_kmp", export_project_kmp},           {"export_project_kontakt_v3", export_project_kontakt_v3},
      {"export_project_nsmpproj", export_project_nsmpproj}, {"export_project_x7l", export_project_x7l},
  };
  for (const auto& member : members) {
    // Copies the function pointer, since `members` ends with this function.
    app::bind_owning_json_route_handler(member.handler, [run = member.run](Json&& payload, http::Request&) {
      return run(std::move(payload));
    });
  }
  // The payload arrives as an lvalue, so without std::move it could not bind to the Json&&
  // parameter.
  app::bind_route_handler("export_project_medeli_voi", [](Json& payload, http::Request&) {
    return export_project_medeli_voi_answer(std::move(payload));
  });
  app::bind_route_handler("export_project_medeli_kit", [](Json& payload, http::Request&) {
    return export_project_medeli_kit_answer(std::move(payload));
  });
}

}  // namespace qm::api
