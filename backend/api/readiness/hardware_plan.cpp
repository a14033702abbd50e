/*
 * Turns a capture request into a hardware plan by taking the realtime plan and replacing its
 * sample rate, output folder, options and mode. Legato is kept out twice: a request for it is
 * refused at the start, and legato jobs are filtered from the finished plan.
 */
#include "api/readiness/hardware_plan.hpp"

#include <optional>
#include <string>

#include "app/models/request_model.hpp"
#include "app/storage/workspace.hpp"
#include "common/errors.hpp"
#include "api/sampling/sampling_routes.hpp"
#include "model/record_fields.hpp"

namespace qm::api {
namespace {

// A value that is not a string counts as absent instead of raising an error.
std::optional<std::string> text_field(const Json& record, const char* key) {
  const Json& v = model::entry(record, key);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace

Json hardware_options_record(const Json& options) {
  return app::bind_model("HardwareCaptureOptions", options.is_object() ? options : Json::object(),
                         Json::array({"body", "hardware"}));
}

Json build_hardware_plan(const Json& payload) {
  if (truthy(find_key(payload, "capture_legato_up")) || truthy(find_key(payload, "capture_legato_down"))) {
    throw ValueError(HARDWARE_LEGATO_REFUSAL);
  }
  Json plan = sampling::build_realtime_plan(payload);

  const Json& rate = model::entry(payload, "sample_rate");
  const std::int64_t requested = rate.is_null() ? 0 : strict_int(rate);
  // A null rate and an explicit 0 both give 48000, while 44100 is kept.
  plan["sample_rate"] = requested == 0 ? std::int64_t{48000} : requested;
  plan["output_dir"] =
      app::get_project_workspace_path(text_field(payload, "output_dir"), text_field(payload, "project_name"));
  plan["hardware"] = hardware_options_record(model::entry(payload, "hardware"));
  plan["capture_mode"] = "hardware";

  Json jobs = Json::array();
  for (const Json& job : plan["jobs"]) {
    const Json* kind = find_key(job, "kind");
    // Jobs with a missing or non-string kind are kept, in their original order.
    if (kind != nullptr && kind->is_string() && kind->get<std::string>() == "legato") continue;
    jobs.push_back(job);
  }
  plan["jobs"] = std::move(jobs);
  return plan;
}

}  // namespace qm::api
