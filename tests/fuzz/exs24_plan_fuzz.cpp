// From any bytes to an EXS24 import plan: parse, plan against an empty
// resolution report (so no file is looked for) under a map mode picked by the
// input, turn the plan into JSON, and let the map-mode adapter judge the same
// document.
#include "formats/exs24/exs24_import_plan.hpp"
#include "formats/exs24/exs24_map_mode_adapter.hpp"
#include "formats/exs24/exs24_parser.hpp"
#include "fuzz_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace exs = qm::formats::exs24;
  if (size == 0) return 0;
  // The first byte picks the user's map mode, the rest is the file.
  const qm::Json modes[] = {nullptr, "auto", "drums", "instrument", 7, "unknown"};
  const qm::Json mode = modes[data[0] % 6];
  const std::string input(qm::fuzz::as_text(data + 1, size - 1));
  qm::fuzz::accept_errors([&] {
    const exs::EXSDocument doc = exs::parse_exs24_bytes(input);
    exs::PlanOptions options;
    options.user_selected_map_mode = mode;
    options.resolution = qm::Json::object();
    const auto plan = exs::build_exs24_import_plan(doc, std::nullopt, std::nullopt, options);
    (void)exs::import_plan_to_dict(plan).dump();
    (void)exs::detect_exs24_map_mode(doc);
  });
  return 0;
}
