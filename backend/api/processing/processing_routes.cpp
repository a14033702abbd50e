#include "api/processing/processing_routes.hpp"

#include <mutex>

#include "api/processing/batch_convert.hpp"
#include "api/processing/capture_pitch_synthesis_routes.hpp"
#include "api/processing/merge_routes.hpp"
#include "api/processing/processing_duplicate.hpp"
#include "api/processing/processing_loudness.hpp"
#include "api/processing/processing_normalize.hpp"
#include "api/processing/processing_swap.hpp"
#include "api/processing/split_wave_route.hpp"
#include "api/processing/trim_routes.hpp"
#include "app/app_routes.hpp"
#include "common/background_release.hpp"

namespace qm::api {

void install_processing_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    app::bind_json_route_handler("process_normalize", [](const Json& payload, http::Request&) {
      return process_normalize(NormalizeRequest::from_json(payload));
    });
    app::bind_json_route_handler("duplicate_sample_file", [](const Json& payload, http::Request&) {
      return duplicate_sample_file(DuplicateRequest::from_json(payload));
    });
    app::bind_json_route_handler("process_swap_stereo_sides", [](const Json& payload, http::Request&) {
      return process_swap_stereo_sides(SwapStereoRequest::from_json(payload));
    });
    app::bind_route_handler("process_analyze_loudness", [](Json& payload, http::Request&) {
      // Copied out of the records read, which are then let go whole, their
      // pages given back, before the files are measured: texts taken from
      // them would keep those pages held.
      AnalyzeLoudnessRequest request = AnalyzeLoudnessRequest::from_json(payload);
      qm::release_in_background(std::move(payload));
      return process_analyze_loudness_answer(std::move(request));
    });
    app::bind_json_route_handler("process_convert_format", [](const Json& payload, http::Request&) {
      return process_convert_format(ConvertFormatRequest::from_json(payload));
    });
    app::bind_json_route_handler("process_split_wave", [](const Json& payload, http::Request&) {
      return process_split_wave(SplitWaveRequest::from_json(payload));
    });
  });
  // The capture, pitch, levelling and synthesis routes are sample-processing
  // routes too.
  install_capture_pitch_synthesis_routes();
  install_trim_routes();
  install_merge_routes();
}

}  // namespace qm::api
